// The quick dock on the headless shell with paused runtime time: visibility, layout, menus,
// hover and the page's commands.
#include <gtest/gtest.h>

#include "app/commands/quick_dock_commands.h"
#include "app/shell_events.h"
#include "app/ui_error.h"
#include "app/neighbours.h"
#include "app/commands/commands.h"
#include "core/log.h"
#include "core/runtime.h"
#include "quick_dock/dock.h"
#include "quick_dock/hover.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "support/history_fixture.h"
#include "quick_dock/capsule_slot.h"

namespace parlino::quick_dock {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using shell::Rect;

// The dock keeps its flags, menu rectangles and last motion snapshot outside any object, as does
// the capsule slot, so they outlive a test. The fixture calls this both before and after each
// test, so that neither starts from what another left.
void reset_flags() {
  forget_flags();
  clear_menu_rects();
  drop_motion_snapshot();
  quick_dock::capsule_slot::restore({});
}

// A ready report whose numbers fit the collapsed 128 x 70 window: the 68 px panel at left 30
// leaves 30 px on its right as well. Only the opacity varies; 1000 is accepted and 1001 makes the
// whole report implausible.
Json ready_diagnostic(std::uint64_t opacity = 1000) {
  return Json{{"reason", "ready"},      {"revision", 1},   {"suspended", false},  {"expanded", false},
              {"menuOpen", false},      {"renderVisible", true}, {"backgroundPresent", true}, {"panelInViewport", true},
              {"width", 128},           {"height", 70},    {"panelWidth", 68},   {"panelHeight", 24},
              {"panelLeft", 30},        {"panelTop", 34},  {"opacityMilli", opacity}, {"motionMilli", 0}};
}

// Runs the dock against a real store, dispatcher and window-event handler, with only the shell
// headless. The clock is paused and does not advance by itself, so a delay, watchdog or hover poll
// elapses only when a test calls advance().
class DockTest : public test::HistoryTest {
 protected:
  DockTest() : runtime(rt::Options{.start_paused = true, .auto_advance = false}), current(runtime) {
    reset_flags();
    shell::ShellConfig config;
    shell::WindowOptions main;
    main.label = "main";
    main.url = "/index.html";
    config.windows.push_back(main);
    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_quick_dock_commands(*dispatcher);
    shell::Handlers handlers;
    // The handler holds its own share of the dispatcher, so a command can be dispatched for as
    // long as the shell keeps the handler.
    handlers.invoke = [d = dispatcher](shell::Invocation& inv) { return d->dispatch(inv); };
    handlers.window_event = app::on_window_event;
    headless = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    EXPECT_TRUE(headless->start());
    desktop = std::make_shared<app::DesktopState>(open_store(), "Parlino", "parlino");
    app().manage(desktop);
    // The fixture keeps a share of what the app manages, so a test can take the receiver from the
    // very object the commands send to.
    keyboard = std::make_shared<app::UiKeyboardState>();
    app().manage(keyboard);
    // One monitor at scale 2 with 48 px kept free at the bottom. The physical positions expected
    // below come from its centre, 3840 / 2 = 1920, and the work area's bottom, 2112.
    headless->set_monitors({shell::Monitor{{0, 0, 3840, 2160}, {0, 0, 3840, 2112}, 2.0}}, 0);
  }
  // The runtime stops first, while the shell and the managed state still exist, since members are
  // destroyed only after this body. The flags are cleared after that, so a task that was still
  // running cannot set them again for the next test.
  ~DockTest() override {
    runtime.shutdown();
    reset_flags();
  }

