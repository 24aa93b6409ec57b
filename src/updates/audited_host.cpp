/*
 * Surrounds the host's staging of a signed release with audit rows. A row is opened or resumed
 * before the host runs; afterwards it is marked failed or walked forward to "staged", and the
 * host's observations are flushed. The row key comes from the release sequence and the identity
 * digest, so staging the same signed release again meets the same row. The free functions work on
 * such rows later: one checks that a row is in the expected state, the other records how a staged
 * update ended.
 */
#include "updates/audited_host.h"

namespace parlino::updates::update_runtime {

namespace up = update_policy;
namespace uh = update_host;

namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The cast to unsigned char is required: `std::tolower` is undefined for negative values other
  // than EOF.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The health failure's name in lower case without separators.
std::string_view compact_failure_name(up::HealthFailure failure) {
  switch (failure) {
    case up::HealthFailure::LaunchFailed: return "launchfailed";
    case up::HealthFailure::ProbeFailed: return "probefailed";
    case up::HealthFailure::TimedOut: return "timedout";
    case up::HealthFailure::ManualRollback: return "manualrollback";
  }
  // Reached only for a value outside the enumerators.
  return "probefailed";
}

// The states from which a row can still be marked "failed"; "applied", "rolled_back" and "failed"
// itself are excluded.
bool open_status(std::string_view status) {
  return status == "discovered" || status == "downloaded" || status == "verified" || status == "staged";
}

}  // namespace

Result<AuditedStaging> AuditedUpdateHost::stage_signed_artifact(std::string_view manifest_json,
                                                                std::string_view key_id,
                                                                std::span<const std::uint8_t> signature,
                                                                const std::filesystem::path& artifact) {
  // The row's identity is derived from the manifest, so input that fails here or in the envelope
  // step returns before an audit row exists.
  auto manifest = up::ReleaseManifest::from_json(manifest_json);
  if (!manifest) return fail(std::move(manifest.error()).context("signed update manifest is invalid"));
  auto envelope = up::SignedManifest::make(*manifest, key_id, signature);
  if (!envelope) return fail(std::move(envelope.error()).context("signed update envelope is invalid"));
  const up::Sha256Digest digest = up::identity_digest(*manifest, key_id);
  const std::string key = uh::audit_key(manifest->release_sequence, digest);
  const std::string hash = digest.to_hex();
  const nlohmann::json opening = {{"artifactBytes", manifest->artifact_bytes},
                                  {"artifactSha256", manifest->artifact_sha256.to_hex()},
                                  {"releaseSequence", manifest->release_sequence},
                                  {"schemaVersion", 1}};
  const std::string_view channel = up::channel_name(manifest->channel);

  // Looked up first because `record_update` refuses a key whose row has moved past "discovered",
  // which is the normal case when an interrupted staging is resumed.
  const auto existing = PARLINO_TRY(store_.update_record(key));
  if (!existing) {
    PARLINO_TRY(store_.record_update(
        store::NewUpdateRecord{"app", manifest->version, channel, "discovered", hash, opening, key, std::nullopt}));
  } else {
    // The same key must mean the same release; otherwise one release's history would continue in
    // another's row.
    if (existing->component != "app" || existing->version != manifest->version || existing->channel != channel ||
        !same_text_ignoring_case(existing->manifest_hash, hash))
      return fail("update audit identity was reused for a different signed release");
    // A storage failure is the one ending that may be retried, and it starts over at "discovered".
    // Open rows continue from where they are; other failures, "applied" and "rolled_back" are
    // final.
    if (existing->status == "failed" && existing->error_message == std::optional<std::string>("storage_unavailable")) {
      PARLINO_TRY(store_.transition_update(key, "failed", "discovered", opening, std::nullopt));
    } else if (!open_status(existing->status)) {
      return fail("update transaction is already terminal");
    }
  }

  // The row is already committed at this point, so a crash during staging leaves an open row that
  // the next attempt picks up.
  auto staged = host_.stage_signed_artifact(manifest_json, key_id, signature, artifact);
  if (!staged) {
    // An error that carries no host reason is recorded under the general code for a failed
    // operation.
    const auto* host_error = uh::find_host_error(staged.error());
    const std::string code(
        observability::wire_name(host_error ? host_error->reason : observability::ObservationReason::OperationFailed));
    // The transition needs the row's current status, hence the fresh read. Trouble with the audit
    // write is ignored here, so that the caller receives the staging error itself.
    if (auto row = store_.update_record(key); row && *row && open_status((*row)->status))
      (void)store_.transition_update(key, (*row)->status, "failed", opening, code);
    flush_observations();
    return fail(std::move(staged.error()));
  }

  // Unlike the opening payload, this one carries the host's transaction id and the sequence the
  // host reported.
  const nlohmann::json staged_payload = {{"artifactBytes", manifest->artifact_bytes},
                                         {"artifactSha256", manifest->artifact_sha256.to_hex()},
                                         {"releaseSequence", staged->release_sequence},
                                         {"schemaVersion", 1},
                                         {"transactionId", staged->transaction_id}};
  auto row = PARLINO_TRY(store_.update_record(key));
  if (!row) return fail("update audit record disappeared");
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"discovered", "downloaded"}, {"downloaded", "verified"}, {"verified", "staged"}};
  std::string status = row->status;
  if (status != "staged" && !(status == "discovered" || status == "downloaded" || status == "verified"))
    return fail("update audit state cannot advance to staged");
  // Enters the chain at the row's present state. From "downloaded" the first pair is skipped, then
  // the row goes to "verified" and to "staged". A row already "staged" matches no pair and keeps
  // its payload.
  for (const auto& [from, to] : kSteps) {
    if (status != from) continue;
    PARLINO_TRY(store_.transition_update(key, from, to, staged_payload, std::nullopt));
    status = to;
  }
  flush_observations();
  return AuditedStaging{key, staged->transaction_id, staged->release_sequence};
}

