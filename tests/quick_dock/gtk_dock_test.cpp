// The real quick-dock window and page in WebKitGTK under the suite's private X server: shown once
// its page is ready, 128 x 70 centred above the work area, never focused; the pointer on the pill
// expands it, and it then takes the mouse only inside its outline; the tail opens the menu with two
// history entries; a voice capsule takes it away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cairo.h>
#include <csignal>
#include <gdk/gdk.h>
#include <fmt/format.h>

#include "app/commands/commands.h"
#include "app/context.h"
#include "app/commands/quick_dock_commands.h"
#include "app/shell_events.h"
#include "assets/asset_table.h"
#include "core/runtime.h"
#include "quick_dock/dock.h"
#include "quick_dock/hover.h"
#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "support/gtk_display.h"
#include "support/process.h"
#include "support/screen_pixels.h"
#include "support/temp_dir.h"
#include "support/x11_client.h"
#include "quick_dock/capsule_slot.h"
#include "voice_bar/host_geometry.h"

namespace parlino::quick_dock {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = std::chrono::milliseconds(90s);  // a cold WebKit start under load takes seconds

class GtkDockTest : public ::testing::Test {
 protected:
  GtkDockTest() : runtime(rt::Options{.worker_threads = 2}), current(runtime) {}
  ~GtkDockTest() override {
    shell.reset();
    runtime.shutdown();
  }

  void SetUp() override {
    if (parlino::test::in_desktop_child()) {
      desktop = parlino::test::StandInDesktop::start(std::getenv("DISPLAY"), {kWorkArea, kBelowColour, kBelowTitle});
      ASSERT_TRUE(desktop) << "the child's display did not open";
    } else {
      auto& display = parlino::test::gtk_test_display();
      if (!display.xvfb) GTEST_SKIP() << "no X server for the dock test: " << display.why_not;
    }
    quick_dock::capsule_slot::restore({});
    forget_flags();
    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_quick_dock_commands(*dispatcher);
    shell::Handlers handlers;
    handlers.invoke = [this](shell::Invocation& inv) {
      if (inv.command == "ui_history_list") {
        ++history_loads;
        inv.responder.resolve({{"items",
                                {{{"id", "1"}, {"kind", "voice"}, {"clean_text", "first entry"}},
                                 {{"id", "2"}, {"kind", "voice"}, {"clean_text", "second entry"}}}},
                               {"total", 2},
                               {"next_cursor", nullptr}});
        return true;
      }
      if (inv.command == "test_dock_probe") {
        probe = inv.args.dump();
        inv.responder.resolve(nullptr);
        return true;
      }
      if (inv.command == "test_dock_entries") {
        entries = inv.args["count"].get<int>();
        inv.responder.resolve(nullptr);
        return true;
      }
      return dispatcher->dispatch(inv);
    };
    handlers.window_event = app::on_window_event;
    shell::ShellConfig config;
    config.assets = &assets::web_assets();
    config.content_security_policy = app::build_context(assets::web_assets()).content_security_policy;
    auto created = shell::GtkShell::create(std::move(config), std::move(handlers));
    ASSERT_TRUE(created) << created.error().report();
    shell = std::move(*created);
    ASSERT_TRUE(shell->start());
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds bound = kBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      shell->sync_display();
      if (shell->run_until(done, 33ms)) return true;
    }
    return done();
  }
  shell::Window window() { return *shell->app().window(kWindowLabel); }
  std::string display_name() { return std::getenv("DISPLAY"); }
  int desktop_presses() { return desktop ? desktop->button_presses() : 0; }
  bool viewable() { return parlino::test::window_viewable_id(display_name(), window().native_id().value_or(0)); }

  // What the toolkit and the X server hold of the dock window and what its page holds, for a
  // failure's message.
  std::string describe() {
    auto w = window();
    probe.clear();
    (void)w.eval("globalThis.__PARLINO__.invoke('test_dock_probe',globalThis.parlinoQuickDock.state())");
    until([&] { return !probe.empty(); }, 5s);
    const auto size = w.inner_size().value_or(shell::Size{});
    const auto at = w.outer_position().value_or(shell::Position{});
    const auto server = parlino::test::window_on_root(display_name(), w.native_id().value_or(0));
    const auto f = flags();
    return fmt::format("toolkit {}x{} at {},{}; server {}; expanded {}, menu {}; page {}", size.width, size.height, at.x, at.y,
                       server ? fmt::format("{}x{} at {},{}", server->width, server->height, server->x, server->y) : "none",
                       f.native_expanded, f.menu_open, probe);
  }

