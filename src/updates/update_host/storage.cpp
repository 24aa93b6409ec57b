/*
 * Artifacts and JSON documents reach their final names the same way: the bytes go to a ".tmp"
 * sibling that must not exist yet, are synced, renamed over the target, and the parent directory
 * is synced, so a reader after a crash finds the old file or the complete new one. Reads pass the
 * link check, then a no-follow open that accepts regular files only, then a size bound. For
 * artifacts, copy_or_verify ties the pieces together: it reuses a slot that is already filled and
 * hashes the final file before it hands out evidence. Failures detected here carry a reason to act
 * on, with the details kept in the diagnostic.
 */
#include "updates/update_host/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/io_error.h"
#include "core/sha256.h"

namespace parlino::updates::update_host {

namespace fs = std::filesystem;
namespace up = update_policy;
using R = ObservationReason;

std::string display_text(const UpdateHostError& error) {
  return "operation failed: " + std::string(observability::wire_name(error.reason));
}

std::string debug_text(const UpdateHostError& error) {
  return fmt::format("UpdateHostError {{ reason: {}, diagnostic: [REDACTED] }}",
                     observability::debug_name(error.reason));
}

Error host_error(ObservationReason reason, std::string_view diagnostic) {
  return Error(UpdateHostError{reason, observability::SensitiveDiagnostic(diagnostic)});
}

// The errno value comes in as an argument, so it is fixed before the formatting below, which could
// itself change errno.
Error storage_error(std::string_view label, int os_error) {
  return host_error(R::StorageUnavailable, fmt::format("{}: {}", label, os_error_text(os_error)));
}

const UpdateHostError* find_host_error(const Error& error) { return error.find<UpdateHostError>(); }

fs::path journal_path(const fs::path& root) { return root / "app" / "journal.json"; }
fs::path handoff_path(const fs::path& root) { return root / "app" / "handoff" / "app-handoff.json"; }
fs::path result_path(const fs::path& root) { return root / "app" / "bootstrapper-result.json"; }

namespace {

// Sequence and full digest together name the slot, so different contents do not compete for one
// file: release 42 is stored as "42-", 64 hex digits and ".bin". This is what lets copy_or_verify
// treat a file found under that name as the same artifact, subject to its hash.
std::string artifact_name(const up::ReleaseManifest& release) {
  return std::to_string(release.release_sequence) + "-" + release.artifact_sha256.to_hex() + ".bin";
}

// Writes everything, through the seam's write when it has one.
Result<void> write_all(const StorageSeam* seam, int fd, std::string_view bytes, std::string_view label) {
  auto written = seam && seam->write ? file_io::write_all(fd, bytes, seam->write) : file_io::write_all(fd, bytes);
  // Relies on each error of file_io::write_all carrying an IoError, because the pointer from find
  // is used directly.
  if (!written) return fail(storage_error(label, written.error().find<IoError>()->os_error));
  return {};
}

// An error from the hook makes write_durable_json return at once without any cleanup, so the disk
// stays exactly as that step left it.
Result<void> reached(const StorageSeam* seam, DurableStep step) {
  if (seam && seam->after_step) return seam->after_step(step);
  return {};
}

// Removes a temporary file left by an interrupted write; a link there is refused.
Result<void> remove_stale(const fs::path& temporary, std::string_view label) {
  struct stat st {};
  // Any stat failure counts as nothing to remove. If the name is taken after all, the O_EXCL
  // create that follows in both callers fails rather than reusing the file.
  if (::stat(temporary.c_str(), &st) != 0) return {};
  PARLINO_TRY(reject_reparse_chain(temporary, true));
  if (::unlink(temporary.c_str()) != 0) return fail(storage_error(label, errno));
  return {};
}

// Returns 0 at the end of the file and may return fewer bytes than asked, so callers loop until 0.
// A read interrupted by a signal is repeated instead of being reported as a storage failure.
Result<std::size_t> read_some(int fd, std::uint8_t* buffer, std::size_t size, std::string_view label) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(storage_error(label, errno));
  }
}

}  // namespace

