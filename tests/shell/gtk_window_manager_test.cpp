// The GTK shell's windows under a real window manager (openbox on the suite's private X server):
// moves by the window's background and the main window's minimise and restore. Runs as a CTest entry
// of its own, so that no other suite of the program shares the display with the window manager.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "tray/control_panel.h"
#include "tray/tray.h"
#include "support/gtk_display.h"
#include "shell_fixture.h"
#include "support/process.h"
#include "support/x11_client.h"

namespace parlino::assets {
const AssetTable& test_web_assets();
}

namespace parlino::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto kWmBound = 60s;  // a cold WebKit start under load takes seconds

class GtkWindowManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& display = parlino::test::gtk_test_display();
    if (!display.xvfb) {
      why_not_ = "no X server: " + display.why_not;
      return;
    }
    const auto openbox = testing::find_program("openbox");
    if (!openbox) {
      why_not_ = "openbox is not installed";
      return;
    }
    display_ = display.xvfb->display();
    window_manager_ = new testing::BackgroundProcess(*openbox, {"--sm-disable"}, {{"DISPLAY", display_}},
                                                     display.home.path() / "openbox.log");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!parlino::test::window_manager_running(display_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    if (!parlino::test::window_manager_running(display_)) why_not_ = "openbox did not come up: " + window_manager_->log();
  }
  static void TearDownTestSuite() {
    delete window_manager_;
    window_manager_ = nullptr;
  }
  void SetUp() override {
    if (!why_not_.empty()) GTEST_SKIP() << why_not_;
  }

  static ShellConfig config() {
    ShellConfig c;
    c.assets = &assets::test_web_assets();
    c.content_security_policy = "default-src 'self'; script-src 'self'; style-src 'self'";
    return c;
  }

  // A borderless window that never takes the focus, as the floating windows are, on the pointer page.
  static WindowOptions floating(std::string label, Position at, bool movable) {
    auto w = test::window_options(label, "/pointer.html");
    w.title = label;
    w.size = {240, 160};
    w.position = at;
    w.decorations = false;
    w.focusable = false;
    w.movable_by_background = movable;
    return w;
  }

  inline static std::string display_;
  inline static std::string why_not_;
  inline static testing::BackgroundProcess* window_manager_ = nullptr;
};