  // Shows the dock, expands it with the pointer on its pill (once the window stands where it
  // belongs: a window manager may place a new window elsewhere first) and runs until the page's
  // motion has settled fully expanded.
  void expand() {
    auto app = shell->app();
    ASSERT_TRUE(set_enabled(app, true));
    set_signed_in(app, true);
    ASSERT_TRUE(until([&] { return app.window(kWindowLabel) && flags().native_visible; }))
        << "the dock page never reported ready";
    ASSERT_TRUE(until([&] { return viewable(); }, 10s));
    auto w = window();
    const auto monitor = app.primary_monitor().value().value();
    const double s = monitor.scale;
    const auto collapsed = placement(monitor.work_area, s, false, 3);
    ASSERT_TRUE(until([&] {
      const auto server = parlino::test::window_on_root(display_name(), w.native_id().value());
      return server && server->x == collapsed.x && server->y == collapsed.y && server->width == collapsed.width;
    }, 10s)) << "the collapsed dock is not where it belongs: " << describe();
    ASSERT_TRUE(parlino::test::move_pointer(display_name(), collapsed.x + collapsed.width / 2,
                                            collapsed.y + collapsed.height - int(12 * s)));
    ASSERT_TRUE(until([&] { return w.inner_size().value_or(shell::Size{}).width == shell::round_px(780 * s); }, 30s))
        << "the dock never expanded: " << describe();
    ASSERT_TRUE(until([&] {
      probe.clear();
      (void)w.eval("globalThis.__PARLINO__.invoke('test_dock_probe',{progress:globalThis.parlinoQuickDock.state().progress})");
      for (int i = 0; i < 10 && probe.empty(); ++i) shell->run_until([&] { return !probe.empty(); }, 33ms);
      return probe == R"({"progress":1})";
    }, 30s)) << probe;
  }

  // Whether the dock window takes the mouse at (x, y) of its own: its input shape holds the point.
  bool takes_mouse(int x, int y) {
    auto shape = parlino::test::window_shape(display_name(), window().native_id().value(), parlino::test::ShapeKind::Input);
    return shape && std::ranges::any_of(*shape, [&](const auto& r) {
      return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
    });
  }
  // A click at (x, y) of the screen once the X server routes the pointer there to the dock window
  // (its input shape alone may hold the point while the bounding shape it is cut to does not yet).
  void click_on_dock(int x, int y) {
    ASSERT_TRUE(parlino::test::move_pointer(display_name(), x, y));
    ASSERT_TRUE(until([&] { return parlino::test::pointer_in_window(display_name(), window().native_id().value()); }, 10s))
        << "the pointer never reached the dock window at " << x << "," << y << ": " << describe();
    ASSERT_TRUE(parlino::test::press_pointer(display_name(), true));
    ASSERT_TRUE(parlino::test::press_pointer(display_name(), false));
  }
  // Runs until the X server has the dock window at its expanded size and place.
  void expanded_in_place() {
    const auto monitor = shell->app().primary_monitor().value().value();
    const auto p = placement(monitor.work_area, monitor.scale, true, 3);
    ASSERT_TRUE(until([&] {
      const auto server = parlino::test::window_on_root(display_name(), window().native_id().value());
      return server && server->x == p.x && server->y == p.y && server->width == p.width && server->height == p.height;
    }, 10s)) << "the expanded dock is not where it belongs: " << describe();
  }
  // A click on the expanded dock's tail, once its input shape holds the tail (it follows the page's
  // frames a moment late, and a click before then reaches the window below); runs until native
  // code holds the open menu's rectangle.
  void open_menu() {
    expanded_in_place();
    if (HasFatalFailure()) return;
    auto w = window();
    const double s = w.scale_factor().value();
    const int height = w.inner_size().value().height;
    ASSERT_TRUE(until([&] { return takes_mouse(int(203 * s), height - int(21 * s)); }, 10s)) << "the tail never took the mouse";
    const auto at = w.outer_position().value();
    click_on_dock(at.x + int(203 * s), at.y + height - int(21 * s));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(until([&] { return flags().menu_open && menu_rects().menu.has_value(); }, 30s))
        << "the menu never opened: " << describe() << ", the window below took " << desktop_presses() << " presses";
  }
  // Where the page shows the element `selector`'s centre, in the window's pixels.
  std::optional<shell::Position> centre_of(const std::string& selector) {
    probe.clear();
    (void)window().eval(fmt::format("{{const r=document.querySelector({}).getBoundingClientRect();"
                                    "globalThis.__PARLINO__.invoke('test_dock_probe',{{x:r.left+r.width/2,y:r.top+r.height/2}})}}",
                                    nlohmann::json(selector).dump()));
    if (!until([&] { return !probe.empty(); }, 10s)) return std::nullopt;
    const auto centre = nlohmann::json::parse(probe);
    const double s = window().scale_factor().value();
    return shell::Position{int(centre["x"].get<double>() * s), int(centre["y"].get<double>() * s)};
  }

