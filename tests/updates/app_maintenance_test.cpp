#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/sim/process_launcher.h"
#include "staged_fixture.h"
#include "updates/app_maintenance.h"

namespace parlino::updates {
namespace {

namespace fs = std::filesystem;
using namespace staged_test;

struct AppMaintenanceFixture : StagedFixture {
  std::shared_ptr<platform::sim::SimProcessLauncher> launcher = std::make_shared<platform::sim::SimProcessLauncher>();
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::pair<rt::Sender<tray::TrayAction>, rt::Receiver<tray::TrayAction>> controller = rt::channel<tray::TrayAction>();

  std::shared_ptr<maintenance::MaintenanceService> service() const {
    fs::create_directories(dir / "data");
    maintenance::MaintenanceSettings s;
    s.database = dir / "data" / "update-audit.db";
    s.host_root = root();
    s.installed_app = live();
    s.observation_store =
        std::make_shared<observation_store::LocalObservationStore>(dir.path(), dir / "observations.jsonl", true);
    s.trust_available = true;
    s.keyring = [this] { return keyring(); };
    s.launcher = launcher;
    std::map<std::string, update_runtime::AuditedUpdateHost> hosts;
    hosts.emplace("app", update_runtime::AuditedUpdateHost(host(), store::UpdateStore(s.database), s.observation_store));
    return std::make_shared<maintenance::MaintenanceService>(std::move(s), std::move(hosts));
  }
  AppMaintenanceService app(bool with_handle = true) {
    std::optional<EmitToAll> emit;
    if (with_handle)
      emit = [this](std::string_view event, nlohmann::json payload) { events.emplace_back(event, std::move(payload)); };
    return AppMaintenanceService(std::move(emit), service(), controller.first);
  }
  StageUpdateInput input() const {
    return {"app", manifest_json(candidate), signer.key_id(), signature_hex(candidate), download().string()};
  }
  std::string key() const { return uh::audit_key(candidate.release_sequence, up::identity_digest(candidate, signer.key_id())); }
};

std::vector<std::string> rows(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.with_message("update operation")) {
    if (e.target != kUpdatesLogTarget) continue;
    std::string row = std::string(log::level_name(e.level));
    for (const char* name : {"event", "phase", "status", "code"})
      if (const auto* v = e.field(name)) row += " " + v->to_string();
    row += e.field("elapsed_ms") ? " +ms" : "";
    out.push_back(row);
  }
  return out;
}

TEST(AppMaintenance, StagingAndApplyingLogEmitAndAskForShutdown) {
  AppMaintenanceFixture f;
  auto app = f.app();
  log::Capture capture;
  auto bad = f.input();
  bad.component = "runner";
  EXPECT_FALSE(app.stage_update(bad));
  auto staged = app.stage_update(f.input());
  ASSERT_TRUE(staged) << staged.error().message();
  auto applied = app.apply_update(f.key());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(rows(capture), (std::vector<std::string>{
                               "INFO update_stage started", "WARN update_stage finished failed stage_failed +ms",
                               "INFO update_stage started", "INFO update_stage finished staged +ms",
                               "INFO update_apply started", "INFO update_apply handoff started +ms"}));
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].first, kMaintenanceChangedEvent);
  EXPECT_TRUE(f.events[0].second.is_null());
  const auto request = f.controller.second.try_recv();
  ASSERT_TRUE(request);
  EXPECT_TRUE(std::holds_alternative<tray::action::ShutdownRequest>(*request));
  const auto started = f.launcher->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(started[0].killed);

}

TEST(AppMaintenance, AStoppedControllerGetsTheUpdaterKilledAndNoEvent) {
  AppMaintenanceFixture f;
  auto app = f.app();
  ASSERT_TRUE(app.stage_update(f.input()));
  f.events.clear();
  f.controller.second.close();
  log::Capture capture;
  auto r = app.apply_update(f.key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoShutdownHandle);
  EXPECT_TRUE(f.events.empty());
  const auto started = f.launcher->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].killed);
  EXPECT_TRUE(started[0].waited);
  EXPECT_EQ(rows(capture).back(), "WARN update_apply handoff failed shutdown_unavailable +ms");
}

TEST(AppMaintenance, WithoutAnApplicationHandleNothingIsEmitted) {
  AppMaintenanceFixture f;
  auto app = f.app(false);
  ASSERT_TRUE(app.stage_update(f.input()));
  ASSERT_TRUE(app.apply_update(f.key()));
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
}  // namespace parlino::updates