  shell::App app() { return headless->app(); }
  // Moving the clock fires the timers; the pump then lets the shell carry out what they queued.
  // Without it a window would still look unchanged after its delay has passed.
  void advance(rt::Clock::duration d) {
    runtime.block_on(rt::advance(d));
    headless->pump();
  }
  std::optional<shell::HeadlessWindowRecord> dock() const { return headless->record(kWindowLabel); }
  // Tells a hidden dock from a destroyed one: dock() is empty once the window has gone, while a
  // window that exists but is not shown gives false only here.
  bool on_screen() const { return dock() && dock()->visible; }
  // Sends a command as the page in window `label` would. The answer comes through a future that
  // the shell may have to be pumped for, so waiting on it directly could block. Passing "main" as
  // the label checks that a command is refused outside the dock's window.
  shell::Answer invoke(std::string command, Json args, std::string label = std::string(kWindowLabel)) {
    auto answer = headless->invoke(label, std::move(command), std::move(args));
    EXPECT_TRUE(headless->pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }
  // The payloads of one event in the order sent, since the start of the test. The list is never
  // cleared, so tests compare its size before and after a step, or look at back(), which needs at
  // least one entry.
  std::vector<Json> events(std::string_view name) const {
    std::vector<Json> out;
    for (auto& e : headless->events())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  // Signed in, the window built and its page ready: the dock on screen.
  void show_dock() {
    // Signing in builds the window hidden; the ready report sent below is what puts it on screen.
    // The check between the two steps would fail if the dock were shown before its page had
    // anything to draw.
    set_signed_in(app(), true);
    headless->pump();
    ASSERT_TRUE(dock());
    EXPECT_FALSE(on_screen());  // waits for its page
    auto ok = invoke("quick_dock_motion_snapshot",
                     {{"snapshot", {{"progress", 0}, {"velocity", 0}, {"target", 0}, {"revision", 1},
                                    {"diagnostic", ready_diagnostic()}}}});
    ASSERT_TRUE(ok.ok) << ok.value;
    headless->pump();
    ASSERT_TRUE(on_screen());
  }
  // Asks for an expanded or collapsed dock and returns the layout native code settled on. A
  // request that is not followed still answers ok, so callers must look at the returned width to
  // learn what happened.
  Json layout(bool expanded, std::optional<std::uint64_t> generation = std::nullopt) {
    Json args{{"expanded", expanded}};
    if (generation) args["generation"] = *generation;
    auto a = invoke("quick_dock_set_expanded", args);
    EXPECT_TRUE(a.ok) << a.value;
    return a.value;
  }

  // Declared before `current`, which is built from it, and so destroyed after it and after the
  // shell.
  rt::Runtime runtime;
  rt::CurrentRuntime current;
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::HeadlessShell> headless;
  std::shared_ptr<app::DesktopState> desktop;
  std::shared_ptr<app::UiKeyboardState> keyboard;
};

TEST_F(DockTest, ShownOnlyOnceThePageIsReadyAndNeverFocused) {
  show_dock();
  EXPECT_FALSE(dock()->options.focusable);
  EXPECT_TRUE(dock()->overlay);
  EXPECT_FALSE(dock()->focused);
  EXPECT_EQ(dock()->options.url, "/quick-dock.html");
  // 128 x 70 at scale 2, centred, its top 144 px above the work area's bottom.
  EXPECT_EQ(dock()->inner_size, (shell::Size{256, 140}));
  // The 144 px are 72 logical px at scale 2. The window is 140 px high, so its bottom edge stands
  // at 2108, 4 px above the work area's.
  EXPECT_EQ(dock()->position, (shell::Position{1920 - 128, 2112 - 144}));
  EXPECT_EQ(events(kPresenceEvent).back(), "in");
}

TEST_F(DockTest, AnImplausibleReadyReportShowsNothingAndAnIgnoredSnapshotStillShows) {
  set_signed_in(app(), true);
  headless->pump();
  auto snapshot = [&](std::uint64_t revision, Json diagnostic) {
    return invoke("quick_dock_motion_snapshot", {{"snapshot", {{"progress", 0}, {"velocity", 0}, {"target", 0},
                                                               {"revision", revision}, {"diagnostic", diagnostic}}}});
  };
  // The command itself succeeds: an implausible report is no error for the page, it merely fails
  // to count as ready.
  EXPECT_TRUE(snapshot(5, ready_diagnostic(1001)).ok);
  headless->pump();
  EXPECT_FALSE(on_screen());
  EXPECT_TRUE(snapshot(5, ready_diagnostic()).ok);  // same revision: ignored for motion, not for readiness
  headless->pump();
  EXPECT_TRUE(on_screen());

  struct Case {
    Json snapshot;
  };
  // Each case breaks a single value: a target between 0 and 1, a progress above 1, too high a
  // velocity, too few buttons. All carry revision 6, newer than the accepted 5, so it is the value
  // that gets them refused and not an old revision.
  for (Json bad : {Json{{"progress", 0}, {"velocity", 0}, {"target", 0.5}, {"revision", 6}},
                   Json{{"progress", 1.2}, {"velocity", 0}, {"target", 1}, {"revision", 6}},
                   Json{{"progress", 0}, {"velocity", 150}, {"target", 1}, {"revision", 6}},
                   Json{{"progress", 0}, {"velocity", 0}, {"target", 1}, {"revision", 6}, {"buttonCount", 2}}}) {
    auto a = invoke("quick_dock_motion_snapshot", {{"snapshot", bad}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Invalid Quick Dock motion snapshot") << bad;
  }
  EXPECT_EQ(invoke("quick_dock_motion_snapshot",
                   {{"snapshot", {{"progress", 0}, {"velocity", 0}, {"target", 0}, {"revision", 7}}}}, "main")
                .value,
            "Quick Dock motion is restricted to its own window");
}

TEST_F(DockTest, TemporaryHidesReturnAfterTheLastOneAndSessionHidesStay) {
  show_dock();
  // The handle is taken once and used again after the dock's window has been destroyed; the action
  // is still accepted then, so it does not depend on a live window.
  const shell::Window caller = *app().window(kWindowLabel);
  auto act = [&](std::string_view action) { return app::quick_dock_visibility_action(app(), caller, *desktop, action); };
  ASSERT_TRUE(act("temporary"));
  headless->pump();
  EXPECT_EQ(events(kPresenceEvent).back(), "out");
  advance(100ms);
  EXPECT_FALSE(dock());
  advance(60s);
  ASSERT_TRUE(act("temporary"));
  headless->pump();
  // The first hide began at 0 s and the second at about 60 s. Now, at about 239 s, the first one's
  // 180 s are long over, yet the dock must stay away until the second's end at about 240 s. A
  // timer that cleared the flag without regard to later hides would bring it back early.
  advance(180s - 1s);  // the first hide's time is over, the second's not
  EXPECT_FALSE(dock());
  advance(1s);
  EXPECT_TRUE(dock());  // built again; shown once its page reports ready
  EXPECT_FALSE(flags().temporarily_hidden);

  // A temporary hide followed by a session hide: the end of the first, inside the 181 s below,
  // must not undo the second.
  ASSERT_TRUE(act("temporary"));
  ASSERT_TRUE(act("session"));
  headless->pump();
  advance(181s);
  EXPECT_FALSE(dock());
  EXPECT_TRUE(flags().session_hidden);
  // Enabling again clears both hides.
  ASSERT_TRUE(set_enabled(app(), true));
  headless->pump();
  EXPECT_TRUE(dock());
}

TEST_F(DockTest, AlwaysStoresTheSettingAndOtherCallsAreRefused) {
  show_dock();
  const shell::Window caller = *app().window(kWindowLabel);
  const shell::Window main = *app().window("main");
  // The right action from the wrong window, then a wrong letter case and an empty action from the
  // right one. All three give the same error and leave both hide flags unset.
  for (auto [window, action] : {std::pair{main, "temporary"}, std::pair{caller, "Temporary"}, std::pair{caller, ""}}) {
    auto r = app::quick_dock_visibility_action(app(), window, *desktop, action);
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error().message.id(), app::kActionFailedId);
  }
  EXPECT_FALSE(flags().temporarily_hidden || flags().session_hidden);
  // "always" turns the dock off for good: the setting is stored as "false", and the running flag
  // follows it without a restart.
  ASSERT_TRUE(app::quick_dock_visibility_action(app(), caller, *desktop, "always"));
  EXPECT_EQ(setting(desktop->history, "quick_dock_enabled"), "false");
  EXPECT_FALSE(flags().enabled);
  headless->pump();
  advance(100ms);
  EXPECT_FALSE(dock());
}

TEST_F(DockTest, AHideUndoneWithinItsDelayKeepsTheWindow) {
  show_dock();
  // The hide and the show each move the epoch on by one. The waits add up to 150 ms after the
  // hide, beyond the 100 ms after which a hidden dock is found gone elsewhere, so the window is
  // still there because the show overtook the hide.
  const auto epoch = flags().presence_epoch;
  shell::Window window = *app().window(kWindowLabel);
  ASSERT_TRUE(set_visibility_without_activation(app(), window, false));
  advance(50ms);
  ASSERT_TRUE(set_visibility_without_activation(app(), window, true));
  advance(100ms);
  EXPECT_TRUE(on_screen());
  EXPECT_EQ(flags().presence_epoch, epoch + 2);
}

TEST_F(DockTest, SignOutDestroysSignInRebuildsAndVoiceBorrowsTheDock) {
  show_dock();
  set_signed_in(app(), false);
  headless->pump();
  advance(100ms);
  EXPECT_FALSE(dock());
  set_signed_in(app(), true);
  headless->pump();
  EXPECT_TRUE(dock());

  // The rebuilt window is hidden until its new page reports ready, so the report has to be sent
  // again.
  show_dock();
  const auto generation = flags().layout_generation;
  quick_dock::capsule_slot::set_voice_in_progress(true);
  headless->pump();
  advance(100ms);
  EXPECT_FALSE(on_screen());
  // Unlike a sign-out, voice only hides the window. That is why the dock returns below without a
  // new ready report.
  EXPECT_TRUE(dock());
  EXPECT_EQ(events(kSuspendEvent).size(), 1u);
  quick_dock::capsule_slot::set_voice_in_progress(false);
  headless->pump();
  EXPECT_TRUE(on_screen());
  // Taking the dock away and giving it back each start a new layout generation, so a request the
  // page made before the voice session no longer matches. The layout event hands the page the new
  // number.
  EXPECT_EQ(flags().layout_generation, generation + 2);
  EXPECT_EQ(events(kLayoutEvent).back()["generation"], generation + 2);
  EXPECT_EQ(events(kResumeEvent).size(), 1u);
  EXPECT_EQ(events(kPresenceEvent).back(), "in");

  // The capsule's window on screen holds the dock too: a result or failure card after the voice
  // session, or the window's hide delay. The dock comes back once that window has been ordered out.
  for (const bool session : {true, false}) {
    (void)quick_dock::capsule_slot::exchange_voice_bar(true);
    // In the first round both the session and the capsule's window hold the dock, and the session
    // ends first; in the second the window alone holds it. Either way the dock returns only with
    // the last hold.
    if (session) quick_dock::capsule_slot::set_voice_in_progress(true);
    headless->pump();
    advance(100ms);
    EXPECT_FALSE(on_screen()) << session;
    if (session) quick_dock::capsule_slot::set_voice_in_progress(false);
    headless->pump();
    advance(100ms);
    EXPECT_FALSE(on_screen()) << "back while the capsule's window is on screen " << session;
    (void)quick_dock::capsule_slot::exchange_voice_bar(false);
    headless->pump();
    EXPECT_TRUE(on_screen()) << session;
  }
}

TEST_F(DockTest, LayoutAndMenuRectangles) {
  show_dock();
  Json collapsed = layout(false);
  // The page gets logical sizes: 128 here is the 256 px wide window at scale 2.
  EXPECT_EQ(collapsed["width"], 128.0);
  EXPECT_EQ(collapsed["height"], 70.0);
  EXPECT_EQ(collapsed["scale"], 2.0);
  const std::uint64_t generation = collapsed["generation"];

  // Without the current generation nothing is resized.
  EXPECT_EQ(layout(true, generation + 1)["width"], 128.0);
  Json expanded = layout(true, generation);
  EXPECT_EQ(expanded["width"], 780.0);
  EXPECT_EQ(expanded["height"], 500.0);
  EXPECT_EQ(dock()->inner_size, (shell::Size{1560, 1000}));
  // This puts the window at (1700, 1112). The expanded body spans 26 to 194 logical px, so its
  // centre is at 110, and 1700 + 2 * 110 = 1920: the body grows around the place where the pill
  // stood. Vertically 1112 + 1000 = 2112, the work area's bottom.
  EXPECT_EQ(dock()->position, (shell::Position{1920 - 220, 2112 - 42 - 958}));

  auto menu = [&](Json args) {
    args["generation"] = generation;
    return invoke("quick_dock_set_menu_open", args);
  };
  auto no_rect = menu({{"open", true}});
  EXPECT_FALSE(no_rect.ok);
  EXPECT_EQ(no_rect.value, "Quick Dock menu rectangle is required");
  // A rectangle may come as named fields or as an array of left, top, width and height. Width 281
  // is refused and 280.4 below is taken, so a fraction of a pixel from the page's layout does no
  // harm.
  auto wide = menu({{"open", true}, {"menuRect", {{"left", 300}, {"top", 10}, {"width", 281}, {"height", 400}}}});
  EXPECT_EQ(wide.value, "Quick Dock menu rectangle is outside its visible layout");
  EXPECT_FALSE(flags().menu_open);
  auto fits = menu({{"open", true}, {"menuRect", Json::array({300, 10, 280.4, 400})}});
  ASSERT_TRUE(fits.ok) << fits.value;
  EXPECT_TRUE(flags().menu_open);
  // The menu's rectangle is a good one, so it is the submenu's that fails. The two are taken or
  // refused together.
  auto refused = menu({{"open", true},
                       {"menuRect", Json::array({300, 10, 280, 400})},
                       {"submenuRect", Json::array({20, 10, 255, 400})}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(menu_rects().menu.has_value());  // the stored ones stay
  EXPECT_EQ(invoke("quick_dock_set_menu_open", {{"open", false}}, "main").value, std::string(kRestricted));

  // An unchanged layout is emitted once; forced, again with its revision.
  shell::Window window = *app().window(kWindowLabel);
  const auto before = events(kLayoutEvent).size();
  // Both calls return the layout even though they emit nothing, and the forced one keeps the same
  // revision because the layout itself has not changed.
  auto a = publish_layout(app(), window, false);
  auto b = publish_layout(app(), window, false);
  EXPECT_EQ(events(kLayoutEvent).size(), before);
  auto c = publish_layout(app(), window, true);
  EXPECT_EQ(events(kLayoutEvent).size(), before + 1);
  EXPECT_EQ(a->revision, c->revision);
  EXPECT_EQ(b->revision, c->revision);

  // Voice holding the dock collapses any expansion request.
  quick_dock::capsule_slot::restore({.voice_in_progress = true});
  // The request carries the current generation, so it is the voice session and not a stale number
  // that keeps the dock collapsed.
  EXPECT_EQ(layout(true, flags().layout_generation)["width"], 128.0);
  quick_dock::capsule_slot::restore({});
}

// The watchdog re-places the dock after its monitor's work area changed (a panel came or went).
TEST_F(DockTest, TheWatchdogFollowsAWorkAreaChange) {
  show_dock();
  // The watchdog's tick only leads to a re-placement after the reconcile delay, so the clock has
  // to pass both, one after the other.
  advance(kWatchdogPeriod);
  advance(kReconcileDelay);
  const auto before = placement({0, 0, 3840, 2112}, 2.0, false, 3);
  ASSERT_TRUE(dock()->position);
  EXPECT_EQ(*dock()->position, (shell::Position{before.x, before.y}));

  // The work area's bottom rises by 212 px, so the dock's top should go from 2112 - 144 = 1968 to
  // 1900 - 144 = 1756.
  headless->set_monitors({shell::Monitor{{0, 0, 3840, 2160}, {0, 0, 3840, 1900}, 2.0}}, 0);
  advance(kWatchdogPeriod);
  advance(kReconcileDelay);
  const auto after = placement({0, 0, 3840, 1900}, 2.0, false, 3);
  // Without this the last check could pass with a dock that never moved.
  ASSERT_NE(after, before);
  EXPECT_EQ(*dock()->position, (shell::Position{after.x, after.y}));
}

TEST(DockPlacementTest, ButtonsWidenTheExpandedWindow) {
  const Rect work{0, 0, 1920, 1040};
  EXPECT_EQ(placement(work, 1, false, 3), (Placement{128, 70, 896, 1040 - 72}));
  // Three buttons are the base width and each further one adds 52: 780, 832, 884.
  for (std::uint64_t n : {3u, 4u, 5u})
    EXPECT_EQ(placement(work, 1, true, n).width, static_cast<int>(780 + 52 * (n - 3)));
  EXPECT_EQ(placement(work, 1, true, 3).height, 500);
  // A window half below the work area; one wholly outside it.
  EXPECT_EQ(visible_bounds(work, {0, 1000}, 128, 70, 1).bottom, 40);
  // A window wholly outside gives an empty range, not one whose bottom lies above its top.
  auto outside = visible_bounds(work, {0, 2000}, 128, 70, 1);
  EXPECT_EQ(outside.top, outside.bottom);
}

TEST(DockHoverTest, ShapeTests) {
  // The collapsed pill: 30 px left of the centre is in, 40 is out.
  EXPECT_TRUE(native_hover_contains(3, std::nullopt, 64 - 30, 70 - 12, 128, 70, 0));
  EXPECT_FALSE(native_hover_contains(3, std::nullopt, 64 - 40, 70 - 12, 128, 70, 0));
  // Expanded with three buttons: the body spans 26 to 194 around H - 21.
  const double h = 500;
  // One pixel either side of the body's left edge at 26. On the right the target reaches past the
  // body's 194 to take in the tail: 211 is in, 212 is out.
  EXPECT_TRUE(native_hover_contains(3, std::nullopt, 27, h - 21, 780, h, 1));
  EXPECT_FALSE(native_hover_contains(3, std::nullopt, 25, h - 21, 780, h, 1));
  EXPECT_TRUE(native_hover_contains(3, std::nullopt, 194 + 17, h - 21, 780, h, 1));
  EXPECT_FALSE(native_hover_contains(3, std::nullopt, 194 + 18, h - 21, 780, h, 1));
  // The tail's own target lies beyond the body, so the body's centre at 110 is not in it, and it
  // does not exist while the dock is collapsed.
  EXPECT_TRUE(native_tail_menu_hover(3, 194 + 10, h - 21, h, 1));
  EXPECT_FALSE(native_tail_menu_hover(3, 110, h - 21, h, 1));
  EXPECT_FALSE(native_tail_menu_hover(3, 194 + 10, h - 21, h, 0));

  // Menu edges count; a 12 px corridor to the submenu counts, 12.5 does not.
  MenuRects m{DockRect{300, 10, 200, 300}, DockRect{512, 50, 150, 100}, std::nullopt};
  EXPECT_TRUE(native_menu_hover(m, 300, 10));
  // The menu ends at 300 + 200 = 500 and the submenu starts at 512. The point at 506 lies in the
  // gap, at a height both of them cover, so the pointer can cross without the menu closing.
  EXPECT_TRUE(native_menu_hover(m, 506, 60));
  m.submenu->left = 512.5;
  EXPECT_FALSE(native_menu_hover(m, 506, 60));
  // Edges count as inside, yet a rectangle without width holds no point, not even its own corner.
  // A coordinate that is not a number is outside too.
  EXPECT_FALSE(point_in_dock_rect(DockRect{0, 0, 0, 10}, 0, 0));
  EXPECT_FALSE(point_in_dock_rect(DockRect{0, 0, 10, 10}, std::nan(""), 1));
}

// The screen's presses are watched only while the menu is open; one outside the dock's pill, panel
// and menu (which the page cannot see: it goes to the window below) tells the page, one on them
// does not.
TEST_F(DockTest, APressOutsideTheDockWhileItsMenuIsOpenTellsThePage) {
  show_dock();
  const std::uint64_t generation = layout(false)["generation"];
  layout(true, generation);
  // show_dock left the motion at progress 0. The hover shape depends on the progress, so the page
  // has to report 1 before a point on the expanded panel can count as being on the dock.
  ASSERT_TRUE(invoke("quick_dock_motion_snapshot",
                     {{"snapshot", {{"progress", 1}, {"velocity", 0}, {"target", 1}, {"revision", 2}}}}).ok);
  EXPECT_FALSE(dock()->watches_screen_presses);
  auto menu = [&](bool open) {
    Json args{{"open", open}, {"generation", generation}};
    if (open) args["menuRect"] = Json::array({300, 10, 280, 400});
    ASSERT_TRUE(invoke("quick_dock_set_menu_open", args).ok);
  };
  menu(true);
  EXPECT_TRUE(dock()->watches_screen_presses);

  // The window is 1560 x 1000 at (1700, 1112), at scale 2.
  const struct {
    const char* where;
    shell::Position at;
    bool tells;
  } cases[] = {
      {"on the menu", {1700 + 2 * 400, 1112 + 2 * 200}, false},
      {"on the panel", {1700 + 2 * 150, 1112 + 2 * 479}, false},
      {"in the window's empty corner", {1700 + 8, 1112 + 8}, true},
      {"outside the window", {100, 100}, true},
  };
  // In logical px the menu case is (400, 200), inside the menu's 300 to 580 by 10 to 410. The
  // panel case is (150, 479), on the body's centre line at 500 - 21. The corner is (4, 4): within
  // the window but on nothing drawn, so it counts as outside.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    headless->set_cursor(c.at);
    const auto before = events(kOutsidePressEvent).size();
    // The event carries no position, so the cursor must have been set before it is sent.
    headless->window_event(kWindowLabel, shell::WindowEvent(shell::WindowEvent::Kind::ScreenPress));
    EXPECT_EQ(events(kOutsidePressEvent).size(), before + (c.tells ? 1 : 0));
  }

  menu(false);
  EXPECT_FALSE(dock()->watches_screen_presses);
  const auto closed = events(kOutsidePressEvent).size();
  // The cursor is still at (100, 100) from the last case, where an open menu would have reported
  // the press. The silence is therefore due to the closed menu.
  headless->window_event(kWindowLabel, shell::WindowEvent(shell::WindowEvent::Kind::ScreenPress));
  EXPECT_EQ(events(kOutsidePressEvent).size(), closed);
  // A collapse with the menu open stops watching too.
  menu(true);
  ASSERT_TRUE(dock()->watches_screen_presses);
  layout(false, generation);
  EXPECT_FALSE(dock()->watches_screen_presses);
}

TEST_F(DockTest, HoverIsQuietWhileVoiceHoldsTheDockAndBeatsEvery250Ms) {
  show_dock();
  shell::Window window = *app().window(kWindowLabel);
  headless->set_cursor({1920, 2112 - 24});  // the pill's centre
  poll_native_hover(app(), window);
  ASSERT_FALSE(events(kNativeHoverEvent).empty());
  EXPECT_EQ(events(kNativeHoverEvent).back()["hovered"], true);
  const auto count = events(kNativeHoverEvent).size();
  // An unchanged state is sent again only once 250 ms have passed since it was last sent: nothing
  // at 0 and 200 ms, one event at 250 ms.
  poll_native_hover(app(), window);
  advance(200ms);
  poll_native_hover(app(), window);
  EXPECT_EQ(events(kNativeHoverEvent).size(), count);
  advance(50ms);
  poll_native_hover(app(), window);
  EXPECT_EQ(events(kNativeHoverEvent).size(), count + 1);
  quick_dock::capsule_slot::restore({.voice_in_progress = true});
  // The pointer has not left the pill, yet the state turns to not hovered at once, without waiting
  // for the next beat.
  poll_native_hover(app(), window);
  EXPECT_EQ(events(kNativeHoverEvent).back(),
            (Json{{"hovered", false}, {"tailHovered", false}, {"menuHovered", false},
                  {"generation", flags().layout_generation}}));
  quick_dock::capsule_slot::restore({});
}

// The pointer away from the dock window costs no polls and no heartbeats; a report that it may have
// come into the window (a crossing or a change of where the window takes the mouse, a move, a
// resize) resumes polling, which lasts while the pointer stays within it.
TEST_F(DockTest, HoverPollingRestsWhileThePointerIsAwayAndResumesWhenItMayHaveEntered) {
  show_dock();
  // Each poll reads the cursor through the shell, so the recorded reads count the polls, including
  // those that send nothing.
  auto cursor_reads = [&] { return std::ranges::count(headless->calls(), std::string("screen:cursor_position")); };
  auto hover_events = [&] { return events(kNativeHoverEvent).size(); };
  headless->set_cursor({100, 100});
  advance(100ms);
  // Polling has to have run and stopped before the counts are taken; if it had never started, the
  // equal counts below would prove nothing.
  ASSERT_GT(cursor_reads(), 0) << "the dock was never polled";
  const auto reads = cursor_reads();
  const auto emitted = hover_events();
  for (int i = 0; i < 30; ++i) advance(33ms);
  EXPECT_EQ(cursor_reads(), reads);
  EXPECT_EQ(hover_events(), emitted);

  using Kind = shell::WindowEvent::Kind;
  for (const auto kind : {Kind::PointerCrossing, Kind::Resized, Kind::Moved}) {
    SCOPED_TRACE(int(kind));
    // On the pill, but the window has reported nothing yet: still resting.
    headless->set_cursor({1920, 2112 - 24});
    const auto rested = cursor_reads();
    const auto before = hover_events();
    for (int i = 0; i < 3; ++i) advance(33ms);
    EXPECT_EQ(cursor_reads(), rested);
    headless->window_event(kWindowLabel, shell::WindowEvent(kind));
    for (int i = 0; i < 3; ++i) advance(33ms);
    ASSERT_GT(hover_events(), before);
    EXPECT_EQ(events(kNativeHoverEvent).back()["hovered"], true);
    // A resting pointer within the window is still polled, and its state sent every 250 ms.
    const auto resting = hover_events();
    // 31 steps are 1023 ms. Beats that fall on these steps come 8 * 33 = 264 ms apart, so three
    // are certain by 792 ms and a fourth may not fit.
    for (int i = 0; i < 31; ++i) advance(33ms);
    EXPECT_GE(hover_events(), resting + 3);

    // Leaving: the poll that finds the pointer outside sends it, and polling rests again.
    headless->set_cursor({100, 100});
    // No window event is needed for leaving, since polling is still going on while the pointer is
    // inside. The rest that follows is also where the next kind of report starts from.
    for (int i = 0; i < 3; ++i) advance(33ms);
    EXPECT_EQ(events(kNativeHoverEvent).back()["hovered"], false);
    const auto left = cursor_reads();
    for (int i = 0; i < 30; ++i) advance(33ms);
    EXPECT_EQ(cursor_reads(), left);
  }
}

TEST_F(DockTest, ActionsReachTheControllerOrTheirWindows) {
  show_dock();
  log::Capture capture("info");
  // Both calls are refused, for the letter case and for the window, and neither appears among the
  // logged outcomes compared further down.
  EXPECT_EQ(invoke("quick_dock_action", {{"action", "Dictation"}}).value["id"], app::kActionFailedId);
  EXPECT_EQ(invoke("quick_dock_action", {{"action", "dictation"}}, "main").value["id"], app::kActionFailedId);
  // The test stands in for the controller by holding the receiving end; dropping it later closes
  // the channel, which the next action reports as channel_closed.
  auto receiver = keyboard->take_receiver();
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(invoke("quick_dock_action", {{"action", "dictation"}}).ok);
  auto event = receiver->try_recv();
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<keyboard::QuickDockClick>(*event));
  EXPECT_EQ(std::get<keyboard::QuickDockClick>(*event).action, 0);
  receiver.reset();  // the controller is gone
  EXPECT_FALSE(invoke("quick_dock_action", {{"action", "assistant"}}).ok);
  std::vector<std::string> outcomes;
  for (const auto& e : capture.events())
    if (auto source = e.field("source"); source && source->to_string() == "quick_dock")
      outcomes.push_back(e.field("action")->to_string() + ":" + e.field("status")->to_string() + ":" +
                         e.field("reason")->to_string());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"voice_down:queued:none", "assistant_down:failed:channel_closed"}));