  // Runs until the screen shows the expanded dock's panel as the page draws it and the desktop
  // everywhere else in the window, whole (blended with the desktop under a compositor) or cut to
  // the outline (the panel's translucency over its own colour); the snapshot and the screen are
  // written beside the test binary as <stem>.png and <stem>_screen.png.
  void shows_expanded(const std::string& stem, bool whole) {
    auto w = window();
    std::uint32_t backdrop = kBelowColour;
    if (!whole) {
      probe.clear();
      (void)w.eval("globalThis.__PARLINO__.invoke('test_dock_probe',"
                   "{colour:getComputedStyle(document.getElementById('dock-panel')).backgroundColor})");
      ASSERT_TRUE(until([&] { return !probe.empty(); }, 10s));
      const auto colour = nlohmann::json::parse(probe)["colour"].get<std::string>();
      unsigned r = 0, g = 0, b = 0;
      ASSERT_EQ(std::sscanf(colour.c_str(), "rgba(%u, %u, %u", &r, &g, &b), 3) << colour;
      backdrop = r << 16 | g << 8 | b;
    }
    const auto dir = std::filesystem::path(PARLINO_TEST_BINARY_DIR);
    const parlino::test::TempDir shots;  // the snapshots, read back by this process alone
    parlino::test::PageOnScreen seen;
    std::optional<bool> shaped_whole;
    EXPECT_TRUE(until([&] {
      const auto at = w.outer_position().value();
      const auto size = w.inner_size().value();
      const auto png = shots / (stem + ".png");
      if (!shell->snapshot_png(kWindowLabel, png, 5s, true)) return false;
      auto page = parlino::test::read_png(png);
      const auto screen = parlino::test::grab_screen(display_name(), at.x, at.y, size.width, size.height);
      const auto shape = parlino::test::window_shape(display_name(), w.native_id().value(),
                                                     parlino::test::ShapeKind::Bounding);
      if (!page || !screen || !shape) return false;
      parlino::test::keep_png(png);
      parlino::test::write_png(*screen, dir / (stem + "_screen.png"));
      shaped_whole = std::ranges::any_of(*shape, [](const auto& r) { return r.x <= 0 && r.y <= 0 && r.width > 0; });
      if (!whole) page = parlino::test::cut_to(*page, *shape);
      const auto below = parlino::test::flat(size.width, size.height, kBelowColour);
      seen = parlino::test::page_on_screen(*page, *screen, below, parlino::test::flat(size.width, size.height, backdrop));
      return seen.shows_page() && shaped_whole == whole;
    }, 30s)) << stem << ": " << parlino::test::describe(seen) << ", shaped whole " << shaped_whole.value_or(false);
  }
  // Turned off: the window goes (unmapped or destroyed) and the desktop shows where it was.
  void turned_off_leaves_nothing() {
    auto w = window();
    const auto at = w.outer_position().value();
    const auto size = w.inner_size().value();
    const auto id = w.native_id().value();
    ASSERT_TRUE(set_enabled(shell->app(), false));
    EXPECT_TRUE(until([&] { return !parlino::test::window_viewable_id(display_name(), id); }, 10s))
        << "the dock's window is still mapped";
    std::optional<std::size_t> left;
    EXPECT_TRUE(until([&] {
      left = parlino::test::pixels_not(display_name(), {at.x, at.y, size.width, size.height}, kBelowColour);
      return left == 0u;
    }, 10s)) << left.value_or(0) << " pixels are not the desktop's";
  }

