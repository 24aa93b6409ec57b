/*
 * Drives the update state machine into refusals and onto its boundary values, and checks what is
 * reported. Each table row holds an action that builds its own machine from the shared fixture and
 * returns the verdict; one loop then compares the error's kind, its display text and the
 * observation reason derived from it. Kinds that the table does not reach are built by hand and
 * put through the same two functions. A machine is made, then verifies a candidate, then stages
 * it, and cases either leave that order or alter an input to one of the steps.
 */
#include <gtest/gtest.h>

#include "staged_fixture.h"
#include "updates/observations.h"
#include "updates/policy.h"

namespace parlino::updates {
namespace {

using namespace staged_test;
using up::UpdatePolicyError;
using K = UpdatePolicyError::Kind;
using Reason = observability::ObservationReason;

// `act` must return an error, as the loop reads error() from its result. It gets the fixture as
// const, so a case that needs another policy or release changes a copy and cannot affect a later
// case.
struct PolicyCase {
  const char* name;
  std::function<std::expected<void, UpdatePolicyError>(const StagedFixture&)> act;
  K kind;
  std::string message;
  Reason reason;
};

// For a bad signature one bit is flipped after signing, so length and key id stay valid, make()
// still succeeds and only the verification can refuse it.
up::SignedManifest signed_by(const StagedFixture& f, up::ReleaseManifest m, bool good_signature = true) {
  auto sig = f.signature(m);
  if (!good_signature) sig[0] ^= 1;
  return up::SignedManifest::make(std::move(m), f.signer.key_id(), sig).value();
}

// value() throws when make() refuses, so this suits only a fixture whose installed release and
// policy agree; the "installed on beta" case calls make() itself.
up::SignedUpdateMachine machine(const StagedFixture& f) { return up::SignedUpdateMachine::make(f.installed, f.policy).value(); }

up::ArtifactEvidence evidence(const up::ReleaseManifest& m) { return {m.release_sequence, m.artifact_sha256, m.artifact_bytes}; }

TEST(UpdatePolicyMachine, EveryRefusalHasItsMessageAndReason) {
  const PolicyCase cases[] = {
      {"verify twice",
       [](const StagedFixture& f) {
         auto m = machine(f);
         // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
         // return a result.
         EXPECT_TRUE(m.verify_candidate(signed_by(f, f.candidate), f.keyring()));
         auto r = m.verify_candidate(signed_by(f, f.candidate), f.keyring());
         // The refused second call must leave the machine as the first one left it.
         EXPECT_EQ(m.state(), up::UpdateState::Verified);
         EXPECT_EQ(m.candidate()->manifest.version, "1.1.0");
         return r;
       },
       K::InvalidTransition, "update action VerifyCandidate is invalid in state Verified", Reason::InvalidTransition},
      {"stage while idle",
       [](const StagedFixture& f) { return machine(f).stage(evidence(f.candidate), evidence(f.installed)); },
       K::InvalidTransition, "update action Stage is invalid in state Idle", Reason::InvalidTransition},
      {"installed on beta",
       [](const StagedFixture& f) -> std::expected<void, UpdatePolicyError> {
         auto beta = f.installed;
         beta.channel = up::UpdateChannel::Beta;
         // The mismatch is found while the machine is made, so make()'s error is passed on as the
         // expected<void> that the table needs.
         auto m = up::SignedUpdateMachine::make(beta, f.policy);
         if (!m) return std::unexpected(m.error());
         return {};
       },
       K::InstalledMismatch, "installed release does not match update policy", Reason::InternalInvariant},
      {"beta candidate with a bad signature",
       [](const StagedFixture& f) {
         auto c = f.candidate;
         c.channel = up::UpdateChannel::Beta;
         // Both the channel and the signature are wrong here. ChannelMismatch has to win, which
         // pins that the channel is checked before the signature.
         return machine(f).verify_candidate(signed_by(f, c, false), f.keyring());
       },
       K::ChannelMismatch, "update channel does not match policy", Reason::ChannelMismatch},
      {"equal sequence",
       [](const StagedFixture& f) {
         auto c = f.candidate;
         c.release_sequence = f.installed.release_sequence;
         return machine(f).verify_candidate(signed_by(f, c), f.keyring());
       },
       K::NonIncreasingRelease, "update release does not advance installed sequence", Reason::NonIncreasingRelease},
      {"below the floor",
       [](const StagedFixture& f) {
         auto p = f.policy;
         // The fixture's candidate has to lie below 102 for this floor to refuse it, so a change
         // to its sequence may need a change here.
         p.rollback_floor = 102;
         auto m = up::SignedUpdateMachine::make(f.installed, p).value();
         return m.verify_candidate(signed_by(f, f.candidate), f.keyring());
       },
       K::ReleaseBelowFloor, "update release is below the rollback-protection floor", Reason::ReleaseBelowFloor},
      {"one byte over the limit",
       [](const StagedFixture& f) {
         auto p = f.policy;
         // The candidate is over this limit by exactly one byte; a limit equal to its size passes
         // in the boundary test below.
         p.max_artifact_bytes = f.candidate.artifact_bytes - 1;
         auto m = up::SignedUpdateMachine::make(f.installed, p).value();
         return m.verify_candidate(signed_by(f, f.candidate), f.keyring());
       },
       K::ArtifactTooLarge, "update artifact exceeds the policy limit", Reason::ArtifactTooLarge},
      {"revoked key",
       [](const StagedFixture& f) {
         // The signature itself is good; the signer's key id is passed as revoked. The kind is the
         // same as for a bad signature, so message and reason tell the two apart.
         return machine(f).verify_candidate(signed_by(f, f.candidate), f.keyring(f.signer.key_id()));
       },
       K::Signature, "update signing key is revoked", Reason::RevokedSigningKey},
      {"bad signature",
       [](const StagedFixture& f) { return machine(f).verify_candidate(signed_by(f, f.candidate, false), f.keyring()); },
       K::Signature, "update manifest signature is invalid", Reason::InvalidSignature},
      {"staged copy of another size",
       [](const StagedFixture& f) {
         auto m = machine(f);
         EXPECT_TRUE(m.verify_candidate(signed_by(f, f.candidate), f.keyring()));
         auto staged = evidence(f.candidate);
         // Sequence and digest still agree, so a different size alone must be enough for a
         // refusal.
         staged.artifact_bytes += 1;
         return m.stage(staged, evidence(f.installed));
       },
       K::StagedArtifactMismatch, "staged update artifact does not match manifest", Reason::StagedArtifactMismatch},
      {"rollback copy of another release",
       [](const StagedFixture& f) {
         auto m = machine(f);
         EXPECT_TRUE(m.verify_candidate(signed_by(f, f.candidate), f.keyring()));
         auto rollback = evidence(f.installed);
         rollback.release_sequence += 1;
         // The staged evidence is good, so the refusal comes from the rollback slot, and the
         // machine must not move on to Staged.
         auto r = m.stage(evidence(f.candidate), rollback);
         EXPECT_EQ(m.state(), up::UpdateState::Verified);
         return r;
       },
       K::RollbackSlotMismatch, "rollback slot does not match the installed release", Reason::RollbackSlotMismatch},
  };
  const StagedFixture f;
  for (const auto& c : cases) {
    auto r = c.act(f);
    // ASSERT, because calling error() on a result that holds a value is undefined behaviour.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(display_text(r.error()), c.message) << c.name;
    EXPECT_EQ(observability::reason_for(r.error()), c.reason) << c.name;
  }

  // The members that no operation raises keep their messages and reasons.
  struct Unraised {
    K kind;
    const char* message;
    Reason reason;
  };
  const Unraised unraised[] = {
      {K::InvalidPolicy, "update policy is invalid", Reason::InternalInvariant},
      {K::InvalidActivationId, "update activation identifier is invalid", Reason::InternalInvariant},
      {K::ComponentMismatch, "update component does not match policy", Reason::ComponentMismatch},
      {K::HealthEvidenceMismatch, "update health evidence does not match the activation attempt",
       Reason::HealthEvidenceMismatch},
      {K::RollbackEvidenceMismatch, "restored artifact does not match the rollback slot",
       Reason::RollbackEvidenceMismatch},
  };
  for (const auto& u : unraised) {
    EXPECT_EQ(display_text(UpdatePolicyError{.kind = u.kind}), u.message);
    EXPECT_EQ(observability::reason_for(UpdatePolicyError{.kind = u.kind}), u.reason);
  }
  // For the Signature kind the reason depends on `rejection`. The table covers a revoked key and
  // an invalid signature; these add an unknown key and an unavailable verifier.
  const UpdatePolicyError unknown{.kind = K::Signature, .rejection = up::SignatureRejection::UnknownKey};
  EXPECT_EQ(observability::reason_for(unknown), Reason::UnknownSigningKey);
  const UpdatePolicyError unavailable{.kind = K::Signature, .rejection = up::SignatureRejection::VerifierUnavailable};
  EXPECT_EQ(observability::reason_for(unavailable), Reason::SignatureVerifierUnavailable);
}

TEST(UpdatePolicyMachine, BoundariesPassAndStagingKeepsTheCandidate) {
  StagedFixture f;
  auto c = f.candidate;
  // Each value sits on its limit: the sequence is one above the installed one, the floor equals
  // the sequence and the size limit equals the artifact's size. The policy is edited before
  // machine(f) reads it.
  c.release_sequence = f.installed.release_sequence + 1;
  f.policy.rollback_floor = c.release_sequence;
  f.policy.max_artifact_bytes = c.artifact_bytes;
  auto m = machine(f);
  ASSERT_TRUE(m.verify_candidate(signed_by(f, c), f.keyring()));
  EXPECT_EQ(m.candidate()->manifest_digest, up::identity_digest(c, f.signer.key_id()));
  ASSERT_TRUE(m.stage(evidence(c), evidence(f.installed)));
  EXPECT_EQ(m.state(), up::UpdateState::Staged);
  EXPECT_EQ(*m.rollback_evidence(), evidence(f.installed));
  auto again = m.verify_candidate(signed_by(f, c), f.keyring());
  ASSERT_FALSE(again);
  EXPECT_EQ(display_text(again.error()), "update action VerifyCandidate is invalid in state Staged");
}

TEST(UpdatePolicyMachine, HealthFailureReadsOnlyItsFourNames) {
  EXPECT_EQ(up::parse_health_failure("timed_out"), up::HealthFailure::TimedOut);
  EXPECT_EQ(up::parse_health_failure("manual_rollback"), up::HealthFailure::ManualRollback);
  // The match is exact: other capitals or a missing underscore give no value.
  EXPECT_FALSE(up::parse_health_failure("Timed_Out"));
  EXPECT_FALSE(up::parse_health_failure("timedout"));
}

}  // namespace
}  // namespace parlino::updates
