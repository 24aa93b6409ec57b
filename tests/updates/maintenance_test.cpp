/*
 * Drives MaintenanceService through staging, applying and reporting updates, using a signed
 * candidate release and files in a temporary folder. Staging records the update in an audit
 * database and a journal; applying writes a hand-off document and starts the bootstrapper; a later
 * snapshot reads what the journal says and brings the record into line. An update must therefore
 * be staged before it can be applied. Services made from one fixture share their state through the
 * database, the host root and the observation file. The launcher is simulated except in the last
 * test, which starts real processes.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/sim/process_launcher.h"
#include "staged_fixture.h"
#include "updates/maintenance.h"

namespace parlino::updates {
namespace {

namespace fs = std::filesystem;
using namespace staged_test;
using maintenance::MaintenanceService;

// Adds a launcher, an observation store and service builders to the staged fixture. The base class
// is constructed first, so dir is ready when the observation store is initialised from it.
struct MaintenanceFixture : StagedFixture {
  std::shared_ptr<platform::sim::SimProcessLauncher> launcher = std::make_shared<platform::sim::SimProcessLauncher>();
  std::shared_ptr<observation_store::LocalObservationStore> observations =
      std::make_shared<observation_store::LocalObservationStore>(dir.path(), dir / "observations.jsonl", true);

  MaintenanceFixture() { fs::create_directory(dir / "data"); }

  // The trust argument changes only the flag; the keyring callback is supplied either way. That
  // callback holds a pointer to this fixture, so the fixture has to outlive any service built from
  // these settings.
  maintenance::MaintenanceSettings settings(bool trust = true) const {
    maintenance::MaintenanceSettings s;
    s.database = dir / "data" / "update-audit.db";
    s.host_root = root();
    s.installed_app = live();
    s.observation_store = observations;
    s.trust_available = trust;
    s.keyring = [this] { return keyring(); };
    s.launcher = launcher;
    return s;
  }
  // Without a host the map stays nullopt, which is different from an empty map. The audited host
  // opens the same database path as the settings, so both sides work on the same records.
  std::unique_ptr<MaintenanceService> service(bool with_host = true, bool trust = true,
                                              std::optional<uh::StorageSeam> seam = std::nullopt) const {
    std::optional<std::map<std::string, update_runtime::AuditedUpdateHost>> hosts;
    if (with_host) {
      auto h = host();
      // The seam has to be set here, before the host is moved into its audited wrapper.
      if (seam) h.set_seam(*seam);
      hosts.emplace();
      hosts->emplace("app", update_runtime::AuditedUpdateHost(std::move(h), store::UpdateStore(dir / "data" / "update-audit.db"),
                                                              observations));
    }
    return std::make_unique<MaintenanceService>(settings(trust), std::move(hosts));
  }
  StageUpdateInput input() const {
    return {"app", manifest_json(candidate), signer.key_id(), signature_hex(candidate), download().string()};
  }
  // Rebuilds the audit key from the candidate's sequence and its identity digest under the signing
  // key, so a test can name the staged record without reading it back.
  std::string key() const { return uh::audit_key(candidate.release_sequence, up::identity_digest(candidate, signer.key_id())); }
};

TEST(Maintenance, SnapshotCountsOutcomesAndSkipsBrokenLines) {
  MaintenanceFixture f;
  auto service = f.service();
  auto empty = service->snapshot();
  ASSERT_TRUE(empty) << empty.error().message();
  // No observations yet is a normal state: diagnostics count as available, with zero records.
  // Staging is possible, but there is nothing to apply.
  EXPECT_TRUE(empty->diagnostics_available);
  EXPECT_EQ(empty->recent_records, 0u);
  EXPECT_EQ(empty->update_components.size(), 1u);
  EXPECT_TRUE(empty->update_components[0].stage_available);
  EXPECT_FALSE(empty->update_components[0].apply_available);

  // The first line is skipped, which leaves five records. "accepted" and "completed" make two
  // healthy, "rejected" one degraded and "blocked" one blocked; "other" adds to the total alone.
  write_file(f.observations->path(),
             "not json\n"
             R"({"observation":{"outcome":"accepted"}})" "\n"
             R"({"observation":{"outcome":"completed"}})" "\n"
             R"({"observation":{"outcome":"rejected"}})" "\n"
             R"({"observation":{"outcome":"blocked"}})" "\n"
             R"({"observation":{"outcome":"other"}})" "\n");
  const auto s = service->snapshot().value();
  EXPECT_EQ(s.recent_records, 5u);
  EXPECT_EQ(s.healthy, 2u);
  EXPECT_EQ(s.degraded, 1u);
  EXPECT_EQ(s.blocked, 1u);
  const auto j = maintenance::to_json(s);
  // Comparing a vector pins the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"updateComponents", "updates", "diagnostics",
                                            "diagnosticsUnavailableReason", "recentRecords", "healthy", "degraded",
                                            "blocked", "updateTrustAvailable", "diagnosticsLocalOnly",
                                            "diagnosticsAvailable"}));

  fs::remove(f.observations->path());
  // The link's target gets a readable JSON line below, so the link itself is what makes the sink
  // unavailable. The snapshot still succeeds and reports the problem in its fields.
  fs::create_symlink(f.dir / "elsewhere", f.observations->path());
  write_file(f.dir / "elsewhere", "{}\n");
  // Capture starts just before the snapshot, so the single expected log message belongs to that
  // call.
  log::Capture capture;
  const auto unreadable = service->snapshot().value();
  EXPECT_FALSE(unreadable.diagnostics_available);
  EXPECT_EQ(unreadable.diagnostics_unavailable_reason, "local diagnostic sink is unavailable");
  EXPECT_EQ(capture.with_message("update operation").size(), 1u);
}

TEST(Maintenance, ComponentStatusFollowsHostTrustAndTheNewestRecord) {
  auto record = [](std::string status) {
    store::UpdateRecord r;
    r.component = "app";
    r.status = std::move(status);
    return r;
  };
  struct Case {
    bool host;
    bool trust;
    std::vector<store::UpdateRecord> records;
    bool stage;
    bool apply;
    std::optional<std::string> reason;
  };
  const std::string no_keys = "build-time update signing keys are unavailable";
  // Records are given newest first: "staged" ahead of "applied" permits applying, and "applied"
  // alone does not. Missing trust outranks the rest, since it blocks a staged record and supplies
  // the reason even when the host is missing as well. An applied record has a reason text although
  // staging stays open.
  const Case cases[] = {
      {true, true, {}, true, false, std::nullopt},
      {true, true, {record("staged"), record("applied")}, true, true, std::nullopt},
      {true, true, {record("applied")}, true, false,
       "automatic health rollback is complete; manual executable rollback is not exposed"},
      {true, true, {record("failed")}, true, false, std::nullopt},
      {true, false, {record("staged")}, false, false, no_keys},
      {false, true, {}, false, false, "signed application update adapter is unavailable"},
      {false, false, {}, false, false, no_keys},
  };
  for (const auto& c : cases) {
    const std::set<std::string> hosts = c.host ? std::set<std::string>{"app"} : std::set<std::string>{};
    const auto s = MaintenanceService::component_statuses(c.records, hosts, c.trust, std::nullopt)[0];
    EXPECT_EQ(s.stage_available, c.stage);
    EXPECT_EQ(s.apply_available, c.apply);
    EXPECT_EQ(s.blocked_reason, c.reason);
    EXPECT_FALSE(s.rollback_available);
  }
  // When the host is missing and a load error is known, that text replaces the general adapter
  // message.
  EXPECT_EQ(MaintenanceService::component_statuses({}, {}, true, "adapter failed to load")[0].blocked_reason,
            "adapter failed to load");
}

TEST(Maintenance, StagingChecksItsInputBeforeTheHost) {
  MaintenanceFixture f;
  auto service = f.service();
  // One signature is a digit short, one a digit too long, and one has the right length but two
  // characters that are not hex.
  for (std::string bad : {f.signature_hex(f.candidate).substr(1), f.signature_hex(f.candidate) + "0",
                          "zz" + f.signature_hex(f.candidate).substr(2)}) {
    auto in = f.input();
    in.signature_hex = bad;
    EXPECT_EQ(service->stage_update(in).error().message(), "update signature encoding is invalid");
  }
  auto in = f.input();
  // Component names are matched by exact case, so "App" does not find the host registered as
  // "app".
  in.component = "App";
  EXPECT_EQ(service->stage_update(in).error().message(), "this component has no registered safe activation adapter");
  EXPECT_EQ(f.service(false)->stage_update(f.input()).error().message(), "signed update trust is unavailable");
  // None of the refused calls got as far as creating the host root.
  EXPECT_FALSE(fs::exists(f.root()));

  auto staged = service->stage_update(f.input());
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_EQ(staged->updates.size(), 1u);
  EXPECT_EQ(staged->updates[0].status, "staged");
  EXPECT_TRUE(staged->update_components[0].apply_available);
  EXPECT_EQ(staged->healthy, 2u);
  // The download folder sits beside the database file, under the same data folder.
  EXPECT_EQ(service->download_dir().value(), f.dir / "data" / "update-downloads");
}

TEST(Maintenance, ApplyLaunchesThePinnedBootstrapperAndReconcilesItsResult) {
  MaintenanceFixture f;
  auto service = f.service();
  EXPECT_EQ(service->apply_update("update:app:1:00").error().message(), "update does not exist");
  ASSERT_TRUE(service->stage_update(f.input()));

  auto applied = service->apply_update(f.key());
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_TRUE(applied->updater);
  const auto started = f.launcher->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].command.program, f.bootstrapper().string());
  // The hand-off path is the sole argument; whatever else the bootstrapper needs has to come from
  // that document.
  EXPECT_EQ(started[0].command.args, (std::vector<std::string>{uh::handoff_path(f.root()).string()}));
  EXPECT_TRUE(fs::exists(uh::handoff_path(f.root())));
  // Applying ends with the work handed over, not done. The journal stays pending until the outside
  // process records an outcome.
  EXPECT_EQ(uh::read_journal(uh::journal_path(f.root()))->state, uh::JournalState::ExternalBootstrapperPending);

  // The bootstrapper, by hand: the new release is live and the journal is applied.
  write_file(f.live(), f.candidate_bytes);
  // Reading the journal back and changing only its state keeps the other fields as apply_update
  // wrote them.
  auto journal = uh::read_journal(uh::journal_path(f.root())).value();
  journal.state = uh::JournalState::Applied;
  ASSERT_TRUE(uh::write_journal(uh::journal_path(f.root()), journal));
  // The snapshot does the reconciling: it moves the record to "applied" and then the journal,
  // hand-off and result files are gone. Both edits above must come first, or it would find the
  // journal still pending.
  const auto after = service->snapshot().value();
  EXPECT_EQ(after.updates[0].status, "applied");
  EXPECT_EQ(after.update_components[0].blocked_reason,
            "automatic health rollback is complete; manual executable rollback is not exposed");
  EXPECT_FALSE(fs::exists(uh::journal_path(f.root())));
  EXPECT_FALSE(fs::exists(uh::handoff_path(f.root())));
  EXPECT_FALSE(fs::exists(uh::result_path(f.root())));

  // An applied record is refused by the status check and launches nothing.
  EXPECT_EQ(service->apply_update(f.key()).error().message(),
            "update audit state does not match the filesystem journal");
  // The count is still one, from the first apply.
  EXPECT_EQ(f.launcher->started().size(), 1u);
}

TEST(Maintenance, ApplyRefusesALinkedHandoffAndReportsAFailedLaunch) {
  MaintenanceFixture f;
  // After the hand-off document is written, it is swapped for a link to a copy of itself.
  uh::StorageSeam seam;
  // Staging also runs through this seam and uses up the count, so it is set back to zero before
  // the apply.
  auto writes = std::make_shared<int>(0);
  const fs::path document = uh::handoff_path(f.root());
  seam.after_step = [writes, document](uh::DurableStep step) -> Result<void> {
    // The counter goes up on each Close, before the document is looked for, so only the first
    // Close after a reset can make the swap. The linked copy has the same content, which means the
    // refusal must come from the link check and not from a comparison of bytes.
    if (step == uh::DurableStep::Close && (*writes)++ == 0 && fs::exists(document)) {
      fs::rename(document, document.string() + ".real");
      fs::create_symlink(document.string() + ".real", document);
    }
    return {};
  };
  auto service = f.service(true, true, seam);
  ASSERT_TRUE(service->stage_update(f.input()));
  *writes = 0;
  EXPECT_EQ(service->apply_update(f.key()).error().message(), "maintenance path cannot be a symbolic link");
  // The refusal comes before the launch, so no process was started.
  EXPECT_TRUE(f.launcher->started().empty());

  // A fresh fixture is needed here, because the first one is left with a link where its hand-off
  // document belongs.
  MaintenanceFixture g;
  auto plain = g.service();
  ASSERT_TRUE(plain->stage_update(g.input()));
  g.launcher->fail_starts("exec format error");
  auto failed = plain->apply_update(g.key());
  ASSERT_FALSE(failed);
  // The caller sees a fixed message; the launcher's own "exec format error" is not part of it.
  EXPECT_EQ(failed.error().message(), "pinned application updater could not be launched");
}

TEST(Maintenance, WithoutTrustNothingIsReconciled) {
  MaintenanceFixture f;
  auto trusted = f.service();
  ASSERT_TRUE(trusted->stage_update(f.input()));
  auto journal = uh::read_journal(uh::journal_path(f.root())).value();
  journal.state = uh::JournalState::RolledBack;
  ASSERT_TRUE(uh::write_journal(uh::journal_path(f.root()), journal));
  // Both services look at the same files. The untrusted one has to take its snapshot first, since
  // the trusted one would act on the journal and leave nothing to compare.
  auto untrusted = f.service(true, false);
  const auto s = untrusted->snapshot().value();
  EXPECT_EQ(s.updates[0].status, "staged");
  EXPECT_TRUE(fs::exists(uh::journal_path(f.root())));
  // The same journal, read with trust, now moves the record from "staged" to "rolled_back".
  EXPECT_EQ(trusted->snapshot()->updates[0].status, "rolled_back");
}

}  // namespace
}  // namespace parlino::updates

namespace parlino::updates {
namespace {

// The real launcher: the pinned bootstrapper runs with the hand-off document as its only argument,
// and a started child can be killed and waited for.
TEST(Maintenance, TheRealLauncherStartsThePinnedBootstrapper) {
  MaintenanceFixture f;
  const fs::path ran = f.dir / "bootstrapper-ran";
  // The script prints its argument count and first argument to a .part file, then renames it, so
  // the final name appears only with complete content.
  f.bootstrapper_bytes = "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + ran.string() + ".part' && mv '" +
                         ran.string() + ".part' '" + ran.string() + "'\n";
  write_file(f.bootstrapper(), f.bootstrapper_bytes);
  fs::permissions(f.bootstrapper(), fs::perms::owner_all);
  // Wires the service as the fixture does, but with the platform's own launcher. The host is built
  // when this is called, after the script has been written and made executable.
  auto settings_service = [&] {
    std::map<std::string, update_runtime::AuditedUpdateHost> hosts;
    hosts.emplace("app", update_runtime::AuditedUpdateHost(f.host(), store::UpdateStore(f.dir / "data" / "update-audit.db"),
                                                           f.observations));
    auto s = f.settings();
    s.launcher = platform::process_launcher();
    return std::make_unique<MaintenanceService>(std::move(s), std::move(hosts));
  };
  auto service = settings_service();
  ASSERT_TRUE(service->stage_update(f.input()));
  auto applied = service->apply_update(f.key());
  ASSERT_TRUE(applied) << applied.error().message();
  // The child runs on its own after apply_update returns, so its output can be read only once it
  // has exited.
  applied->updater->wait();
  EXPECT_EQ(file_text(ran), "1|" + uh::handoff_path(f.root()).string());

  // The child would sleep for 30 seconds. Finishing in under 20 shows that kill ended it and that
  // wait did not simply sit out the sleep.
  const auto start = std::chrono::steady_clock::now();
  auto sleeper = platform::process_launcher()->start({"/bin/sleep", {"30"}, {}});
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  (*sleeper)->kill();
  (*sleeper)->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace parlino::updates
