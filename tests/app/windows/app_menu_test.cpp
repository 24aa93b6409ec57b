// The application menu over the headless shell and the simulated menu host: the menu bar it
// builds, its labels in two languages, its failures, and what its entries do.
#include <gtest/gtest.h>

#include "app/windows/app_menu.h"
#include "app/quit_coordination.h"
#include "app/neighbours.h"
#include "core/log.h"
#include "app/desktop_fixture.h"
#include "locale/locale.h"
#include "tray/control_panel.h"

namespace parlino::app {
namespace {

using EntryKind = platform::MenuEntry::Kind;

// Also the value that the About entry is expected to hand to the menu host unchanged.
const platform::AboutInfo kAbout{.name = "Parlino", .version = "0.1.20", .copyright = "", .author = ""};

// Fixes the locale to en-US so that labels can be compared as text, and on the way out resets both
// the locale and the neighbour handlers, which are set through free functions and would otherwise
// carry over to the next test.
class MenuTest : public test::DesktopTest {
 protected:
  MenuTest() { (void)locale::initialize(*locale::UiLanguagePreference::parse("en-US")); }
  ~MenuTest() override {
    (void)locale::initialize(locale::UiLanguagePreference::system());
    install_neighbours({});
  }

  // Starts with quit coordination and the menu installed, as the set-up does.
  void start_installed() {
    start({"main", "settings"}, [this](shell::App& app) -> Result<void> {
      auto [sender, receiver] = rt::channel<tray::TrayAction>();
      // Keeps the receiving end in the fixture, so a test can read the quit actions that the
      // coordination sends.
      actions.emplace(std::move(receiver));
      // Comes before the menu, and a failure here returns its error at once, so the menu is not
      // installed.
      PARLINO_TRY(quit_coordination::install(app, std::move(sender)));
      return app_menu::install(app, kAbout);
    });
    await_export();
  }
  // Until the menu's export has ended.
  void await_export() {
    auto menu = app().state<app_menu::ApplicationMenu>();
    ASSERT_TRUE(menu);
    // Checked first because waiting on a future without a shared state is undefined.
    if (menu->export_done.valid()) menu->export_done.wait();
  }
  // Needs an export that succeeded; tests in which it fails look at the host directly.
  platform::MenuBar bar() {
    await_export();
    return menu_bar_host->exported().value();
  }
  // Searches the top level of the bar only. An unknown id records a failure and gives back an
  // empty entry, so the test goes on.
  platform::MenuEntry menu(std::string_view id) {
    for (const auto& m : bar().menus)
      if (m.id == id) return m;
    ADD_FAILURE() << "no menu " << id;
    return {};
  }
  // Chooses as the desktop does: the choice reaches the main thread.
  void choose(std::string_view id) {
    // The entries must have been exported before one can be chosen.
    await_export();
    menu_bar_host->choose(id);
    headless->pump();
  }

  std::optional<tray::ActionReceiver> actions;
};

TEST_F(MenuTest, TheApplicationMenuHoldsElevenEntriesAndHelpEndsTheHelpMenu) {
  start_installed();
  EXPECT_EQ(menu_bar_host->window(), app().window("main")->native_id().value());
  const auto application = bar().menus.front();
  EXPECT_EQ(application.label, "Parlino");
  // Fatal on a mismatch, because the checks below index the children up to 10.
  ASSERT_EQ(application.children.size(), 11u);
  const std::vector<std::pair<EntryKind, std::string>> expected = {
      {EntryKind::Item, "About Parlino"}, {EntryKind::Separator, ""},       {EntryKind::Item, "Settings\u2026"},
      {EntryKind::Separator, ""},         {EntryKind::Item, "Services"},    {EntryKind::Separator, ""},
      {EntryKind::Item, "Hide Parlino"},  {EntryKind::Item, "Hide Others"}, {EntryKind::Item, "Show All"},
      {EntryKind::Separator, ""},         {EntryKind::Item, "Quit"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(application.children[i].kind, expected[i].first) << i;
    EXPECT_EQ(application.children[i].label, expected[i].second) << i;
  }
  EXPECT_EQ(application.children[2].id, app_menu::kSettingsId);
  EXPECT_EQ(application.children[2].shortcut, "Control+comma");
  EXPECT_EQ(application.children[10].id, app_menu::kQuitId);
  EXPECT_EQ(application.children[10].shortcut, "Control+q");
  EXPECT_FALSE(application.children[4].enabled);  // Services
  EXPECT_FALSE(application.children[7].enabled);  // Hide Others
  const auto help = menu("menu.help");
  ASSERT_FALSE(help.children.empty());
  // Compares the whole entry and not only its label, so a changed id or kind fails as well.
  EXPECT_EQ(help.children.back(), platform::MenuEntry::item(std::string(app_menu::kHelpId), "Help"));
  std::vector<std::string> titles;
  for (const auto& m : bar().menus) titles.push_back(m.label);
  EXPECT_EQ(titles, (std::vector<std::string>{"Parlino", "File", "Edit", "View", "Window", "Help"}));
}

TEST_F(MenuTest, ALanguageChangeRelabelsTheProgramsEntriesAndTheMenuTitlesOnly) {
  start_installed();
  (void)locale::initialize(*locale::UiLanguagePreference::parse("de-DE"));
  // Changing the locale alone is not taken to relabel the menu; this call brings the new texts
  // into the exported bar.
  ASSERT_TRUE(app_menu::refresh_language(app()));
  const auto application = bar().menus.front();
  EXPECT_EQ(application.label, "Parlino");
  // A standard entry stays in English, while the program's own Settings and Quit are translated.
  EXPECT_EQ(application.children[0].label, "About Parlino");
  EXPECT_EQ(application.children[2].label, "Einstellungen\u2026");
  EXPECT_EQ(application.children[10].label, "Beenden");
  EXPECT_EQ(menu("menu.file").label, "Ablage");
  EXPECT_EQ(menu("menu.help").label, "Hilfe");
  EXPECT_EQ(menu("menu.help").children.back().label, "Hilfe");
}

TEST_F(MenuTest, InstallFailsOnAMissingMenuAndASecondInstall) {
  // Starts without a menu, so the installs below are the first ones on this app.
  start({"main"});
  struct Case {
    platform::MenuBar defaults;
    std::string_view error;
  };
  auto without_help = platform::MenuBar::default_for("Parlino");
  // Help is the last menu of the default bar, so dropping the last one takes it away.
  without_help.menus.pop_back();
  auto item_first = platform::MenuBar::default_for("Parlino");
  // A plain item in first place has no children to extend, so it counts as no application menu,
  // just like the empty bar.
  item_first.menus.front() = platform::MenuEntry::item("x", "Parlino");
  const Case cases[] = {{{}, app_menu::kApplicationMenuUnavailable},
                        {item_first, app_menu::kApplicationMenuUnavailable},
                        {without_help, app_menu::kHelpMenuUnavailable}};
  for (const auto& c : cases) {
    auto installed = app_menu::install_from(app(), c.defaults, kAbout);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), c.error);
  }
  // None of the failed attempts exported a bar, and they do not count as installed: the next
  // install succeeds.
  EXPECT_FALSE(menu_bar_host->exported());
  ASSERT_TRUE(app_menu::install(app(), kAbout));
  const auto first = bar();
  // Uses another name, so a bar rebuilt by the refused install would differ from the first.
  auto again = app_menu::install(app(), {.name = "Other", .version = "", .copyright = "", .author = ""});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), app_menu::kAlreadyInstalled);
  EXPECT_EQ(bar(), first);
}