// False does not prove that the path is absent: a permission error or a dangling link gives the
// same answer.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

fs::path candidate_path(const fs::path& root, const up::ReleaseManifest& candidate) {
  return root / "app" / "staging" / artifact_name(candidate);
}

fs::path rollback_path(const fs::path& root, const up::ReleaseManifest& installed) {
  return root / "app" / "rollback" / artifact_name(installed);
}

// Appends to the whole name instead of replacing the extension, so "journal.json" becomes
// "journal.json.tmp". The result stays in the target's directory, which keeps the later rename
// within one directory.
fs::path temporary_path(const fs::path& path) {
  fs::path out = path;
  out += ".tmp";
  return out;
}

// Depends on the sequence and digest alone, so staging the same release again yields the same id,
// and a change of only the version or channel does not alter it.
std::string transaction_id(const up::ReleaseManifest& manifest) {
  return "app-" + std::to_string(manifest.release_sequence) + "-" + manifest.artifact_sha256.to_hex().substr(0, 16);
}

// Walks from the path up to the root: for /a/b/c it inspects /a/b/c, /a/b, /a and /. Each ancestor
// needs its own turn because lstat refuses to follow a link only in the last component. Missing
// components are accepted, since callers also check paths they are about to create, but any other
// lstat error ends the check because the component could not be inspected.
Result<void> reject_reparse_chain(const fs::path& path, bool require_existing) {
  if (!path.is_absolute()) return fail(host_error(R::StorageUnavailable, "path must be absolute"));
  bool exists = false;
  fs::path current = path;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(storage_error("inspect update path", errno));
    } else {
      if (S_ISLNK(st.st_mode))
        return fail(host_error(R::StorageUnavailable, "reparse points are not allowed in update paths"));
      // Only the full path counts for require_existing; an ancestor that exists does not satisfy
      // it.
      if (first) exists = true;
    }
    const fs::path parent = current.parent_path();
    // The parent of "/" is "/" itself, so this comparison is what ends the walk.
    if (parent == current || parent.empty()) break;
    current = parent;
  }
  if (require_existing && !exists)
    return fail(host_error(R::StorageUnavailable, "required update path does not exist"));
  return {};
}

