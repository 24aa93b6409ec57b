// The real capsule window and page in WebKitGTK under the suite's private X server: the recording
// capsule sits centred 3 points above the work area, draws an opaque pill at its bottom centre on
// a transparent window, never takes the focus, and a hidden frame unmaps it after its delay. The
// snapshots are written beside the test binary (voice_bar_<mode>.png, and the screen under the
// stand-in desktop's capsule as voice_bar_screen_<scale>[_composited].png) for a person to look at.
// On a stand-in desktop of its own at GDK_SCALE 1 and 2 (a child process each, as GTK keeps its
// first scale and display; at 1 also with openbox framing the windows), the capsule is placed on
// the announced work area, shows its pill with the page's own colours and the desktop at its
// rounded corners and beside it (cut to the page's outline without a compositor, whole and blended
// under picom), lets clicks outside its buttons through, takes its own, and leaves nothing on the
// screen once hidden.
#include <gtest/gtest.h>

#include <algorithm>
#include <cairo.h>
#include <csignal>
#include <fmt/format.h>
#include <gdk/gdk.h>

#include "app/commands/commands.h"
#include "app/context.h"
#include "app/commands/voice_bar_commands.h"
#include "assets/asset_table.h"
#include "core/runtime.h"
#include "delivery/delivery.h"
#include "platform/clipboard.h"
#include "platform/linux/x11_clipboard.h"
#include "keyboard/controller_port.h"
#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "support/gtk_display.h"
#include "support/process.h"
#include "support/screen_pixels.h"
#include "support/temp_dir.h"
#include "support/x11_client.h"
#include "support/x11_selection_client.h"
#include "support/xvfb.h"
#include "voice_bar/bar.h"
#include "quick_dock/capsule_slot.h"
#include "voice_bar/host_geometry.h"

namespace parlino::voice_bar {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = std::chrono::milliseconds(90s);  // a cold WebKit start under load takes seconds
// The stand-in desktop of the child: a 2880 x 1800 screen with panels leaving (0, 50, 2880, 1700).
constexpr parlino::test::ShapeRect kWorkArea{0, 50, 2880, 1700};
constexpr std::uint32_t kBelowColour = 0x20c040;
constexpr const char* kBelowTitle = "below the capsule";
// How far around a floating window the desktop is looked at (for a frame, a border or a strip).
constexpr int kBesideMargin = 20;

class GtkCapsuleTest : public ::testing::Test {
 protected:
  GtkCapsuleTest() : runtime(rt::Options{.worker_threads = 2}), current(runtime) {}
  ~GtkCapsuleTest() override {
    bar.reset();
    shell.reset();
    runtime.shutdown();
  }

  void SetUp() override {
    if (parlino::test::in_desktop_child()) {
      desktop = parlino::test::StandInDesktop::start(display_name(), {kWorkArea, kBelowColour, kBelowTitle});
      ASSERT_TRUE(desktop) << "the stand-in desktop did not come up";
    } else {
      auto& display = parlino::test::gtk_test_display();
      if (!display.xvfb) GTEST_SKIP() << "no X server for the capsule test: " << display.why_not;
    }
    quick_dock::capsule_slot::restore({});
    keyboard::engine_port()->forget_capsule_announcement();

    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_voice_bar_commands(*dispatcher);
    shell::Handlers handlers;
    handlers.invoke = [this](shell::Invocation& inv) {
      if (inv.command == "voice_bar_layout") layouts.push_back(inv.args["layout"]);
      if (inv.command == "test_capsule_rect") {
        rect = inv.args;
        inv.responder.resolve(nullptr);
        return true;
      }
      if (inv.command == "test_capsule_frames") {
        waiting_frames = inv.args["waiting"].get<int>();
        inv.responder.resolve(nullptr);
        return true;
      }
      if (inv.command == "test_capsule_style") {
        settled = inv.args["opacity"] == "1" && inv.args["transform"] == "none";
        inv.responder.resolve(nullptr);
        return true;
      }
      return dispatcher->dispatch(inv);
    };
    shell::ShellConfig config;
    config.assets = &assets::web_assets();
    config.content_security_policy = app::build_context(assets::web_assets()).content_security_policy;
    auto created = shell::GtkShell::create(std::move(config), std::move(handlers));
    ASSERT_TRUE(created) << created.error().report();
    shell = std::move(*created);
    ASSERT_TRUE(shell->start());
    Environment env;
    env.frame_thread = false;
    auto made = CapsuleBar::create(shell->app(), env);
    ASSERT_TRUE(made) << made.error().report();
    bar = std::move(*made);
  }

