// The notice page in WebKitGTK under the suite's private X server: a window built hidden runs its
// page, which reports ready without ever being shown; the first Show then brings the window up
// and the page renders the term. The page's state is read through a probe command.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <gdk/gdk.h>

#include "app/commands/commands.h"
#include "app/context.h"
#include "app/commands/dictionary_notice_commands.h"
#include "app/windows/dictionary_notice_window.h"
#include "assets/asset_table.h"
#include "core/runtime.h"
#include "shell/gtk/gtk_shell.h"
#include "support/gtk_display.h"
#include "quick_dock/capsule_slot.h"
#include "support/screen_pixels.h"
#include "support/temp_dir.h"
#include "support/x11_client.h"

namespace parlino::dictionary_notice {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = std::chrono::milliseconds(60s);  // a cold WebKit start under load takes seconds

class NoticePageTest : public ::testing::Test {
 protected:
  NoticePageTest() : runtime(rt::Options{.worker_threads = 2}), current(runtime) {}
  ~NoticePageTest() override {
    shell.reset();
    runtime.shutdown();
  }

  void SetUp() override {
    if (parlino::test::in_desktop_child()) {
      desktop = parlino::test::StandInDesktop::start(std::getenv("DISPLAY"), {kWorkArea, kBelowColour, kBelowTitle});
      ASSERT_TRUE(desktop) << "the stand-in desktop did not come up";
    } else {
      auto& display = parlino::test::gtk_test_display();
      if (!display.xvfb) GTEST_SKIP() << "no X server for the page test: " << display.why_not;
    }
    quick_dock::capsule_slot::restore({});
    dispatcher = std::make_shared<shell::Dispatcher>(app::spawn_command_task);
    app::register_dictionary_notice_commands(*dispatcher);
    dispatcher->add("notice_probe", shell::Mode::Inline, [this](nlohmann::json state) {
      probes.push_back(std::move(state));
      return shell::CommandResult<void>();
    }, shell::arg<nlohmann::json>("state"));
    shell::Handlers handlers;
    handlers.invoke = [this](shell::Invocation& inv) {
      if (inv.command != "notice_probe") seen.push_back(inv.command);
      return dispatcher->dispatch(inv);
    };
    shell::ShellConfig config;
    config.assets = &assets::web_assets();
    config.content_security_policy = app::build_context(assets::web_assets()).content_security_policy;
    auto created = shell::GtkShell::create(std::move(config), std::move(handlers));
    ASSERT_TRUE(created) << created.error().report();
    shell = std::move(*created);
    ASSERT_TRUE(shell->start());
    notices = std::make_shared<NoticeService>(shell->app(), app::dictionary_notice_port(shell->app()));
    ASSERT_TRUE(shell->app().manage(notices));
  }

  nlohmann::json probe() {
    const auto before = probes.size();
    auto window = shell->app().window(kNoticeWindow);
    EXPECT_TRUE(window->eval(
        "(() => { const $ = (n) => document.querySelector(`[data-notice-${n}]`);"
        " window.__PARLINO__.invoke('notice_probe', {state: {hidden: $('card').hidden,"
        " term: $('term').textContent, title: $('title').textContent}}); })();"));
    EXPECT_TRUE(shell->run_until([&] { return probes.size() > before; }, kBound));
    return probes.size() > before ? probes.back() : nlohmann::json();
  }
  bool called(std::string_view command) const { return std::ranges::count(seen, command) > 0; }

  // Shows the notice of "Kyoto".
  void render_show() {
    const nlohmann::json entry{{"id", "e1"}, {"term", "Kyoto"}, {"version", 3}, {"activation_id", "a1"},
                               {"activation_version", 3}};
    NoticeEffect show = NoticeEffect::only(NoticeEffect::Kind::Show);
    show.payload = notice_payload("4:1", "u1", 4, entry);
    app::render_dictionary_notice_effect(shell->app(), show);
  }
  // Shows it and runs until the page has rendered it.
  bool show_notice() {
    render_show();
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (probe().value("hidden", true) == false) return true;
      (void)shell->run_until([] { return false; }, 20ms);
    }
    return false;
  }
  bool until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      shell->sync_display();
      if (shell->run_until(done, 33ms)) return true;
    }
    return done();
  }

  static constexpr parlino::test::ShapeRect kWorkArea{0, 50, 2880, 1700};
  static constexpr std::uint32_t kBelowColour = 0x20c040;
  static constexpr const char* kBelowTitle = "below the notice";
  rt::Runtime runtime;
  rt::CurrentRuntime current;
  std::unique_ptr<parlino::test::StandInDesktop> desktop;
  std::shared_ptr<shell::Dispatcher> dispatcher;
  std::unique_ptr<shell::GtkShell> shell;
  std::shared_ptr<NoticeService> notices;
  std::vector<std::string> seen;
  std::vector<nlohmann::json> probes;
};

