#include <gtest/gtest.h>

#include "staged_fixture.h"
#include "updates/audited_host.h"

namespace parlino::updates {
namespace {

namespace fs = std::filesystem;
using namespace staged_test;
using update_runtime::AuditedUpdateHost;

struct AuditedFixture : StagedFixture {
  std::shared_ptr<observation_store::LocalObservationStore> observations =
      std::make_shared<observation_store::LocalObservationStore>(dir.path(), dir / "observations.jsonl", true);
  store::UpdateStore store{dir / "update-audit.db"};

  AuditedUpdateHost audited(std::string_view revoked = "") const {
    return AuditedUpdateHost(host(revoked), store, observations);
  }
  Result<update_runtime::AuditedStaging> stage_with(AuditedUpdateHost& h, const up::ReleaseManifest& m,
                                                    bool good_signature = true) const {
    auto sig = signature(m);
    if (!good_signature) sig[5] ^= 1;
    return h.stage_signed_artifact(manifest_json(m), signer.key_id(), sig, download());
  }
  std::string key_of(const up::ReleaseManifest& m) const {
    return uh::audit_key(m.release_sequence, up::identity_digest(m, signer.key_id()));
  }
  store::UpdateRecord row(const up::ReleaseManifest& m) const { return store.update_record(key_of(m)).value().value(); }
};

TEST(AuditedHost, StagingAdvancesTheRowToStagedAndFlushesObservations) {
  AuditedFixture f;
  auto h = f.audited();
  auto staged = f.stage_with(h, f.candidate);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->audit_key, "update:app:101:" + up::identity_digest(f.candidate, f.signer.key_id()).to_hex().substr(0, 16));
  const auto r = f.row(f.candidate);
  EXPECT_EQ(r.status, "staged");
  EXPECT_EQ(r.manifest_hash, up::identity_digest(f.candidate, f.signer.key_id()).to_hex());
  EXPECT_EQ(r.payload, (nlohmann::json{{"artifactBytes", f.candidate.artifact_bytes},
                                       {"artifactSha256", f.candidate.artifact_sha256.to_hex()},
                                       {"releaseSequence", 101},
                                       {"schemaVersion", 1},
                                       {"transactionId", staged->transaction_id}}));
  EXPECT_EQ(f.observations->recent_lines(10)->size(), 2u);
  EXPECT_TRUE(h.host().take_observations().empty());

  // Again: the row stays staged. Then the host fails (its staging slot is gone): staged → failed.
  ASSERT_TRUE(f.stage_with(h, f.candidate));
  EXPECT_EQ(f.row(f.candidate).status, "staged");
  fs::remove(uh::candidate_path(f.root(), f.candidate));
  auto failed = f.stage_with(h, f.candidate);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "operation failed: storage_unavailable");
  EXPECT_EQ(f.row(f.candidate).status, "failed");
  EXPECT_EQ(f.row(f.candidate).error_message, "storage_unavailable");

  // A storage failure reopens the row: the same release is staged again once the journal is cleared.
  fs::remove(uh::journal_path(f.root()));
  ASSERT_TRUE(f.stage_with(h, f.candidate));
  EXPECT_EQ(f.row(f.candidate).status, "staged");
}

