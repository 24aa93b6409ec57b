/*
 * Turns a finished update journal into a result document that can be reported, and removes both
 * once the result has been dealt with. The journal is the source of truth: its signature and the
 * installed file are checked again, the expected document is built from it, and a document already
 * on disk counts only if it agrees. The first successful call writes the document and later calls
 * find it, so the same transaction id and audit key come back until cleanup. Cleanup is called
 * last, with that transaction id.
 */
#include "updates/update_host/bootstrapper_result.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "updates/update_host/signed_host.h"

namespace parlino::updates::update_host {

namespace fs = std::filesystem;
namespace up = update_policy;
using R = ObservationReason;

namespace {

// An applied outcome is a bare string, a rollback an object with its reason, such as
// {"rolled_back":"timed_out"}.
nlohmann::ordered_json outcome_json(const ExternalBootstrapperOutcome& outcome) {
  if (outcome.applied) return "applied";
  nlohmann::ordered_json j;
  j["rolled_back"] = up::wire_name(outcome.failure);
  return j;
}

// Reads both forms that outcome_json writes, and also {"applied":null}. An object with more than
// one member, or an unknown failure name, is refused. A default-constructed outcome means applied.
Result<ExternalBootstrapperOutcome> outcome_from_value(const strict_json::Value& value) {
  using Kind = strict_json::Value::Kind;
  if (value.kind == Kind::String && value.text == "applied") return ExternalBootstrapperOutcome{};
  if (value.kind == Kind::Object && value.members.size() == 1) {
    const auto& [key, inner] = value.members.front();
    if (key == "applied" && inner.kind == Kind::Null) return ExternalBootstrapperOutcome{};
    if (key == "rolled_back" && inner.kind == Kind::String)
      if (auto failure = up::parse_health_failure(inner.text)) return ExternalBootstrapperOutcome{false, *failure};
  }
  return fail(strict_json::data_error("unknown variant of `outcome`"));
}

// Hex digests are equal whatever their letter case, so "AB12" matches "ab12". The casts are needed
// because tolower is undefined for negative char values.
bool same_hex_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Accepts 1 to 200 characters, ASCII letters, digits and "-.:_" only; a slash, a space or a null
// byte is refused.
bool valid_transaction_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == ':' || c == '_'))
      return false;
  return true;
}

Result<BootstrapperResultDocument> read_result(const fs::path& path) {
  const auto value = PARLINO_TRY(read_bounded_json(path));
  auto document = result_from_value(value);
  // The detailed decoding error is replaced by one general error, while errors from reading the
  // file pass through unchanged.
  if (!document) return fail(document_encoding_invalid());
  return std::move(*document);
}

}  // namespace

// Sequence 42 with a digest starting 0123456789abcdef gives "update:app:42:0123456789abcdef". The
// key depends only on release and digest, so it is the same on every call for one update.
std::string audit_key(std::uint64_t release_sequence, const up::Sha256Digest& manifest_digest) {
  return "update:app:" + std::to_string(release_sequence) + ":" + manifest_digest.to_hex().substr(0, 16);
}

nlohmann::ordered_json to_json(const BootstrapperResultDocument& d) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = d.schema_version;
  j["transactionId"] = d.transaction_id;
  j["auditKey"] = d.audit_key;
  j["component"] = d.component;
  j["outcome"] = outcome_json(d.outcome);
  j["releaseSequence"] = d.release_sequence;
  j["artifactSha256"] = d.artifact_sha256;
  j["installedSha256"] = d.installed_sha256;
  j["manifestDigest"] = d.manifest_digest;
  j["completedAtUnixMs"] = d.completed_at_unix_ms;
  return j;
}