  static constexpr parlino::test::ShapeRect kWorkArea{0, 50, 2880, 1700};
  static constexpr std::uint32_t kBelowColour = 0x20c040;
  static constexpr const char* kBelowTitle = "below the dock";
  rt::Runtime runtime;
  rt::CurrentRuntime current;
  std::unique_ptr<parlino::test::StandInDesktop> desktop;
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::GtkShell> shell;
  int history_loads = 0;
  int entries = -1;
  std::string probe;
};

TEST_F(GtkDockTest, TheDockShowsExpandsOpensItsMenuAndGivesWayToTheCapsule) {
  auto app = shell->app();
  ASSERT_TRUE(set_enabled(app, true));
  set_signed_in(app, true);
  ASSERT_TRUE(until([&] { return app.window(kWindowLabel) && flags().native_visible; }))
      << "the dock page never reported ready";
  ASSERT_TRUE(until([&] { return viewable(); }, 10s));
  auto w = window();
  EXPECT_FALSE(w.is_focused().value());

  const auto monitor = app.primary_monitor().value().value();
  const double s = monitor.scale;
  const auto& work = monitor.work_area;
  const auto size = w.inner_size().value();
  const auto at = w.outer_position().value();
  EXPECT_EQ(size.width, shell::round_px(128 * s));
  EXPECT_EQ(size.height, shell::round_px(70 * s));
  EXPECT_EQ(at.x, work.x + work.width / 2 - size.width / 2);
  EXPECT_EQ(at.y, work.y + work.height - shell::round_px(10 * s) - shell::round_px(62 * s));

  // The pointer on the pill: native hover expands the dock to 780 x 500. The window's report of
  // the pointer's entry is what lets native code see it.
  auto native_hovered = std::make_shared<std::atomic<bool>>(false);
  app.listen(std::string(kNativeHoverEvent), [native_hovered](std::string_view payload) {
    native_hovered->store(nlohmann::json::parse(payload).value("hovered", false));
  });
  ASSERT_TRUE(parlino::test::move_pointer(display_name(), at.x + size.width / 2, at.y + size.height - int(12 * s)));
  ASSERT_TRUE(until([&] { return w.inner_size().value_or(shell::Size{}).width == shell::round_px(780 * s); }, 30s))
      << "the dock never expanded";
  EXPECT_TRUE(until([&] { return native_hovered->load(); }, 10s)) << "native hover never saw the pointer on the dock";
  EXPECT_EQ(w.inner_size().value().height, shell::round_px(500 * s));
  EXPECT_TRUE(until([&] { return flags().native_expanded; }, 5s));

  // Until the page's motion has settled fully expanded.
  ASSERT_TRUE(until([&] {
    probe.clear();
    (void)w.eval("globalThis.__PARLINO__.invoke('test_dock_probe',{progress:globalThis.parlinoQuickDock.state().progress})");
    for (int i = 0; i < 10 && probe.empty(); ++i) shell->run_until([&] { return !probe.empty(); }, 33ms);
    return probe == R"({"progress":1})";
  }, 30s)) << probe;
  // The panel is drawn opaque where the body stands, once the page has painted its settled frame.
  const auto png = std::filesystem::path(PARLINO_TEST_BINARY_DIR) / "quick_dock_expanded.png";
  std::uint32_t body_alpha = 0, corner_alpha = 255;
  const bool painted = until([&] {
    if (!shell->snapshot_png(kWindowLabel, png, 5s, true)) return false;
    cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
    const bool read = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    if (read) {
      const int stride = cairo_image_surface_get_stride(surface);
      const int height = cairo_image_surface_get_height(surface);
      auto alpha = [&](int x, int y) {
        return *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface) + y * stride + x * 4) >> 24;
      };
      body_alpha = alpha(int(150 * s), height - int(21 * s));
      corner_alpha = alpha(2, 2);
    }
    cairo_surface_destroy(surface);
    return read && body_alpha > 200u;
  }, 30s);
  EXPECT_TRUE(painted) << "the panel is opaque: alpha " << body_alpha << ", see " << png;
  EXPECT_EQ(corner_alpha, 0u) << "the window is transparent above the panel";
  // The expanded window takes the mouse only where it draws (and on its hover target): a click on the
  // empty part above the panel reaches what lies below.
  const int expanded_height = w.inner_size().value().height;
  EXPECT_TRUE(until([&] { return takes_mouse(int(150 * s), expanded_height - int(21 * s)) && !takes_mouse(2, 2); }, 10s))
      << "the expanded dock's input shape is not its outline";

  // A click on the tail opens the menu with the two latest entries.
  open_menu();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(until([&] { return history_loads > 0; }, 30s)) << "the menu never loaded the history";
  ASSERT_TRUE(until([&] {
    (void)w.eval("globalThis.__PARLINO__.invoke('test_dock_entries',{count:document.querySelectorAll('#dock-history-list li').length})");
    return entries == 2;
  }, 30s));
  EXPECT_NE(parlino::test::focused_window_title(display_name()), "Parlino Quick Dock");
  // The recognition language opens beside the menu, and native code takes its rectangle.
  (void)w.eval("document.querySelector('#menu-languages [data-section-toggle]').click()");
  ASSERT_TRUE(until([&] { return menu_rects().submenu.has_value(); }, 10s)) << "the section's rectangle was refused";
  const auto rects = menu_rects();
  EXPECT_EQ(rects.submenu->width, 254);
  EXPECT_GE(rects.submenu->left, rects.menu->left + rects.menu->width);

  // A voice capsule takes the dock away; its end brings it back.
  quick_dock::capsule_slot::set_voice_in_progress(true);
  ASSERT_TRUE(until([&] { return !viewable(); }, 10s));
  quick_dock::capsule_slot::set_voice_in_progress(false);
  ASSERT_TRUE(until([&] { return viewable(); }, 10s));
}

