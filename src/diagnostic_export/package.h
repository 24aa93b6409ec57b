// The diagnostic package: a ZIP archive of "manifest.json" and "events.jsonl". Saved to a file as a
// stored archive written field by field into a hidden temporary file beside the destination and
// renamed into place only while the account is the one the events were selected for; or built in
// memory with Deflate and a third entry "timings.json" for the feedback upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "diagnostic_export/selection.h"
#include "development_log/log.h"

namespace parlino::auth {
class SessionManager;
}

namespace parlino::diagnostic_export {

inline constexpr std::string_view kDestinationInvalidId = "native.diagnostics.destination_invalid";
inline constexpr std::string_view kCreateFailedId = "native.diagnostics.create_failed";
inline constexpr std::string_view kPackageTooLargeId = "native.diagnostics.package_too_large";
inline constexpr std::string_view kSaveFailedId = "native.diagnostics.save_failed";
inline constexpr std::string_view kPackageFormat = "parlino-diagnostics-v1";

// The file operations of a save; every failure is an IoError with its errno value.
class PackageFiles {
 public:
  virtual ~PackageFiles() = default;
  // Write-only, exclusive, mode 0666 before the umask.
  [[nodiscard]] virtual Result<int> create_exclusive(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual Result<void> write_all(int fd, std::string_view bytes) = 0;
  [[nodiscard]] virtual Result<void> sync(int fd) = 0;
  virtual void close(int fd) = 0;
  [[nodiscard]] virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual void remove(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual Result<void> sync_folder(const std::filesystem::path& folder) = 0;
};
std::shared_ptr<PackageFiles> posix_package_files();

struct PackageEnvironment {
  std::shared_ptr<PackageFiles> files = posix_package_files();
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  std::function<development_log::DiagnosticStatus()> status = [] { return development_log::status(); };
};

// UTC as "2026-12-18T03:04:05.123+00:00", with 0, 3, 6 or 9 fraction digits, the fewest exact ones.
std::string exported_at_text(std::chrono::system_clock::time_point time);
// The manifest's keys and values (the saved package adds "unscoped_errors_count").
nlohmann::json manifest(std::string_view events, std::optional<std::int64_t> recording_id,
                        const ExportCoverage& coverage, bool saved, const PackageEnvironment& env);

// Writes the package beside `destination` and moves it there under the account guard.
[[nodiscard]] Result<void> save_package(const std::filesystem::path& destination, std::string_view events,
                                        std::optional<std::int64_t> recording_id, const ExportCoverage& coverage,
                                        const auth::SessionManager& account, std::string_view identity,
                                        std::uint64_t revision, const PackageEnvironment& env = {});
// The feedback upload's archive: the three entries with Deflate, in memory.
[[nodiscard]] Result<std::string> package_bytes_for_feedback(std::string_view events,
                                                             std::optional<std::int64_t> recording_id,
                                                             const ExportCoverage& coverage,
                                                             const nlohmann::json& timings,
                                                             const PackageEnvironment& env = {});

// Little-endian numbers into an open file.
[[nodiscard]] Result<void> u16le(PackageFiles& files, int fd, std::uint16_t value);
[[nodiscard]] Result<void> u32le(PackageFiles& files, int fd, std::uint32_t value);

}  // namespace parlino::diagnostic_export
