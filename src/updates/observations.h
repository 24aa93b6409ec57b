// Privacy-safe update observations: closed records of codes and counts, with no free text, and
// their local store of JSON Lines files (a live file rotated at 4 MiB and two older copies).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time.h"
#include "updates/policy.h"

namespace parlino::updates::observability {

enum class ObservationKind { UpdateTransition, UpdateRejected, UpdateHealth, RollbackTransition, RuntimeHealth };
enum class ObservedComponent { App, Runner, McpAdapter, BrowserAdapter, CuratedCatalog, TaskRuntime };
enum class ObservationOutcome { Accepted, Rejected, Healthy, Degraded, Blocked, Completed };
enum class ObservationReason {
  InvalidManifest,
  UnsupportedManifestProtocol,
  UnknownSigningKey,
  RevokedSigningKey,
  InvalidSignature,
  SignatureVerifierUnavailable,
  ComponentMismatch,
  ChannelMismatch,
  NonIncreasingRelease,
  ReleaseBelowFloor,
  ArtifactTooLarge,
  StagedArtifactMismatch,
  RollbackSlotMismatch,
  InvalidTransition,
  LaunchFailed,
  HealthProbeFailed,
  HealthTimedOut,
  HealthEvidenceMismatch,
  RollbackEvidenceMismatch,
  UserRequestedRollback,
  RuntimeUnavailable,
  ProtocolViolation,
  StorageUnavailable,
  InternalInvariant,
  OperationFailed,
};

std::string_view wire_name(ObservationKind kind);
std::string_view wire_name(ObservedComponent component);
std::string_view wire_name(ObservationOutcome outcome);
std::string_view wire_name(ObservationReason reason);
std::string_view debug_name(ObservationReason reason);
// The observed names of the policy's channels and states, member for member.
std::string_view observed_name(update_policy::UpdateChannel channel);
std::string_view observed_name(update_policy::UpdateState state);
// The reason under which a refusal of the policy machine is recorded.
ObservationReason reason_for(const update_policy::UpdatePolicyError& error);

struct PrivacySafeObservation {
  std::uint16_t schema_version = 1;
  ObservationKind kind = ObservationKind::UpdateTransition;
  ObservedComponent component = ObservedComponent::App;
  std::optional<update_policy::UpdateChannel> channel;
  std::optional<update_policy::UpdateState> from_state;
  std::optional<update_policy::UpdateState> to_state;
  ObservationOutcome outcome = ObservationOutcome::Accepted;
  std::optional<ObservationReason> reason;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> byte_count;
  bool operator==(const PrivacySafeObservation&) const = default;
};
// Keys in their fixed order; absent values are left out.
nlohmann::ordered_json to_json(const PrivacySafeObservation& observation);

// Technical detail of a failure (paths, system error texts): kept in memory beside a reason,
// never written into an observation.
class SensitiveDiagnostic {
 public:
  explicit SensitiveDiagnostic(std::string_view text) : text_(text) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace parlino::updates::observability

namespace parlino::updates::observation_store {

inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::uint64_t kMaxLiveBytes = 4194304;
inline constexpr std::size_t kMaxRecentLines = 500;

inline constexpr std::string_view kUnavailable = "local diagnostic sink is unavailable";
inline constexpr std::string_view kSymbolicLink = "observation path cannot be a symbolic link";
inline constexpr std::string_view kTooLong = "privacy-safe observation exceeded its closed size boundary";

// The stored line of an observation: schemaVersion, capturedAt, observation; compact.
std::string observation_line(const observability::PrivacySafeObservation& observation, SystemTime captured_at);

class LocalObservationStore {
 public:
  // `path` is the live file, in `directory`, named unlike the two copies.
  LocalObservationStore(std::filesystem::path directory, std::filesystem::path path, bool available)
      : directory_(std::move(directory)), path_(std::move(path)), available_(available) {}

  // One line, rotating first when the live file would pass 4 MiB; synced before it returns.
  [[nodiscard]] Result<void> append(const observability::PrivacySafeObservation& observation);
  // `append` from its size check on, for a line already built.
  [[nodiscard]] Result<void> append_line(std::string_view line);
  // The newest complete lines of the live file, oldest first; at most 500.
  [[nodiscard]] Result<std::vector<std::string>> recent_lines(std::size_t limit) const;
  // Copy 1 to copy 2, then the live file to copy 1.
  [[nodiscard]] Result<void> rotate();

  // "runtime-observations.<n>.jsonl" in the directory.
  std::filesystem::path copy_path(int number) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  [[nodiscard]] Result<void> append_locked(std::string_view line);

  std::filesystem::path directory_;
  std::filesystem::path path_;
  std::mutex writer_lock_;
  bool available_;
};

}  // namespace parlino::updates::observation_store
