// The system file panels as the dictionary's import and export (and the diagnostic export) use
// them: shown on the main thread, modal for the calling window, awaited by the calling task.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "shell/window.h"

namespace parlino::diagnostic_export::native_dialogs {

struct FileDialogOptions {
  std::string title;
  std::string filter_name;
  std::optional<std::string> default_file_name;  // none: an open panel
  std::vector<std::string> allowed_extensions;
};

inline constexpr std::string_view kInvalidOptions = "invalid native file dialog options";

// No NUL in the texts; at least one extension, each non-empty ASCII letters and digits.
[[nodiscard]] Result<void> check_options(const FileDialogOptions& options);
// The chosen absolute path, none when cancelled, or the plain error of the panel.
rt::Task<Result<std::optional<std::filesystem::path>>> select_file(shell::Window parent, FileDialogOptions options);

}  // namespace parlino::diagnostic_export::native_dialogs