TEST_F(NoticePageTest, AHiddenWindowsPageReportsReadyAndTheFirstShowRendersTheTerm) {
  ASSERT_TRUE(app::ensure_dictionary_notice_window(shell->app()));
  auto window = *shell->app().window(kNoticeWindow);
  ASSERT_TRUE(shell->run_until([&] { return called("dictionary_notice_ready"); }, kBound))
      << "the page of the hidden window did not report ready";
  EXPECT_FALSE(window.is_visible().value_or(true));
  EXPECT_TRUE(notices->snapshot().ready);

  const nlohmann::json entry{{"id", "e1"}, {"term", "Kyoto"}, {"version", 3}, {"activation_id", "a1"},
                             {"activation_version", 3}};
  NoticeEffect show = NoticeEffect::only(NoticeEffect::Kind::Show);
  show.payload = notice_payload("4:1", "u1", 4, entry);
  app::render_dictionary_notice_effect(shell->app(), show);
  EXPECT_TRUE(window.is_visible().value_or(false));
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  nlohmann::json state;
  while (std::chrono::steady_clock::now() < deadline) {
    state = probe();
    if (state.value("hidden", true) == false) break;
    (void)shell->run_until([] { return false; }, 20ms);
  }
  EXPECT_EQ(state["hidden"], false);
  EXPECT_EQ(state["term"], "Kyoto");
  EXPECT_EQ(state["title"], "Learned a new term");
}

