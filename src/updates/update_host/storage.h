// The update host's storage: its directory layout, bounded reads and durable writes of its small
// JSON documents, the refusal of symbolic links anywhere on an update path, the streamed copy
// and verification of artifacts against a signed digest and size, and UpdateHostError, the error
// of every host operation. Everything here blocks on the calling thread and keeps no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/file_io.h"
#include "core/strict_json.h"
#include "updates/observations.h"
#include "updates/policy.h"

namespace parlino::updates::update_host {

using observability::ObservationReason;

// A reason that callers act on and record, and a diagnostic that is never displayed.
struct UpdateHostError {
  ObservationReason reason = ObservationReason::OperationFailed;
  observability::SensitiveDiagnostic diagnostic{""};
};
// "operation failed: <reason's wire name>".
std::string display_text(const UpdateHostError& error);
// The type, the reason's member name and "[REDACTED]" in place of the diagnostic.
std::string debug_text(const UpdateHostError& error);

Error host_error(ObservationReason reason, std::string_view diagnostic);
// storage_unavailable with "<label>: <system error text>".
Error storage_error(std::string_view label, int os_error);
// The host error inside a chain, none when there is none.
const UpdateHostError* find_host_error(const Error& error);

inline constexpr std::uint64_t kMaxDocumentBytes = 65536;
inline constexpr std::size_t kChunkBytes = 65536;

// The steps of a durable write, in order.
enum class DurableStep {
  Serialize = 1,
  CheckSize,
  CheckParent,
  EnsureDirectory,
  RemoveStale,
  CreateTemp,
  Write,
  Sync,
  Replace,
  SyncParent,
  Close,
};

// Where tests stop or bend the storage functions; every hook unset means the real system calls.
struct StorageSeam {
  // Called after each step of a durable write; an error ends the write there, as a crash would.
  std::function<Result<void>(DurableStep)> after_step;
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(const char* path)> unlink;
};

// Paths under the host's root directory.
std::filesystem::path journal_path(const std::filesystem::path& root);
std::filesystem::path handoff_path(const std::filesystem::path& root);
std::filesystem::path result_path(const std::filesystem::path& root);
std::filesystem::path candidate_path(const std::filesystem::path& root, const update_policy::ReleaseManifest& candidate);
std::filesystem::path rollback_path(const std::filesystem::path& root, const update_policy::ReleaseManifest& installed);
std::filesystem::path temporary_path(const std::filesystem::path& path);
// "app-<sequence>-<first 16 hex digits of the artifact digest>".
std::string transaction_id(const update_policy::ReleaseManifest& manifest);

// True when the path's metadata can be read, links followed.
bool metadata_readable(const std::filesystem::path& path);

// Guards.
[[nodiscard]] Result<void> reject_reparse_chain(const std::filesystem::path& path, bool require_existing);
[[nodiscard]] Result<void> ensure_host_directory(const std::filesystem::path& directory);

[[nodiscard]] Result<file_io::UniqueFd> open_read_no_reparse(const std::filesystem::path& path);

// Documents of 1 to 65,536 bytes, parsed strictly; the texts name the journal for every document.
[[nodiscard]] Result<strict_json::Value> read_bounded_json(const std::filesystem::path& path);
// The error of a document whose members do not form the expected record.
Error document_encoding_invalid();
[[nodiscard]] Result<void> write_durable_json(const std::filesystem::path& path, const nlohmann::ordered_json& document,
                                              const StorageSeam* seam = nullptr);
[[nodiscard]] Result<void> atomic_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const StorageSeam* seam = nullptr);
[[nodiscard]] Result<void> sync_parent(const std::filesystem::path& path);

// Artifacts, hashed and copied in 64 KiB chunks.
[[nodiscard]] Result<update_policy::ArtifactEvidence> verify_file(const std::filesystem::path& path,
                                                                  std::uint64_t release_sequence,
                                                                  std::uint64_t expected_size,
                                                                  const update_policy::Sha256Digest& expected_sha256,
                                                                  std::uint64_t limit);
[[nodiscard]] Result<update_policy::ArtifactEvidence> copy_or_verify(
    const std::filesystem::path& source, const std::filesystem::path& destination, std::uint64_t release_sequence,
    std::uint64_t expected_size, const update_policy::Sha256Digest& expected_sha256, std::uint64_t limit,
    const StorageSeam* seam = nullptr);
[[nodiscard]] Result<void> stream_copy(const std::filesystem::path& source, const std::filesystem::path& temporary,
                                       std::uint64_t expected_size, const update_policy::Sha256Digest& expected_sha256,
                                       std::uint64_t limit, const StorageSeam* seam = nullptr);

// 128 lower-case hexadecimal digits.
std::string encode_hex(const std::array<std::uint8_t, 64>& signature);
[[nodiscard]] Result<std::uint64_t> unix_time_ms();
// The same rule over a given time since the epoch.
[[nodiscard]] Result<std::uint64_t> unix_time_ms_of(std::chrono::system_clock::duration since_epoch);

}  // namespace parlino::updates::update_host
