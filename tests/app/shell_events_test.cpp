/*
 * Drives window events, run events, second launches and opened URLs into the app's handlers and
 * checks what the windows, the emitted events and the sign-in hand-off show afterwards. The
 * fixture hooks on_window_event into a headless shell, so each shell->window_event call runs the
 * real handler, while the other handlers are called directly or through a registered callback.
 * Tests act first, usually pump the shell so that queued work runs, and then read shell->record
 * and shell->events. Settings written to the history store and the shared DesktopState connect a
 * test with the handler it checks.
 */
#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "app/desktop_state.h"
#include "app/windows/appearance.h"
#include "app/neighbours.h"
#include "app/shell_events.h"
#include "core/log.h"
#include "history/settings.h"
#include "locale/language_switch.h"
#include "platform/sim/preferred_languages.h"
#include "shell/deep_link.h"
#include "shell/headless/headless_shell.h"
#include "shell/single_instance.h"
#include "support/history_fixture.h"

namespace parlino::app {
namespace {

using shell::WindowEvent;
using Kind = WindowEvent::Kind;

// Builds one window per label, in the order given. The page URL is the same for all, so the label
// is what tells the windows apart in the tests.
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

// Each test gets its own started shell with six windows and a DesktopState that both the app and
// the test hold. A test can therefore read counters and write settings on the very object the
// handlers work with.
class ShellEventsTest : public parlino::test::HistoryTest {
 protected:
  ShellEventsTest() {
    // The job callback drops whatever it is handed, so work that a command passes to it never runs
    // in these tests.
    auto dispatcher = std::make_shared<shell::Dispatcher>([](shell::Job) {});
    register_commands(*dispatcher);
    shell::Handlers handlers;
    // The lambda holds the shared pointer by value, which keeps the dispatcher alive after this
    // constructor returns.
    handlers.invoke = [dispatcher](shell::Invocation& inv) { return dispatcher->dispatch(inv); };
    handlers.window_event = on_window_event;
    shell = std::make_unique<shell::HeadlessShell>(
        windows({"main", "settings", "forced-update", "answer-card", "voice-bar", "quick-dock"}), std::move(handlers));
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(shell->start());
    desktop = std::make_shared<DesktopState>(open_store(), "Parlino", "parlino");
    shell->app().manage(desktop);
  }

