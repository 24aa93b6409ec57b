/*
 * Turns update observations into compact JSON lines and keeps them in a live file with two older
 * copies. Name tables indexed by enum value supply the stored text, and a refusal of the policy
 * machine is first mapped to a reason. An append takes the writer lock, checks the live path for a
 * link, rotates if the line would not fit, then writes and syncs. Reading takes no lock and looks
 * at the live file alone, so lines that rotation moved to a copy no longer appear.
 */
#include "updates/observations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>

#include "core/file_io.h"
#include "core/utf8.h"

namespace parlino::updates::observability {

namespace up = update_policy;

// The enumerator's value is the index, so the table must follow the declaration order of
// ObservationKind; a kind added without a name would read past the array.
std::string_view wire_name(ObservationKind kind) {
  static constexpr std::array<std::string_view, 5> names = {"update_transition", "update_rejected", "update_health",
                                                            "rollback_transition", "runtime_health"};
  return names[static_cast<std::size_t>(kind)];
}

std::string_view wire_name(ObservedComponent component) {
  static constexpr std::array<std::string_view, 6> names = {"app",           "runner",          "mcp_adapter",
                                                            "browser_adapter", "curated_catalog", "task_runtime"};
  return names[static_cast<std::size_t>(component)];
}

std::string_view wire_name(ObservationOutcome outcome) {
  static constexpr std::array<std::string_view, 6> names = {"accepted", "rejected", "healthy",
                                                            "degraded", "blocked",  "completed"};
  return names[static_cast<std::size_t>(outcome)];
}

namespace {

struct ReasonNames {
  std::string_view wire;
  std::string_view debug;
};
// Row order is the enumerator order of ObservationReason: UnknownSigningKey is the third
// enumerator, value 2, and row 2 holds "unknown_signing_key". Inserting a reason in the middle of
// one list but not the other shifts the names of those after it. With too few rows the array still
// compiles and its tail holds empty names.
constexpr std::array<ReasonNames, 25> kReasonNames = {{
    {"invalid_manifest", "InvalidManifest"},
    {"unsupported_manifest_protocol", "UnsupportedManifestProtocol"},
    {"unknown_signing_key", "UnknownSigningKey"},
    {"revoked_signing_key", "RevokedSigningKey"},
    {"invalid_signature", "InvalidSignature"},
    {"signature_verifier_unavailable", "SignatureVerifierUnavailable"},
    {"component_mismatch", "ComponentMismatch"},
    {"channel_mismatch", "ChannelMismatch"},
    {"non_increasing_release", "NonIncreasingRelease"},
    {"release_below_floor", "ReleaseBelowFloor"},
    {"artifact_too_large", "ArtifactTooLarge"},
    {"staged_artifact_mismatch", "StagedArtifactMismatch"},
    {"rollback_slot_mismatch", "RollbackSlotMismatch"},
    {"invalid_transition", "InvalidTransition"},
    {"launch_failed", "LaunchFailed"},
    {"health_probe_failed", "HealthProbeFailed"},
    {"health_timed_out", "HealthTimedOut"},
    {"health_evidence_mismatch", "HealthEvidenceMismatch"},
    {"rollback_evidence_mismatch", "RollbackEvidenceMismatch"},
    {"user_requested_rollback", "UserRequestedRollback"},
    {"runtime_unavailable", "RuntimeUnavailable"},
    {"protocol_violation", "ProtocolViolation"},
    {"storage_unavailable", "StorageUnavailable"},
    {"internal_invariant", "InternalInvariant"},
    {"operation_failed", "OperationFailed"},
}};

}  // namespace

std::string_view wire_name(ObservationReason reason) { return kReasonNames[static_cast<std::size_t>(reason)].wire; }
std::string_view debug_name(ObservationReason reason) { return kReasonNames[static_cast<std::size_t>(reason)].debug; }

std::string_view observed_name(up::UpdateChannel channel) { return up::channel_name(channel); }

// Depends on the order of UpdateState in the policy header; reordering the states there changes
// what is recorded here.
std::string_view observed_name(up::UpdateState state) {
  static constexpr std::array<std::string_view, 7> names = {"idle",    "verified",          "staged",     "awaiting_health",
                                                            "applied", "rollback_required", "rolled_back"};
  return names[static_cast<std::size_t>(state)];
}

// Several kinds can share one reason: a bad policy, a bad activation id and an installed mismatch
// are all recorded as an internal invariant. With no default case, compilers that check enum
// switches can point out a new kind.
ObservationReason reason_for(const up::UpdatePolicyError& error) {
  using K = up::UpdatePolicyError::Kind;
  using R = ObservationReason;
  switch (error.kind) {
    case K::InvalidTransition: return R::InvalidTransition;
    case K::InvalidPolicy:
    case K::InvalidActivationId:
    case K::InstalledMismatch: return R::InternalInvariant;
    case K::ComponentMismatch: return R::ComponentMismatch;
    case K::ChannelMismatch: return R::ChannelMismatch;
    case K::NonIncreasingRelease: return R::NonIncreasingRelease;
    case K::ReleaseBelowFloor: return R::ReleaseBelowFloor;
    case K::ArtifactTooLarge: return R::ArtifactTooLarge;
    // The signature case is split further by `rejection`, which the other kinds do not consult.
    case K::Signature:
      switch (error.rejection) {
        case up::SignatureRejection::UnknownKey: return R::UnknownSigningKey;
        case up::SignatureRejection::RevokedKey: return R::RevokedSigningKey;
        case up::SignatureRejection::InvalidSignature: return R::InvalidSignature;
        case up::SignatureRejection::VerifierUnavailable: return R::SignatureVerifierUnavailable;
      }
      // Reached for a rejection value outside the four cases, which is still recorded as a
      // signature refusal.
      return R::InvalidSignature;
    case K::StagedArtifactMismatch: return R::StagedArtifactMismatch;
    case K::RollbackSlotMismatch: return R::RollbackSlotMismatch;
    case K::HealthEvidenceMismatch: return R::HealthEvidenceMismatch;
    case K::RollbackEvidenceMismatch: return R::RollbackEvidenceMismatch;
  }
  return R::InternalInvariant;
}

// ordered_json writes keys in insertion order, so moving an assignment changes the stored text.
nlohmann::ordered_json to_json(const PrivacySafeObservation& o) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = o.schema_version;
  j["kind"] = wire_name(o.kind);
  j["component"] = wire_name(o.component);
  if (o.channel) j["channel"] = observed_name(*o.channel);
  if (o.from_state) j["fromState"] = observed_name(*o.from_state);
  if (o.to_state) j["toState"] = observed_name(*o.to_state);
  j["outcome"] = wire_name(o.outcome);
  if (o.reason) j["reason"] = wire_name(*o.reason);
  if (o.duration_ms) j["durationMs"] = *o.duration_ms;
  if (o.byte_count) j["byteCount"] = *o.byte_count;
  return j;
}

}  // namespace parlino::updates::observability