Result<BootstrapperResultDocument> result_from_value(const strict_json::Value& value) {
  // The order matters: the array form is read by position, and the indexes below rely on it,
  // values[5] being releaseSequence. A new field must be added at the same place in both.
  static constexpr std::array<std::string_view, 10> kKeys = {
      "schemaVersion",  "transactionId",   "auditKey",       "component",      "outcome",
      "releaseSequence", "artifactSha256", "installedSha256", "manifestDigest", "completedAtUnixMs"};
  std::array<const strict_json::Value*, 10> values{};
  if (value.kind == strict_json::Value::Kind::Array) {
    // An array must have exactly ten items, so every pointer in values is set before it is
    // dereferenced.
    if (value.items.size() != kKeys.size()) return fail(strict_json::data_error("invalid length"));
    for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &value.items[i];
  } else {
    auto f = PARLINO_TRY(strict_json::Fields::exact(
        value, "bootstrapper result",
        {kKeys[0], kKeys[1], kKeys[2], kKeys[3], kKeys[4], kKeys[5], kKeys[6], kKeys[7], kKeys[8], kKeys[9]}));
    for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = PARLINO_TRY(f.required(kKeys[i]));
  }
  BootstrapperResultDocument d;
  // The limit of 0xffff makes the narrowing cast lossless. The version number itself is compared
  // later, by the caller that checks the document.
  d.schema_version = static_cast<std::uint16_t>(PARLINO_TRY(strict_json::as_unsigned(*values[0], kKeys[0], 0xffff)));
  d.transaction_id = PARLINO_TRY(strict_json::as_text(*values[1], kKeys[1]));
  d.audit_key = PARLINO_TRY(strict_json::as_text(*values[2], kKeys[2]));
  d.component = PARLINO_TRY(strict_json::as_text(*values[3], kKeys[3]));
  if (d.component != "app") return fail(strict_json::data_error("unknown component"));
  d.outcome = PARLINO_TRY(outcome_from_value(*values[4]));
  d.release_sequence = PARLINO_TRY(strict_json::as_unsigned(*values[5], kKeys[5], UINT64_MAX));
  d.artifact_sha256 = PARLINO_TRY(strict_json::as_text(*values[6], kKeys[6]));
  d.installed_sha256 = PARLINO_TRY(strict_json::as_text(*values[7], kKeys[7]));
  d.manifest_digest = PARLINO_TRY(strict_json::as_text(*values[8], kKeys[8]));
  d.completed_at_unix_ms = PARLINO_TRY(strict_json::as_unsigned(*values[9], kKeys[9], UINT64_MAX));
  return d;
}