  // Runs the loop with the frame thread's cycles until `done` holds.
  bool cycle_until(const std::function<bool()>& done, std::chrono::milliseconds bound = kBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      bar->run_frame_cycle(false);
      shell->sync_display();
      if (shell->run_until(done, 33ms)) return true;
    }
    return done();
  }
  // Runs until the entry transition of the element `selector` names has ended: its computed opacity
  // is 1, it is unscaled and nothing of it moves. The page's first frames can take long on a loaded software renderer,
  // so no fixed delay serves.
  bool entry_ended(const std::string& selector) {
    settled = false;
    return cycle_until([&] {
      (void)window().eval("{const e=document.querySelector('" + selector + "'),s=getComputedStyle(e);"
                          "globalThis.__PARLINO__.invoke('test_capsule_style',"
                          "{opacity:s.opacity,transform:e.getAnimations().length?'moving':s.transform});}");
      return settled;
    });
  }
  bool laid_out(std::string_view mode) {
    return std::ranges::any_of(layouts, [&](const auto& l) { return l["mode"] == mode; });
  }
  shell::Window window() { return *shell->app().window(kWindowLabel); }
  std::string display_name() { return std::getenv("DISPLAY"); }
  // The border box of the element `selector` names, in root pixels.
  std::optional<shell::Rect> box_of(const std::string& selector) {
    rect = nullptr;
    (void)window().eval("{const r=document.querySelector('" + selector +
                        "').getBoundingClientRect();globalThis.__PARLINO__.invoke('test_capsule_rect',"
                        "{x:r.x,y:r.y,width:r.width,height:r.height});}");
    if (!shell->run_until([&] { return !rect.is_null(); }, kBound)) return std::nullopt;
    const auto inner = window().inner_position().value();
    const double scale = window().scale_factor().value();
    auto px = [&](const char* key) { return shell::round_px(rect[key].get<double>() * scale); };
    return shell::Rect{inner.x + px("x"), inner.y + px("y"), px("width"), px("height")};
  }
  std::optional<shell::Position> centre_of(const std::string& selector) {
    auto box = box_of(selector);
    if (!box) return std::nullopt;
    return shell::Position{box->x + box->width / 2, box->y + box->height / 2};
  }
  bool input_shape_empty() {
    auto shape = parlino::test::window_shape(display_name(), window().native_id().value(),
                                             parlino::test::ShapeKind::Input);
    return shape && shape->empty();
  }

  // Runs until the screen shows the window as its page draws it (its own snapshot, taken again each
  // time): its colours inside the outline and the desktop outside it; `seen` holds the last look.
  // Both are written beside the test binary as voice_bar_<name>[_composited][_screen].png.
  bool shows_page(const std::string& name, parlino::test::PageOnScreen& seen) {
    const auto dir = std::filesystem::path(PARLINO_TEST_BINARY_DIR);
    const std::string stem = "voice_bar_" + name + (parlino::test::desktop_child_composited() ? "_composited" : "");
    return cycle_until([&] {
      const auto at = window().outer_position().value();
      const auto size = window().inner_size().value();
      const auto png = shots / (stem + ".png");
      if (!shell->snapshot_png(kWindowLabel, png, kBound, true)) return false;
      const auto page = parlino::test::read_png(png);
      const auto screen = parlino::test::grab_screen(display_name(), at.x, at.y, size.width, size.height);
      if (!page || !screen) return false;
      parlino::test::keep_png(png);
      parlino::test::write_png(*screen, dir / (stem + "_screen.png"));
      seen = parlino::test::page_on_screen(*page, *screen, kBelowColour);
      return seen.shows_page();
    }, 20s);
  }

  rt::Runtime runtime;
  rt::CurrentRuntime current;
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::GtkShell> shell;
  std::unique_ptr<CapsuleBar> bar;
  std::vector<nlohmann::json> layouts;
  bool settled = false;
  std::optional<int> waiting_frames;
  nlohmann::json rect;
  std::unique_ptr<parlino::test::StandInDesktop> desktop;
  parlino::test::TempDir shots;  // the page's snapshots, read back by this process alone
};

void run_desktop_child(int scale, bool compositor, bool window_manager = false) {
  parlino::test::run_desktop_child({.test = "GtkCapsuleTest.DISABLED_OnAStandInDesktop",
                                    .scale = scale,
                                    .compositor = compositor,
                                    .window_manager = window_manager});
}

void run_cards_child(bool compositor, bool window_manager = false) {
  parlino::test::run_desktop_child({.test = "GtkCapsuleTest.DISABLED_CardsOnAStandInDesktop",
                                    .compositor = compositor,
                                    .window_manager = window_manager});
}

TEST(GtkCapsuleDesktopTest, AtScaleOne) { run_desktop_child(1, false); }
TEST(GtkCapsuleDesktopTest, AtScaleTwo) { run_desktop_child(2, false); }
TEST(GtkCapsuleDesktopTest, AtScaleOneUnderACompositor) { run_desktop_child(1, true); }
TEST(GtkCapsuleDesktopTest, AtScaleOneUnderOpenbox) { run_desktop_child(1, false, true); }
TEST(GtkCapsuleDesktopTest, AtScaleOneUnderOpenboxAndACompositor) { run_desktop_child(1, true, true); }

TEST(GtkCapsuleDesktopTest, CardsWithoutACompositor) { run_cards_child(false); }
TEST(GtkCapsuleDesktopTest, CardsUnderACompositor) { run_cards_child(true); }
TEST(GtkCapsuleDesktopTest, CardsUnderOpenbox) { run_cards_child(false, true); }
TEST(GtkCapsuleDesktopTest, CardsUnderOpenboxAndACompositor) { run_cards_child(true, true); }