namespace parlino::updates::observation_store {

namespace fs = std::filesystem;

namespace {

// Nothing there passes; a symbolic link, dangling or not, is refused.
Result<void> link_check(const fs::path& path) {
  struct stat st {};
  // lstat describes the link itself, where stat would describe its target and hide the link.
  if (::lstat(path.c_str(), &st) != 0) {
    // Absence is normal: the live file does not exist before the first append, nor copy 2 before
    // the second rotation.
    if (errno == ENOENT) return {};
    return fail(os_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail(kSymbolicLink);
  return {};
}

// Any lstat error counts as absent here. rotate runs link_check on the same path first, which
// reports errors other than a missing file.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The outer schemaVersion belongs to the line and is separate from the one inside the observation.
// dump() without an indent escapes newlines within strings, so the result meets the one-line rule
// of append_locked.
std::string observation_line(const observability::PrivacySafeObservation& observation, SystemTime captured_at) {
  nlohmann::ordered_json line;
  line["schemaVersion"] = 1;
  line["capturedAt"] = format_rfc3339(captured_at);
  line["observation"] = observability::to_json(observation);
  return line.dump();
}

fs::path LocalObservationStore::copy_path(int number) const {
  return directory_ / ("runtime-observations." + std::to_string(number) + ".jsonl");
}

Result<void> LocalObservationStore::append(const observability::PrivacySafeObservation& observation) {
  if (!available_) return fail(kUnavailable);
  std::lock_guard lock(writer_lock_);
  PARLINO_TRY(link_check(path_));
  // The clock is read with the lock held, so lines from this method are stamped in file order
  // unless the wall clock steps back.
  return append_locked(observation_line(observation, wall_now()));
}

Result<void> LocalObservationStore::append_line(std::string_view line) {
  if (!available_) return fail(kUnavailable);
  std::lock_guard lock(writer_lock_);
  PARLINO_TRY(link_check(path_));
  return append_locked(line);
}

// The caller must hold writer_lock_, because the size check, rotation and write have to act on the
// same live file. The newline is not counted in the line limit: a 4096-byte line is accepted and
// takes 4097 bytes. An embedded newline is refused since it would split one record in two.
Result<void> LocalObservationStore::append_locked(std::string_view line) {
  if (line.size() > kMaxLineBytes || line.find('\n') != std::string_view::npos) return fail(kTooLong);
  struct stat st {};
  const std::uint64_t size = ::lstat(path_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The added 1 is the newline. With 4194200 bytes in the file, a line of 103 bytes fills it to
  // exactly 4194304 and stays; one of 104 bytes rotates first.
  if (size + line.size() + 1 > kMaxLiveBytes) PARLINO_TRY(rotate());
  // Owner-only, and never through a link planted since the check.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_NOFOLLOW makes open fail with ELOOP on a link, which is reported with the same message as
  // link_check.
  if (fd < 0) return fail(errno == ELOOP ? Error(kSymbolicLink) : os_error(errno));
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  auto written = file_io::write_all(fd, buffer);
  // A failed write skips the sync, and its error is the one returned after the descriptor is
  // closed.
  if (written) written = file_io::sync(fd);
  ::close(fd);
  return written;
}

// Takes no lock itself: append_locked calls it with writer_lock_ held, and locking that mutex
// again would deadlock.
Result<void> LocalObservationStore::rotate() {
  // Copy 1 must give up its name before the live file takes it, or the newer history would be
  // lost. The former copy 2 is the one dropped.
  const std::pair<fs::path, fs::path> steps[] = {{copy_path(1), copy_path(2)}, {path_, copy_path(1)}};
  for (const auto& [source, target] : steps) {
    PARLINO_TRY(link_check(source));
    PARLINO_TRY(link_check(target));
    if (exists_no_follow(target) && ::unlink(target.c_str()) != 0) return fail(os_error(errno));
    if (exists_no_follow(source) && ::rename(source.c_str(), target.c_str()) != 0) return fail(os_error(errno));
  }
  // Renames and unlinks are changes to the directory, so it is the directory that must be synced
  // for them to survive a crash.
  return file_io::sync_directory(directory_);
}

Result<std::vector<std::string>> LocalObservationStore::recent_lines(std::size_t limit) const {
  if (!available_) return fail(kUnavailable);
  std::vector<std::string> out;
  struct stat followed {};
  // A zero limit or an unreachable live file gives an empty list, not an error. stat follows
  // links, so a dangling link also ends here, while a link to an existing file is refused just
  // below.
  if (limit == 0 || ::stat(path_.c_str(), &followed) != 0) return out;
  limit = std::min(limit, kMaxRecentLines);
  PARLINO_TRY(link_check(path_));
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno == ELOOP ? Error(kSymbolicLink) : os_error(errno));
  // A sliding window over the whole file: with a limit of 2, lines A, B, C leave B and C.
  std::deque<std::string> kept;
  std::string pending;
  std::array<char, 8192> chunk{};
  auto take = [&](std::string line) -> Result<void> {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Invalid UTF-8 fails the whole read, whereas an overlong or non-JSON line is skipped and
    // takes no place in the window.
    if (!utf8::is_valid(line)) return fail(Error(std::string("stream did not contain valid UTF-8")));
    if (line.size() <= kMaxLineBytes && nlohmann::json::accept(line)) {
      kept.push_back(std::move(line));
      if (kept.size() > limit) kept.pop_front();
    }
    return {};
  };
  Result<void> status;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      status = fail(os_error(errno));
      break;
    }
    if (n == 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Consumes the complete lines in the buffer and stops at the first failure. Whatever follows
    // the last newline stays in `pending`, so a line cut by the 8192-byte chunk is joined with the
    // next read.
    for (std::size_t nl; status && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      status = take(pending.substr(start, nl - start));
    if (!status) break;
    pending.erase(0, start);
  }
  // The tail has no newline. A record cut short normally fails the JSON check and is skipped,
  // while a whole one is kept.
  if (status && !pending.empty()) status = take(std::move(pending));
  ::close(fd);
  if (!status) return fail(std::move(status.error()));
  out.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return out;
}

}  // namespace parlino::updates::observation_store