  std::unique_ptr<shell::HeadlessShell> shell;
  std::shared_ptr<DesktopState> desktop;
};

// The cases share one shell and run in table order, so each starts from what the one before left
// behind. Closing the main window twice raises the microphone test generation to 1 and then 2; the
// other windows leave it at 2.
TEST_F(ShellEventsTest, CloseRequestsFollowTheWindowTable) {
  struct Case {
    std::string_view label;
    // Whether the window still has a record after the close request; of the windows tried, only
    // the voice bar goes away.
    bool kept;
    // A running total across the table, not the change made by the case, so reordering the rows
    // means recomputing it.
    std::uint64_t generation_after;
    bool settings_event;
  };
  const Case cases[] = {
      {"main", true, 1, false},          {"main", true, 2, false}, {"settings", true, 2, true},
      {"forced-update", true, 2, false}, {"answer-card", true, 2, false}, {"voice-bar", false, 2, false},
  };
  for (const auto& c : cases) {
    // The event list keeps growing over the loop, so the count before the request is what shows
    // whether this case added one.
    const std::size_t events_before = shell->events().size();
    shell->window_event(c.label, WindowEvent(Kind::CloseRequested));
    shell->pump();
    EXPECT_EQ(shell->record(c.label).has_value(), c.kept) << c.label;
    EXPECT_EQ(desktop->microphone_test_generation.load(), c.generation_after) << c.label;
    const auto events = shell->events();
    // Fatal on a mismatch, because the checks below read events.back(), which must not be called
    // on an empty list.
    ASSERT_EQ(events.size(), events_before + (c.settings_event ? 1 : 0)) << c.label;
    if (c.settings_event) {
      EXPECT_EQ(events.back().event, kSettingsCloseRequestedEvent);
      EXPECT_EQ(events.back().target, "settings");
      EXPECT_EQ(events.back().payload, nullptr);
    }
  }
  // Without a menu-bar item the closed main window stays on the screen's edge: shown, then minimised.
  const auto main = shell->record("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->minimized);
}

// Opens its own connection to the store for each write. A failed ASSERT leaves only this helper,
// not the test that called it, so the test goes on with the old setting.
void set_setting(const history::HistoryStore& store, std::string_view key, std::string_view value) {
  auto connection = store.connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(history::set_setting(*connection, key, value));
}

// A change is followed only when the stored appearance is "system" and the event comes from the
// main window. The system reports Dark in each case, so with "light" stored the event is ignored
// although the two differ.
TEST_F(ShellEventsTest, SystemThemeChangeIsFollowedOnlyByTheSystemAppearance) {
  struct Case {
    std::string_view appearance;
    std::string_view label;
    bool followed;
  };
  const Case cases[] = {{"system", "main", true}, {"dark", "main", false}, {"light", "main", false},
                        {"system", "settings", false}, {"system", "voice-bar", false}};
  for (const auto& c : cases) {
    set_setting(desktop->history, history::kAppearanceKey, c.appearance);
    // Repaints both windows with a marker colour before each case. Without it, the dark background
    // left by the first case would hide whether a later case painted anything.
    for (auto label : {"main", "voice-bar"}) ASSERT_TRUE(shell->app().window(label)->set_background_color({1, 2, 3, 4}));
    const std::size_t before = shell->events().size();
    shell->window_event(c.label, WindowEvent::theme_changed(shell::Theme::Dark));
    shell->pump();
    const auto events = shell->events();
    if (!c.followed) {
      EXPECT_EQ(events.size(), before) << c.appearance << " " << c.label;
      // The marker colour is still there, so the handler did not repaint the main window.
      EXPECT_EQ(shell->record("main")->background, (shell::Rgba{1, 2, 3, 4})) << c.appearance << " " << c.label;
      continue;
    }
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().event, kThemeChangedEvent);
    // An event without a target goes to every window; a set target would name a single one.
    EXPECT_FALSE(events.back().target) << "to every window";
    EXPECT_EQ(events.back().payload["preference"], "system");
    EXPECT_EQ(events.back().payload["resolved"], "dark");
    EXPECT_EQ(shell->record("main")->background, kDarkBackground);
    // The voice bar gets a transparent background where the main window gets the dark one, so a
    // single theme change paints the two differently.
    EXPECT_EQ(shell->record("voice-bar")->background, kTransparentBackground);
  }
}

// The locale should change only when three things meet: the main window gains the focus, the
// stored preference is "system", and the system language differs from the current one. Each step
// below leaves one of them out, apart from the one that expects de-DE.
TEST_F(ShellEventsTest, MainWindowFocusAppliesANewSystemLanguageUnlessOneIsChosen) {
  auto languages = std::make_shared<platform::sim::SimPreferredLanguages>(std::vector<std::string>{"en-US"});
  // The simulated list has to be installed before the locale is initialised, so that "system"
  // resolves to en-US as the starting point.
  platform::install_preferred_languages(languages);
  locale::initialize(locale::UiLanguagePreference::system());
  auto language_events = [&] {
    std::size_t n = 0;
    // The comparison counts as 0 or 1, so n ends up as the number of language events emitted so
    // far.
    for (const auto& e : shell->events()) n += e.event == locale::LANGUAGE_CHANGED_EVENT;
    return n;
  };

  // From here on the system reports German while the program still runs in en-US, so a focus event
  // that is wrongly followed would show as de-DE.
  languages->set({"de-DE"});
  // fr-FR differs from both the current and the system language, so the check also fails if the
  // handler switches to the stored choice itself.
  set_setting(desktop->history, history::kUiLanguageKey, "fr-FR");
  shell->window_event("main", WindowEvent::focus(true));
  EXPECT_EQ(locale::current_locale(), "en-US") << "a chosen language is left alone";

  set_setting(desktop->history, history::kUiLanguageKey, "system");
  shell->window_event("voice-bar", WindowEvent::focus(true));
  shell->window_event("main", WindowEvent::focus(false));
  EXPECT_EQ(locale::current_locale(), "en-US") << "only the main window gaining the focus counts";
  EXPECT_EQ(language_events(), 0u);

  shell->window_event("main", WindowEvent::focus(true));
  EXPECT_EQ(locale::current_locale(), "de-DE");
  EXPECT_EQ(language_events(), 1u);
  shell->window_event("main", WindowEvent::focus(true));
  EXPECT_EQ(language_events(), 1u) << "an unchanged system language applies nothing";
  locale::initialize(locale::UiLanguagePreference::system());
}

// Resumed is sent first as a counterexample: the window has to stay minimised, which shows that
// Reopen is what restores it.
TEST_F(ShellEventsTest, ReopenRestoresTheMainWindow) {
  auto main = shell->app().window("main");
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->minimize());
  auto app = shell->app();
  on_run_event(app, shell::RunEvent::Resumed);
  shell->pump();
  EXPECT_TRUE(shell->record("main")->minimized);
  on_run_event(app, shell::RunEvent::Reopen);
  // Waits for the focus rather than pumping once, and then checks that the window is also visible
  // and no longer minimised.
  ASSERT_TRUE(shell->pump_until([&] { return shell->record("main")->focused; }));
  EXPECT_TRUE(shell->record("main")->visible);
  EXPECT_FALSE(shell->record("main")->minimized);
}

// Losing the focus, resizing, moving and a new scale factor must emit nothing, close nothing and
// leave the microphone test generation at 0.
TEST_F(ShellEventsTest, OtherEventsChangeNothing) {
  for (auto label : {"main", "quick-dock", "voice-bar", "settings"}) {
    shell->window_event(label, WindowEvent::focus(false));
    shell->window_event(label, WindowEvent(Kind::Resized));
    shell->window_event(label, WindowEvent(Kind::Moved));
    shell->window_event(label, WindowEvent(Kind::ScaleFactorChanged));
  }
  EXPECT_TRUE(shell->events().empty());
  EXPECT_EQ(desktop->microphone_test_generation.load(), 0u);
  for (auto label : {"main", "quick-dock", "voice-bar", "settings"}) EXPECT_TRUE(shell->record(label)) << label;
}

// The command accepts its argument and answers null without touching the window. A call without
// the argument still fails, so the argument is checked even though it has no effect.
TEST_F(ShellEventsTest, SetMainDecorationsAnswersNullAndChangesNothing) {
  const auto before = shell->record("main")->options.decorations;
  // Sends the opposite of the current value; sending the same one would pass even if the command
  // did change the decorations.
  auto ok = shell->invoke("main", "set_main_decorations", {{"decorated", !before}}).get();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, nullptr);
  EXPECT_EQ(shell->record("main")->options.decorations, before);
  auto missing = shell->invoke("main", "set_main_decorations", shell::Json::object()).get();
  EXPECT_FALSE(missing.ok);
  // A failed call carries its error text in value, and the text has to name the missing argument.
  EXPECT_NE(missing.value.get<std::string>().find("`decorated`"), std::string::npos);
}

