// Showing a file selected in its folder, in the desktop's file manager.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/error.h"

namespace parlino::platform {

class FileReveal {
 public:
  // How long the file manager may take to answer.
  static constexpr std::chrono::seconds kCallWait{5};

  virtual ~FileReveal() = default;
  // Asks the file manager to show `file` and returns without waiting for it to appear; fails when
  // nothing could be started.
  [[nodiscard]] virtual Result<void> reveal(const std::filesystem::path& file) = 0;
};

// The process-wide revealer: the desktop's file manager unless another one was installed.
std::shared_ptr<FileReveal> file_reveal();
void install_file_reveal(std::shared_ptr<FileReveal> reveal);

}  // namespace parlino::platform
