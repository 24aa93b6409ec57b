// URLs opened with GIO: the default application of the URL's scheme (x-scheme-handler/<scheme> in
// the XDG MIME application lists), launched detached and without a shell.
#pragma once

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/url_opener.h"

namespace parlino::platform::linux_desktop {

class GioUrlOpener final : public UrlOpener {
 public:
  // Joins the launches still running (each ends within GLib's own D-Bus time-out).
  ~GioUrlOpener() override;
  // Any thread.
  [[nodiscard]] Result<void> open(std::string_view url) override;
  // The launch runs on a thread of its own; one that outlasts kLaunchWait finishes alone and is
  // joined by a later call or the destructor.
  [[nodiscard]] Result<void> open_and_wait(std::string_view url) override;

 private:
  struct Launch {
    std::thread thread;
    std::shared_future<Result<void>> outcome;
  };
  std::mutex mutex_;
  std::vector<Launch> launches_;
};

}  // namespace parlino::platform::linux_desktop
