/*
 * Sends settings updates and reapply requests through the command table and checks the receipt,
 * the stored values and the events that go out. A valid update is stored first and then applied,
 * and the two can part: a side effect that fails leaves the value saved but pending, and the next
 * update tries it again. A rejected value stops the whole update before anything is stored. Side
 * effects outside the settings are replaced by callbacks installed as neighbours.
 */
#include <gtest/gtest.h>

#include "app/neighbours.h"
#include "app/commands/settings_commands.h"
#include "app/desktop_fixture.h"

namespace parlino::app {
namespace {

using nlohmann::json;

class SettingsCommandsTest : public test::DesktopTest {
 protected:
  // The callbacks installed by some tests refer to local variables of the test body. Clearing them
  // here keeps them from being called during the rest of the teardown or by a later test.
  ~SettingsCommandsTest() override { install_neighbours({}); }
  // Gives the full answer, for tests that expect a refusal; update() below keeps just the value.
  shell::Answer update_answer(json payload) { return invoke("ui_update_settings", {{"payload", std::move(payload)}}); }
  json update(json payload) { return update_answer(std::move(payload)).value; }
};

TEST_F(SettingsCommandsTest, UpdateStoresAppliesAndAnswersTheReceipt) {
  start({"main", "settings"});
  const auto answer = invoke("ui_update_settings", {{"payload", {{"appearance", "dark"}}}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const json& receipt = answer.value;

  std::vector<std::string> keys;
  for (auto& [k, _] : receipt.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"applied", "issues", "ok", "persisted", "settings", "settings_revision"}));
  EXPECT_EQ(receipt["ok"], true);
  EXPECT_EQ(receipt["persisted"], true);
  EXPECT_EQ(receipt["applied"], true);
  // With nothing to report, issues is null rather than an empty object.
  EXPECT_TRUE(receipt["issues"].is_null());
  EXPECT_EQ(receipt["settings"]["appearance"], "dark");
  EXPECT_EQ(receipt["settings"]["settings_applied"], true);
  EXPECT_EQ(receipt["settings_revision"], receipt["settings"]["settings_revision"]);
  EXPECT_EQ(setting(*store, "appearance"), "dark");

  const auto changed = events_named(kSettingsChangedEvent);
  // One event per window, in the order in which the windows were started, while the theme event
  // further down is sent once for both.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].target, "main");
  EXPECT_EQ(changed[1].target, "settings");
  EXPECT_EQ(changed[0].payload,
            (json{{"settings", receipt["settings"]}, {"settings_applied", true}, {"settings_revision", receipt["settings_revision"]}}));
  const auto theme = events_named("parlino:theme-changed");
  ASSERT_EQ(theme.size(), 1u);
  EXPECT_EQ(theme[0].payload["resolved"], "dark");
}

TEST_F(SettingsCommandsTest, RejectedKeyStoresNothingAndChangesNoWindow) {
  start({"main", "settings"});
  // The volume of 101 is refused and takes the valid appearance down with it: an update is stored
  // whole or not at all.
  const auto answer = update_answer({{"appearance", "dark"}, {"recording_sounds_volume", 101}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["id"], "native.app.action_failed");
  EXPECT_EQ(setting(*store, "appearance"), std::nullopt);
  EXPECT_EQ(setting(*store, "recording_sounds_volume"), std::nullopt);
  // No background was set, so the dark appearance was not applied to the window either.
  EXPECT_FALSE(headless->record("main")->background.has_value());
  EXPECT_TRUE(events_named(kSettingsChangedEvent).empty());
}

TEST_F(SettingsCommandsTest, ReapplyComparesTheRevision) {
  start({"main"});
  // An empty update changes no setting and serves to fetch the current revision.
  const json settings = update(json::object())["settings"];
  const std::uint64_t revision = settings["settings_revision"];

  const auto current = invoke("ui_reapply_settings", {{"expectedRevision", revision}});
  ASSERT_TRUE(current.ok);
  EXPECT_EQ(current.value["applied"], true);
  EXPECT_TRUE(current.value["issues"].is_null());

  // A revision that does not match still gets a successful answer; the mismatch shows in applied
  // and issues.
  const auto stale = invoke("ui_reapply_settings", {{"expectedRevision", revision + 1}});
  ASSERT_TRUE(stale.ok);
  EXPECT_EQ(stale.value["applied"], false);
  EXPECT_EQ(stale.value["issues"], (json{{"id", kSettingsChangedId}, {"values", json::object()}}));
  // The two flags differ on purpose: applied speaks of this request, settings_applied of the
  // settings themselves, none of which is pending.
  EXPECT_EQ(stale.value["settings"]["settings_applied"], true);
  // One window and three calls, the empty update and two reapplies, make three events.
  EXPECT_EQ(events_named(kSettingsChangedEvent).size(), 3u) << "an out-of-date reapply still publishes";
}

TEST_F(SettingsCommandsTest, FailedSideEffectStaysPendingUntilARetrySucceeds) {
  std::vector<bool> dock_calls;
  bool dock_works = false;
  Neighbours n;
  // The call is recorded before the failure is returned, so dock_calls counts failed attempts too.
  n.quick_dock_set_enabled = [&](bool on) -> Result<void> {
    dock_calls.push_back(on);
    if (!dock_works) return fail("quick dock unavailable");
    return {};
  };
  install_neighbours(n);
  start({"main"});

  const json first = update({{"quick_dock_enabled", false}});
  EXPECT_EQ(first["applied"], false);
  EXPECT_EQ(first["issues"]["id"], kSettingsApplyPendingId);
  EXPECT_EQ(first["settings"]["settings_applied"], false);
  EXPECT_EQ(setting(*store, "quick_dock_enabled"), "false") << "stored although not in force";

  dock_works = true;
  // The retry does not mention the dock. Any pending setting is taken along by an update of
  // another key, which is why the dock is called a second time with the saved false.
  const json retry = update({{"appearance", "light"}});
  EXPECT_EQ(retry["applied"], true);
  EXPECT_EQ(retry["settings"]["settings_applied"], true);
  EXPECT_EQ(dock_calls, (std::vector<bool>{false, false})) << "the saved value is applied again";
}

TEST_F(SettingsCommandsTest, BlankMicrophoneSwitchesToTheSystemDefault) {
  std::vector<std::optional<std::string>> switches;
  Neighbours n;
  n.switch_microphone = [&](std::optional<std::string> device) {
    switches.push_back(device);
    return true;
  };
  install_neighbours(n);
  start({"main"});
  EXPECT_EQ(update({{"microphone_device", "   "}})["applied"], true);
  EXPECT_EQ(update({{"microphone_device", " USB Mic "}})["applied"], true);
  // Names are trimmed before use: three spaces leave nothing and become no value, which selects
  // the system default, and " USB Mic " becomes "USB Mic".
  EXPECT_EQ(switches, (std::vector<std::optional<std::string>>{std::nullopt, "USB Mic"}));
  EXPECT_EQ(setting(*store, "microphone_device"), "USB Mic");
}

}  // namespace
}  // namespace parlino::app
