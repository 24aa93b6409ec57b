#include <gtest/gtest.h>

#include "app/setup.h"
#include "autostart/autostart.h"
#include "core/log.h"
#include "desktop_fixture.h"
#include "history/settings.h"
#include "platform/sim/login_item.h"

namespace parlino::app {
namespace {

class SetupTest : public test::DesktopTest {
 protected:
  SetupTest() { platform::install_login_item(login); }
  ~SetupTest() override { platform::install_login_item(std::make_shared<platform::sim::SimLoginItem>()); }

  void start_with_setup(std::vector<std::string> labels = {"main"}) {
    start(std::move(labels), [this](shell::App& app) -> Result<void> {
      setup_result = run_setup(app, SetupCaptures{*store, "Parlino", "parlino", config::AppConfig{}, false});
      return {};
    });
  }

  std::shared_ptr<platform::sim::SimLoginItem> login = std::make_shared<platform::sim::SimLoginItem>();
  Result<void> setup_result = fail("set-up did not run");
};

TEST_F(SetupTest, StepsRunInTheirOrderWithTheMilestones) {
  log::Capture capture("trace");
  start_with_setup();
  ASSERT_TRUE(setup_result) << setup_result.error().report();

  std::vector<std::string> steps;
  for (const auto& e : capture.with_message("setup step finished")) steps.push_back(e.field("step")->to_string());
  EXPECT_EQ(steps, (std::vector<std::string>{"main_thread_registration", "setup_start", "launched_at_login",
                                             "launch_at_login_default", "main_window_lookup", "main_window_title",
                                             "startup_watchdog", "setup_services_ready", "setup_tool_windows_ready",
                                             "main_window_visibility", "appearance", "recording_sounds",
                                             "setup_session_ready"}));
  std::vector<std::string> milestones;
  for (const auto& e : capture.with_message("startup_milestone"))
    milestones.push_back(e.field("startup_milestone")->to_string());
  EXPECT_EQ(milestones, (std::vector<std::string>{"setup_start", "setup_services_ready", "setup_tool_windows_ready",
                                                  "setup_session_ready"}));

  const auto main = headless->record("main");
  EXPECT_EQ(main->options.title, "Parlino");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->focused) << "without a menu-bar item the main window is shown, not focused";
  EXPECT_EQ(main->background, (shell::Rgba{243, 243, 243, 255}));
}

TEST_F(SetupTest, MissingMainWindowEndsTheSetUp) {
  start_with_setup({"voice-bar"});
  ASSERT_FALSE(setup_result);
  EXPECT_EQ(setup_result.error().message(), kControlPanelUnavailable);
}

TEST_F(SetupTest, LaunchAtLoginDefaultIsSeededOnce) {
  struct Case {
    std::optional<std::string> seed;
    std::optional<std::string> failure;
    std::optional<std::string> stored;
    std::vector<bool> requests;
  };
  const std::vector<Case> cases{
      {"pending", std::nullopt, "applied", {true}},
      {"pending", "Operation requires approval in Login Items", "pending", {true}},
      {"pending", "disk is full", "applied", {true}},
      {std::nullopt, std::nullopt, "skipped", {}},
      {"applied", std::nullopt, "applied", {}},
      {"skipped", std::nullopt, "skipped", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed.value_or("absent") + " / " + c.failure.value_or("success"));
    login = std::make_shared<platform::sim::SimLoginItem>();
    login->fail_with(c.failure);
    platform::install_login_item(login);
    {
      auto s = open_store();
      exec(s, "DELETE FROM settings WHERE key = 'autostart_default_seeded'");
      if (c.seed) exec(s, "INSERT INTO settings(key, value) VALUES ('autostart_default_seeded', '" + *c.seed + "')");
    }
    start_with_setup();
    ASSERT_TRUE(setup_result) << setup_result.error().report();
    EXPECT_EQ(setting(*store, history::kAutostartDefaultSeededKey), c.stored);
    EXPECT_EQ(login->requests(), c.requests);
  }
}

TEST(AutostartRetry, RetriesOnlyWhenTheSystemWantsApproval) {
  for (std::string_view text : {"Blocked by POLICY", "the Task Manager refused", "Requires Approval", "login items off"})
    EXPECT_TRUE(autostart::autostart_default_should_retry(text)) << text;
  for (std::string_view text : {"", "permission denied", "login item"})
    EXPECT_FALSE(autostart::autostart_default_should_retry(text)) << text;
}

}  // namespace
}  // namespace parlino::app
