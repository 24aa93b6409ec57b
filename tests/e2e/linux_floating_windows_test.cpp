// The floating windows on a desktop without a compositor (and with one), on the start that most of a person's
// starts are: signed in from the keyring by an earlier sign-in at the gate. Each window (the dock at
// rest and expanded, the recording capsule, a result card) is cut to its page's outline and drawn in
// the page's colours: next to no black in its rectangle, and the desktop outside its outline. The
// dock's and the capsule's windows destroyed from outside come back.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/linux_desktop.h"
#include "support/process.h"
#include "support/screen_pixels.h"
#include "support/x11_client.h"

#include <X11/Xlib.h>

namespace parlino::e2e {
namespace {

using namespace linux_desktop;

constexpr std::uint32_t kDesktopColour = 0x20c040;
constexpr int kScreenWidth = 1280, kScreenHeight = 1024;

// What the screen shows in a floating window's rectangle: the desktop anywhere in it; black and the
// colours where the window shows itself, inside its outline and under no other window (a tooltip, the
// main window's frame).
struct Drawn {
  std::size_t pixels = 0, own = 0, black = 0, desktop = 0, colours = 0;
  bool corners_show_desktop = false;
  // Drawn in the page's colours (the resting dock's thin pill and its smoothed edge at least), with
  // next to no black, and cut: the desktop around the outline.
  bool as_its_page() const {
    return own > 0 && black * 100 < own && desktop > 0 && desktop < pixels && colours >= 2 && corners_show_desktop;
  }
  std::string describe() const {
    return fmt::format("{} pixels, {} its own, {:.1f} % of them black, {:.1f} % desktop, {} colours, corners {}",
                       pixels, own, 100.0 * double(black) / double(std::max<std::size_t>(own, 1)),
                       100.0 * double(desktop) / double(std::max<std::size_t>(pixels, 1)), colours,
                       corners_show_desktop ? "the desktop's" : "drawn");
  }
};

bool inside(const test::ShapeRect& r, int x, int y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// `shot` lies at (x0, y0) of the root; `outline` is in the window's coordinates, `above` in the root's.
Drawn drawn(const test::Screenshot& shot, int x0, int y0, const test::Overlay& window,
            const std::vector<test::ShapeRect>& outline, const std::vector<test::ShapeRect>& above) {
  Drawn d;
  std::set<std::uint32_t> colours;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const auto pixel = shot.at(x, y);
      ++d.pixels;
      if (pixel == kDesktopColour) ++d.desktop;
      const int rx = x0 + x, ry = y0 + y;
      const bool own =
          std::ranges::any_of(outline, [&](const auto& r) { return inside(r, rx - window.x, ry - window.y); }) &&
          std::ranges::none_of(above, [&](const auto& r) { return inside(r, rx, ry); });
      if (!own) continue;
      ++d.own;
      if (pixel == 0) ++d.black;
      colours.insert(pixel);
    }
  d.colours = colours.size();
  // The bottom corners: the top of a window may lie over the main window.
  d.corners_show_desktop = shot.width > 0 && shot.height > 0 && shot.at(0, shot.height - 1) == kDesktopColour &&
                           shot.at(shot.width - 1, shot.height - 1) == kDesktopColour;
  return d;
}

// The viewable window of this XID where it is in root coordinates; none when it is not viewable.
std::optional<test::Overlay> viewable_window(const std::string& display, std::uint64_t id) {
  std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(display.c_str()), XCloseDisplay);
  if (!d) return std::nullopt;
  XWindowAttributes attributes{};
  int x = 0, y = 0;
  ::Window child = 0;
  if (!XGetWindowAttributes(d.get(), id, &attributes) || attributes.map_state != IsViewable ||
      !XTranslateCoordinates(d.get(), id, DefaultRootWindow(d.get()), 0, 0, &x, &y, &child))
    return std::nullopt;
  return test::Overlay{id, x, y, attributes.width, attributes.height};
}

class LinuxFloatingWindowsTest : public LinuxDesktopTest {
 protected:
  // Waits until a viewable floating window of `size`, cut to an outline of at least `min_area`
  // pixels, shows as its page; `what` names it in failures and in the screenshot kept.
  // With `settled`, that window of any size at least `size` is looked at until it shows the same
  // twice in a row, cut to an outline wider than `settled->second` pixels.
  std::optional<test::Overlay> shows_as_its_page(testing::BackgroundProcess& app, std::string_view what,
                                                 std::pair<int, int> size, std::chrono::milliseconds bound = 20s,
                                                 long min_area = 1,
                                                 std::optional<std::pair<std::uint64_t, int>> settled = std::nullopt) {
    const auto display = desktop->display();
    std::optional<test::Overlay> found;
    std::string seen, other;
    std::vector<std::uint32_t> last_shot;
    const bool ok = within(bound, [&] {
      seen.clear();
      std::vector<test::Overlay> candidates;
      if (!settled)
        candidates = test::viewable_overlays(display);
      else if (auto o = viewable_window(display, settled->first);
               o && o->width >= size.first && o->height >= size.second)
        candidates.push_back(*o);
      for (auto o : candidates) {
        if (settled) size = {o.width, o.height};
        if (o.width != size.first || o.height != size.second) {
          other = fmt::format("{}x{}+{}+{}", o.width, o.height, o.x, o.y);
          continue;
        }
        // What of the window lies on the screen.
        const int x0 = std::max(o.x, 0), y0 = std::max(o.y, 0);
        const int x1 = std::min(o.x + o.width, kScreenWidth), y1 = std::min(o.y + o.height, kScreenHeight);
        if (x1 <= x0 || y1 <= y0) continue;
        const auto shot = test::grab_screen(display, x0, y0, x1 - x0, y1 - y0);
        const auto shape = test::window_shape(display, o.id, test::ShapeKind::Bounding);
        const auto above = test::windows_above(display, o.id);
        if (!shot || !shape || !above) continue;
        const auto d = drawn(*shot, x0, y0, o, *shape, *above);
        long area = 0;
        int left = o.width, right = 0;
        for (const auto& r : *shape) {
          area += long(r.width) * r.height;
          left = std::min<int>(left, r.x), right = std::max<int>(right, r.x + r.width);
        }
        seen += fmt::format("{}x{}+{}+{}: {}, outline {} px, {} wide; ", o.width, o.height, o.x, o.y, d.describe(),
                            area, std::max(right - left, 0));
        const bool still = !settled || (shot->pixels == last_shot && right - left > settled->second);
        if (settled) last_shot = shot->pixels;
        if (d.as_its_page() && area >= min_area && still) found = o;
      }
      if (settled && !found) std::this_thread::sleep_for(150ms);  // the next look a few frames later
      return found.has_value();
    });
    keep_screen(std::string(what));
    seen_ = std::string(what) + " is not drawn as its page: " + (seen.empty() ? "no such window (" + other + ")" : seen) + "\n" +
            last_lines(app.log());
    return ok ? found : std::nullopt;
  }
  // What the last look for a window drawn as its page saw.
  std::string seen_;