// Records what the browser sign-in is handed.
struct SignInHandOff {
  // Guards calls, so a hand-off may arrive on another thread while the test reads.
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
  SignInHandOff() {
    // Starts from the neighbours already installed and replaces one handler, so the others stay in
    // place while this object lives.
    Neighbours n = neighbours();
    // The handler captures this, so the object must stay at its address and outlive the
    // installation; the destructor ends it. The span is copied into strings because it only views
    // the caller's texts.
    n.handle_browser_login_callback = [this](std::span<const std::string> texts) {
      std::lock_guard lock(mutex);
      calls.emplace_back(texts.begin(), texts.end());
    };
    install_neighbours(n);
  }
  // Installs an empty set, which removes every neighbour handler and not just the one added above.
  ~SignInHandOff() { install_neighbours({}); }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Plays two launches against one socket. The one made at login must only be logged; the ordinary
// one must also refresh the account, reach the sign-in and restore the main window.
TEST_F(ShellEventsTest, SecondLaunchIsForwardedAndRefreshesTheAccountUnlessMadeAtLogin) {
  log::Capture capture("parlino_client::app=info");
  SignInHandOff sign_in;
  const auto socket = root.path() / "parlino.instance";
  // The first acquire on this socket becomes the running instance and yields the guard; later ones
  // on the same path stand for further launches.
  auto first = shell::SingleInstance::acquire(socket, {{"parlino"}, "/"});
  ASSERT_TRUE(first) << first.error().report();
  auto& guard = std::get<std::unique_ptr<shell::SingleInstance>>(*first);
  shell::App app = shell->app();
  // The app handle is captured by value, so the callback does not depend on the local variable.
  guard->listen([app](shell::SecondLaunch launch) { on_second_instance(app, launch.args); });
  // Hidden and minimised, so the ordinary launch has both states to undo and the login launch can
  // be seen to undo neither.
  ASSERT_TRUE(shell->app().window("main")->hide());
  ASSERT_TRUE(shell->app().window("main")->minimize());

  auto arrivals = [&] { return capture.with_message("second-instance callback arrived"); };
  auto refreshes = [&] {
    std::size_t n = 0;
    for (const auto& e : shell->events()) n += e.event == kAccountRefreshEvent;
    return n;
  };

  ASSERT_TRUE(shell::SingleInstance::acquire(socket, {{"/usr/bin/parlino", "--autostart"}, "/"}));
  ASSERT_TRUE(shell->pump_until([&] { return arrivals().size() == 1; }));
  EXPECT_EQ(arrivals()[0].field("autostart")->value(), log::FieldValue(true).value());
  // The program path counts as an argument, so the path and --autostart make 2.
  EXPECT_EQ(arrivals()[0].field("arg_count")->value(), log::FieldValue(std::size_t(2)).value());
  EXPECT_EQ(refreshes(), 0u) << "a launch at login only logs";
  EXPECT_TRUE(sign_in.seen().empty());
  EXPECT_FALSE(shell->record("main")->visible);

  const std::vector<std::string> second{"/usr/bin/parlino", "--verbose"};
  ASSERT_TRUE(shell::SingleInstance::acquire(socket, {second, "/"}));
  // Waits for both effects together, since waiting for the refresh alone could check the window
  // before it has the focus.
  ASSERT_TRUE(shell->pump_until([&] { return refreshes() == 1 && shell->record("main")->focused; }));
  const auto refresh = shell->events().back();
  EXPECT_FALSE(refresh.target) << "to every page";
  EXPECT_EQ(refresh.payload, nullptr);
  // The sign-in gets the whole argument list, program path included, and exactly once: the login
  // launch added no call.
  EXPECT_EQ(sign_in.seen(), (std::vector<std::vector<std::string>>{second}));
  const auto main = shell->record("main");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
}

// A URL opened while the program runs comes as a launch that carries only URLs of the scheme: it goes
// to the sign-in and brings the main window forward, and no page ever sees it.
TEST_F(ShellEventsTest, OpenedDeepLinksReachTheSignInAndTheMainWindowButNoPage) {
  SignInHandOff sign_in;
  shell::App app = shell->app();
  const std::vector<std::string> launch{"/usr/bin/parlino", "parlino://auth/callback?code=first"};
  shell::DeepLinks links({"parlino"}, launch);
  // Only the URL is taken from the launch arguments; the program path in front of it is left out.
  EXPECT_EQ(links.launch_urls(), std::vector<std::string>{launch[1]});
  shell::DeepLinks::on_open_url(app, [app](const shell::Json& payload) { on_open_url(app, payload); });
  ASSERT_TRUE(app.window("main")->minimize());

  // opening has a value only if at least one URL follows the program path and nothing else does.
  // "parlino:b" passes without slashes, but a bare "parlino:" does not, "parlinox" is a different
  // scheme despite the shared prefix, and one --autostart is enough to turn the whole launch down.
  struct Case {
    std::vector<std::string> args;
    bool opening;
  };
  const Case cases[] = {
      {{"/usr/bin/parlino", "parlino://auth/callback?code=x"}, true},
      {{"/usr/bin/parlino", "parlino://a", "parlino:b"}, true},
      {{"/usr/bin/parlino"}, false},
      {{"/usr/bin/parlino", "--autostart", "parlino://auth/callback?code=x"}, false},
      {{"/usr/bin/parlino", "https://example.com/"}, false},
      {{"/usr/bin/parlino", "parlinox://a"}, false},
      {{"/usr/bin/parlino", "parlino:"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(links.opening(c.args).has_value(), c.opening) << c.args.back();

  // Takes the URL list from the first case, already stripped of the program path, and sends it
  // through the callback registered above.
  app.open_urls(*links.opening(cases[0].args));
  shell->pump();
  EXPECT_EQ(sign_in.seen(), (std::vector<std::vector<std::string>>{{"parlino://auth/callback?code=x"}}));
  const auto main = shell->record("main");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  // Searches every payload emitted so far for the query text, so a leak through an unrelated event
  // would be found too.
  for (const auto& e : shell->events()) EXPECT_EQ(e.payload.dump().find("code="), std::string::npos) << e.event;

  // A payload that is not a list of texts is ignored.
  for (const auto* bad : {R"({"url":"parlino://a"})", R"(["parlino://a", 1])", "not json"})
    on_open_url(app, shell::Json::parse(bad, nullptr, false));
  // The count is still that of the one good hand-off, so neither the object, the list with a
  // number in it nor the unparsable text got through.
  EXPECT_EQ(sign_in.seen().size(), 1u);
}

// The match is exact and covers every position: "--autostart" counts even as the first argument,
// while an added "=1", other letter case or a leading space makes it a different argument.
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