// Without an observation store, whatever the host hands over is discarded.
void AuditedUpdateHost::flush_observations() {
  for (const auto& observation : host_.take_observations())
    if (observations_) (void)observations_->append(observation);
}

Result<void> require_update_status(const store::UpdateStore& store, std::string_view audit_key,
                                   std::string_view expected_status) {
  const auto row = PARLINO_TRY(store.update_record(audit_key));
  if (!row) return fail("update audit record does not exist");
  if (row->status != expected_status) return fail("update audit state does not match the filesystem journal");
  return {};
}

Result<void> reconcile_external_bootstrapper_result(const store::UpdateStore& store,
                                                    const uh::VerifiedBootstrapperResult& result) {
  const auto row = PARLINO_TRY(store.update_record(result.audit_key));
  if (!row) return fail("bootstrapper update audit record does not exist");
  const std::string_view target = result.outcome.applied ? "applied" : "rolled_back";
  // A result delivered again ends here. A row that finished the other way is neither the target
  // nor "staged" and is reported as a conflict.
  if (row->status == target) return {};
  if (row->status != "staged") return fail("bootstrapper result conflicts with the durable update audit state");
  // Assigning by member name throws on a JSON array, string or number, so the shape is checked
  // first.
  if (!row->payload.is_object()) return fail("update audit payload is not an object");
  // Works on a copy of the stored payload, so members written at staging, such as the transaction
  // id, survive beside the new ones.
  nlohmann::json payload = row->payload;
  payload["schemaVersion"] = 1;
  payload["health"] = result.outcome.applied ? "healthy" : "rolled_back";
  payload["externalBootstrapper"] = true;
  payload["releaseSequence"] = result.release_sequence;
  if (!result.outcome.applied) payload["healthFailure"] = compact_failure_name(result.outcome.failure);
  PARLINO_TRY(store.transition_update(result.audit_key, "staged", target, payload, std::nullopt));
  return {};
}

}  // namespace parlino::updates::update_runtime
