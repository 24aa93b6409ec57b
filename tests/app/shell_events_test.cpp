#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/desktop_state.h"
#include "app/shell_events.h"
#include "core/log.h"
#include "shell/headless/headless_shell.h"
#include "shell/single_instance.h"
#include "support/history_fixture.h"

namespace parlino::app {
namespace {

using shell::WindowEvent;
using Kind = WindowEvent::Kind;

shell::ShellConfig windows(std::initializer_list<std::string_view> labels) {
  shell::ShellConfig c;
  for (auto label : labels) {
    shell::WindowOptions w;
    w.label = std::string(label);
    w.url = "/index.html";
    c.windows.push_back(w);
  }
  return c;
}

class ShellEventsTest : public test::HistoryTest {
 protected:
  ShellEventsTest() {
    auto dispatcher = std::make_shared<shell::Dispatcher>([](shell::Job) {});
    register_commands(*dispatcher);
    shell::Handlers handlers;
    handlers.invoke = [dispatcher](shell::Invocation& inv) { return dispatcher->dispatch(inv); };
    handlers.window_event = on_window_event;
    shell = std::make_unique<shell::HeadlessShell>(
        windows({"main", "settings", "forced-update", "answer-card", "voice-bar", "quick-dock"}), std::move(handlers));
    EXPECT_TRUE(shell->start());
    desktop = std::make_shared<DesktopState>(open_store(), "Parlino", "parlino");
    shell->app().manage(desktop);
  }

  std::unique_ptr<shell::HeadlessShell> shell;
  std::shared_ptr<DesktopState> desktop;
};

TEST_F(ShellEventsTest, CloseRequestsFollowTheWindowTable) {
  struct Case {
    std::string_view label;
    bool kept;
    std::uint64_t generation_after;
    bool settings_event;
  };
  const Case cases[] = {
      {"main", true, 1, false},          {"main", true, 2, false}, {"settings", true, 2, true},
      {"forced-update", true, 2, false}, {"answer-card", true, 2, false}, {"voice-bar", false, 2, false},
  };
  for (const auto& c : cases) {
    const std::size_t events_before = shell->events().size();
    shell->window_event(c.label, WindowEvent(Kind::CloseRequested));
    EXPECT_EQ(shell->record(c.label).has_value(), c.kept) << c.label;
    EXPECT_EQ(desktop->microphone_test_generation.load(), c.generation_after) << c.label;
    const auto events = shell->events();
    ASSERT_EQ(events.size(), events_before + (c.settings_event ? 1 : 0)) << c.label;
    if (c.settings_event) {
      EXPECT_EQ(events.back().event, kSettingsCloseRequestedEvent);
      EXPECT_EQ(events.back().target, "settings");
      EXPECT_EQ(events.back().payload, nullptr);
    }
  }
}

TEST_F(ShellEventsTest, OtherEventsChangeNothing) {
  for (auto label : {"main", "quick-dock", "voice-bar", "settings"})
    for (auto event : {WindowEvent::focus(true), WindowEvent::focus(false), WindowEvent(Kind::Resized),
                       WindowEvent(Kind::Moved), WindowEvent(Kind::ScaleFactorChanged),
                       WindowEvent::theme_changed(shell::Theme::Dark)})
      shell->window_event(label, event);
  EXPECT_TRUE(shell->events().empty());
  EXPECT_EQ(desktop->microphone_test_generation.load(), 0u);
  for (auto label : {"main", "quick-dock", "voice-bar", "settings"}) EXPECT_TRUE(shell->record(label)) << label;
}

TEST_F(ShellEventsTest, SetMainDecorationsAnswersNullAndChangesNothing) {
  const auto before = shell->record("main")->options.decorations;
  auto ok = shell->invoke("main", "set_main_decorations", {{"decorated", !before}}).get();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, nullptr);
  EXPECT_EQ(shell->record("main")->options.decorations, before);
  auto missing = shell->invoke("main", "set_main_decorations", shell::Json::object()).get();
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("`decorated`"), std::string::npos);
}

TEST_F(ShellEventsTest, SecondLaunchIsForwardedAndRefreshesTheAccountUnlessMadeAtLogin) {
  log::Capture capture("parlino_client::app=info");
  const auto socket = root.path() / "parlino.instance";
  auto first = shell::SingleInstance::acquire(socket, {{"parlino"}, "/"});
  ASSERT_TRUE(first) << first.error().report();
  auto& guard = std::get<std::unique_ptr<shell::SingleInstance>>(*first);
  shell::App app = shell->app();
  guard->listen([app](shell::SecondLaunch launch) { on_second_instance(app, launch.args); });

  auto arrivals = [&] { return capture.with_message("second-instance callback arrived"); };
  auto refreshes = [&] {
    std::size_t n = 0;
    for (const auto& e : shell->events()) n += e.event == kAccountRefreshEvent;
    return n;
  };

  ASSERT_TRUE(shell::SingleInstance::acquire(socket, {{"/usr/bin/parlino", "--autostart"}, "/"}));
  ASSERT_TRUE(shell->pump_until([&] { return arrivals().size() == 1; }));
  EXPECT_EQ(arrivals()[0].field("autostart")->value(), log::FieldValue(true).value());
  EXPECT_EQ(arrivals()[0].field("arg_count")->value(), log::FieldValue(std::size_t(2)).value());
  EXPECT_EQ(refreshes(), 0u) << "a launch at login only logs";

  ASSERT_TRUE(shell::SingleInstance::acquire(socket, {{"/usr/bin/parlino", "parlino://auth/callback?code=x"}, "/"}));
  ASSERT_TRUE(shell->pump_until([&] { return refreshes() == 1; }));
  const auto refresh = shell->events().back();
  EXPECT_FALSE(refresh.target) << "to every page";
  EXPECT_EQ(refresh.payload, nullptr);
}

TEST(Autostart, OnlyTheWholeArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool autostart;
  };
  const Case cases[] = {
      {{"parlino", "--autostart"}, true},  {{"--autostart", "x"}, true},      {{"parlino"}, false},
      {{"parlino", "--autostart=1"}, false}, {{"parlino", "--AUTOSTART"}, false}, {{"parlino", " --autostart"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_autostart_argument(c.args), c.autostart) << c.args.back();
}

}  // namespace
}  // namespace parlino::app