  // The pointer on the resting dock's pill expands it (780 x 500, wider with more buttons), drawn as
  // its page once its motion has settled; the pointer gone, it rests again.
  void expanded_dock_shows_as_its_page(testing::BackgroundProcess& app, const test::Overlay& dock) {
    const auto display = desktop->display();
    ASSERT_TRUE(test::move_pointer(display, dock.x + dock.width / 2, dock.y + dock.height - 12));
    EXPECT_TRUE(shows_as_its_page(app, "expanded-dock", {780, 500}, 30s, 1, std::pair{dock.id, dock.width})) << seen_;
    ASSERT_TRUE(test::move_pointer(display, 5, 5));
    EXPECT_TRUE(shows_as_its_page(app, "dock-collapsed", {dock.width, dock.height}, 30s)) << seen_;
  }

  // Destroys a window from outside, as a window manager may (xdotool windowclose: XDestroyWindow),
  // and waits until the server no longer shows it; false without xdotool.
  bool close_from_outside(std::uint64_t id) {
    const auto xdotool = testing::find_program("xdotool");
    if (!xdotool) return false;
    testing::ProcessOptions options;
    options.environment = {{"DISPLAY", desktop->display()}};
    options.timeout_seconds = 30;
    const auto closed = testing::run_process(*xdotool, {"windowclose", std::to_string(id)}, options);
    EXPECT_EQ(closed.exit_status, 0) << closed.standard_error;
    return within(20s, [&] { return !test::window_viewable_id(desktop->display(), id); });
  }