  // The outer optional tells whether the handler was called at all, the inner one is the section
  // it was given, which may itself be empty.
  std::optional<std::optional<std::string>> opened;
  auto n = app::neighbours();
  n.open_settings = [&](std::optional<std::string> section) -> Result<void> {
    opened = section;
    return {};
  };
  app::install_neighbours(n);
  EXPECT_TRUE(invoke("quick_dock_action", {{"action", "translation-settings"}}).ok);
  EXPECT_EQ(opened, std::optional<std::optional<std::string>>(std::optional<std::string>("voice")));
  // The installed handler refers to the local `opened`, so it must be gone before the test
  // returns. It also serves the next check: with no handler the action fails rather than calling
  // an empty function.
  n.open_settings = nullptr;
  app::install_neighbours(n);
  EXPECT_FALSE(invoke("quick_dock_action", {{"action", "settings"}}).ok);

  // Minimised first, so that the history action has to restore the main window as well as send it
  // to the history page.
  ASSERT_TRUE(app().window("main")->minimize());
  EXPECT_TRUE(invoke("quick_dock_action", {{"action", "history"}}).ok);
  EXPECT_FALSE(headless->record("main")->minimized);
  EXPECT_EQ(events(app::kNavigateHistoryEvent).size(), 1u);
}

}  // namespace
}  // namespace parlino::quick_dock