TEST_F(MenuTest, WithoutARegistrarTheMenuIsAbsentAndInstallSucceeds) {
  // Must be set before the install, which is what starts the export.
  menu_bar_host->fail_with("no application menu registrar took the menu");
  start({"main"});
  log::Capture capture;
  ASSERT_TRUE(app_menu::install(app(), kAbout));
  await_export();
  EXPECT_EQ(capture.with_message("application menu unavailable on this desktop").size(), 1u);
  // With no menu on the desktop a language change still succeeds, so callers need not ask whether
  // the menu is there.
  EXPECT_TRUE(app_menu::refresh_language(app()));
}

TEST_F(MenuTest, EntriesOpenSettingsShowAboutAndQuitUnlessAQuitIsPending) {
  // Declared before the handler that captures it by reference, as it has to outlive every choice
  // made below.
  std::vector<std::optional<std::string>> opened;
  Neighbours n;
  n.open_settings = [&](std::optional<std::string> section) -> Result<void> {
    opened.push_back(std::move(section));
    return {};
  };
  install_neighbours(n);
  start_installed();
  choose(app_menu::kSettingsId);
  choose(app_menu::kHelpId);
  // Settings opens with no section, while Help opens the same window at "help".
  EXPECT_EQ(opened, (std::vector<std::optional<std::string>>{std::nullopt, "help"}));
  choose(platform::kStandardAboutId);
  EXPECT_EQ(menu_bar_host->abouts(), std::vector<platform::AboutInfo>{kAbout});
  // An id that no entry has must be ignored; the later count of two opened sections would show it
  // if it were not.
  choose("unknown");

  // Without the status item, Hide leaves the main window minimised; Show All brings it back.
  ASSERT_TRUE(app().window("main")->show());
  choose(platform::kStandardHideId);
  EXPECT_TRUE(headless->record("main")->minimized);
  choose(platform::kStandardShowAllId);
  EXPECT_FALSE(headless->record("main")->minimized);

  // Control+Q in the main window quits as the menu's Quit does; elsewhere it is the page's.
  EXPECT_FALSE(headless->shortcut("settings", "Control+q"));
  EXPECT_TRUE(headless->shortcut("main", "Control+q"));
  headless->pump();
  ASSERT_TRUE(quit_coordination::is_pending(app()));
  // Takes the one quit out of the channel, so the empty channel below proves that the second Quit
  // sent nothing new.
  auto action = actions->try_recv();
  ASSERT_TRUE(action);
  EXPECT_EQ(std::get<tray::action::Quit>(*action).request_id, "1");
  // While the quit is pending only Quit still acts: it asks again and is answered later.
  choose(app_menu::kSettingsId);
  // Still the two openings from before the quit, so the choice of Settings was dropped.
  EXPECT_EQ(opened.size(), 2u);
  choose(app_menu::kQuitId);
  EXPECT_FALSE(actions->try_recv());
  EXPECT_TRUE(quit_coordination::is_pending(app()));
}

// The menu has no caller to return an error to, so the failed choice must leave exactly one log
// line.
TEST_F(MenuTest, AFailedCommandIsLogged) {
  start_installed();
  log::Capture capture;
  choose(app_menu::kSettingsId);  // no settings window handler installed
  const auto lines = capture.with_message("macOS menu command could not complete");
  ASSERT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace parlino::app