  // One hands-free dictation into a plain X window (no accessibility): the capsule shows drawn as
  // its page (its overlay kept in `capsule`), and the finish shows the result card with the text.
  void dictation_to_the_result_card(testing::BackgroundProcess& app, std::string_view capsule_name,
                                    std::optional<test::Overlay>& capsule) {
    const KeyCode right_alt = keycode(desktop->display(), "RALT");
    ASSERT_NE(right_alt, 0);
    PipeFeeder feeder(pulse->pipe());
    const auto before = app.log().size();
    ASSERT_TRUE(shortcut(app, {{right_alt, true}, {right_alt, false}}, "starting hands-free recording"))
        << last_lines(app.log());
    capsule = shows_as_its_page(app, capsule_name, {460, 218});
    EXPECT_TRUE(capsule) << seen_;
    feeder.play(*speech);
    feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));
    ASSERT_TRUE(within(30s, [&] { return feeder.played(); })) << "the pipe source took no audio";
    ASSERT_TRUE(shortcut(app, {{right_alt, true}, {right_alt, false}}, "recording stop requested"))
        << last_lines(app.log());
    ASSERT_TRUE(within(60s, [&] {
      return lines_with(app.log().substr(before), "event=card_shown").find("\"error\":\"recognition_result\"") !=
             std::string::npos;
    })) << last_lines(app.log());
    EXPECT_TRUE(shows_as_its_page(app, "result-card", {460, 218}, 20s, 20000)) << seen_;
  }

  // The whole screen beside the test binary, for a person to look at.
  void keep_screen(const std::string& name) {
    const auto display = desktop->display();
    if (auto shot = test::grab_screen(display, 0, 0, kScreenWidth, kScreenHeight))
      test::write_png(*shot, fs::path(PARLINO_TEST_BINARY_DIR) /
                                 fmt::format("{}-{}.png", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                             name));
  }

  // Without a compositor; under picom from the start on (the windows blended whole); under picom
  // until the dock has shown, after which it stops (the windows cut to their outlines again); or
  // with the compositor's selection (_NET_WM_CM_S0) held by a client that composites nothing.
  enum class Compositing { Never, Throughout, StopsOnceTheDockShows, SelectionHeldByNone };
  void floating_windows_after_a_restart(std::string_view window_manager, Compositing compositing = Compositing::Never) {
    std::string why_not;
    if (!desktop->start_window_manager(why_not, window_manager)) GTEST_SKIP() << why_not;
    if ((compositing == Compositing::Throughout || compositing == Compositing::StopsOnceTheDockShows) &&
        !desktop->start_compositor(why_not))
      GTEST_SKIP() << why_not;
    const auto display = desktop->display();
    std::unique_ptr<Display, int (*)(Display*)> claim(nullptr, XCloseDisplay);
    if (compositing == Compositing::SelectionHeldByNone) {
      claim.reset(XOpenDisplay(display.c_str()));
      ASSERT_TRUE(claim);
      const ::Window owner = XCreateSimpleWindow(claim.get(), DefaultRootWindow(claim.get()), 0, 0, 1, 1, 0, 0, 0);
      XSetSelectionOwner(claim.get(), XInternAtom(claim.get(), "_NET_WM_CM_S0", False), owner, CurrentTime);
      XSync(claim.get(), False);
    }
    ASSERT_TRUE(test::set_desktop_colour(display, kDesktopColour));
    {
      auto first = start_application("first.log");
      ASSERT_TRUE(first);
      sign_in_through_the_gate(*first, false);
      if (HasFatalFailure()) return;
      first->signal(SIGTERM);
      ASSERT_EQ(first->wait(30s), 0) << last_lines(first->log());
    }
    // Signed in from the keyring.
    auto app = start_application();
    ASSERT_TRUE(app);
    ASSERT_TRUE(test::set_desktop_colour(display, kDesktopColour));
    auto dock = shows_as_its_page(*app, "dock", {128, 70}, 40s);
    ASSERT_TRUE(dock) << seen_;
    if (compositing == Compositing::Never) {
      expanded_dock_shows_as_its_page(*app, *dock);
      if (HasFatalFailure()) return;
    }
    if (compositing == Compositing::StopsOnceTheDockShows) {
      ASSERT_TRUE(desktop->stop_compositor());
      dock = shows_as_its_page(*app, "dock-without-compositor", {128, 70}, 20s);
      ASSERT_TRUE(dock) << seen_;
    }

    // A plain X window holds the focus: a target without accessibility, so the finish shows the
    // result card with the text.
    auto plain = test::FocusHolder::show(display, 40, 40, "Plain window");
    ASSERT_TRUE(plain);
    std::optional<test::Overlay> capsule;
    dictation_to_the_result_card(*app, "capsule", capsule);
    if (HasFatalFailure()) return;

    // The dock's window, shown again once the card has gone, destroyed from outside (XDestroyWindow,
    // as a window manager may) comes back.
    dock = shows_as_its_page(*app, "dock-after-card", {128, 70}, 60s);
    ASSERT_TRUE(dock) << seen_;
    if (!testing::find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_TRUE(close_from_outside(dock->id));
    dock = shows_as_its_page(*app, "dock-again", {128, 70}, 40s);
    ASSERT_TRUE(dock) << seen_;

    // The capsule's window, hidden since the card went, destroyed from outside: the next dictation
    // shows it made again and drawn as its page.
    if (compositing == Compositing::Never && capsule) {
      const auto lost = app->log().size();
      ASSERT_TRUE(close_from_outside(capsule->id));
      ASSERT_TRUE(within(20s, [&] {
        return app->log().find("floating window destroyed by another client", lost) != std::string::npos;
      })) << last_lines(app->log());
      std::optional<test::Overlay> again;
      dictation_to_the_result_card(*app, "capsule-again", again);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(again);
      EXPECT_NE(again->id, capsule->id);
    }

    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
  }
};