// Gives none while there is nothing to report: no readable journal, or one that has reached
// neither Applied nor RolledBack. From there on every mismatch is an error, not none.
Result<std::optional<VerifiedBootstrapperResult>> verified_external_bootstrapper_result(
    const fs::path& root, const fs::path& installed_app, const PinnedUpdateKeyring& keyring, const StorageSeam* seam) {
  const fs::path journal_file = journal_path(root);
  if (!metadata_readable(journal_file)) return std::nullopt;
  const UpdateJournal journal = PARLINO_TRY(read_journal(journal_file));
  ExternalBootstrapperOutcome outcome;
  // A rollback whose journal records no failure is reported as ProbeFailed.
  if (journal.state == JournalState::RolledBack)
    outcome = {false, journal.health_failure.value_or(up::HealthFailure::ProbeFailed)};
  else if (journal.state != JournalState::Applied)
    return std::nullopt;
  if (!keyring.is_available())
    return fail(host_error(R::SignatureVerifierUnavailable, "no non-revoked build-time update key is configured"));
  const up::ReleaseManifest candidate = PARLINO_TRY(manifest_from_journal(journal));
  const auto signature = up::decode_hex<64>(journal.signature_hex);
  if (!signature) return fail(host_error(R::InvalidSignature, "journal signature encoding is invalid"));
  // Rebuilds the signed manifest from the journal's fields, so a journal changed after signing in
  // any signed field fails the signature check below.
  auto signed_manifest = up::SignedManifest::make(candidate, journal.key_id, *signature);
  if (!signed_manifest) {
    const auto* v = signed_manifest.error().find<up::ManifestViolation>();
    const bool protocol = v && *v == up::ManifestViolation::UnsupportedProtocol;
    return fail(host_error(protocol ? R::UnsupportedManifestProtocol : R::InvalidManifest, "signed journal is invalid"));
  }
  if (auto verified = signed_manifest->verify_signature(keyring); !verified) {
    const auto* rejection = verified.error().find<up::SignatureRejection>();
    const up::UpdatePolicyError error{
        .kind = up::UpdatePolicyError::Kind::Signature,
        .rejection = rejection ? *rejection : up::SignatureRejection::VerifierUnavailable};
    // Wrapped as a policy error so that the reason and the wording are the same as for a signature
    // refused by SignedUpdateMachine.
    return fail(host_error(observability::reason_for(error), display_text(error)));
  }
  auto installed_digest = up::Sha256Digest::from_hex(journal.installed.artifact_sha256);
  if (!installed_digest) return fail(host_error(R::ProtocolViolation, "journal installed digest is invalid"));
  auto installed = up::ReleaseManifest::make(journal.channel, journal.installed.version,
                                             journal.installed.release_sequence, *installed_digest,
                                             journal.installed.artifact_bytes);
  if (!installed) return fail(host_error(R::ProtocolViolation, "journal installed release is invalid"));
  // The file on disk must fit the outcome: going from 41 to 42, an applied update must show the
  // size and digest of 42, a rollback those of 41.
  const up::ReleaseManifest& expected_file = outcome.applied ? candidate : *installed;
  PARLINO_TRY(verify_file(installed_app, expected_file.release_sequence, expected_file.artifact_bytes,
                          expected_file.artifact_sha256, kMaxInstalledBytes));
  const up::Sha256Digest digest = up::identity_digest(candidate, journal.key_id);
  BootstrapperResultDocument expected;
  expected.transaction_id = journal.transaction_id;
  expected.audit_key = audit_key(candidate.release_sequence, digest);
  expected.outcome = outcome;
  expected.release_sequence = candidate.release_sequence;
  expected.artifact_sha256 = candidate.artifact_sha256.to_hex();
  expected.installed_sha256 = journal.installed.artifact_sha256;
  expected.manifest_digest = digest.to_hex();
  // Taken anew on each call, so it is stored with the first document but left out of the
  // comparison below; comparing it would reject that document on the next call.
  expected.completed_at_unix_ms = PARLINO_TRY(unix_time_ms());

  const fs::path document_path = result_path(root);
  // Written only when absent; an existing document is never overwritten, even if it differs.
  // Reading it back afterwards puts a new document and an old one through the same checks.
  if (!metadata_readable(document_path)) PARLINO_TRY(write_durable_json(document_path, to_json(expected), seam));
  const BootstrapperResultDocument found = PARLINO_TRY(read_result(document_path));
  const bool same = found.schema_version == 1 && found.transaction_id == expected.transaction_id &&
                    found.audit_key == expected.audit_key && found.outcome == expected.outcome &&
                    found.release_sequence == expected.release_sequence &&
                    same_hex_text(found.artifact_sha256, expected.artifact_sha256) &&
                    same_hex_text(found.installed_sha256, expected.installed_sha256) &&
                    same_hex_text(found.manifest_digest, expected.manifest_digest);
  if (!same)
    return fail(host_error(R::ProtocolViolation, "bootstrapper result does not match the verified terminal journal"));
  return VerifiedBootstrapperResult{found.transaction_id, found.audit_key, expected.release_sequence, outcome};
}

// Needs a readable result document with the caller's transaction id, so a late call for one update
// cannot delete the state of the next.
Result<void> clear_external_bootstrapper_result(const fs::path& root, std::string_view transaction_id,
                                                const StorageSeam* seam) {
  if (!valid_transaction_id(transaction_id))
    return fail(host_error(R::ProtocolViolation, "bootstrapper transaction id is invalid"));
  const BootstrapperResultDocument document = PARLINO_TRY(read_result(result_path(root)));
  if (document.transaction_id != transaction_id)
    return fail(host_error(R::InvalidTransition, "bootstrapper result transaction changed before cleanup"));
  // The journal goes last. If removal stops after the result document is gone,
  // verified_external_bootstrapper_result can write it again from the journal and cleanup can be
  // repeated; without the journal it would report none and leave the document behind.
  for (const fs::path& path : {handoff_path(root), result_path(root), journal_path(root)}) {
    // Files already gone are skipped, so a repeated cleanup carries on where the last one stopped.
    if (!metadata_readable(path)) continue;
    PARLINO_TRY(reject_reparse_chain(path, false));
    // The error below is built from errno, so a replacement unlink in the seam must set it when it
    // returns nonzero.
    const int rc = seam && seam->unlink ? seam->unlink(path.c_str()) : ::unlink(path.c_str());
    if (rc != 0) return fail(storage_error("clear completed bootstrapper state", errno));
    PARLINO_TRY(sync_parent(path));
  }
  return {};
}

}  // namespace parlino::updates::update_host
