// Settings navigation on the headless shell: the section table, the windows allowed to ask, the
// Settings window's commands, and the main-thread hand-over with its 3 second bound.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/windows/settings_navigation.h"
#include "app/neighbours.h"
#include "app/desktop_fixture.h"

namespace parlino::app {
namespace {

using shell::Json;

class SettingsNavigationTest : public test::DesktopTest {
 protected:
  // A Settings window exists from the start, so that the tests can see whether an open closes it
  // or leaves it alone.
  void SetUp() override {
    start({"main", "settings", "voice-bar", "quick-dock"},
          [](shell::App& app) { return settings_navigation::install(app); });
  }
  // Returns the payloads of one event as a list, so comparing the whole list also catches an event
  // sent too often.
  std::vector<Json> payloads(std::string_view event) const {
    std::vector<Json> out;
    for (const auto& e : events_named(event)) out.push_back(e.payload);
    return out;
  }
  // Hides and also minimizes the window, so that main_presented becomes true only if a
  // presentation undoes both and sets the focus.
  void hide_main() {
    auto main = app().window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->hide());
    ASSERT_TRUE(main->minimize());
  }
  bool main_presented() const {
    auto record = headless->record("main");
    return record && record->visible && !record->minimized && record->focused;
  }
};

// Names are matched exactly: a capital letter or a trailing blank makes a name unknown.
// "account-details" is the one alias and is reported as "account".
TEST(SettingsNavigationSections, AcceptedNamesMapExactly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"help", "help"},          {"voice", "voice"},       {"about", "about"},
      {"general", "general"},    {"account", "account"},   {"account-details", "account"},
      {"feedback", "feedback"},  {"appearance", "appearance"}, {"permissions", "permissions"},
      {"Account", std::nullopt}, {"", std::nullopt},       {"account ", std::nullopt},
      {"dictionary", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    auto got = settings_navigation::page_section(name);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected) << name;
  }
}

TEST_F(SettingsNavigationTest, OpenPresentsTheMainWindowAndNamesTheSection) {
  hide_main();
  ASSERT_TRUE(settings_navigation::open(app(), "account-details"));
  EXPECT_TRUE(main_presented());
  // No section is a valid request, unlike an unknown one: it still sends the event, with null as
  // the section.
  ASSERT_TRUE(settings_navigation::open(app(), std::nullopt));
  EXPECT_EQ(payloads(settings_navigation::kOpenEvent),
            (std::vector<Json>{{{"section", "account"}}, {{"section", nullptr}}}));

  auto unknown = settings_navigation::open(app(), "Account");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), settings_navigation::kUnknownSection);
  // The count is still 2, so the unknown name was refused before any event was sent.
  EXPECT_EQ(payloads(settings_navigation::kOpenEvent).size(), 2u);
}

TEST_F(SettingsNavigationTest, OpenClosesAnExistingSettingsWindowAfterwards) {
  ASSERT_TRUE(settings_navigation::open(app(), "voice"));
  EXPECT_TRUE(headless->record("settings")) << "closed from a later turn of the loop, not inside the open";
  EXPECT_TRUE(headless->pump_until([&] { return !headless->record("settings"); }));
  EXPECT_EQ(payloads(settings_navigation::kOpenEvent), (std::vector<Json>{{{"section", "voice"}}}));
}

TEST_F(SettingsNavigationTest, MissingMainWindowFailsWithoutEvent) {
  // The window is destroyed, not hidden: a hidden window can be presented again, but here there is
  // nothing to present, and the pages must not be told that Settings opened.
  ASSERT_TRUE(app().window("main")->destroy());
  auto opened = settings_navigation::open(app(), "about");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), settings_navigation::kMainUnavailable);
  EXPECT_TRUE(payloads(settings_navigation::kOpenEvent).empty());
}

TEST_F(SettingsNavigationTest, OpenFromAWorkerIsHandedToTheMainThread) {
  hide_main();
  // The flag is atomic because the pumping thread polls it while the worker runs. The plain result
  // needs no such care, as it is read only after the join.
  std::atomic<bool> done = false;
  Result<void> opened;
  std::thread worker([&] {
    opened = settings_navigation::open(app(), "permissions");
    done = true;
  });
  // The worker's end wakes no pump: pump in short rounds until it is done.
  for (int round = 0; round < 200 && !done; ++round) headless->pump_until([&] { return done.load(); }, std::chrono::milliseconds(50));
  // The rounds above bound the wait at 200 times 50 ms, or 10 seconds, well over the 3 seconds
  // after which an open gives up by itself.
  EXPECT_TRUE(done);
  worker.join();
  ASSERT_TRUE(opened) << opened.error().report();
  EXPECT_TRUE(main_presented());
  EXPECT_EQ(payloads(settings_navigation::kOpenEvent), (std::vector<Json>{{{"section", "permissions"}}}));
}

