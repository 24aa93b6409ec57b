// The application menu: the desktop's default menu bar with the application menu rebuilt (About,
// Settings…, Services, Hide, Hide Others, Show All, Quit), a Help entry appended to the Help
// menu, the program's entries and the menus' titles in the interface language. Exported for the
// main window; a desktop that shows no application menus leaves it absent.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/menu_bar.h"
#include "shell/shell.h"

namespace parlino::app::app_menu {

inline constexpr std::string_view kSettingsId = "parlino.macos.settings";
inline constexpr std::string_view kQuitId = "parlino.macos.quit";
inline constexpr std::string_view kHelpId = "parlino.macos.help";
inline constexpr std::string_view kApplicationMenuUnavailable = "the default macOS application menu is unavailable";
inline constexpr std::string_view kHelpMenuUnavailable = "the default Help menu is unavailable";
inline constexpr std::string_view kAlreadyInstalled = "macOS menu is already installed";

// Managed state, registered once by install: menu entry id → message id.
struct MenuLabels {
  std::map<std::string, std::string, std::less<>> message_ids;
};

// Managed state: the application's menu bar and its export (none when the desktop shows no
// application menus). `export_done` is ready once the export has ended either way.
struct ApplicationMenu {
  mutable std::mutex mutex;
  platform::MenuBar bar;
  std::shared_ptr<platform::ExportedMenuBar> exported;
  platform::AboutInfo about;
  std::shared_future<void> export_done;
};

// Main thread, once, with a current runtime: builds the menu bar from the desktop's default one
// and exports it for the main window on the runtime's blocking pool; `refresh_language` waits for
// the export's end. `about` is what the About window shows.
[[nodiscard]] Result<void> install(const shell::App& app, platform::AboutInfo about);
// The same from a given default menu bar.
[[nodiscard]] Result<void> install_from(const shell::App& app, platform::MenuBar defaults, platform::AboutInfo about);
// Relabels every entry listed in MenuLabels in the current interface language; nothing to do
// before install. Any thread.
[[nodiscard]] Result<void> refresh_language(const shell::App& app);
// The message's text in the interface language; "index.settings" gets the ellipsis U+2026.
std::string text(std::string_view message_id);
// A chosen entry, on the main thread.
void handle_menu_event(const shell::App& app, std::string_view id);

}  // namespace parlino::app::app_menu

namespace parlino::app::window_observers {

// When the event loop exits: nothing of the program observes window notifications on this
// desktop, so there is nothing to remove; off the main thread it only warns.
void cleanup(const shell::App& app);

}  // namespace parlino::app::window_observers
