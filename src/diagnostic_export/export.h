// The saved export after the calling window's checks: the log and sign-in checks, the scope and
// its default file name, the save panel, the account re-check, and the package task on the
// blocking pool (flush, select, write, guarded rename). The answer is whether a package was saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "diagnostic_export/package.h"
#include "history/store.h"
#include "shell/window.h"

namespace parlino::auth {
class SessionManager;
}

namespace parlino::diagnostic_export {

inline constexpr std::string_view kInvalidRecordingId = "native.diagnostics.invalid_recording";
inline constexpr std::string_view kDialogShowFailedId = "native.diagnostics.dialog_show_failed";
inline constexpr std::string_view kChooseZipId = "native.diagnostics.choose_zip";
inline constexpr std::string_view kLogsUnavailableId = "native.diagnostics.logs_unavailable";
inline constexpr std::string_view kExportStoppedId = "native.diagnostics.export_stopped";
inline constexpr std::string_view kExportTitleId = "native.diagnostics.export_title";
inline constexpr std::string_view kZipFilesId = "native.diagnostics.zip_files";

struct ExportEnvironment {
  // The running log's folder; none while the log was never started in this process.
  std::function<std::optional<std::filesystem::path>()> log_directory = [] { return development_log::directory(); };
  std::function<Result<void>()> flush = [] { return development_log::flush(); };
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  PackageEnvironment package;
};

// "Parlino-diagnostics-recording-<id>.zip", or "Parlino-diagnostics-<local %Y%m%d-%H%M>.zip".
std::string default_file_name(std::optional<std::int64_t> recording_id, std::chrono::system_clock::time_point now);
// Whether the path's extension is "zip" in any letter case.
bool is_zip_path(const std::filesystem::path& path);

// Saved (true) or the panel dismissed (false); every failure carries its catalogue message.
rt::Task<Result<bool>> export_diagnostics(shell::Window caller, history::HistoryStore store,
                                          std::shared_ptr<auth::SessionManager> account,
                                          std::optional<std::int64_t> recording_id, ExportEnvironment env = {});

}  // namespace parlino::diagnostic_export
