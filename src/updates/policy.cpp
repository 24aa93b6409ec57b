/*
 * Names the states, actions and failures of a signed update, words its errors, and runs the
 * machine that decides whether a candidate may replace the installed release. The machine is made
 * for one installed release and one policy; verify_candidate then takes it from Idle to Verified,
 * and stage from Verified to Staged. Each step makes its checks before it changes a member, so a
 * refused call leaves the machine as it was and can be repeated with other input. The health
 * failure names are also the text that the bootstrapper result document stores.
 */
#include "updates/policy.h"

#include <fmt/format.h>

namespace parlino::updates::update_policy {

std::string_view debug_name(UpdateState state) {
  switch (state) {
    case UpdateState::Idle: return "Idle";
    case UpdateState::Verified: return "Verified";
    case UpdateState::Staged: return "Staged";
    case UpdateState::AwaitingHealth: return "AwaitingHealth";
    case UpdateState::Applied: return "Applied";
    case UpdateState::RollbackRequired: return "RollbackRequired";
    case UpdateState::RolledBack: return "RolledBack";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler that
  // checks enum switches can report a missing case.
  return "Idle";
}

std::string_view debug_name(UpdateAction action) {
  switch (action) {
    case UpdateAction::VerifyCandidate: return "VerifyCandidate";
    case UpdateAction::Stage: return "Stage";
    case UpdateAction::BeginActivation: return "BeginActivation";
    case UpdateAction::RecordHealth: return "RecordHealth";
    case UpdateAction::CompleteRollback: return "CompleteRollback";
  }
  return "VerifyCandidate";
}

// These strings are written into the bootstrapper result and read back by parse_health_failure, so
// changing one makes documents already on disk unreadable.
std::string_view wire_name(HealthFailure failure) {
  switch (failure) {
    case HealthFailure::LaunchFailed: return "launch_failed";
    case HealthFailure::ProbeFailed: return "probe_failed";
    case HealthFailure::TimedOut: return "timed_out";
    case HealthFailure::ManualRollback: return "manual_rollback";
  }
  return "probe_failed";
}

std::string_view debug_name(HealthFailure failure) {
  switch (failure) {
    case HealthFailure::LaunchFailed: return "LaunchFailed";
    case HealthFailure::ProbeFailed: return "ProbeFailed";
    case HealthFailure::TimedOut: return "TimedOut";
    case HealthFailure::ManualRollback: return "ManualRollback";
  }
  return "ProbeFailed";
}

std::optional<HealthFailure> parse_health_failure(std::string_view text) {
  // Searches by wire_name, so the two directions cannot disagree, but a new enumerator must be
  // added to this list or its name will be written and never parsed. The match is exact:
  // "timed_out" gives TimedOut, "Timed_Out" gives none.
  for (auto f : {HealthFailure::LaunchFailed, HealthFailure::ProbeFailed, HealthFailure::TimedOut,
                 HealthFailure::ManualRollback})
    if (wire_name(f) == text) return f;
  return std::nullopt;
}

std::string display_text(const UpdatePolicyError& error) {
  using K = UpdatePolicyError::Kind;
  switch (error.kind) {
    case K::InvalidTransition:
      // Only this kind reads action and state; calling stage on a new machine gives "update action
      // Stage is invalid in state Idle".
      return fmt::format("update action {} is invalid in state {}", debug_name(error.action), debug_name(error.state));
    case K::InvalidPolicy: return "update policy is invalid";
    case K::InvalidActivationId: return "update activation identifier is invalid";
    case K::InstalledMismatch: return "installed release does not match update policy";
    case K::ComponentMismatch: return "update component does not match policy";
    case K::ChannelMismatch: return "update channel does not match policy";
    case K::NonIncreasingRelease: return "update release does not advance installed sequence";
    case K::ReleaseBelowFloor: return "update release is below the rollback-protection floor";
    case K::ArtifactTooLarge: return "update artifact exceeds the policy limit";
    case K::Signature: return display_text(error.rejection);
    case K::StagedArtifactMismatch: return "staged update artifact does not match manifest";
    case K::RollbackSlotMismatch: return "rollback slot does not match the installed release";
    case K::HealthEvidenceMismatch: return "update health evidence does not match the activation attempt";
    case K::RollbackEvidenceMismatch: return "restored artifact does not match the rollback slot";
  }
  return {};
}

namespace {

// For kinds that need no detail: action, state and rejection keep their defaults, so
// InvalidTransition and Signature errors are built in full where they arise.
std::unexpected<UpdatePolicyError> refuse(UpdatePolicyError::Kind kind) {
  return std::unexpected(UpdatePolicyError{.kind = kind});
}

bool matches(const ArtifactEvidence& evidence, const ReleaseManifest& release) {
  return evidence.release_sequence == release.release_sequence && evidence.artifact_sha256 == release.artifact_sha256 &&
         evidence.artifact_bytes == release.artifact_bytes;
}

}  // namespace

std::expected<SignedUpdateMachine, UpdatePolicyError> SignedUpdateMachine::make(ReleaseManifest installed,
                                                                                UpdatePolicy policy) {
  // Together with the channel check in verify_candidate this keeps installed release, policy and
  // candidate on one channel.
  if (installed.channel != policy.channel) return refuse(UpdatePolicyError::Kind::InstalledMismatch);
  return SignedUpdateMachine(std::move(installed), policy);
}

std::expected<void, UpdatePolicyError> SignedUpdateMachine::verify_candidate(
    SignedManifest candidate, const update_host::PinnedUpdateKeyring& keyring) {
  using K = UpdatePolicyError::Kind;
  // A second call after success is refused too, so a verified candidate cannot be swapped for
  // another.
  if (state_ != UpdateState::Idle)
    return std::unexpected(
        UpdatePolicyError{.kind = K::InvalidTransition, .action = UpdateAction::VerifyCandidate, .state = state_});
  const ReleaseManifest& m = candidate.manifest;
  if (m.channel != policy_.channel) return refuse(K::ChannelMismatch);
  // Strictly greater: with 41 installed, 41 is refused and 42 passes, so neither a reinstall nor a
  // downgrade gets through.
  if (m.release_sequence <= installed_.release_sequence) return refuse(K::NonIncreasingRelease);
  // The floor may lie above the installed sequence: with 41 installed and a floor of 50, 45 is an
  // advance but is still refused, while 50 passes.
  if (m.release_sequence < policy_.rollback_floor) return refuse(K::ReleaseBelowFloor);
  if (m.artifact_bytes > policy_.max_artifact_bytes) return refuse(K::ArtifactTooLarge);
  // Must be computed before the manifest is moved into candidate_ below, since m refers to the
  // same object.
  const Sha256Digest digest = identity_digest(m, candidate.key_id);
  if (auto verified = candidate.verify_signature(keyring); !verified) {
    // An error that carries no SignatureRejection is reported as VerifierUnavailable, so every
    // failure here still has the Signature kind.
    const auto* rejection = verified.error().find<SignatureRejection>();
    return std::unexpected(UpdatePolicyError{
        .kind = K::Signature, .rejection = rejection ? *rejection : SignatureRejection::VerifierUnavailable});
  }
  candidate_ = VerifiedCandidate{std::move(candidate.manifest), digest};
  state_ = UpdateState::Verified;
  return {};
}

std::expected<void, UpdatePolicyError> SignedUpdateMachine::stage(const ArtifactEvidence& staged,
                                                                  const ArtifactEvidence& rollback) {
  using K = UpdatePolicyError::Kind;
  if (state_ != UpdateState::Verified)
    return std::unexpected(UpdatePolicyError{.kind = K::InvalidTransition, .action = UpdateAction::Stage, .state = state_});
  // candidate_ holds a value here because verify_candidate fills it before setting Verified.
  if (!matches(staged, candidate_->manifest)) return refuse(K::StagedArtifactMismatch);
  // The rollback copy is measured against the installed release, not the candidate, as it is what
  // a rollback would restore.
  if (!matches(rollback, installed_)) return refuse(K::RollbackSlotMismatch);
  rollback_ = rollback;
  state_ = UpdateState::Staged;
  return {};
}

}  // namespace parlino::updates::update_policy
