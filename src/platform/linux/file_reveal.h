// Files revealed through the session bus's org.freedesktop.FileManager1 (ShowItems with the file's
// URI); without one answering, `xdg-open` is started on the file's folder.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

#include "platform/file_reveal.h"

namespace parlino::platform::linux_desktop {

class DesktopFileReveal final : public FileReveal {
 public:
  // Any thread; blocks at most kCallWait on the bus. `xdg-open` is started without a shell and
  // not waited for; children that ended are reaped at the next call.
  [[nodiscard]] Result<void> reveal(const std::filesystem::path& file) override;

 private:
  [[nodiscard]] Result<void> open_folder(const std::filesystem::path& folder);
  void reap_children();

  std::mutex mutex_;
  std::vector<pid_t> children_;
};

}  // namespace parlino::platform::linux_desktop
