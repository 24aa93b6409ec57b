// URLs opened with GIO: the default application of the URL's scheme (x-scheme-handler/<scheme> in
// the XDG MIME application lists), launched detached and without a shell.
#pragma once

#include "platform/url_opener.h"

namespace parlino::platform::linux_desktop {

class GioUrlOpener final : public UrlOpener {
 public:
  // Any thread.
  [[nodiscard]] Result<void> open(std::string_view url) override;
  // The launch runs on a thread of its own; one that outlasts kLaunchWait is left to finish alone.
  [[nodiscard]] Result<void> open_and_wait(std::string_view url) override;
};

}  // namespace parlino::platform::linux_desktop