TEST(AuditedHost, RefusalsAreAuditedAndTerminalRowsStayClosed) {
  AuditedFixture f;
  auto h = f.audited();
  auto beta_test = release_of("1.1.0", 101, f.candidate_bytes, up::UpdateChannel::Test);
  EXPECT_EQ(f.stage_with(h, beta_test).error().message(), "invalid update channel");
  EXPECT_TRUE(h.host().take_observations().empty());
  EXPECT_FALSE(fs::exists(f.root()));

  auto bad = f.stage_with(h, f.candidate, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "operation failed: invalid_signature");
  EXPECT_EQ(f.row(f.candidate).status, "failed");
  EXPECT_EQ(f.row(f.candidate).error_message, "invalid_signature");
  const auto lines = f.observations->recent_lines(10).value();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("reason":"invalid_signature")"), std::string::npos);

  EXPECT_EQ(f.stage_with(h, f.candidate).error().message(), "update transaction is already terminal");
  EXPECT_EQ(f.observations->recent_lines(10)->size(), 1u);  // the host was not called
  EXPECT_FALSE(fs::exists(uh::journal_path(f.root())));

  EXPECT_EQ(f.stage_with(h, f.candidate).error().message(), "update transaction is already terminal");
  std::string not_json = f.manifest_json(f.candidate) + "x";
  const auto sig = f.signature(f.candidate);
  EXPECT_EQ(h.stage_signed_artifact(not_json, f.signer.key_id(), sig, f.download()).error().message(),
            "signed update manifest is invalid");
  EXPECT_EQ(h.stage_signed_artifact(f.manifest_json(f.candidate), "bad key id", sig, f.download()).error().message(),
            "signed update envelope is invalid");
}

TEST(AuditedHost, AnUnwritableObservationStoreDoesNotStopStaging) {
  AuditedFixture f;
  f.observations = std::make_shared<observation_store::LocalObservationStore>(f.dir.path(), f.dir / "o.jsonl", false);
  auto h = f.audited();
  ASSERT_TRUE(f.stage_with(h, f.candidate));
  EXPECT_TRUE(h.host().take_observations().empty());
}

TEST(AuditedHost, ReconcilingMovesAStagedRowOnceAndRefusesConflicts) {
  AuditedFixture f;
  auto h = f.audited();
  const auto staged = f.stage_with(h, f.candidate).value();
  const uh::VerifiedBootstrapperResult applied{staged.transaction_id, staged.audit_key, 101, {}};
  ASSERT_TRUE(update_runtime::require_update_status(f.store, staged.audit_key, "staged"));
  ASSERT_TRUE(update_runtime::reconcile_external_bootstrapper_result(f.store, applied));
  const auto row = f.row(f.candidate);
  EXPECT_EQ(row.status, "applied");
  EXPECT_EQ(row.payload["health"], "healthy");
  EXPECT_EQ(row.payload["externalBootstrapper"], true);
  EXPECT_FALSE(row.payload.contains("healthFailure"));
  ASSERT_TRUE(update_runtime::reconcile_external_bootstrapper_result(f.store, applied));
  EXPECT_EQ(f.row(f.candidate), row);
  const uh::VerifiedBootstrapperResult rolled{staged.transaction_id, staged.audit_key, 101,
                                              {false, up::HealthFailure::TimedOut}};
  EXPECT_EQ(update_runtime::reconcile_external_bootstrapper_result(f.store, rolled).error().message(),
            "bootstrapper result conflicts with the durable update audit state");
  EXPECT_EQ(update_runtime::require_update_status(f.store, staged.audit_key, "staged").error().message(),
            "update audit state does not match the filesystem journal");
  EXPECT_EQ(update_runtime::require_update_status(f.store, "update:app:1:00", "staged").error().message(),
            "update audit record does not exist");

  AuditedFixture g;
  auto gh = g.audited();
  const auto second = g.stage_with(gh, g.candidate).value();
  ASSERT_TRUE(update_runtime::reconcile_external_bootstrapper_result(
      g.store, {second.transaction_id, second.audit_key, 101, {false, up::HealthFailure::TimedOut}}));
  const auto back = g.row(g.candidate);
  EXPECT_EQ(back.status, "rolled_back");
  EXPECT_EQ(back.payload["health"], "rolled_back");
  EXPECT_EQ(back.payload["healthFailure"], "timedout");
  EXPECT_EQ(update_runtime::reconcile_external_bootstrapper_result(g.store, {"t", "update:app:9:00", 9, {}})
                .error()
                .message(),
            "bootstrapper update audit record does not exist");
}

}  // namespace
}  // namespace parlino::updates
