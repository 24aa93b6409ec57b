// The decision core of one signed update of the component "app": may a signed candidate replace
// the installed release, and are the two staged copies exactly the verified artifact and the
// installed release. No I/O; the update host measures the files and calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "updates/update_policy.h"

namespace parlino::updates::update_policy {

enum class UpdateState { Idle, Verified, Staged, AwaitingHealth, Applied, RollbackRequired, RolledBack };
enum class UpdateAction { VerifyCandidate, Stage, BeginActivation, RecordHealth, CompleteRollback };
std::string_view debug_name(UpdateState state);
std::string_view debug_name(UpdateAction action);

enum class HealthFailure { LaunchFailed, ProbeFailed, TimedOut, ManualRollback };
std::string_view wire_name(HealthFailure failure);
std::string_view debug_name(HealthFailure failure);
// One of the four wire names, exactly; none otherwise.
std::optional<HealthFailure> parse_health_failure(std::string_view text);

struct UpdatePolicy {
  UpdateChannel channel = UpdateChannel::Stable;
  std::uint64_t rollback_floor = 0;
  std::uint64_t max_artifact_bytes = 0;
};

struct ArtifactEvidence {
  std::uint64_t release_sequence = 0;
  Sha256Digest artifact_sha256;
  std::uint64_t artifact_bytes = 0;
  bool operator==(const ArtifactEvidence&) const = default;
};

struct VerifiedCandidate {
  ReleaseManifest manifest;
  Sha256Digest manifest_digest;  // under the identity domain, with the candidate's key id
};

struct UpdatePolicyError {
  enum class Kind {
    InvalidTransition,
    InvalidPolicy,
    InvalidActivationId,
    InstalledMismatch,
    ComponentMismatch,
    ChannelMismatch,
    NonIncreasingRelease,
    ReleaseBelowFloor,
    ArtifactTooLarge,
    Signature,
    StagedArtifactMismatch,
    RollbackSlotMismatch,
    HealthEvidenceMismatch,
    RollbackEvidenceMismatch,
  };
  Kind kind = Kind::InvalidPolicy;
  UpdateAction action = UpdateAction::VerifyCandidate;  // InvalidTransition
  UpdateState state = UpdateState::Idle;                // InvalidTransition
  SignatureRejection rejection = SignatureRejection::InvalidSignature;  // Signature
  bool operator==(const UpdatePolicyError&) const = default;
};
std::string display_text(const UpdatePolicyError& error);

class SignedUpdateMachine {
 public:
  // InstalledMismatch when the installed release is on another channel than the policy.
  [[nodiscard]] static std::expected<SignedUpdateMachine, UpdatePolicyError> make(ReleaseManifest installed,
                                                                                   UpdatePolicy policy);

  // Policy checks first, then the signature; Verified on success.
  [[nodiscard]] std::expected<void, UpdatePolicyError> verify_candidate(
      SignedManifest candidate, const update_host::PinnedUpdateKeyring& keyring);
  // Both copies must match in sequence, digest and size; Staged on success.
  [[nodiscard]] std::expected<void, UpdatePolicyError> stage(const ArtifactEvidence& staged,
                                                             const ArtifactEvidence& rollback);

  UpdateState state() const { return state_; }
  const ReleaseManifest& installed() const { return installed_; }
  const UpdatePolicy& policy() const { return policy_; }
  // Present in Verified and Staged.
  const std::optional<VerifiedCandidate>& candidate() const { return candidate_; }
  // Present in Staged.
  const std::optional<ArtifactEvidence>& rollback_evidence() const { return rollback_; }

 private:
  SignedUpdateMachine(ReleaseManifest installed, UpdatePolicy policy)
      : installed_(std::move(installed)), policy_(policy) {}

  ReleaseManifest installed_;
  UpdateState state_ = UpdateState::Idle;
  std::optional<VerifiedCandidate> candidate_;
  std::optional<ArtifactEvidence> rollback_;
  UpdatePolicy policy_;
};

}  // namespace parlino::updates::update_policy