// Expanded on a desktop of one colour, without a compositor and under picom, alone and with openbox
// framing the windows: the screen shows the panel as the page draws it and the desktop everywhere
// else in the 780 x 500 window, a click on its empty part reaches the desktop, and nothing shows
// once the dock has gone.
TEST_F(GtkDockTest, DISABLED_ExpandedOnAStandInDesktop) {
  const bool composited = parlino::test::desktop_child_composited();
  ASSERT_TRUE(until([&] { return bool(gdk_screen_is_composited(gdk_screen_get_default())) == composited; }, 20s));
  expand();
  if (HasFatalFailure()) return;
  shows_expanded(composited ? "quick_dock_desktop_composited" : "quick_dock_desktop", composited);
  // A click on the expanded window's empty corner, made at once where the pointer arrives (before
  // the dock can answer the move), reaches the window below.
  const auto at = window().outer_position().value();
  ASSERT_EQ(desktop->button_presses(), 0);
  ASSERT_TRUE(parlino::test::move_pointer(display_name(), at.x + 4, at.y + 4, true));
  EXPECT_TRUE(until([&] { return desktop->button_presses() == 1; }, 10s)) << "the click did not reach the desktop";
  turned_off_leaves_nothing();
}

// The dock made without a compositor, then picom started and stopped while the program runs: from
// each change on no look at the screen finds anything pure black where the window is, and the
// expanded panel shows as the page draws it. A compositor that comes while the dock shows leaves it
// cut to its outline until it is next shown, whole then; one that goes cuts it at once.
TEST_F(GtkDockTest, DISABLED_ACompositorComingAndGoing) {
  const auto program = testing::find_program("picom");
  if (!program) GTEST_SKIP() << "picom is not installed";
  const std::string display = display_name();
  // Until the toolkit has seen the change and for 3 s after (a compositor just started draws
  // wrongly for up to about a second), every look at the screen where the window shows.
  auto watch = [&](bool composited, const char* what) {
    std::size_t worst = 0;
    int looks = 0;
    std::optional<std::chrono::steady_clock::time_point> end;
    EXPECT_TRUE(until([&] {
      if (!end && bool(gdk_screen_is_composited(gdk_screen_get_default())) == composited)
        end = std::chrono::steady_clock::now() + 3s;
      const auto at = window().outer_position().value();
      const auto size = window().inner_size().value();
      if (const auto other = parlino::test::pixels_not(display, {at.x, at.y, size.width, size.height}, 0)) {
        ++looks;
        worst = std::max(worst, std::size_t(size.width) * std::size_t(size.height) - *other);
      }
      return end && std::chrono::steady_clock::now() > *end;
    }, 30s)) << "the toolkit never saw the compositor's " << what;
    EXPECT_EQ(worst, 0u) << "pure black pixels on the screen at one of " << looks << " looks after the compositor's "
                         << what;
  };
  parlino::test::TempDir logs;
  std::unique_ptr<testing::BackgroundProcess> picom;

  ASSERT_TRUE(until([&] { return !gdk_screen_is_composited(gdk_screen_get_default()); }, 20s));
  expand();
  if (HasFatalFailure()) return;
  shows_expanded("quick_dock_before", false);
  picom = std::make_unique<testing::BackgroundProcess>(
      *program, std::vector<std::string>{"--backend", "xrender", "--config", "/dev/null"},
      std::map<std::string, std::optional<std::string>>{{"DISPLAY", display}}, logs.path() / "picom.log");
  ASSERT_TRUE(picom->started());
  watch(true, "start");
  shows_expanded("quick_dock_started", false);
  turned_off_leaves_nothing();

  ASSERT_TRUE(parlino::test::move_pointer(display, 0, 0));
  expand();
  if (HasFatalFailure()) return;
  shows_expanded("quick_dock_composited", true);
  picom->signal(SIGTERM);
  ASSERT_TRUE(picom->wait(10s)) << picom->log();
  watch(false, "stop");
  shows_expanded("quick_dock_stopped", false);
  turned_off_leaves_nothing();
}