// A result card and a failure card on the stand-in desktop (alone, or with openbox framing the
// windows): each shows on the screen as its page draws it, with the desktop around it, where the
// bar placed it and without the focus, and nothing is left once the capsule's window is gone.
TEST_F(GtkCapsuleTest, DISABLED_CardsOnAStandInDesktop) {
  const bool composited = parlino::test::desktop_child_composited();
  ASSERT_TRUE(cycle_until([&] { return bool(gdk_screen_is_composited(gdk_screen_get_default())) == composited; }, 20s));
  struct Case {
    const char* name;
    const char* mode;
    std::function<void()> show;
  };
  std::uint64_t result = 0;
  const Case cases[] = {
      {"result_card", "insert-failed",
       [&] {
         result = bar->show_result_card("recognition_result", CardResult{"", "hello from the card"}, std::nullopt);
       }},
      {"failure_card", "error", [&] { bar->show_error(failure::VoiceFailure::MicrophoneUnavailable); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layouts.clear();
    c.show();
    ASSERT_TRUE(cycle_until([&] { return laid_out(c.mode); })) << "the page never laid out the card: " << nlohmann::json(layouts).dump();
    ASSERT_TRUE(entry_ended(".vb-card")) << "the card's entry never ended";
    parlino::test::PageOnScreen seen;
    EXPECT_TRUE(shows_page(c.name, seen)) << parlino::test::describe(seen);
    // As the server has the window (a window manager may frame or place it otherwise): where the
    // screen was looked at, centred on the work area 3 pixels above its bottom, with nothing
    // beside it; the focus stays below.
    const auto at = window().outer_position().value();
    const auto size = window().inner_size().value();
    const auto on_root = parlino::test::window_on_root(display_name(), window().native_id().value());
    ASSERT_TRUE(on_root);
    EXPECT_EQ(fmt::format("{},{} {}x{}", on_root->x, on_root->y, on_root->width, on_root->height),
              fmt::format("{},{} {}x{}", at.x, at.y, size.width, size.height));
    EXPECT_EQ(2 * (on_root->x - kWorkArea.x) + on_root->width, kWorkArea.width);
    EXPECT_EQ(on_root->y + on_root->height, kWorkArea.y + kWorkArea.height - 3);
    std::optional<std::size_t> beside;
    EXPECT_TRUE(cycle_until([&] {
      beside = parlino::test::pixels_around_not(display_name(), *on_root, kBesideMargin, kBelowColour);
      return beside == 0u;
    }, 5s)) << beside.value_or(0) << " pixels beside the window are not the desktop's";
    EXPECT_EQ(parlino::test::focused_window_title(display_name()), kBelowTitle);
  }

  // The cards dismissed and the capsule hidden: the window goes and the desktop shows where it was
  // and around it.
  auto w = window();
  const auto at = w.outer_position().value();
  const auto size = w.inner_size().value();
  const auto id = w.native_id().value();
  bar->invalidate_notice("global:microphone-unavailable");
  (void)bar->dismiss_notice_for_request(result, 0);
  bar->hide();
  EXPECT_TRUE(cycle_until([&] { return !parlino::test::window_viewable_id(display_name(), id); }, 5s));
  std::optional<std::size_t> left;
  EXPECT_TRUE(cycle_until([&] {
    left = parlino::test::pixels_not(display_name(),
                                     {at.x - kBesideMargin, at.y - kBesideMargin, size.width + 2 * kBesideMargin,
                                      size.height + 2 * kBesideMargin},
                                     kBelowColour);
    return left == 0u;
  }, 5s)) << left.value_or(0) << " pixels are not the desktop's";
}

TEST(GtkCapsuleDesktopTest, TheResultCardsCopyByMouse) {
  parlino::test::run_desktop_child({"GtkCapsuleTest.DISABLED_CopyByMouseOnAStandInDesktop", 1, false});
}

// Ten result cards, each one's Copy pressed with the real pointer and held while frames repeat:
// every press queues the card's copy, whose text the program's clipboard then serves as CLIPBOARD
// (taken back by another client before each press), and the page shows the button done.
TEST_F(GtkCapsuleTest, DISABLED_CopyByMouseOnAStandInDesktop) {
  platform::install_clipboard(std::make_shared<platform::linux_desktop::X11Clipboard>());
  auto other = parlino::test::SelectionClient::open(display_name());
  ASSERT_TRUE(other);
  auto actions = bar->take_actions();
  ASSERT_TRUE(actions);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::string text = fmt::format("copied by mouse {}", i);
    ASSERT_TRUE(other->own("CLIPBOARD", {{"UTF8_STRING", "taken back"}}));
    layouts.clear();
    const auto card = bar->show_result_card("recognition_result", CardResult{"", text}, std::nullopt);
    ASSERT_TRUE(cycle_until([&] { return laid_out("insert-failed"); })) << "the page never laid out the card";
    // The pointer comes to rest on Copy as soon as the card is laid out, as a person's would, which
    // holds the card's countdown (on a loaded machine its entry alone may take most of it).
    auto copy = centre_of("[data-action=copy-result]");
    ASSERT_TRUE(copy);
    ASSERT_TRUE(parlino::test::move_pointer(display_name(), copy->x, copy->y));
    ASSERT_TRUE(entry_ended(".vb-card")) << "the card's entry never ended";
    copy = centre_of("[data-action=copy-result]");
    ASSERT_TRUE(copy);
    ASSERT_TRUE(parlino::test::move_pointer(display_name(), copy->x, copy->y));
    // Until the server routes the pointer to the window (its input shape and the bounding shape it
    // is cut to both hold Copy), once it has taken every request the program sent.
    const auto id = window().native_id().value();
    ASSERT_TRUE(cycle_until([&] {
      gdk_display_sync(gdk_display_get_default());
      return parlino::test::pointer_in_window(display_name(), id);
    }, 20s)) << "the Copy button never took the mouse";
    ASSERT_TRUE(parlino::test::press_pointer(display_name(), true));
    const bool pressed_in = parlino::test::pointer_in_window(display_name(), id);
    const auto held = std::chrono::steady_clock::now();
    (void)cycle_until([&] { return std::chrono::steady_clock::now() - held > 150ms; }, 1s);
    ASSERT_TRUE(parlino::test::press_pointer(display_name(), false));
    // Under a sanitizer the card's countdown can end before the pointer rests on it: its dismissal,
    // which nothing here answers, leaves the card shown and is not what the press queued.
    std::optional<VoiceBarAction> queued;
    ASSERT_TRUE(cycle_until(
        [&] {
          if (auto a = actions->try_recv(); a && !std::holds_alternative<action::DismissPopup>(*a))
            queued = std::move(*a);
          return queued.has_value();
        },
        20s))
        << "the press queued nothing; presses on the desktop: " << desktop->button_presses()
        << ", the pointer in the window at the press: " << pressed_in << ", Copy at " << copy->x << "," << copy->y
        << ", the window at " << window().outer_position().value().x << "," << window().outer_position().value().y;
    const auto* copied = std::get_if<action::CopyResult>(&*queued);
    ASSERT_TRUE(copied) << "another action was queued (alternative " << queued->index() << " of VoiceBarAction)";
    EXPECT_EQ(copied->card_id, card);
    // As the session controller answers it: the card's text on the clipboard, the outcome shown.
    const auto result = bar->current_result(card);
    ASSERT_TRUE(result);
    ASSERT_TRUE(delivery::preserve_to_clipboard(result->text));
    bar->mark_current_result_copy_outcome(card, true);
    EXPECT_EQ(other->read("CLIPBOARD", "UTF8_STRING"), text);
    (void)bar->dismiss_notice_for_request(card, 0);
  }
  EXPECT_EQ(desktop->button_presses(), 0) << "a press went through the card";
  platform::install_clipboard(nullptr);
}

TEST_F(GtkCapsuleTest, DISABLED_OnAStandInDesktop) {
  auto meter = std::make_shared<audio::AudioMeter>();
  audio::VisualLevels loud;
  loud.level = 0.7f;
  loud.bands = {0.5f, 0.6f, 0.7f, 0.6f, 0.5f};
  meter->store(loud);
  auto actions = bar->take_actions();
  ASSERT_TRUE(actions);
  bar->begin_recording_entry(rt::Clock::now());
  bar->show_starting();
  bar->show_recording_view(meter, false);
  ASSERT_TRUE(cycle_until([&] { return laid_out("recording"); })) << "the page never laid out the recording capsule";
  ASSERT_TRUE(entry_ended(".capsule")) << "the pill's entry never ended";

  // GDK reads the announced work area, in pixels at the monitor's scale.
  const auto monitor = shell->app().primary_monitor().value().value();
  const int scale = int(monitor.scale);
  ASSERT_EQ(scale, std::atoi(std::getenv("GDK_SCALE")));
  EXPECT_EQ(monitor.work_area, (shell::Rect{kWorkArea.x, kWorkArea.y, kWorkArea.width, kWorkArea.height}));

  // Centred on it, 3 points above its bottom.
  auto w = window();
  const auto at = w.outer_position().value();
  const auto size = w.inner_size().value();
  EXPECT_EQ(2 * at.x + size.width, 2880);
  EXPECT_EQ(at.y + size.height, 50 + 1700 - 3 * scale);
  const std::string display = display_name();
  const auto id = w.native_id().value();
  EXPECT_TRUE(parlino::test::window_viewable_id(display, id));
  // So the server has it too (a window manager may frame or place it otherwise).
  const auto on_root = parlino::test::window_on_root(display, id);
  ASSERT_TRUE(on_root);
  EXPECT_EQ(fmt::format("{},{} {}x{}", on_root->x, on_root->y, on_root->width, on_root->height),
            fmt::format("{},{} {}x{}", at.x, at.y, size.width, size.height));
  EXPECT_EQ(parlino::test::wm_hints_input(display, id), false);
  EXPECT_EQ(parlino::test::focused_window_title(display), kBelowTitle);

  // Without a compositor the window is cut to the page's outline, with one it is whole.
  const bool composited = parlino::test::desktop_child_composited();
  ASSERT_TRUE(cycle_until([&] { return bool(gdk_screen_is_composited(gdk_screen_get_default())) == composited; }, 20s));
  const auto box = box_of(".capsule");
  ASSERT_TRUE(box);
  const shell::Position pill{box->x + box->width / 2, box->y + box->height / 2};
  // Whether the window's shape of `kind` holds the window point (x, y).
  auto covers = [&](int x, int y, parlino::test::ShapeKind kind = parlino::test::ShapeKind::Bounding) {
    auto shape = parlino::test::window_shape(display, id, kind);
    return shape && std::ranges::any_of(*shape, [&](const auto& r) {
      return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
    });
  };
  EXPECT_TRUE(cycle_until([&] { return covers(0, 0) == composited && covers(pill.x - at.x, pill.y - at.y); }, 20s))
      << "the window's shape does not follow the compositor";

  // The pill as the screen shows it: the page's own colours where the page draws it opaque (not
  // black, not a stale frame), and the desktop at its rounded corners, above the window's corner
  // and beside the pill.
  auto screen_at = [&](shell::Position p) {
    auto shot = parlino::test::grab_screen(display, p.x, p.y, 1, 1);
    return shot ? shot->at(0, 0) : 0xffffffffu;
  };
  const shell::Position corner{at.x + 4, at.y + 4}, beside{box->x - 20 * scale, pill.y};
  // The screen may follow the page's frames late on a loaded machine (the pill's outline shows
  // its background until the view's frame comes): until it shows the pill whole and drawn.
  const auto pill_whole = [&] {
    const auto shot = parlino::test::grab_screen(display, at.x, at.y, size.width, size.height);
    const auto p = shot ? parlino::test::pill_pixels(*shot, pill.x - at.x, pill.y - at.y, kBelowColour) : std::nullopt;
    return p && std::abs(p->right - p->left + 1 - box->width) <= 2 * scale &&
           std::abs(p->bottom - p->top + 1 - box->height) <= 2 * scale && p->colours >= 8;
  };
  EXPECT_TRUE(cycle_until([&] {
    return screen_at(corner) == kBelowColour && screen_at(beside) == kBelowColour && pill_whole();
  }, 20s)) << std::hex << screen_at(corner) << " " << screen_at(beside) << " " << screen_at(pill);
  const auto png = shots / fmt::format("voice_bar_desktop_{}{}.png", scale, composited ? "_composited" : "");
  ASSERT_TRUE(shell->snapshot_png(kWindowLabel, png, kBound, true));
  const auto page = parlino::test::read_png(png);
  ASSERT_TRUE(page);
  parlino::test::keep_png(png);
  const auto screen = parlino::test::grab_screen(display, at.x, at.y, size.width, size.height);
  ASSERT_TRUE(screen);
  ASSERT_EQ(page->width, screen->width);
  ASSERT_EQ(page->height, screen->height);
  parlino::test::write_png(*screen, std::filesystem::path(PARLINO_TEST_BINARY_DIR) /
                         fmt::format("voice_bar_screen_{}{}.png", scale, composited ? "_composited" : ""));
  const auto shown = parlino::test::pill_pixels(*screen, pill.x - at.x, pill.y - at.y, kBelowColour);
  ASSERT_TRUE(shown) << "no pill on the screen";
  EXPECT_NEAR(shown->right - shown->left + 1, box->width, 2 * scale);
  EXPECT_NEAR(shown->bottom - shown->top + 1, box->height, 2 * scale);
  EXPECT_TRUE(shown->corners_show_desktop) << "the pill's corners are not the desktop's";
  EXPECT_GE(shown->colours, 8u) << "the pill is one flat colour";
  EXPECT_LT(shown->black, 0.02) << "the pill is black";
  std::size_t opaque = 0, matching = 0;
  for (int y = shown->top; y <= shown->bottom; ++y)
    for (int x = shown->left; x <= shown->right; ++x) {
      const std::uint32_t drawn = page->argb[std::size_t(y) * page->width + x];
      if (drawn >> 24 != 0xff) continue;
      ++opaque;
      const std::uint32_t seen = screen->at(x, y);
      bool close = true;
      for (int shift : {0, 8, 16})
        close = close && std::abs(int((drawn >> shift) & 0xff) - int((seen >> shift) & 0xff)) <= 16;
      matching += close;
    }
  EXPECT_GT(opaque, std::size_t(box->width * box->height / 2));
  EXPECT_GE(double(matching), 0.85 * double(opaque))
      << matching << " of " << opaque << " opaque pixels as the page drew them, see " << png.filename();

  // The levels move the wave on the screen: silence shrinks its bars, speech raises them again
  // (counted as the light pixels of the pill's middle, between its buttons).
  auto wave_light = [&] {
    const int x0 = box->x + box->width * 3 / 10, x1 = box->x + box->width * 7 / 10;
    const auto shot = parlino::test::grab_screen(display, x0, box->y, x1 - x0, box->height);
    if (!shot) return std::size_t{0};
    return std::size_t(std::ranges::count_if(shot->pixels, [](std::uint32_t p) {
      return ((p >> 16) & 0xff) > 0xc0 && ((p >> 8) & 0xff) > 0xc0 && (p & 0xff) > 0xc0;
    }));
  };
  // The most the screen shows over a second of frames: the bars wobble (a period of 0.7 s), and a
  // single look may fall on a frame the screen has not caught up with yet.
  std::size_t speaking = 0;
  const auto looked_until = std::chrono::steady_clock::now() + 1s;
  (void)cycle_until([&] {
    speaking = std::max(speaking, wave_light());
    return std::chrono::steady_clock::now() >= looked_until;
  }, 20s);
  EXPECT_GT(speaking, 0u) << "no wave on the pill";
  meter->store(audio::VisualLevels{});
  std::size_t quiet = speaking;
  EXPECT_TRUE(cycle_until([&] {
    quiet = wave_light();
    return quiet * 10 < speaking * 6;
  }, 20s)) << "silence left the wave at " << quiet << " light pixels of " << speaking;
  meter->store(loud);
  std::size_t again = quiet;
  EXPECT_TRUE(cycle_until([&] {
    again = wave_light();
    return again * 10 >= speaking * 8;
  }, 20s)) << "speech raised the wave to " << again << " light pixels only, from " << quiet << " (" << speaking
           << " before)";

  // A click on the pill's middle reaches the window below.
  ASSERT_TRUE(parlino::test::move_pointer(display, pill.x, pill.y));
  ASSERT_TRUE(cycle_until([&] { return input_shape_empty(); }, 20s)) << "the pill's middle still takes the mouse";
  ASSERT_TRUE(parlino::test::move_pointer(display, pill.x, pill.y, true));
  EXPECT_TRUE(cycle_until([&] { return desktop->button_presses() == 1; }, 20s));

  // One on "finish" is the capsule's: it queues Finish.
  const auto finish = centre_of("#finish");
  ASSERT_TRUE(finish);
  ASSERT_TRUE(parlino::test::move_pointer(display, finish->x, finish->y));
  // The input shape follows the page's outline a moment after the page has drawn it (up to a
  // quarter second where no frame comes): until then a click there still reaches the window below.
  ASSERT_TRUE(cycle_until(
      [&] { return covers(finish->x - at.x, finish->y - at.y, parlino::test::ShapeKind::Input); }, 20s))
      << "the finish button never took the mouse";
  ASSERT_TRUE(parlino::test::move_pointer(display, finish->x, finish->y, true));
  std::optional<VoiceBarAction> queued;
  EXPECT_TRUE(cycle_until([&] {
    if (auto a = actions->try_recv()) queued = std::move(*a);
    return queued.has_value();
  }, 20s));
  ASSERT_TRUE(queued);
  EXPECT_TRUE(std::holds_alternative<action::Finish>(*queued));
  EXPECT_EQ(desktop->button_presses(), 1);
  EXPECT_EQ(parlino::test::focused_window_title(display), kBelowTitle);

  // A hidden frame after recording unmaps the window once its 200 ms have passed, and the desktop
  // shows where the pill was.
  const auto hidden_at = std::chrono::steady_clock::now();
  bar->hide();
  EXPECT_TRUE(cycle_until([&] { return !parlino::test::window_viewable_id(display, id); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - hidden_at, 200ms);
  EXPECT_TRUE(cycle_until([&] { return screen_at(pill) == kBelowColour; }, 5s)) << std::hex << screen_at(pill);
}

void run_again_child(bool compositor) {
  parlino::test::run_desktop_child({"GtkCapsuleTest.DISABLED_ShownAgainAndAgain", 1, compositor});
}
TEST(GtkCapsuleDesktopTest, ShownAgainAndAgainWithoutACompositor) { run_again_child(false); }
TEST(GtkCapsuleDesktopTest, ShownAgainAndAgainUnderACompositor) { run_again_child(true); }

// The recording capsule shown again and again, hidden a while in between as between dictations:
// from each show on, no look at the screen finds anything pure black where the window is (a part
// shaped in before it was drawn, or a view without its first frame), until the pill shows whole.
TEST_F(GtkCapsuleTest, DISABLED_ShownAgainAndAgain) {
  const bool composited = parlino::test::desktop_child_composited();
  ASSERT_TRUE(cycle_until([&] { return bool(gdk_screen_is_composited(gdk_screen_get_default())) == composited; }, 20s));
  auto meter = std::make_shared<audio::AudioMeter>();
  audio::VisualLevels loud;
  loud.level = 0.7f;
  loud.bands = {0.5f, 0.6f, 0.7f, 0.6f, 0.5f};
  meter->store(loud);
  const std::string display = display_name();
  const auto id = window().native_id().value();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    bar->begin_recording_entry(rt::Clock::now());
    bar->show_starting();
    bar->show_recording_view(meter, false);
    int looks = 0;
    std::optional<std::size_t> black;
    const bool whole = cycle_until([&] {
      if (!parlino::test::window_viewable_id(display, id)) return false;
      const auto at = window().outer_position().value();
      const auto size = window().inner_size().value();
      const auto shot = parlino::test::grab_screen(display, at.x, at.y, size.width, size.height);
      if (!shot) return false;
      ++looks;
      const auto count = std::size_t(std::ranges::count(shot->pixels, 0u));
      if (count > 0 && !black) black = count;
      const auto p = parlino::test::pill_pixels(*shot, size.width / 2, size.height - 17, kBelowColour);
      return p && std::abs(p->right - p->left + 1 - 116) <= 2 && std::abs(p->bottom - p->top + 1 - 34) <= 2;
    }, 20s);
    EXPECT_TRUE(whole) << "the pill never showed whole";
    EXPECT_FALSE(black) << *black << " pure black pixels on the screen at one of " << looks << " looks";

    bar->hide();
    ASSERT_TRUE(cycle_until([&] { return !parlino::test::window_viewable_id(display, id); }, 5s));
    const auto hidden = std::chrono::steady_clock::now();
    (void)cycle_until([&] { return std::chrono::steady_clock::now() - hidden > 1s; }, 2s);
  }
}

TEST(GtkCapsuleDesktopTest, ACompositorStartingAndStoppingSwitchesTheMode) {
  parlino::test::run_desktop_child({"GtkCapsuleTest.DISABLED_ACompositorStartingAndStopping", 1, false});
}
TEST(GtkCapsuleDesktopTest, UnderOpenboxACompositorStartingAndStoppingSwitchesTheMode) {
  parlino::test::run_desktop_child({.test = "GtkCapsuleTest.DISABLED_ACompositorStartingAndStopping",
                                    .window_manager = true});
}

// The capsule's window made without a compositor, then picom started and stopped while it lives
// (on the stand-in desktop, and with openbox framing the windows).
// From each change on no look at the screen finds anything pure black where the window is, and
// after it the recording pill and a result card show as the page draws them (its colours inside
// the outline, the desktop outside it): a compositor that comes while the window shows leaves it
// cut to the outline until its next show, which is whole; one that goes cuts it at once; nothing
// is left once the window is hidden.
TEST_F(GtkCapsuleTest, DISABLED_ACompositorStartingAndStopping) {
  const auto program = testing::find_program("picom");
  if (!program) GTEST_SKIP() << "picom is not installed";
  auto meter = std::make_shared<audio::AudioMeter>();
  audio::VisualLevels loud;
  loud.level = 0.7f;
  loud.bands = {0.5f, 0.6f, 0.7f, 0.6f, 0.5f};
  meter->store(loud);
  const std::string display = display_name();
  const auto id = window().native_id().value();
  // Whether the window's bounding shape holds its corner: whole, not cut to the outline.
  auto whole = [&] {
    const auto shape = parlino::test::window_shape(display, id, parlino::test::ShapeKind::Bounding);
    return shape && std::ranges::any_of(*shape, [](const auto& r) { return r.x <= 0 && r.y <= 0 && r.width > 0; });
  };
  auto shows = [&](const std::string& name, bool whole_window) {
    parlino::test::PageOnScreen seen;
    EXPECT_TRUE(shows_page(name, seen)) << name << ": " << parlino::test::describe(seen);
    EXPECT_EQ(whole(), whole_window) << name;
  };
  auto show_recording = [&] {
    layouts.clear();
    bar->begin_recording_entry(rt::Clock::now());
    bar->show_starting();
    bar->show_recording_view(meter, false);
    ASSERT_TRUE(cycle_until([&] { return laid_out("recording"); })) << "the page never laid out the recording capsule";
    ASSERT_TRUE(entry_ended(".capsule")) << "the pill's entry never ended";
  };
  std::uint64_t card = 0;
  auto show_card = [&] {
    layouts.clear();
    card = bar->show_result_card("recognition_result", CardResult{"", "hello from the card"}, std::nullopt);
    ASSERT_TRUE(cycle_until([&] { return laid_out("insert-failed"); })) << "the page never laid out the card";
    ASSERT_TRUE(entry_ended(".vb-card")) << "the card's entry never ended";
  };
  auto hide_and_gone = [&](const std::string& name) {
    const auto at = window().outer_position().value();
    const auto size = window().inner_size().value();
    (void)bar->dismiss_notice_for_request(card, 0);
    bar->hide();
    EXPECT_TRUE(cycle_until([&] { return !parlino::test::window_viewable_id(display, id); }, 5s)) << name;
    std::optional<std::size_t> left;
    EXPECT_TRUE(cycle_until([&] {
      left = parlino::test::pixels_not(display, {at.x, at.y, size.width, size.height}, kBelowColour);
      return left == 0u;
    }, 5s)) << name << ": " << left.value_or(0) << " pixels are not the desktop's once the window went";
  };
  // From the toolkit's news of the change, once what the window made of it has reached the server,
  // and for 3 s after (a compositor just started draws wrongly for up to about a second), every
  // look at the screen where the window shows. Before that news no program can answer the change:
  // a compositor that stops shows a window's clear pixels black until the window is cut.
  auto watch = [&](bool composited, const char* what) {
    int looks = 0;
    std::size_t worst = 0;
    bool seen = false;
    std::optional<std::chrono::steady_clock::time_point> end;
    EXPECT_TRUE(cycle_until([&] {
      if (!seen && bool(gdk_screen_is_composited(gdk_screen_get_default())) == composited) {
        seen = true;
        end = std::chrono::steady_clock::now() + 3s;
        gdk_display_sync(gdk_display_get_default());
      }
      if (!seen) return false;
      const auto at = window().outer_position().value();
      const auto size = window().inner_size().value();
      if (const auto shot = parlino::test::grab_screen(display, at.x, at.y, size.width, size.height)) {
        ++looks;
        worst = std::max(worst, std::size_t(std::ranges::count(shot->pixels, 0u)));
      }
      return end && std::chrono::steady_clock::now() > *end;
    }, 30s)) << "the toolkit never saw the compositor's " << what;
    EXPECT_EQ(worst, 0u) << "pure black pixels on the screen at one of " << looks << " looks after the compositor's "
                         << what;
  };
  parlino::test::TempDir logs;
  std::unique_ptr<testing::BackgroundProcess> picom;
  auto start_picom = [&] {
    picom = std::make_unique<testing::BackgroundProcess>(
        *program, std::vector<std::string>{"--backend", "xrender", "--config", "/dev/null"},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", display}}, logs.path() / "picom.log");
    ASSERT_TRUE(picom->started());
  };
  auto stop_picom = [&] {
    picom->signal(SIGTERM);
    ASSERT_TRUE(picom->wait(10s)) << picom->log();
  };

  ASSERT_TRUE(cycle_until([&] { return !gdk_screen_is_composited(gdk_screen_get_default()); }, 20s));
  ASSERT_NO_FATAL_FAILURE(show_recording());
  shows("before_recording", false);
  ASSERT_NO_FATAL_FAILURE(start_picom());
  watch(true, "start");
  shows("started_recording", false);
  ASSERT_NO_FATAL_FAILURE(show_card());
  shows("started_card", false);
  hide_and_gone("started");

  ASSERT_NO_FATAL_FAILURE(show_recording());
  shows("composited_recording", true);
  ASSERT_NO_FATAL_FAILURE(show_card());
  shows("composited_card", true);
  ASSERT_NO_FATAL_FAILURE(stop_picom());
  watch(false, "stop");
  shows("stopped_card", false);
  hide_and_gone("stopped");

  ASSERT_NO_FATAL_FAILURE(show_recording());
  shows("after_recording", false);
  hide_and_gone("after");
}

TEST_F(GtkCapsuleTest, TheRecordingCapsuleIsAnOpaquePillAboveTheWorkArea) {
  auto meter = std::make_shared<audio::AudioMeter>();
  audio::VisualLevels loud;
  loud.level = 0.7f;
  loud.bands = {0.5f, 0.6f, 0.7f, 0.6f, 0.5f};
  meter->store(loud);
  bar->begin_recording_entry(rt::Clock::now());
  bar->show_starting();
  bar->show_recording_view(meter, false);
  ASSERT_TRUE(cycle_until([&] { return laid_out("recording"); })) << "the page never laid out the recording capsule";
  ASSERT_TRUE(entry_ended(".capsule")) << "the pill's entry never ended";

  // Centred on the work area, its bottom 3 points above the work area's bottom.
  auto w = window();
  const auto monitor = shell->app().primary_monitor().value().value();
  const auto at = w.outer_position().value();
  const auto size = w.inner_size().value();
  const auto& work = monitor.work_area;
  EXPECT_EQ(at.x, work.x + (work.width - size.width) / 2);
  EXPECT_EQ(at.y + size.height, work.y + work.height - shell::round_px(3 * monitor.scale));
  EXPECT_TRUE(parlino::test::window_viewable_id(display_name(), w.native_id().value()));
  EXPECT_FALSE(w.is_focused().value());

  const auto png = shots / "voice_bar_recording.png";
  ASSERT_TRUE(shell->snapshot_png(kWindowLabel, png, kBound, true));
  auto shot = parlino::test::read_png(png);
  ASSERT_TRUE(shot);
  parlino::test::keep_png(png);
  const int scale = int(monitor.scale);
  EXPECT_EQ(shot->alpha(shot->width / 2, shot->height - 17 * scale), 255) << "the pill is opaque";
  EXPECT_EQ(shot->alpha(4, 4), 0) << "the window is transparent around the pill";
  EXPECT_EQ(shot->alpha(shot->width / 2 - 80 * scale, shot->height - 17 * scale), 0) << "left of the pill";

  // A hidden frame orders the window out after its delay.
  bar->hide();
  EXPECT_TRUE(cycle_until([&] { return !w.is_visible().value_or(true); }, 5s));
  shell->sync_display();
  EXPECT_FALSE(parlino::test::window_viewable_id(display_name(), w.native_id().value()));
}

TEST(GtkCapsuleDesktopTest, TheCapsuleFollowsANewWorkArea) {
  parlino::test::run_desktop_child({"GtkCapsuleTest.DISABLED_FollowsANewWorkArea", 1, false});
}

// The desktop announces a smaller work area between two recordings (a panel came): the next
// recording capsule stands 3 pixels above the new work area's bottom.
TEST_F(GtkCapsuleTest, DISABLED_FollowsANewWorkArea) {
  auto meter = std::make_shared<audio::AudioMeter>();
  const auto bottom_of_shown = [&]() -> std::optional<int> {
    layouts.clear();
    bar->begin_recording_entry(rt::Clock::now());
    bar->show_starting();
    bar->show_recording_view(meter, false);
    if (!cycle_until([&] { return laid_out("recording"); })) return std::nullopt;
    auto w = window();
    const int bottom = w.outer_position().value().y + w.inner_size().value().height;
    bar->hide();
    if (!cycle_until([&] { return !w.is_visible().value_or(true); }, 5s)) return std::nullopt;
    return bottom;
  };
  EXPECT_EQ(bottom_of_shown(), kWorkArea.y + kWorkArea.height - 3);
  const parlino::test::ShapeRect smaller{0, 50, 2880, 1500};
  desktop->set_work_area(smaller);
  const shell::Rect wanted{smaller.x, smaller.y, smaller.width, smaller.height};
  EXPECT_TRUE(cycle_until([&] { return shell->app().primary_monitor().value().value().work_area == wanted; }, 5s));
  EXPECT_EQ(bottom_of_shown(), smaller.y + smaller.height - 3);
}

// While the capsule is hidden its page draws no frames, and its transitions stand still: the frame
// callbacks it asks for meanwhile all wait for the next show and would run there at once. It asks
// for at most a few, however long it stays hidden.
TEST_F(GtkCapsuleTest, AHiddenCapsuleLeavesNoFramesWaiting) {
  auto meter = std::make_shared<audio::AudioMeter>();
  bar->begin_recording_entry(rt::Clock::now());
  bar->show_starting();
  bar->show_recording_view(meter, false);
  ASSERT_TRUE(cycle_until([&] { return laid_out("recording"); })) << "the page never laid out the recording capsule";
  ASSERT_TRUE(entry_ended(".capsule")) << "the pill's entry never ended";
  (void)window().eval(
      "{const ask=window.requestAnimationFrame.bind(window),drop=window.cancelAnimationFrame.bind(window);"
      "const waiting=globalThis.__waitingFrames=new Set();"
      "window.requestAnimationFrame=(f)=>{const id=ask((t)=>{waiting.delete(id);f(t);});waiting.add(id);return id;};"
      "window.cancelAnimationFrame=(id)=>{waiting.delete(id);drop(id);};}");
  bar->hide();
  auto w = window();
  ASSERT_TRUE(cycle_until([&] { return !w.is_visible().value_or(true); }, 5s));
  const auto hidden = std::chrono::steady_clock::now();
  (void)cycle_until([&] { return std::chrono::steady_clock::now() - hidden > 1500ms; }, 3s);
  waiting_frames.reset();
  (void)w.eval("globalThis.__PARLINO__.invoke('test_capsule_frames',{waiting:globalThis.__waitingFrames.size});");
  ASSERT_TRUE(cycle_until([&] { return waiting_frames.has_value(); }, 20s));
  EXPECT_LE(*waiting_frames, 3);
}

TEST_F(GtkCapsuleTest, TheSignInCardStandsAboveThePill) {
  bar->bridge()->set_system_notice(SystemNoticeCode::SignInRequired, true);
  ASSERT_TRUE(cycle_until([&] { return laid_out("error"); })) << "the page never laid out the card";
  ASSERT_TRUE(entry_ended(".vb-card")) << "the card's entry never ended";
  const auto png = shots / "voice_bar_sign_in.png";
  ASSERT_TRUE(shell->snapshot_png(kWindowLabel, png, kBound, true));
  auto shot = parlino::test::read_png(png);
  ASSERT_TRUE(shot);
  parlino::test::keep_png(png);
  // The card is opaque in the middle of the window; the corners stay transparent.
  EXPECT_EQ(shot->alpha(shot->width / 2, shot->height / 2), 255);
  EXPECT_EQ(shot->alpha(1, 1), 0);
  const auto& last = layouts.back();
  EXPECT_GE(last["interactive_bounds"].size(), 1u);
  // A card that stands still reports nothing more: each report's relayout sends the page its
  // viewport again, which must not ask for another report.
  const auto reports = layouts.size();
  (void)cycle_until([] { return false; }, 1s);
  EXPECT_EQ(layouts.size(), reports) << "the page kept reporting its layout: " << nlohmann::json(layouts).dump();
}

}  // namespace
}  // namespace parlino::voice_bar

