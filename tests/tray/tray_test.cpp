// The status item on the simulated status area and the headless shell: its icon, its menu, its
// clicks, and what happens to the main window with and without it.
#include <gtest/gtest.h>

#include <atomic>

#include "locale/locale.h"
#include "platform/sim/status_item.h"
#include "shell/headless/headless_shell.h"
#include "tray/control_panel.h"
#include "tray/icon.h"
#include "tray/tray.h"

namespace parlino::tray {
namespace {

using platform::MenuEntry;
using platform::MouseButton;

class CountingTermination final : public Termination {
 public:
  Result<void> request_quit() override {
    ++quits;
    return {};
  }
  rt::Task<Result<bool>> prepare_shutdown(std::string) override { co_return true; }
  Result<void> cancel_shutdown(const std::string&) override { return {}; }
  std::atomic<int> quits{0};
};

// A headless application with a hidden main window and a simulated status area.
struct TrayWorld {
  TrayWorld() {
    platform::install_status_area(area);
    shell::ShellConfig config;
    shell::WindowOptions main;
    main.label = "main";
    main.url = "/index.html";
    main.visible = false;
    config.windows.push_back(main);
    shell::Handlers handlers;
    handlers.window_event = [](shell::App& app, shell::Window& window, shell::WindowEvent& event) {
      if (window.label() == "main" && event.kind == shell::WindowEvent::Kind::CloseRequested) {
        event.prevent_close();
        close_main_window(app);
      }
    };
    shell = std::make_unique<shell::HeadlessShell>(std::move(config), std::move(handlers));
    EXPECT_TRUE(shell->start());
    (void)locale::initialize(*locale::UiLanguagePreference::parse("en-US"));
  }
  ~TrayWorld() {
    (void)locale::initialize(locale::UiLanguagePreference::system());
    platform::install_status_area(nullptr);
  }

  Tray create() { return Tray::create(shell->app(), "Parlino", termination); }
  shell::HeadlessWindowRecord main() const { return *shell->record("main"); }

  std::shared_ptr<platform::sim::SimStatusArea> area = std::make_shared<platform::sim::SimStatusArea>();
  std::shared_ptr<CountingTermination> termination = std::make_shared<CountingTermination>();
  std::unique_ptr<shell::HeadlessShell> shell;
};

class TrayTest : public ::testing::Test, protected TrayWorld {};

TEST(TrayIcon, FiveBarsOfBlackCoverage) {
  const auto icon = rasterize_icon();
  ASSERT_EQ(icon.size(), 5184u);
  auto alpha = [&](int row, int column) { return int(icon[(row * kIconSize + column) * 4 + 3]); };
  EXPECT_EQ(alpha(18, 18), 255);
  EXPECT_EQ(alpha(18, 19), 127);
  EXPECT_EQ(alpha(18, 20), 0);
  EXPECT_EQ(alpha(0, 18), 0);  // the tallest bar ends short of the edge
  for (std::size_t i = 0; i < icon.size(); i += 4) EXPECT_EQ(icon[i] | icon[i + 1] | icon[i + 2], 0) << i;
  // Symmetric around the centre line y = 18.
  for (int r = 0; r < kIconSize; ++r)
    for (int c = 0; c < kIconSize; ++c) ASSERT_EQ(alpha(r, c), alpha(35 - r, c)) << r << "," << c;
}

TEST_F(TrayTest, TheItemCarriesItsIdTooltipIconAndLocalisedMenu) {
  auto tray = create();
  ASSERT_TRUE(tray.has_item());
  EXPECT_TRUE(has_tray_icon(shell->app()));
  const auto items = area->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->id(), "parlino-tray");
  EXPECT_EQ(items[0]->tooltip(), "Parlino");
  EXPECT_TRUE(items[0]->icon().template_image);
  EXPECT_EQ(items[0]->icon().rgba, rasterize_icon());
  EXPECT_EQ(items[0]->menu(), (std::vector<MenuEntry>{MenuEntry::item("dashboard", "Open Parlino"), MenuEntry::separator(),
                                                      MenuEntry::item("exit", "Quit")}));

  (void)locale::initialize(*locale::UiLanguagePreference::parse("de-DE"));
  ASSERT_TRUE(refresh_language(shell->app()));
  EXPECT_EQ(items[0]->menu()[0].label, "Parlino öffnen");
  EXPECT_EQ(items[0]->menu()[2].label, "Beenden");
  EXPECT_TRUE(tray.take_receiver());
  EXPECT_FALSE(tray.take_receiver());
}

TEST_F(TrayTest, WithoutAStatusAreaTheTrayHasNoItemAndTheWindowIsOnlyMinimised) {
  area->fail_with("no status notifier watcher");
  auto tray = create();
  EXPECT_FALSE(tray.has_item());
  EXPECT_FALSE(has_tray_icon(shell->app()));
  EXPECT_TRUE(refresh_language(shell->app()));  // nothing to relabel

  shell->window_event("main", shell::WindowEvent(shell::WindowEvent::Kind::CloseRequested));
  shell->pump();
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().minimized);
}

TEST_F(TrayTest, WithTheItemCloseHidesAndTheMenuAndLeftClickRestore) {
  auto tray = create();
  ASSERT_TRUE(shell->record("main"));
  auto item = area->items().at(0);
  ASSERT_TRUE(shell->app().window("main")->show());
  shell->window_event("main", shell::WindowEvent(shell::WindowEvent::Kind::CloseRequested));
  shell->pump();
  EXPECT_FALSE(main().visible);
  EXPECT_FALSE(main().minimized);

  // The secondary buttons and unknown entries leave it hidden.
  item->click(MouseButton::Right);
  item->click(MouseButton::Middle);
  item->choose("unknown");
  shell->pump();
  EXPECT_FALSE(main().visible);

  item->choose("dashboard");
  shell->pump();
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().focused);

  shell->window_event("main", shell::WindowEvent(shell::WindowEvent::Kind::CloseRequested));
  shell->pump();
  ASSERT_FALSE(main().visible);
  item->click(MouseButton::Left);
  shell->pump();
  EXPECT_TRUE(main().visible);
  EXPECT_TRUE(main().focused);

  EXPECT_EQ(termination->quits.load(), 0);
  item->choose("exit");
  shell->pump();
  EXPECT_EQ(termination->quits.load(), 1);
}

TEST_F(TrayTest, FirstWindowStateFollowsTheItemAndTheLaunchAtLogin) {
  struct Case {
    bool item;
    bool at_login;
    bool visible;
    bool focused;
  };
  const Case cases[] = {
      {true, true, false, false},
      {true, false, true, true},
      {false, true, true, false},
      {false, false, true, false},
  };
  for (const auto& c : cases) {
    TrayWorld fresh;  // availability is registered once per application
    if (!c.item) fresh.area->fail_with("no watcher");
    auto tray = fresh.create();
    start_window_recovery(fresh.shell->app(), c.at_login);
    fresh.shell->pump();
    EXPECT_EQ(fresh.main().visible, c.visible) << c.item << c.at_login;
    EXPECT_EQ(fresh.main().focused, c.focused) << c.item << c.at_login;
  }
}

}  // namespace
}  // namespace parlino::tray