TEST_F(GtkWindowManagerTest, ADragOnTheBackgroundMovesOnlyAWindowMovableByItAndClicksStillReachThePage) {
  std::vector<std::pair<std::string, std::string>> reports;  // window, what its page saw
  auto dispatcher = std::make_shared<Dispatcher>([](Job) {});
  dispatcher->add("test_pointer", Mode::Inline,
                  [&](Window window, std::string type) {
                    reports.emplace_back(window.label(), std::move(type));
                    return CommandResult<void>();
                  },
                  calling_window(), arg<std::string>("type"));
  auto seen = [&](const std::string& label, const std::string& type) {
    return std::count(reports.begin(), reports.end(), std::pair{label, type});
  };
  Handlers handlers;
  handlers.invoke = [dispatcher](Invocation& inv) { return dispatcher->dispatch(inv); };
  auto c = config();
  c.windows.push_back(floating("movable", {100, 100}, true));
  c.windows.push_back(floating("fixed", {500, 100}, false));
  auto shell = GtkShell::create(std::move(c), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  ASSERT_TRUE((*shell)->run_until([&] {
    return seen("movable", "ready") && seen("fixed", "ready") && parlino::test::window_geometry(display_, "movable") &&
           parlino::test::window_geometry(display_, "fixed");
  }, kWmBound)) << "the pages did not load: ready from movable " << seen("movable", "ready") << ", from fixed "
                << seen("fixed", "ready") << "; on the screen: movable "
                << parlino::test::window_geometry(display_, "movable").has_value() << ", fixed "
                << parlino::test::window_geometry(display_, "fixed").has_value();

  // Presses inside the window, moves the pointer by (60, 40) in steps while the shell runs, until
  // `done`, then releases. The steps go on past (60, 40) by one pixel back and forth.
  auto drag = [&](const std::string& title, const std::function<bool()>& done) {
    const auto at = *parlino::test::window_geometry(display_, title);
    const int x0 = at.x + 60, y0 = at.y + 60;
    EXPECT_TRUE(parlino::test::move_pointer(display_, x0, y0));
    EXPECT_TRUE(parlino::test::press_pointer(display_, true));
    // One step at most every 20 ms: a motion for every turn of the loop would keep the page's
    // messages from ever being served.
    int step = 0;
    auto last = std::chrono::steady_clock::now() - 1s;
    const bool ok = (*shell)->run_until([&] {
      if (std::chrono::steady_clock::now() - last >= 20ms) {
        last = std::chrono::steady_clock::now();
        ++step;
        const int k = std::min(step, 20);
        (void)parlino::test::move_pointer(display_, x0 + 3 * k + (step > 20 ? step % 2 : 0), y0 + 2 * k);
      }
      return step > 20 && done();
    }, kWmBound);
    EXPECT_TRUE(parlino::test::move_pointer(display_, x0 + 60, y0 + 40));
    EXPECT_TRUE(parlino::test::press_pointer(display_, false));
    (*shell)->sync_display();
    return ok;
  };

  // A drag on a window without the setting leaves it where it is and reaches its page.
  const auto fixed = *parlino::test::window_geometry(display_, "fixed");
  ASSERT_TRUE(drag("fixed", [&] { return seen("fixed", "mousedown") == 1; }));
  ASSERT_TRUE(parlino::test::move_pointer(display_, fixed.x + 200, fixed.y + 140, true));
  ASSERT_TRUE((*shell)->run_until([&] { return seen("fixed", "click") == 1; }, kWmBound));
  const auto after = *parlino::test::window_geometry(display_, "fixed");
  EXPECT_EQ(after.x, fixed.x);
  EXPECT_EQ(after.y, fixed.y);

  // The same drag on a window movable by its background moves it with the pointer.
  const auto start = *parlino::test::window_geometry(display_, "movable");
  ASSERT_TRUE(drag("movable", [&] {
    const auto g = parlino::test::window_geometry(display_, "movable");
    return g && g->x - start.x >= 59 && g->y - start.y >= 39;
  })) << "the window did not follow the pointer";
  // The window manager applies the motions of the drag on its own time, so the window comes to rest
  // where the pointer let go of it only after the release.
  parlino::test::WindowGeometry moved{};
  ASSERT_TRUE((*shell)->run_until([&] {
    const auto g = parlino::test::window_geometry(display_, "movable");
    if (g) moved = *g;
    return g && g->x - start.x == 60 && g->y - start.y == 40;
  }, kWmBound)) << "the window did not rest where the pointer let go: moved by (" << moved.x - start.x << ", "
                << moved.y - start.y << ")";
  EXPECT_EQ(seen("movable", "mousedown"), 1) << "the press that began the move reached the page";

  // A press released in place is the page's click, and the window stays.
  ASSERT_TRUE(parlino::test::move_pointer(display_, moved.x + 120, moved.y + 80, true));
  ASSERT_TRUE((*shell)->run_until([&] { return seen("movable", "click") == 1; }, kWmBound));
  EXPECT_EQ(parlino::test::window_geometry(display_, "movable")->x, moved.x);
}

// Without the status item a close minimises the main window, so that it stays in the task bar; the
// item's restore brings it back.
TEST_F(GtkWindowManagerTest, ClosingTheMainWindowWithoutTheStatusItemMinimisesItAndRestoreBringsItBack) {
  Handlers handlers;
  handlers.window_event = [](App& app, Window& w, WindowEvent& e) {
    if (w.label() != "main" || e.kind != WindowEvent::Kind::CloseRequested) return;
    e.prevent_close();
    tray::close_main_window(app);
  };
  auto c = config();
  auto main = test::window_options("main", "/index.html");
  main.title = "main";
  main.size = {400, 300};
  c.windows.push_back(main);
  auto shell = GtkShell::create(std::move(c), std::move(handlers));
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  App app = (*shell)->app();
  (void)app.manage(std::make_shared<tray::TrayAvailability>(tray::TrayAvailability{false}));
  Window window = *app.window("main");
  ASSERT_TRUE((*shell)->run_until([&] { return parlino::test::window_viewable(display_, "main"); }, kWmBound));

  ASSERT_TRUE(parlino::test::request_window_close(display_, "main"));
  ASSERT_TRUE((*shell)->run_until([&] { return window.is_minimized().value_or(false); }, kWmBound))
      << "the window manager never iconified the window";
  (*shell)->sync_display();
  EXPECT_FALSE(parlino::test::window_viewable(display_, "main"));
  EXPECT_TRUE(window.is_visible().value_or(false)) << "minimised, not hidden";
  EXPECT_TRUE(app.window("main")) << "the window is kept";

  tray::restore_control_panel(app, "tray");
  ASSERT_TRUE((*shell)->run_until([&] {
    return !window.is_minimized().value_or(true) && parlino::test::window_viewable(display_, "main");
  }, kWmBound)) << "the restore did not bring the window back";
}

// A decorated window's outer position and size are those of the frame the window manager drew
// around it, as the server has it.
TEST_F(GtkWindowManagerTest, AWindowsOuterPositionAndSizeAreThoseOfItsFrame) {
  auto c = config();
  auto main = test::window_options("main", "/index.html");
  main.title = "main";
  main.size = {400, 300};
  main.position = Position{80, 60};
  c.windows.push_back(main);
  auto shell = GtkShell::create(std::move(c), Handlers{});
  ASSERT_TRUE(shell) << shell.error().report();
  ASSERT_TRUE((*shell)->start());
  App app = (*shell)->app();
  Window window = *app.window("main");
  std::optional<parlino::test::ShapeRect> frame;
  ASSERT_TRUE((*shell)->run_until(
      [&] {
        const auto inner = parlino::test::window_geometry(display_, "main");
        frame = inner ? parlino::test::frame_on_root(display_, inner->id) : std::nullopt;
        return frame && frame->height > inner->height;  // framed, with a title bar
      },
      kWmBound))
      << "the window manager never framed the window";
  std::optional<Position> at;
  std::optional<Size> size;
  EXPECT_TRUE((*shell)->run_until(
      [&] {
        at = window.outer_position().value_or(Position{-1, -1});
        size = window.outer_size().value_or(Size{});
        return *at == Position{frame->x, frame->y} && *size == Size{frame->width, frame->height};
      },
      kWmBound))
      << "outer " << at->x << "," << at->y << " " << size->width << "x" << size->height << " against the frame's "
      << frame->x << "," << frame->y << " " << frame->width << "x" << frame->height;
  const auto inner = window.inner_size();
  ASSERT_TRUE(inner);
  EXPECT_GT(size->height, inner->height);
}

}  // namespace
}  // namespace parlino::shell