// Checks for links both before and after creating anything: the first pass tolerates missing
// components, the second requires the complete path. On success the directory exists, is a real
// directory and has no link above it.
Result<void> ensure_host_directory(const fs::path& directory) {
  PARLINO_TRY(reject_reparse_chain(directory, false));
  std::vector<fs::path> missing;
  // Collects the missing components from the deepest upwards. With only /r present, /r/app/staging
  // gives "/r/app/staging" and then "/r/app", so the loop below goes through the list backwards to
  // create parents first.
  for (fs::path p = directory; !p.empty() && !metadata_readable(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // EEXIST is accepted so that another process creating the same directory meanwhile is no
  // failure. The name could then also belong to a link or a plain file, which the checks below
  // refuse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(storage_error("create update directory", errno));
  PARLINO_TRY(reject_reparse_chain(directory, true));
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return fail(storage_error("update directory metadata", errno));
  if (!S_ISDIR(st.st_mode)) return fail(host_error(R::StorageUnavailable, "update directory is not a directory"));
  return {};
}

// O_NOFOLLOW covers only the last component; links higher up are the business of
// reject_reparse_chain, which has to run separately. The type is tested with fstat on the open
// descriptor, so it describes the very file that will be read, even if the name is later pointed
// elsewhere.
Result<file_io::UniqueFd> open_read_no_reparse(const fs::path& path) {
  file_io::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return fail(storage_error("open artifact", errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(storage_error("artifact metadata", errno));
  if (!S_ISREG(st.st_mode)) return fail(host_error(R::StorageUnavailable, "artifact is not a regular file"));
  return file;
}

Error document_encoding_invalid() { return host_error(R::ProtocolViolation, "journal encoding is invalid"); }

// The size is bounded twice: stat turns away an empty or oversized file before it is opened, and
// the loop bounds the bytes actually read, since the file may grow or be replaced in between.
Result<strict_json::Value> read_bounded_json(const fs::path& path) {
  PARLINO_TRY(reject_reparse_chain(path, true));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(storage_error("journal metadata", errno));
  if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes)
    return fail(host_error(R::ProtocolViolation, "journal size is invalid"));
  file_io::UniqueFd file = PARLINO_TRY(open_read_no_reparse(path));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<std::uint8_t> chunk(kChunkBytes);
  while (bytes.size() <= kMaxDocumentBytes) {
    // Allows one byte beyond the limit so that an oversized file can be told from one of exactly
    // 65,536 bytes. After 65,536 bytes the next request is for 1 byte: getting 0 ends the loop
    // normally, getting 1 makes the size 65,537, which is refused below.
    const std::size_t want = std::min(chunk.size(), kMaxDocumentBytes + 1 - bytes.size());
    const std::size_t n = PARLINO_TRY(read_some(file.get(), chunk.data(), want, "read journal"));
    if (n == 0) break;
    bytes.append(reinterpret_cast<const char*>(chunk.data()), n);
  }
  if (bytes.size() > kMaxDocumentBytes) return fail(host_error(R::ProtocolViolation, "journal exceeds its size bound"));
  auto value = strict_json::parse(bytes);
  // The parser's own error is dropped, so malformed text of whatever kind reaches callers as the
  // same ProtocolViolation.
  if (!value) return fail(document_encoding_invalid());
  return std::move(*value);
}

// A failure before the rename leaves the previous document untouched, possibly with a temporary
// file beside it that the next write removes. A failure after the rename is different: the new
// document is already in place although an error is returned, so callers must not take an error as
// proof that the old content survives.
Result<void> write_durable_json(const fs::path& path, const nlohmann::ordered_json& document, const StorageSeam* seam) {
  std::string buffer;
  buffer.reserve(128);
  // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary error
  // result.
  try {
    buffer = document.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(host_error(R::InternalInvariant, "journal serialization failed"));
  }
  PARLINO_TRY(reached(seam, DurableStep::Serialize));
  // The same limit as in read_bounded_json, so a document accepted here is not refused for its
  // size when it is read back.
  if (buffer.empty() || buffer.size() > kMaxDocumentBytes)
    return fail(host_error(R::StorageUnavailable, "journal exceeds its size bound"));
  PARLINO_TRY(reached(seam, DurableStep::CheckSize));
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return fail(host_error(R::StorageUnavailable, "journal has no parent"));
  PARLINO_TRY(reached(seam, DurableStep::CheckParent));
  PARLINO_TRY(ensure_host_directory(parent));
  PARLINO_TRY(reached(seam, DurableStep::EnsureDirectory));
  const fs::path temporary = temporary_path(path);
  PARLINO_TRY(remove_stale(temporary, "remove stale journal temp"));
  PARLINO_TRY(reached(seam, DurableStep::RemoveStale));
  // O_EXCL guarantees a new file, and the 0600 mode moves to the final name with the rename.
  file_io::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(storage_error("create journal temp", errno));
  PARLINO_TRY(reached(seam, DurableStep::CreateTemp));
  PARLINO_TRY(write_all(seam, file.get(), buffer, "write journal"));
  PARLINO_TRY(reached(seam, DurableStep::Write));
  // Must come before the rename. Otherwise a crash could leave the final name pointing to a file
  // whose contents never reached the disk.
  if (::fsync(file.get()) != 0) return fail(storage_error("sync journal", errno));
  PARLINO_TRY(reached(seam, DurableStep::Sync));
  PARLINO_TRY(atomic_replace(temporary, path, seam));
  PARLINO_TRY(reached(seam, DurableStep::Replace));
  // The rename is a change to the directory, not to the file, so it needs a sync of its own to
  // survive a crash.
  PARLINO_TRY(sync_parent(path));
  PARLINO_TRY(reached(seam, DurableStep::SyncParent));
  // Releases the descriptor now instead of at the end of the scope, so the Close hook runs after
  // it is gone.
  file = file_io::UniqueFd();
  return reached(seam, DurableStep::Close);
}

// Rename swaps the target in one step, but only within one file system. A replacement from the
// seam has to set errno when it fails, because the error text is built from it.
Result<void> atomic_replace(const fs::path& from, const fs::path& to, const StorageSeam* seam) {
  const int rc = seam && seam->rename ? seam->rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
  if (rc != 0) return fail(storage_error("atomically replace file", errno));
  return {};
}

Result<void> sync_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return fail(host_error(R::StorageUnavailable, "durable file has no parent"));
  file_io::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The second call is skipped when the open fails, so errno belongs to whichever call went wrong.
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) return fail(storage_error("sync parent directory", errno));
  return {};
}

// Evidence is returned only when both the size and the digest match. A file that is too long and
// one that is too short give different reasons: with 100,000 bytes expected and full chunks read,
// a 200,000-byte file stops at 131,072 with ArtifactTooLarge, while a 90,000-byte file is read to
// its end and gives StagedArtifactMismatch.
Result<up::ArtifactEvidence> verify_file(const fs::path& path, std::uint64_t release_sequence,
                                         std::uint64_t expected_size, const up::Sha256Digest& expected_sha256,
                                         std::uint64_t limit) {
  PARLINO_TRY(reject_reparse_chain(path, true));
  if (expected_size < 1 || expected_size > limit)
    return fail(host_error(R::ArtifactTooLarge, "expected artifact exceeds configured bound"));
  file_io::UniqueFd file = PARLINO_TRY(open_read_no_reparse(path));
  sha256::Hasher hasher;
  std::vector<std::uint8_t> chunk(kChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = PARLINO_TRY(read_some(file.get(), chunk.data(), chunk.size(), "read artifact"));
    if (n == 0) break;
    // Tested before the addition, because an unsigned sum would wrap to a small number and pass
    // the size check below.
    if (total > UINT64_MAX - n) return fail(host_error(R::ArtifactTooLarge, "artifact size overflow"));
    total += n;
    if (total > expected_size) return fail(host_error(R::ArtifactTooLarge, "artifact exceeds configured bound"));
    hasher.update(std::span<const std::uint8_t>(chunk.data(), n));
  }
  const up::Sha256Digest digest{hasher.finish()};
  if (total != expected_size || digest != expected_sha256)
    return fail(host_error(R::StagedArtifactMismatch, "artifact evidence mismatch"));
  if (release_sequence == 0) return fail(host_error(R::InternalInvariant, "invalid artifact evidence"));
  return up::ArtifactEvidence{release_sequence, digest, total};
}

// An existing destination is never overwritten. If it verifies, it is reused without touching the
// source, which makes a repeated call after an interruption cheap; if it does not, the mismatch is
// returned and no new copy is attempted.
Result<up::ArtifactEvidence> copy_or_verify(const fs::path& source, const fs::path& destination,
                                            std::uint64_t release_sequence, std::uint64_t expected_size,
                                            const up::Sha256Digest& expected_sha256, std::uint64_t limit,
                                            const StorageSeam* seam) {
  if (metadata_readable(destination)) return verify_file(destination, release_sequence, expected_size, expected_sha256, limit);
  PARLINO_TRY(reject_reparse_chain(source, true));
  const fs::path parent = destination.parent_path();
  if (parent.empty() || parent == destination)
    return fail(host_error(R::StorageUnavailable, "destination has no parent"));
  PARLINO_TRY(ensure_host_directory(parent));
  const fs::path temporary = temporary_path(destination);
  PARLINO_TRY(remove_stale(temporary, "remove stale temp"));
  // The copy leaves its partial output behind when it fails, so it is removed here. The result of
  // the removal is ignored in favour of the copy's error, and a leftover is dealt with by
  // remove_stale on the next attempt.
  if (auto copied = stream_copy(source, temporary, expected_size, expected_sha256, limit, seam); !copied) {
    ::unlink(temporary.c_str());
    return fail(std::move(copied.error()));
  }
  PARLINO_TRY(atomic_replace(temporary, destination, seam));
  PARLINO_TRY(sync_parent(destination));
  // The evidence comes from reading the file under its final name, not from the hash taken during
  // the copy.
  return verify_file(destination, release_sequence, expected_size, expected_sha256, limit);
}

// Hashes the same buffer that it writes, in a single pass, so the digest describes the copied
// bytes even if the source changes meanwhile. The temporary file must not exist beforehand, and on
// failure it is left for the caller to remove.
Result<void> stream_copy(const fs::path& source, const fs::path& temporary, std::uint64_t expected_size,
                         const up::Sha256Digest& expected_sha256, std::uint64_t limit, const StorageSeam* seam) {
  if (expected_size < 1 || expected_size > limit)
    return fail(host_error(R::ArtifactTooLarge, "artifact size is outside the configured bound"));
  file_io::UniqueFd in = PARLINO_TRY(open_read_no_reparse(source));
  file_io::UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(storage_error("create staging temp", errno));
  sha256::Hasher hasher;
  std::vector<std::uint8_t> chunk(kChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = PARLINO_TRY(read_some(in.get(), chunk.data(), chunk.size(), "read update artifact"));
    if (n == 0) break;
    if (total > UINT64_MAX - n) return fail(host_error(R::ArtifactTooLarge, "artifact size overflow"));
    total += n;
    // Stands before the write, so the temporary file never grows beyond the expected size however
    // long the source is.
    if (total > expected_size) return fail(host_error(R::ArtifactTooLarge, "artifact exceeds its signed size"));
    hasher.update(std::span<const std::uint8_t>(chunk.data(), n));
    PARLINO_TRY(write_all(seam, out.get(), std::string_view(reinterpret_cast<const char*>(chunk.data()), n),
                          "write staging artifact"));
  }
  if (::fsync(out.get()) != 0) return fail(storage_error("sync staging artifact", errno));
  const up::Sha256Digest digest{hasher.finish()};
  if (total != expected_size || digest != expected_sha256)
    return fail(host_error(R::StagedArtifactMismatch, "artifact hash or size does not match the signed manifest"));
  return {};
}

// The high half of each byte comes first: 0xa5 gives index 10, "a", and then index 5, "5".
std::string encode_hex(const std::array<std::uint8_t, 64>& signature) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(128);
  for (std::uint8_t b : signature) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// Whole seconds and the remainder are converted separately, and parts of a millisecond are cut
// off: 1.2345 s gives 1 and 234,500,000 ns, hence 1000 + 234 = 1234. Negative times are refused
// first because the casts to unsigned would turn them into huge values.
Result<std::uint64_t> unix_time_ms_of(std::chrono::system_clock::duration since_epoch) {
  if (since_epoch < std::chrono::system_clock::duration::zero())
    return fail(host_error(R::InternalInvariant, "system time precedes the Unix epoch"));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const auto whole = static_cast<std::uint64_t>(seconds.count());
  const auto millis = static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  std::uint64_t out = 0;
  // Both builtins return true on overflow, and the addition runs only when the product fitted.
  if (__builtin_mul_overflow(whole, std::uint64_t{1000}, &out) || __builtin_add_overflow(out, millis, &out))
    return fail(host_error(R::InternalInvariant, "system time exceeds the update protocol range"));
  return out;
}

Result<std::uint64_t> unix_time_ms() { return unix_time_ms_of(std::chrono::system_clock::now().time_since_epoch()); }

}  // namespace parlino::updates::update_host
