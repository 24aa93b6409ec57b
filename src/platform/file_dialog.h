// The desktop's file chooser: an open panel (one existing file) or a save panel (a default name,
// folders may be created), modal for a parent window and limited to a set of extensions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace parlino::platform {

struct FileDialogRequest {
  std::string title;
  std::string filter_name;
  std::optional<std::string> default_name;  // none: an open panel
  std::vector<std::string> extensions;      // without the dot
  std::uint64_t parent_id = 0;              // the parent window's number in the windowing system
};

class FileDialog {
 public:
  // The chosen path, none when cancelled, or why the panel could not be shown.
  using Answer = Result<std::optional<std::string>>;
  using Done = std::move_only_function<void(Answer)>;
  virtual ~FileDialog() = default;
  // Main thread only. Shows the panel and returns without waiting for it; `done` runs once, on the
  // main thread, when the user has answered (at once when the panel cannot be shown). No loop runs
  // nested inside the caller.
  virtual void show(const FileDialogRequest& request, Done done) = 0;
};

// The process-wide chooser: GTK's unless another one was installed.
std::shared_ptr<FileDialog> file_dialog();
void install_file_dialog(std::shared_ptr<FileDialog> dialog);

}  // namespace parlino::platform