TEST_F(LinuxFloatingWindowsTest, UnderOpenboxTheFloatingWindowsOfAStartSignedInFromTheKeyringShowTheirPages) {
  floating_windows_after_a_restart("openbox");
}

TEST_F(LinuxFloatingWindowsTest, UnderFluxboxTheFloatingWindowsOfAStartSignedInFromTheKeyringShowTheirPages) {
  floating_windows_after_a_restart("fluxbox");
}

TEST_F(LinuxFloatingWindowsTest, UnderACompositorTheFloatingWindowsOfAStartSignedInFromTheKeyringShowTheirPages) {
  floating_windows_after_a_restart("openbox", Compositing::Throughout);
}

TEST_F(LinuxFloatingWindowsTest, WhenTheCompositorStopsTheFloatingWindowsOfAStartSignedInFromTheKeyringShowTheirPages) {
  floating_windows_after_a_restart("openbox", Compositing::StopsOnceTheDockShows);
}

// The compositor's selection held by a client that composites nothing: the X server still shows the
// windows as they are.
TEST_F(LinuxFloatingWindowsTest, WithTheCompositorSelectionHeldByNoCompositorTheFloatingWindowsOfAStartSignedInFromTheKeyringShowTheirPages) {
  floating_windows_after_a_restart("openbox", Compositing::SelectionHeldByNone);
}