// Over another window of the program, without a compositor and under picom, on the stand-in
// desktop alone and with openbox framing the windows: the notice shows the page's own colours
// inside its outline and the window below outside it, stands where it was placed without taking
// the focus, leaves nothing behind where it no longer reaches once it has shrunk to its content,
// and nothing at all once it is hidden or destroyed (the screen shows the window below as that
// draws itself).
TEST_F(NoticePageTest, DISABLED_OverAnotherWindow) {
  const std::string display = std::getenv("DISPLAY");
  const bool composited = parlino::test::desktop_child_composited();
  ASSERT_TRUE(until([&] { return bool(gdk_screen_is_composited(gdk_screen_get_default())) == composited; }, 20s));
  ASSERT_TRUE(app::ensure_dictionary_notice_window(shell->app()));
  auto notice = *shell->app().window(kNoticeWindow);
  ASSERT_TRUE(shell->run_until([&] { return called("dictionary_notice_ready"); }, kBound));
  const double scale = notice.scale_factor().value();
  const auto created = notice.inner_size().value();
  ASSERT_EQ(created.height, std::lround(app::kNoticeCreateHeight * scale));
  ASSERT_TRUE(app::position_dictionary_notice(shell->app(), notice));
  const auto placed = notice.outer_position().value();
  const parlino::test::ShapeRect tall{placed.x, placed.y, created.width, created.height};

  // Another window of the program under the place, and what the screen shows there without the notice.
  const parlino::test::ShapeRect area{tall.x - 40, tall.y - 40, tall.width + 80, tall.height + 40};
  shell::WindowOptions below;
  below.label = "below";
  below.url = "/forced-update.html";
  below.size = {area.width, area.height};
  below.position = shell::Position{area.x, area.y};
  below.decorations = false;
  below.focusable = false;
  ASSERT_TRUE(shell->app().create_window(below));
  // What the window below draws there, from its own snapshot: it may still change (its texts come
  // a moment after its load).
  const auto dir = std::filesystem::path(PARLINO_TEST_BINARY_DIR);
  const parlino::test::TempDir shots;  // the snapshots, read back by this process alone
  const auto drawn_below = [&](const parlino::test::ShapeRect& r) -> std::optional<parlino::test::Screenshot> {
    const auto png = shots / "dictionary_notice_below.png";
    if (!shell->snapshot_png("below", png, kBound)) return std::nullopt;
    const auto page = parlino::test::read_png(png);
    if (!page || page->width != area.width || page->height != area.height) return std::nullopt;
    parlino::test::keep_png(png);
    return parlino::test::crop(parlino::test::as_shown(*page), {r.x - area.x, r.y - area.y, r.width, r.height});
  };
  // The pixels of `r` where the screen does not show the window below as it draws itself, but for
  // a few (a snapshot may smooth text otherwise than the screen).
  const auto shows_below = [&](const parlino::test::ShapeRect& r) {
    const auto drawn = drawn_below(r);
    const auto shot = parlino::test::grab_screen(display, r.x, r.y, r.width, r.height);
    const std::size_t all = std::size_t(r.width) * std::size_t(r.height);
    const std::size_t differing = drawn && shot ? parlino::test::pixels_differing(*shot, *drawn, 16) : all;
    return differing <= all / 1000 ? 0 : differing;
  };
  ASSERT_TRUE(until([&] { return shows_below(area) == 0; }, kBound)) << "the window below never showed";

  ASSERT_TRUE(show_notice()) << "the page never rendered the notice";
  // Held, as while the pointer rests on it: the notice's countdown would close it.
  ASSERT_TRUE(shell->app().emit(kSuspendEvent, nullptr));
  const auto id = notice.native_id().value();
  ASSERT_TRUE(until([&] { return parlino::test::window_viewable_id(display, id); }, 20s));
  // Shrunk to its content in place: the bottom edge stays.
  ASSERT_TRUE(until([&] { return notice.inner_size().value().height < created.height; }, 20s));
  const auto size = notice.inner_size().value();
  const auto at = notice.outer_position().value();
  EXPECT_LT(size.height, std::lround(140 * scale));
  EXPECT_EQ(at.y + size.height, tall.y + tall.height);
  const parlino::test::ShapeRect card{at.x, at.y, size.width, size.height};

  const std::string stem = std::string("dictionary_notice") + (composited ? "_composited" : "");
  parlino::test::PageOnScreen seen;
  EXPECT_TRUE(until([&] {
    const auto png = shots / (stem + ".png");
    if (!shell->snapshot_png(kNoticeWindow, png, kBound, true)) return false;
    const auto page = parlino::test::read_png(png);
    const auto screen = parlino::test::grab_screen(display, card.x, card.y, card.width, card.height);
    if (!page || !screen) return false;
    parlino::test::keep_png(png);
    parlino::test::write_png(*screen, dir / (stem + "_screen.png"));
    const auto drawn = drawn_below(card);
    if (!drawn) return false;
    seen = parlino::test::page_on_screen(*page, *screen, *drawn);
    return seen.shows_page();
  }, 20s)) << parlino::test::describe(seen) << "; the window itself holds " << [&] {
    // What the program drew into its X window (a compositor shows that): clear all over when the
    // view's frames never reached it.
    const auto own = parlino::test::grab_window_argb(display, id);
    return own ? fmt::format("{} of {} pixels clear", std::ranges::count_if(own->pixels, [](std::uint32_t p) { return p >> 24 == 0; }),
                             own->pixels.size())
               : std::string("nothing readable");
  }();
  // As the server has the window (a window manager may frame or place it otherwise): where the
  // screen was looked at, at the place given, and the focus still on the desktop.
  const auto on_root = parlino::test::window_on_root(display, id);
  ASSERT_TRUE(on_root);
  EXPECT_EQ(fmt::format("{},{} {}x{}", on_root->x, on_root->y, on_root->width, on_root->height),
            fmt::format("{},{} {}x{}", tall.x, tall.y + tall.height - size.height, size.width, size.height));
  EXPECT_EQ(fmt::format("{},{}", at.x, at.y), fmt::format("{},{}", on_root->x, on_root->y));
  EXPECT_EQ(parlino::test::focused_window_title(display), kBelowTitle);
  // Above and beside it the window below shows: nothing left where it no longer reaches, no frame.
  const struct {
    const char* where;
    parlino::test::ShapeRect strip;
  } around[] = {
      {"above", {tall.x, tall.y, tall.width, tall.height - size.height}},
      {"left of", {area.x, card.y, card.x - area.x, card.height}},
      {"right of", {card.x + card.width, card.y, area.x + area.width - card.x - card.width, card.height}},
  };
  std::size_t left = 0;
  for (const auto& a : around)
    EXPECT_TRUE(until([&] { return (left = shows_below(a.strip)) == 0; }, 5s))
        << left << " pixels " << a.where << " the shrunk notice are not the window below's";

  ASSERT_TRUE(notice.hide());
  EXPECT_TRUE(until([&] { return !parlino::test::window_viewable_id(display, id); }, 5s));
  EXPECT_TRUE(until([&] { return (left = shows_below(area)) == 0; }, 5s))
      << left << " pixels where the hidden notice was are not the window below's";

  render_show();
  ASSERT_TRUE(until([&] { return parlino::test::window_viewable_id(display, id) && shows_below(card) > 0; }, 20s));
  ASSERT_TRUE(notice.destroy());
  EXPECT_TRUE(until([&] { return (left = shows_below(area)) == 0; }, 5s))
      << left << " pixels where the destroyed notice was are not the window below's";
}

void run_over_another_window(bool compositor, bool window_manager) {
  parlino::test::run_desktop_child({.test = "NoticePageTest.DISABLED_OverAnotherWindow",
                                    .compositor = compositor,
                                    .window_manager = window_manager});
}
TEST(NoticeDesktopTest, WithoutACompositor) { run_over_another_window(false, false); }
TEST(NoticeDesktopTest, UnderACompositor) { run_over_another_window(true, false); }
TEST(NoticeDesktopTest, UnderOpenbox) { run_over_another_window(false, true); }
TEST(NoticeDesktopTest, UnderOpenboxAndACompositor) { run_over_another_window(true, true); }

}  // namespace
}  // namespace parlino::dictionary_notice
