/*
 * Stages a signed app update as a durable transaction and proves it again from disk when it is
 * loaded. Staging checks signature and policy, stores a rollback copy of the live app and a copy
 * of the new artifact, and writes the journal last, so its presence means both copies had been
 * verified. Loading compares the journal with its manifest, the policy and the installed release,
 * then replays verification and staging on a new machine. Rejections built through failure or
 * policy_error also add an observation to the host's list.
 */
#include <sys/stat.h>

#include "core/utf8.h"
#include "updates/update_host/signed_host.h"

namespace parlino::updates::update_host {

namespace fs = std::filesystem;
namespace up = update_policy;
namespace obs = observability;
using R = ObservationReason;

// These strings are the stored form, and state_from_value recognises a state by comparing against
// them. Changing one makes journals already on disk unreadable.
std::string_view wire_name(JournalState state) {
  switch (state) {
    case JournalState::Staged: return "staged";
    case JournalState::AwaitingHealth: return "awaiting_health";
    case JournalState::RollbackRequired: return "rollback_required";
    case JournalState::Applied: return "applied";
    case JournalState::RolledBack: return "rolled_back";
    case JournalState::ExternalBootstrapperPending: return "external_bootstrapper_pending";
  }
  return "staged";
}

// The digest is kept as hex text because the later checks compare it as a string with to_hex() of
// the trusted digest.
JournalRelease journal_release(const up::ReleaseManifest& release) {
  return {release.version, release.release_sequence, release.artifact_sha256.to_hex(), release.artifact_bytes};
}

namespace {

// The keys must stay in step with the list in release_from_value, which reads this object back.
nlohmann::ordered_json release_json(const JournalRelease& r) {
  nlohmann::ordered_json j;
  j["version"] = r.version;
  j["releaseSequence"] = r.release_sequence;
  j["artifactSha256"] = r.artifact_sha256;
  j["artifactBytes"] = r.artifact_bytes;
  return j;
}

Result<JournalRelease> release_from_value(const strict_json::Value& value) {
  auto f = PARLINO_TRY(strict_json::Fields::exact(value, "journal release",
                                                  {"version", "releaseSequence", "artifactSha256", "artifactBytes"}));
  JournalRelease release;
  release.version = PARLINO_TRY(f.text("version"));
  release.release_sequence = PARLINO_TRY(f.unsigned_int("releaseSequence", UINT64_MAX));
  release.artifact_sha256 = PARLINO_TRY(f.text("artifactSha256"));
  release.artifact_bytes = PARLINO_TRY(f.unsigned_int("artifactBytes", UINT64_MAX));
  return release;
}

Result<up::UpdateChannel> channel_from_value(const strict_json::Value& value) {
  const auto text = PARLINO_TRY(strict_json::as_text(value, "channel"));
  // Comparing with channel_name keeps reader and writer on the same spelling. A new channel has to
  // be added to this list, or journals that carry it are refused.
  for (auto c : {up::UpdateChannel::Stable, up::UpdateChannel::Beta, up::UpdateChannel::Test})
    if (up::channel_name(c) == text) return c;
  return fail(strict_json::data_error("unknown channel"));
}

Result<JournalState> state_from_value(const strict_json::Value& value) {
  const auto text = PARLINO_TRY(strict_json::as_text(value, "state"));
  // A new state needs an entry here as well as in wire_name; otherwise it can be written but not
  // read back.
  for (auto s : {JournalState::Staged, JournalState::AwaitingHealth, JournalState::RollbackRequired,
                 JournalState::Applied, JournalState::RolledBack, JournalState::ExternalBootstrapperPending})
    if (wire_name(s) == text) return s;
  return fail(strict_json::data_error("unknown journal state"));
}

// Only an unsupported protocol keeps a reason of its own. Other violations, and errors that carry
// no violation, become InvalidManifest.
R reason_of(const Error& violation) {
  const auto* v = violation.find<up::ManifestViolation>();
  return v && *v == up::ManifestViolation::UnsupportedProtocol ? R::UnsupportedManifestProtocol : R::InvalidManifest;
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateJournal& journal) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = journal.schema_version;
  j["transactionId"] = journal.transaction_id;
  j["component"] = journal.component;
  j["channel"] = up::channel_name(journal.channel);
  j["installed"] = release_json(journal.installed);
  j["candidate"] = release_json(journal.candidate);
  j["manifestJson"] = journal.manifest_json;
  j["keyId"] = journal.key_id;
  j["signatureHex"] = journal.signature_hex;
  j["state"] = wire_name(journal.state);
  // An absent value is written as null, not left out, because the reader lists all twelve keys and
  // takes this one as nullable.
  j["activationId"] = journal.activation_id ? nlohmann::ordered_json(*journal.activation_id) : nullptr;
  j["healthFailure"] =
      journal.health_failure ? nlohmann::ordered_json(up::wire_name(*journal.health_failure)) : nullptr;
  return j;
}

Result<UpdateJournal> journal_from_value(const strict_json::Value& value) {
  auto f = PARLINO_TRY(strict_json::Fields::exact(
      value, "journal",
      {"schemaVersion", "transactionId", "component", "channel", "installed", "candidate", "manifestJson", "keyId",
       "signatureHex", "state", "activationId", "healthFailure"}));
  UpdateJournal j;
  // The 0xffff bound keeps the cast from cutting the number: 65537 would otherwise turn into 1 and
  // pass the version check in load_and_validate_journal.
  j.schema_version = static_cast<std::uint16_t>(PARLINO_TRY(f.unsigned_int("schemaVersion", 0xffff)));
  j.transaction_id = PARLINO_TRY(f.text("transactionId"));
  j.component = PARLINO_TRY(f.text("component"));
  if (j.component != "app") return fail(strict_json::data_error("unknown component"));
  j.channel = PARLINO_TRY(f.record("channel", channel_from_value));
  j.installed = PARLINO_TRY(f.record("installed", release_from_value));
  j.candidate = PARLINO_TRY(f.record("candidate", release_from_value));
  j.manifest_json = PARLINO_TRY(f.text("manifestJson"));
  j.key_id = PARLINO_TRY(f.text("keyId"));
  j.signature_hex = PARLINO_TRY(f.text("signatureHex"));
  j.state = PARLINO_TRY(f.record("state", state_from_value));
  j.activation_id = PARLINO_TRY(f.nullable("activationId", [](const strict_json::Value& v) {
    return strict_json::as_text(v, "activationId");
  }));
  // Null means no failure was recorded, while a text that parse_health_failure does not know
  // refuses the whole journal.
  j.health_failure =
      PARLINO_TRY(f.nullable("healthFailure", [](const strict_json::Value& v) -> Result<up::HealthFailure> {
        const auto text = PARLINO_TRY(strict_json::as_text(v, "healthFailure"));
        if (auto failure = up::parse_health_failure(text)) return *failure;
        return fail(strict_json::data_error("unknown variant of `healthFailure`"));
      }));
  return j;
}

Result<UpdateJournal> read_journal(const fs::path& path) {
  const auto value = PARLINO_TRY(read_bounded_json(path));
  auto journal = journal_from_value(value);
  // Whatever was wrong with a field, the caller gets the same encoding error; errors from reading
  // the file itself pass through unchanged.
  if (!journal) return fail(document_encoding_invalid());
  return std::move(*journal);
}

Result<void> write_journal(const fs::path& path, const UpdateJournal& journal, const StorageSeam* seam) {
  return write_durable_json(path, to_json(journal), seam);
}

// Parses the stored manifest and requires the journal's candidate record to agree with it. The
// signature is not checked here; rebuild_machine does that.
Result<up::ReleaseManifest> manifest_from_journal(const UpdateJournal& journal) {
  auto manifest = up::ReleaseManifest::from_json(journal.manifest_json);
  if (!manifest) return fail(host_error(reason_of(manifest.error()), "journal manifest is invalid"));
  const JournalRelease& c = journal.candidate;
  // The candidate record repeats facts from the manifest, so one difference is enough to refuse,
  // for example the same sequence with another byte count.
  if (manifest->channel != journal.channel || manifest->release_sequence != c.release_sequence ||
      manifest->version != c.version || manifest->artifact_sha256.to_hex() != c.artifact_sha256 ||
      manifest->artifact_bytes != c.artifact_bytes)
    return fail(host_error(R::InternalInvariant, "journal candidate does not match signed manifest"));
  return std::move(*manifest);
}

// Building the error has a side effect: it appends a blocked observation. Call it once per
// rejection, at the point of return. Errors made directly with host_error, as in
// manifest_from_journal, leave no observation.
Error SignedUpdateHost::failure(ObservationReason reason, std::string_view text) {
  obs::PrivacySafeObservation o;
  o.kind = obs::ObservationKind::UpdateRejected;
  o.channel = policy_.channel;
  o.from_state = up::UpdateState::Idle;
  o.outcome = obs::ObservationOutcome::Blocked;
  o.reason = reason;
  observations_.push_back(o);
  return host_error(reason, text);
}

Error SignedUpdateHost::policy_error(const up::UpdatePolicyError& error) {
  return failure(obs::reason_for(error), display_text(error));
}

void SignedUpdateHost::observe_transition(up::UpdateState from, up::UpdateState to, obs::ObservationOutcome outcome) {
  obs::PrivacySafeObservation o;
  o.kind = obs::ObservationKind::UpdateTransition;
  o.channel = policy_.channel;
  o.from_state = from;
  o.to_state = to;
  o.outcome = outcome;
  observations_.push_back(o);
}

// Each call starts from the installed release and policy with no candidate, so callers run
// verify_candidate first and stage second.
Result<up::SignedUpdateMachine> SignedUpdateHost::build_machine() {
  auto machine = up::SignedUpdateMachine::make(installed_, policy_);
  if (!machine) return fail(policy_error(machine.error()));
  return std::move(*machine);
}

// A repeated call with the same release returns the existing transaction, unless that one was
// rolled back. Otherwise the order is verify the manifest, verify and copy the files, then write
// the journal.
Result<StagedTransaction> SignedUpdateHost::stage_signed_artifact(std::string_view manifest_json,
                                                                  std::string_view key_id,
                                                                  std::span<const std::uint8_t> signature,
                                                                  const fs::path& artifact) {
  auto manifest = up::ReleaseManifest::from_json(manifest_json);
  if (!manifest) return fail(failure(reason_of(manifest.error()), "manifest parsing failed"));
  auto signed_manifest = up::SignedManifest::make(*manifest, key_id, signature);
  if (!signed_manifest) return fail(failure(reason_of(signed_manifest.error()), "signed manifest parsing failed"));
  auto machine = PARLINO_TRY(build_machine());
  // Nothing below may use the manifest until this passes, since it supplies the transaction id,
  // the target path and the expected digest.
  if (auto verified = machine.verify_candidate(std::move(*signed_manifest), pinned_keys_); !verified)
    return fail(policy_error(verified.error()));
  observe_transition(up::UpdateState::Idle, up::UpdateState::Verified, obs::ObservationOutcome::Accepted);
  // The reference reaches into machine and is still read after stage() to fill the journal, so
  // machine has to live until the end.
  const up::ReleaseManifest& candidate = machine.candidate()->manifest;
  const std::string id = transaction_id(candidate);

  // A journal that exists is fully validated before it is answered for. With the same id it counts
  // as success in each state but rolled back; another id, or a rolled-back transaction, blocks
  // staging while the journal remains.
  if (metadata_readable(journal_path(root_dir_))) {
    const UpdateJournal existing = PARLINO_TRY(load_and_validate_journal());
    if (existing.transaction_id == id && existing.state != JournalState::RolledBack)
      return StagedTransaction{existing.transaction_id, existing.candidate.release_sequence};
    return fail(failure(R::InvalidTransition, "another durable update transaction already exists"));
  }

  const std::uint64_t limit = policy_.max_artifact_bytes;
  // The live file must match the installed release before it is copied, or the rollback copy would
  // preserve the wrong program. This result is also the rollback evidence for stage().
  const auto rollback_evidence = PARLINO_TRY(verify_file(live_path_, installed_.release_sequence,
                                                         installed_.artifact_bytes, installed_.artifact_sha256, limit));
  PARLINO_TRY(copy_or_verify(live_path_, rollback_path(root_dir_, installed_), installed_.release_sequence,
                             installed_.artifact_bytes, installed_.artifact_sha256, limit, &seam_));
  // A failure here leaves the rollback copy without a journal. The next call finds no transaction
  // and goes through copy_or_verify for both files again.
  const auto staged_evidence =
      PARLINO_TRY(copy_or_verify(artifact, candidate_path(root_dir_, candidate), candidate.release_sequence,
                                 candidate.artifact_bytes, candidate.artifact_sha256, limit, &seam_));
  if (auto staged = machine.stage(staged_evidence, rollback_evidence); !staged) return fail(policy_error(staged.error()));

  // The text becomes a string inside the journal's JSON, which must be valid UTF-8.
  if (!utf8::is_valid(manifest_json)) return fail(failure(R::InvalidManifest, "manifest is not valid UTF-8"));
  std::array<std::uint8_t, 64> signature_bytes{};
  std::copy(signature.begin(), signature.end(), signature_bytes.begin());
  UpdateJournal journal;
  journal.transaction_id = id;
  journal.channel = candidate.channel;
  journal.installed = journal_release(installed_);
  journal.candidate = journal_release(candidate);
  journal.manifest_json = std::string(manifest_json);
  journal.key_id = std::string(key_id);
  journal.signature_hex = encode_hex(signature_bytes);
  journal.state = JournalState::Staged;
  PARLINO_TRY(write_journal(journal_path(root_dir_), journal, &seam_));
  // Recorded only after the journal write succeeded, so the observation never reports a staging
  // that returned an error.
  observe_transition(up::UpdateState::Verified, up::UpdateState::Staged, obs::ObservationOutcome::Accepted);
  return StagedTransaction{id, candidate.release_sequence};
}

// Returns the journal only after its identity, signature and both stored files have been checked
// against the host's own state, so callers can act on its state field.
Result<UpdateJournal> SignedUpdateHost::load_and_validate_journal() {
  UpdateJournal journal = PARLINO_TRY(read_journal(journal_path(root_dir_)));
  if (journal.schema_version != 1 || journal.channel != policy_.channel)
    return fail(failure(R::ProtocolViolation, "journal schema or component is invalid"));
  const auto manifest = PARLINO_TRY(manifest_from_journal(journal));
  // The id is computed again from the manifest instead of being believed. The installed side is
  // compared with the host: a journal written over sequence 6 is refused by a host whose installed
  // release is 7.
  if (journal.transaction_id != transaction_id(manifest) ||
      journal.installed.release_sequence != installed_.release_sequence ||
      journal.installed.artifact_sha256 != installed_.artifact_sha256.to_hex() ||
      journal.installed.artifact_bytes != installed_.artifact_bytes)
    return fail(failure(R::InternalInvariant, "journal identity does not match trusted Host state"));
  // The rebuilt machine is dropped; the call is made for its checks, and a failure in them fails
  // the load.
  PARLINO_TRY(rebuild_machine(journal));
  return journal;
}

Result<up::SignedUpdateMachine> SignedUpdateHost::rebuild_machine(const UpdateJournal& journal) {
  auto manifest = PARLINO_TRY(manifest_from_journal(journal));
  // The text must decode to exactly 64 bytes, which is 128 hex digits.
  const auto signature = up::decode_hex<64>(journal.signature_hex);
  if (!signature) return fail(failure(R::InvalidManifest, "journal signature encoding is invalid"));
  auto signed_manifest = up::SignedManifest::make(manifest, journal.key_id, *signature);
  if (!signed_manifest) return fail(failure(R::InvalidManifest, "journal signature is invalid"));
  auto machine = PARLINO_TRY(build_machine());
  if (auto verified = machine.verify_candidate(std::move(*signed_manifest), pinned_keys_); !verified)
    return fail(policy_error(verified.error()));
  const std::uint64_t limit = policy_.max_artifact_bytes;
  // Evidence comes from the files as they are now, not from the journal, so a copy changed or
  // removed since staging is noticed here.
  const auto staged = PARLINO_TRY(verify_file(candidate_path(root_dir_, manifest), manifest.release_sequence,
                                              manifest.artifact_bytes, manifest.artifact_sha256, limit));
  const auto rollback = PARLINO_TRY(verify_file(rollback_path(root_dir_, installed_), installed_.release_sequence,
                                                installed_.artifact_bytes, installed_.artifact_sha256, limit));
  if (auto done = machine.stage(staged, rollback); !done) return fail(policy_error(done.error()));
  return machine;
}

}  // namespace parlino::updates::update_host