// The open menu on a stand-in desktop: a press on a menu item works and leaves it open; a press in
// the window below, through the expanded window's empty corner or beside the dock window, reaches
// that window and closes the menu, though the page never sees it.
TEST_F(GtkDockTest, DISABLED_APressOutsideTheOpenMenu) {
  expand();
  if (HasFatalFailure()) return;
  open_menu();
  if (HasFatalFailure()) return;
  auto w = window();
  // Once the entries have loaded (the list pushes the items below it down).
  ASSERT_TRUE(until([&] {
    (void)w.eval("globalThis.__PARLINO__.invoke('test_dock_entries',{count:document.querySelectorAll('#dock-history-list li').length})");
    return entries == 2;
  }, 30s));
  const auto item = centre_of("#menu-languages [data-section-toggle]");
  ASSERT_TRUE(item);
  ASSERT_TRUE(until([&] { return takes_mouse(item->x, item->y); }, 10s)) << "the menu never took the mouse";
  auto at = w.outer_position().value();
  click_on_dock(at.x + item->x, at.y + item->y);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(until([&] { return menu_rects().submenu.has_value(); }, 10s)) << "the menu item's press did nothing";
  EXPECT_TRUE(flags().menu_open);
  EXPECT_EQ(desktop->button_presses(), 0);

  const double s = w.scale_factor().value();
  const struct {
    const char* where;
    int x, y;  // from the expanded window's top-left corner
  } spots[] = {{"the expanded window's empty corner", 4, 4}, {"beside the dock window", -int(40 * s), int(100 * s)}};
  for (const auto& spot : spots) {
    SCOPED_TRACE(spot.where);
    if (!flags().menu_open) {
      ASSERT_TRUE(until([&] { return window().inner_size().value().width == shell::round_px(128 * s); }, 10s))
          << "the dock did not collapse once its menu closed";
      expand();
      if (HasFatalFailure()) return;
      open_menu();
      if (HasFatalFailure()) return;
    }
    const int presses = desktop->button_presses();
    at = window().outer_position().value();
    ASSERT_TRUE(parlino::test::move_pointer(display_name(), at.x + spot.x, at.y + spot.y, true));
    EXPECT_TRUE(until([&] { return desktop->button_presses() == presses + 1; }, 10s)) << "the press did not reach the window below";
    EXPECT_TRUE(until([&] { return !flags().menu_open; }, 10s)) << "the menu stayed open";
  }
}

