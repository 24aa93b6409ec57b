// The floating windows on a desktop without a compositor (and with one), on the start that most of a person's
// starts are: signed in from the keyring by an earlier sign-in at the gate. Each window (the dock at
// rest, the recording capsule, a result card) is cut to its page's outline and drawn in the page's
// colours: next to no black in its rectangle, and the desktop outside its outline. The
// dock's window destroyed from outside comes back.
#include <signal.h>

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

// What the screen shows in a floating window's rectangle.
struct Drawn {
  std::size_t pixels = 0, black = 0, desktop = 0, colours = 0;
  bool corners_show_desktop = false;
  // Drawn in the page's colours, with next to no black, and cut: the desktop around the outline.
  bool as_its_page() const {
    return pixels > 0 && black * 100 < pixels && desktop > 0 && desktop < pixels && colours >= 3 &&
           corners_show_desktop;
  }
  std::string describe() const {
    return fmt::format("{} pixels, {:.1f} % black, {:.1f} % desktop, {} colours, corners {}", pixels,
                       100.0 * double(black) / double(std::max<std::size_t>(pixels, 1)),
                       100.0 * double(desktop) / double(std::max<std::size_t>(pixels, 1)), colours,
                       corners_show_desktop ? "the desktop's" : "drawn");
  }
};

Drawn drawn(const test::Screenshot& shot) {
  Drawn d;
  std::set<std::uint32_t> colours;
  for (auto pixel : shot.pixels) {
    ++d.pixels;
    if (pixel == 0) ++d.black;
    else if (pixel == kDesktopColour) ++d.desktop;
    colours.insert(pixel);
  }
  d.colours = colours.size();
  // The bottom corners: the top of a window may lie over the main window.
  d.corners_show_desktop = shot.width > 0 && shot.height > 0 && shot.at(0, shot.height - 1) == kDesktopColour &&
                           shot.at(shot.width - 1, shot.height - 1) == kDesktopColour;
  return d;
}

class LinuxFloatingWindowsTest : public LinuxDesktopTest {
 protected:
  // Waits until a viewable floating window of `size`, cut to an outline of at least `min_area`
  // pixels, shows as its page; `what` names it in failures and in the screenshot kept.
  std::optional<test::Overlay> shows_as_its_page(testing::BackgroundProcess& app, std::string_view what,
                                                 std::pair<int, int> size, std::chrono::milliseconds bound = 20s,
                                                 long min_area = 1) {
    const auto display = desktop->display();
    std::optional<test::Overlay> found;
    std::string seen, other;
    const bool ok = within(bound, [&] {
      seen.clear();
      for (const auto& o : test::viewable_overlays(display)) {
        if (o.width != size.first || o.height != size.second) {
          other = fmt::format("{}x{}+{}+{}", o.width, o.height, o.x, o.y);
          continue;
        }
        const auto shot = test::grab_screen(display, o.x, o.y, o.width, o.height);
        if (!shot) continue;
        const auto d = drawn(*shot);
        long area = 0;
        if (const auto shape = test::window_shape(display, o.id, test::ShapeKind::Bounding))
          for (const auto& r : *shape) area += long(r.width) * r.height;
        seen += fmt::format("{}x{}+{}+{}: {}, outline {} px; ", o.width, o.height, o.x, o.y, d.describe(), area);
        if (d.as_its_page() && area >= min_area) found = o;
      }
      return found.has_value();
    });
    keep_screen(std::string(what));
    seen_ = std::string(what) + " is not drawn as its page: " + (seen.empty() ? "no such window (" + other + ")" : seen) + "\n" +
            last_lines(app.log());
    return ok ? found : std::nullopt;
  }
  // What the last look for a window drawn as its page saw.
  std::string seen_;

  // The whole screen beside the test binary, for a person to look at.
  void keep_screen(const std::string& name) {
    const auto display = desktop->display();
    if (auto shot = test::grab_screen(display, 0, 0, 1280, 1024))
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
    if (compositing == Compositing::StopsOnceTheDockShows) {
      ASSERT_TRUE(desktop->stop_compositor());
      dock = shows_as_its_page(*app, "dock-without-compositor", {128, 70}, 20s);
      ASSERT_TRUE(dock) << seen_;
    }

    // A plain X window holds the focus: a target without accessibility, so the finish shows the
    // result card with the text.
    auto plain = test::FocusHolder::show(display, 40, 40, "Plain window");
    ASSERT_TRUE(plain);
    const KeyCode right_alt = keycode(display, "RALT");
    ASSERT_NE(right_alt, 0);
    PipeFeeder feeder(pulse->pipe());
    const auto before = app->log().size();
    ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "starting hands-free recording"))
        << last_lines(app->log());
    EXPECT_TRUE(shows_as_its_page(*app, "capsule", {460, 218})) << seen_;
    feeder.play(*speech);
    feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));
    ASSERT_TRUE(within(30s, [&] { return feeder.played(); })) << "the pipe source took no audio";
    ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "recording stop requested"))
        << last_lines(app->log());
    ASSERT_TRUE(within(60s, [&] {
      return lines_with(app->log().substr(before), "event=card_shown").find("\"error\":\"recognition_result\"") !=
             std::string::npos;
    })) << last_lines(app->log());
    EXPECT_TRUE(shows_as_its_page(*app, "result-card", {460, 218}, 20s, 20000)) << seen_;

    // The dock's window, shown again once the card has gone, destroyed from outside (XDestroyWindow,
    // as a window manager may) comes back.
    dock = shows_as_its_page(*app, "dock-after-card", {128, 70}, 60s);
    ASSERT_TRUE(dock) << seen_;
    const auto xdotool = testing::find_program("xdotool");
    if (!xdotool) GTEST_SKIP() << "xdotool is not installed";
    testing::ProcessOptions options;
    options.environment = {{"DISPLAY", display}};
    options.timeout_seconds = 30;
    const auto killed = testing::run_process(*xdotool, {"windowclose", std::to_string(dock->id)}, options);
    ASSERT_EQ(killed.exit_status, 0) << killed.standard_error;
    ASSERT_TRUE(within(20s, [&] { return !test::window_viewable_id(display, dock->id); }));
    dock = shows_as_its_page(*app, "dock-again", {128, 70}, 40s);
    ASSERT_TRUE(dock) << seen_;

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

}  // namespace
}  // namespace parlino::e2e