// The shortcut posted through XTest, as on-screen keyboards, remote desktops and automation tools
// post keys (xdotool key: press and release 12 ms apart), starts and stops a dictation.
TEST_F(LinuxFloatingWindowsTest, TheShortcutPostedThroughXTestDictatesIntoTheFocusedEntry) {
  const auto xdotool = testing::find_program("xdotool");
  if (!xdotool) GTEST_SKIP() << "xdotool is not installed";
  PipeFeeder feeder(pulse->pipe());
  auto app = start_application();
  ASSERT_TRUE(app);
  sign_in_through_the_gate(*app, false);
  if (HasFatalFailure()) return;
  std::string why_not;
  auto editor = test::GtkTarget::start(*desktop, {}, why_not);
  ASSERT_TRUE(editor) << why_not;
  ASSERT_TRUE(editor->command("clear"));
  ASSERT_TRUE(target_focused()) << "the entry is not the focused field over AT-SPI";
  testing::ProcessOptions options;
  options.environment = {{"DISPLAY", desktop->display()}};
  options.timeout_seconds = 30;
  const auto tap = [&] {
    const auto typed = testing::run_process(*xdotool, {"key", "Alt_R"}, options);
    return typed.exit_status == 0;
  };
  auto before = app->log().size();
  ASSERT_TRUE(tap());
  ASSERT_TRUE(within(30s, [&] { return app->log().find("starting hands-free recording", before) != std::string::npos; }))
      << lines_with(app->log().substr(before), "keyboard_action");
  feeder.play(*speech);
  feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));
  ASSERT_TRUE(within(30s, [&] { return feeder.played(); })) << "the pipe source took no audio";
  before = app->log().size();
  ASSERT_TRUE(tap());
  ASSERT_TRUE(within(30s, [&] { return app->log().find("recording stop requested", before) != std::string::npos; }))
      << last_lines(app->log());
  EXPECT_EQ(editor->await_entry_text(30s), kCleanText) << last_lines(app->log());
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
}

// Another client's server grab (XGrabServer) from just after the stop of a dictation until well
// past its final holds every X reply to the program up: the dictation is not lost to it, and is
// pasted into the focused entry (or kept on its card for a manual copy) once the grab has ended.
TEST_F(LinuxFloatingWindowsTest, AServerGrabOfAnotherClientAcrossTheFinishLosesNotTheDictation) {
  PipeFeeder feeder(pulse->pipe());
  auto app = start_application();
  ASSERT_TRUE(app);
  sign_in_through_the_gate(*app, false);
  if (HasFatalFailure()) return;
  std::string why_not;
  auto editor = test::GtkTarget::start(*desktop, {}, why_not);
  ASSERT_TRUE(editor) << why_not;
  ASSERT_TRUE(editor->command("clear"));
  ASSERT_TRUE(target_focused()) << "the entry is not the focused field over AT-SPI";
  const KeyCode right_alt = keycode(desktop->display(), "RALT");
  ASSERT_NE(right_alt, 0);
  auto before = app->log().size();
  ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "starting hands-free recording"))
      << last_lines(app->log());
  feeder.play(*speech);
  feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));
  ASSERT_TRUE(within(30s, [&] { return feeder.played(); })) << "the pipe source took no audio";
  before = app->log().size();
  ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "recording stop requested"))
      << last_lines(app->log());

  std::unique_ptr<Display, int (*)(Display*)> grabber(XOpenDisplay(desktop->display().c_str()), XCloseDisplay);
  ASSERT_TRUE(grabber);
  XGrabServer(grabber.get());
  XSync(grabber.get(), False);
  std::this_thread::sleep_for(8s);
  XUngrabServer(grabber.get());
  XSync(grabber.get(), False);

  std::string text;
  const bool kept = within(60s, [&] {
    if (auto typed = editor->await_entry_text(200ms, kCleanText.size()); typed) text = *typed;
    return text == kCleanText ||
           lines_with(app->log().substr(before), "event=card_shown").find("\"error\":\"recognition_result\"") !=
               std::string::npos;
  });
  EXPECT_TRUE(kept) << "neither pasted nor kept: entry \"" << text << "\"\n" << last_lines(app->log());
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
}

}  // namespace
}  // namespace parlino::e2e
