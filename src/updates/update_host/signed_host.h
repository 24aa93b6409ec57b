// The signed update host of the component "app": verifies a signed manifest against the policy and
// the pinned keys, copies the live artifact into a rollback slot and the candidate into a staging
// slot, proves both, and records the transaction in a journal that survives restarts. It then
// hands a staged transaction to the pinned external bootstrapper. Its refusals and state changes
// are buffered as privacy-safe observations that its owner takes out.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "updates/observations.h"
#include "updates/policy.h"
#include "updates/update_host/keyring.h"
#include "updates/update_host/storage.h"

namespace parlino::updates::update_host {

enum class JournalState { Staged, AwaitingHealth, RollbackRequired, Applied, RolledBack, ExternalBootstrapperPending };
std::string_view wire_name(JournalState state);

struct JournalRelease {
  std::string version;
  std::uint64_t release_sequence = 0;
  std::string artifact_sha256;  // as written: lower-case hexadecimal
  std::uint64_t artifact_bytes = 0;
  bool operator==(const JournalRelease&) const = default;
};
JournalRelease journal_release(const update_policy::ReleaseManifest& release);

struct UpdateJournal {
  std::uint16_t schema_version = 1;
  std::string transaction_id;
  std::string component = "app";
  update_policy::UpdateChannel channel = update_policy::UpdateChannel::Stable;
  JournalRelease installed;
  JournalRelease candidate;
  std::string manifest_json;
  std::string key_id;
  std::string signature_hex;
  JournalState state = JournalState::Staged;
  std::optional<std::string> activation_id;
  std::optional<update_policy::HealthFailure> health_failure;
  bool operator==(const UpdateJournal&) const = default;
};
// The twelve keys in their order; the optional two written as null when absent.
nlohmann::ordered_json to_json(const UpdateJournal& journal);
// Exactly the twelve keys (the last two optional), no repeats, right types; the component "app".
[[nodiscard]] Result<UpdateJournal> journal_from_value(const strict_json::Value& value);
[[nodiscard]] Result<UpdateJournal> read_journal(const std::filesystem::path& path);
[[nodiscard]] Result<void> write_journal(const std::filesystem::path& path, const UpdateJournal& journal,
                                         const StorageSeam* seam = nullptr);

struct StagedTransaction {
  std::string transaction_id;
  std::uint64_t release_sequence = 0;
};

struct PinnedBootstrapper {
  std::filesystem::path path;
  update_policy::Sha256Digest sha256;
};

struct ExternalBootstrapperHandoff {
  std::filesystem::path bootstrapper;
  std::filesystem::path handoff_document;
};

inline constexpr std::uint64_t kMaxBootstrapperBytes = 67108864;
inline constexpr std::uint64_t kHandoffLifetimeMs = 300000;
inline constexpr std::string_view kHealthDomain = "parlino.update-health.v1";

// Lower-case hex SHA-256 of the domain, 0x00, the transaction id, the time (u64 big-endian) and
// the two UUIDs' bytes.
std::string health_nonce(std::string_view transaction_id, std::uint64_t created_at_ms,
                         const std::array<std::uint8_t, 16>& first, const std::array<std::uint8_t, 16>& second);
// The same with two new random UUIDs.
std::string new_health_nonce(std::string_view transaction_id, std::uint64_t created_at_ms);
// This process's start in 100 ns units since the Unix epoch, from /proc (boot time + start ticks).
[[nodiscard]] Result<std::uint64_t> current_process_creation_time_100ns();

// What the handoff reads of the running process and the clock; tests replace them.
struct HandoffSources {
  std::function<Result<std::uint64_t>()> now_ms = &unix_time_ms;
  std::function<Result<std::uint64_t>()> creation_time_100ns = &current_process_creation_time_100ns;
};

class SignedUpdateHost {
 public:
  SignedUpdateHost(std::filesystem::path root_dir, std::filesystem::path live_path,
                   update_policy::ReleaseManifest installed, std::optional<PinnedBootstrapper> pinned_bootstrapper,
                   update_policy::UpdatePolicy policy, PinnedUpdateKeyring pinned_keys)
      : root_dir_(std::move(root_dir)),
        live_path_(std::move(live_path)),
        installed_(std::move(installed)),
        pinned_bootstrapper_(std::move(pinned_bootstrapper)),
        policy_(policy),
        pinned_keys_(std::move(pinned_keys)) {}

  [[nodiscard]] Result<StagedTransaction> stage_signed_artifact(std::string_view manifest_json,
                                                                std::string_view key_id,
                                                                std::span<const std::uint8_t> signature,
                                                                const std::filesystem::path& artifact);
  // The journal, re-proved: its manifest, signature, staging and rollback slots.
  [[nodiscard]] Result<UpdateJournal> load_and_validate_journal();
  [[nodiscard]] Result<update_policy::SignedUpdateMachine> rebuild_machine(const UpdateJournal& journal);
  [[nodiscard]] Result<ExternalBootstrapperHandoff> prepare_app_handoff();

  // Records a rejection with the reason and answers the error.
  Error failure(ObservationReason reason, std::string_view text);
  Error policy_error(const update_policy::UpdatePolicyError& error);
  void observe_transition(update_policy::UpdateState from, update_policy::UpdateState to,
                          observability::ObservationOutcome outcome);
  // The buffered observations, leaving none.
  std::vector<observability::PrivacySafeObservation> take_observations() { return std::exchange(observations_, {}); }

  const std::filesystem::path& root_dir() const { return root_dir_; }
  const update_policy::ReleaseManifest& installed() const { return installed_; }
  void set_seam(StorageSeam seam) { seam_ = std::move(seam); }
  void set_handoff_sources(HandoffSources sources) { handoff_sources_ = std::move(sources); }

 private:
  [[nodiscard]] Result<update_policy::SignedUpdateMachine> build_machine();

  std::filesystem::path root_dir_;
  std::filesystem::path live_path_;
  update_policy::ReleaseManifest installed_;
  std::optional<PinnedBootstrapper> pinned_bootstrapper_;
  update_policy::UpdatePolicy policy_;
  std::vector<observability::PrivacySafeObservation> observations_;
  PinnedUpdateKeyring pinned_keys_;
  StorageSeam seam_;
  HandoffSources handoff_sources_;
};

// The candidate manifest of a journal, matching its channel and candidate release.
[[nodiscard]] Result<update_policy::ReleaseManifest> manifest_from_journal(const UpdateJournal& journal);

}  // namespace parlino::updates::update_host