TEST_F(SettingsNavigationTest, ABlockedMainThreadGivesUpAfterThreeSecondsAndTheWorkNeverRuns) {
  hide_main();
  Result<void> opened;
  const auto started = std::chrono::steady_clock::now();
  // The main thread (this one) runs no job until the worker has given up.
  std::thread worker([&] { opened = settings_navigation::open(app(), "help"); });
  // Joining without pumping is what blocks the main thread: the handed-over job stays queued, and
  // the worker can return only through its own time limit.
  worker.join();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), settings_navigation::kNoResponse);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(waited, settings_navigation::kMainThreadWait);

  // The job is still in the queue and does run now, but it has to notice that its caller gave up.
  // Otherwise the window would appear after the caller had already been told of a failure.
  EXPECT_GT(headless->pump(), 0u) << "the late job reaches the main thread";
  EXPECT_FALSE(headless->record("main")->visible);
  EXPECT_TRUE(payloads(settings_navigation::kOpenEvent).empty());
  EXPECT_TRUE(headless->record("settings")) << "not even the Settings window was closed";
}

TEST_F(SettingsNavigationTest, EveryPresentationAsksTheQuickDockToCheckItsGeometry) {
  std::vector<std::string> reasons;
  Neighbours n = neighbours();
  // The hook captures the local list by reference, so it has to be cleared and installed again
  // before this test returns.
  n.quick_dock_reconcile = [&](std::string reason) { reasons.push_back(std::move(reason)); };
  install_neighbours(n);
  ASSERT_TRUE(settings_navigation::open(app(), "voice"));
  ASSERT_TRUE(invoke("macos_settings_present", Json::object(), "settings").ok);
  // The refused name presents nothing and so adds no reason: the two entries expected below come
  // from the open and from the present command.
  EXPECT_FALSE(settings_navigation::open(app(), "Voice"));
  n.quick_dock_reconcile = nullptr;
  install_neighbours(n);
  EXPECT_EQ(reasons, (std::vector<std::string>{"settings_presented", "settings_presented"}));
}

TEST_F(SettingsNavigationTest, InstallingTwiceFails) {
  // SetUp has already installed the navigation once, so this is the second attempt.
  auto again = settings_navigation::install(app());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), settings_navigation::kAlreadyInstalled);
}

TEST_F(SettingsNavigationTest, CommandsCheckTheCallingWindowFirst) {
  struct Case {
    std::string command;
    Json args;
    std::string label;
    Json rejection;  // null: answered with success
  };
  // Where the window is the reason, the arguments are otherwise acceptable: "voice" and "history"
  // are valid values sent from the wrong window. The rows with "Voice" and "dictionary" come from
  // an allowed window, so there the value is refused.
  const std::vector<Case> cases = {
      {"desktop_open_settings", {{"section", "voice"}}, "voice-bar", "settings_window_not_allowed"},
      {"desktop_open_settings", {{"section", "Voice"}}, "main", "unknown Settings section"},
      {"macos_settings_ready", Json::object(), "main", "this action requires the Settings window"},
      {"macos_settings_present", Json::object(), "quick-dock", "this action requires the Settings window"},
      {"macos_settings_hide", Json::object(), "main", "this action requires the Settings window"},
      {"macos_settings_show_main", {{"action", "history"}}, "main", "this action requires the Settings window"},
      {"macos_settings_show_main", {{"action", "dictionary"}}, "settings", "unknown main-window action"},
  };
  for (const auto& c : cases) {
    auto answer = invoke(c.command, c.args, c.label);
    EXPECT_FALSE(answer.ok) << c.command << " from " << c.label;
    EXPECT_EQ(answer.value, c.rejection) << c.command << " from " << c.label;
  }
  // The refused commands must leave no trace: the Settings window is still visible although a hide
  // was asked for, and neither event was sent.
  EXPECT_TRUE(headless->record("settings")->visible);
  EXPECT_TRUE(payloads(settings_navigation::kOpenEvent).empty());
  EXPECT_TRUE(payloads(settings_navigation::kMainActionEvent).empty());
}

TEST_F(SettingsNavigationTest, TheSettingsWindowShowsHidesAndForwardsToTheMainWindow) {
  auto ready = invoke("macos_settings_ready", Json::object(), "settings");
  ASSERT_TRUE(ready.ok);
  EXPECT_EQ(ready.value.dump(), R"({"section":null,"revision":0})") << "the members in their order";

  // Hidden first, so that the present command has a change to make.
  ASSERT_TRUE(invoke("macos_settings_hide", Json::object(), "settings").ok);
  EXPECT_FALSE(headless->record("settings")->visible);
  ASSERT_TRUE(invoke("macos_settings_present", Json::object(), "settings").ok);
  EXPECT_TRUE(headless->record("settings")->visible);

  hide_main();
  ASSERT_TRUE(invoke("macos_settings_show_main", {{"action", "history"}}, "settings").ok);
  EXPECT_TRUE(main_presented());
  EXPECT_EQ(payloads(settings_navigation::kMainActionEvent), (std::vector<Json>{{{"action", "history"}}}));

  // A missing "section" is treated like no section and sent as null. The call also shows that the
  // quick dock may ask, while the voice bar may not.
  ASSERT_TRUE(invoke("desktop_open_settings", Json::object(), "quick-dock").ok);
  EXPECT_EQ(payloads(settings_navigation::kOpenEvent), (std::vector<Json>{{{"section", nullptr}}}));
}

}  // namespace
}  // namespace parlino::app