// The pointer is seen on the pill wherever it rests, when no crossing into the window comes: resting
// where the pill appears when the dock is first shown (its input shape, empty until the page's first
// outline, takes the pointer in without the X server reporting a crossing) and shown again (after a
// voice capsule, and turned off and on), and moved away (the dock collapses) and back: the dock
// expands each time.
TEST_F(GtkDockTest, DISABLED_APointerRestingOnThePill) {
  auto app = shell->app();
  const auto monitor = app.primary_monitor().value().value();
  const double s = monitor.scale;
  const auto& work = monitor.work_area;
  const int x = work.x + work.width / 2;
  const int y = work.y + work.height - shell::round_px(10 * s) - int(12 * s);
  auto width_becomes = [&](int width, const char* what) {
    EXPECT_TRUE(until([&] {
      const auto now = app.window(kWindowLabel);
      return now && now->inner_size().value_or(shell::Size{}).width == shell::round_px(width * s);
    }, 30s)) << what;
  };
  ASSERT_TRUE(parlino::test::move_pointer(display_name(), x, y));
  ASSERT_TRUE(set_enabled(app, true));
  set_signed_in(app, true);
  ASSERT_TRUE(until([&] { return app.window(kWindowLabel) && flags().native_visible; }))
      << "the dock page never reported ready";
  width_becomes(780, "shown under the resting pointer, the dock did not expand");

  ASSERT_TRUE(parlino::test::move_pointer(display_name(), 0, 0));
  width_becomes(128, "the dock did not collapse once the pointer left");
  auto w = window();
  EXPECT_EQ(w.outer_position().value().x + w.inner_size().value().width / 2, x);
  ASSERT_TRUE(parlino::test::move_pointer(display_name(), x, y));
  width_becomes(780, "the second hover did not expand the dock");

  quick_dock::capsule_slot::set_voice_in_progress(true);
  ASSERT_TRUE(until([&] { return !viewable() && w.inner_size().value().width == shell::round_px(128 * s); }, 10s))
      << "the dock was not taken away collapsed";
  quick_dock::capsule_slot::set_voice_in_progress(false);
  ASSERT_TRUE(until([&] { return viewable(); }, 10s));
  width_becomes(780, "shown again under the resting pointer after a voice capsule, the dock did not expand");

  ASSERT_TRUE(set_enabled(app, false));
  ASSERT_TRUE(until([&] { return !app.window(kWindowLabel); }, 10s)) << "turned off, the dock's window remains";
  ASSERT_TRUE(set_enabled(app, true));
  ASSERT_TRUE(until([&] { return flags().native_visible; }));
  width_becomes(780, "turned on again under the resting pointer, the dock did not expand");
}

TEST(GtkDockDesktopTest, APointerRestingOnThePillIsSeen) {
  parlino::test::run_desktop_child({"GtkDockTest.DISABLED_APointerRestingOnThePill", 1, false});
}
TEST(GtkDockDesktopTest, UnderACompositorAPointerRestingOnThePillIsSeen) {
  parlino::test::run_desktop_child({"GtkDockTest.DISABLED_APointerRestingOnThePill", 1, true});
}
TEST(GtkDockDesktopTest, UnderOpenboxAPointerRestingOnThePillIsSeen) {
  parlino::test::run_desktop_child({.test = "GtkDockTest.DISABLED_APointerRestingOnThePill", .window_manager = true});
}
TEST(GtkDockDesktopTest, APressOutsideTheOpenMenuClosesIt) {
  parlino::test::run_desktop_child({"GtkDockTest.DISABLED_APressOutsideTheOpenMenu"});
}
TEST(GtkDockDesktopTest, UnderOpenboxAPressOutsideTheOpenMenuClosesIt) {
  parlino::test::run_desktop_child({.test = "GtkDockTest.DISABLED_APressOutsideTheOpenMenu", .window_manager = true});
}
TEST(GtkDockDesktopTest, ExpandedWithoutACompositor) {
  parlino::test::run_desktop_child({"GtkDockTest.DISABLED_ExpandedOnAStandInDesktop", 1, false});
}
TEST(GtkDockDesktopTest, ACompositorComingAndGoingSwitchesTheMode) {
  parlino::test::run_desktop_child({"GtkDockTest.DISABLED_ACompositorComingAndGoing", 1, false});
}
TEST(GtkDockDesktopTest, UnderOpenboxACompositorComingAndGoingSwitchesTheMode) {
  parlino::test::run_desktop_child(
      {.test = "GtkDockTest.DISABLED_ACompositorComingAndGoing", .window_manager = true});
}
TEST(GtkDockDesktopTest, ExpandedUnderACompositor) {
  parlino::test::run_desktop_child({"GtkDockTest.DISABLED_ExpandedOnAStandInDesktop", 1, true});
}
TEST(GtkDockDesktopTest, ExpandedUnderOpenbox) {
  parlino::test::run_desktop_child({"GtkDockTest.DISABLED_ExpandedOnAStandInDesktop", 1, false, true});
}
TEST(GtkDockDesktopTest, ExpandedUnderOpenboxAndACompositor) {
  parlino::test::run_desktop_child({"GtkDockTest.DISABLED_ExpandedOnAStandInDesktop", 1, true, true});
}

}  // namespace
}  // namespace parlino::quick_dock
