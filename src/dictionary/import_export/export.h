// The CSV export of the active terms: the snapshot it works from, the file's bytes, and their
// atomic replacement of the destination through hidden sibling files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/task.h"
#include "dictionary/client.h"

namespace parlino::dictionary::import_export {

// The file calls of the replacement, so that tests can fail each of them.
class ExportFiles {
 public:
  enum class Kind { Regular, Other };
  virtual ~ExportFiles() = default;
  // Write-only, exclusive, mode 0666 before the umask.
  [[nodiscard]] virtual Result<int> create_exclusive(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual Result<void> write_all(int fd, std::string_view bytes) = 0;
  [[nodiscard]] virtual Result<void> sync(int fd) = 0;
  [[nodiscard]] virtual Result<void> close(int fd) = 0;
  [[nodiscard]] virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  [[nodiscard]] virtual Result<void> remove(const std::filesystem::path& path) = 0;
  // Following links; none when the lookup fails for any reason.
  virtual std::optional<Kind> stat(const std::filesystem::path& path) = 0;
  [[nodiscard]] virtual Result<void> sync_folder(const std::filesystem::path& folder) = 0;
};
std::shared_ptr<ExportFiles> posix_export_files();

// The cached snapshot for the revision, or a zones answer fetched, checked and cached now.
rt::Task<Result<HotSnapshot>> fetch_export_snapshot(DictionaryClient client, std::uint64_t revision);
// The `term` of every hot entry, in order, after checking the list is whole and non-empty.
[[nodiscard]] Result<std::vector<std::string>> fresh_hot_terms(const DictionaryClient& client,
                                                               const nlohmann::json& reply, std::uint64_t revision);
// EF BB BF, "term", then one quoted record per term, CR LF after each; a formula-like term gets a TAB in front.
std::string build_export_csv(const std::vector<std::string>& terms);
// ".parlino-export-<uuid>.<kind>" beside the path, not existing when chosen.
[[nodiscard]] Result<std::filesystem::path> unique_sibling_path(const std::filesystem::path& path, std::string_view kind,
                                                               ExportFiles& files);
// The bytes at the destination, or the destination as it was with a message of what was left.
[[nodiscard]] Result<void> write_export_file(const DictionaryClient& client, std::uint64_t revision,
                                             std::uint64_t epoch, rt::Clock::time_point captured_at,
                                             const std::filesystem::path& destination, std::string_view bytes,
                                             ExportFiles& files);

}  // namespace parlino::dictionary::import_export
