// The real capsule window and page in WebKitGTK under the suite's private X server: the recording
// capsule sits centred 3 points above the work area, draws an opaque pill at its bottom centre on
// a transparent window, never takes the focus, and a hidden frame unmaps it after its delay. The
// snapshots are written beside the test binary (voice_bar_<mode>.png) for a person to look at.
#include <gtest/gtest.h>

#include <cairo.h>

#include "app/commands.h"
#include "app/context.h"
#include "app/voice_bar_commands.h"
#include "assets/asset_table.h"
#include "core/runtime.h"
#include "keyboard/state.h"
#include "shell/dispatcher.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk_display.h"
#include "support/x11_client.h"
#include "voice_bar/bar.h"
#include "voice_bar/capsule_slot.h"
#include "voice_bar/host_geometry.h"

namespace parlino::voice_bar {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = std::chrono::milliseconds(90s);  // a cold WebKit start under load takes seconds

struct Png {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;
  std::uint8_t alpha(int x, int y) const { return argb[std::size_t(y) * width + x] >> 24; }
};

std::optional<Png> read_png(const std::filesystem::path& path) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  Png png{cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface), {}};
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < png.height; ++y)
    for (int x = 0; x < png.width; ++x)
      png.argb.push_back(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
  cairo_surface_destroy(surface);
  return png;
}

class GtkCapsuleTest : public ::testing::Test {
 protected:
  GtkCapsuleTest() : runtime(rt::Options{.worker_threads = 2}), current(runtime) {}
  ~GtkCapsuleTest() override {
    bar.reset();
    shell.reset();
    runtime.shutdown();
  }

  void SetUp() override {
    auto& display = shell::test::gtk_test_display();
    if (!display.xvfb) GTEST_SKIP() << "no X server for the capsule test: " << display.why_not;
    capsule_slot::slot().voice_bar = false;
    capsule_slot::slot().voice_in_progress = false;
    keyboard::hook_flags().recording_capsule_announced = false;

    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_voice_bar_commands(*dispatcher);
    shell::Handlers handlers;
    handlers.invoke = [this](shell::Invocation& inv) {
      if (inv.command == "voice_bar_layout") layouts.push_back(inv.args["layout"]);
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
  // is 1 and it is unscaled. The page's first frames can take long on a loaded software renderer,
  // so no fixed delay serves.
  bool entry_ended(const std::string& selector) {
    settled = false;
    return cycle_until([&] {
      (void)window().eval("{const s=getComputedStyle(document.querySelector('" + selector +
                          "'));globalThis.__PARLINO__.invoke('test_capsule_style',"
                          "{opacity:s.opacity,transform:s.transform});}");
      return settled;
    });
  }
  bool laid_out(std::string_view mode) {
    return std::ranges::any_of(layouts, [&](const auto& l) { return l["mode"] == mode; });
  }
  shell::Window window() { return *shell->app().window(kWindowLabel); }
  std::string display_name() { return shell::test::gtk_test_display().xvfb->display(); }

  rt::Runtime runtime;
  rt::CurrentRuntime current;
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::GtkShell> shell;
  std::unique_ptr<CapsuleBar> bar;
  std::vector<nlohmann::json> layouts;
  bool settled = false;
};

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
  EXPECT_EQ(at.y + size.height, work.y + work.height - host::round_px(3 * monitor.scale));
  EXPECT_TRUE(parlino::test::window_viewable_id(display_name(), w.native_id().value()));
  EXPECT_FALSE(w.is_focused().value());

  const auto png = std::filesystem::path(PARLINO_TEST_BINARY_DIR) / "voice_bar_recording.png";
  ASSERT_TRUE(shell->snapshot_png(kWindowLabel, png, kBound, true));
  auto shot = read_png(png);
  ASSERT_TRUE(shot);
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

TEST_F(GtkCapsuleTest, TheSignInCardStandsAboveThePill) {
  bar->bridge()->set_system_notice(SystemNoticeCode::SignInRequired, true);
  ASSERT_TRUE(cycle_until([&] { return laid_out("error"); })) << "the page never laid out the card";
  ASSERT_TRUE(entry_ended(".vb-card")) << "the card's entry never ended";
  const auto png = std::filesystem::path(PARLINO_TEST_BINARY_DIR) / "voice_bar_sign_in.png";
  ASSERT_TRUE(shell->snapshot_png(kWindowLabel, png, kBound, true));
  auto shot = read_png(png);
  ASSERT_TRUE(shot);
  // The card is opaque in the middle of the window; the corners stay transparent.
  EXPECT_EQ(shot->alpha(shot->width / 2, shot->height / 2), 255);
  EXPECT_EQ(shot->alpha(1, 1), 0);
  const auto& last = layouts.back();
  EXPECT_GE(last["interactive_bounds"].size(), 1u);
}

}  // namespace
}  // namespace parlino::voice_bar
