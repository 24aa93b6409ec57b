/*
 * Builds the application's menu bar, exports it to the desktop for the main window and carries out
 * the entries the user chooses. Installing registers two managed states: the map from entry id to
 * message id, and the bar with its export. The export runs on the blocking pool and posts each
 * choice back to the main thread for dispatch. A language change rewrites the stored bar's labels
 * and pushes them to the export; the menu's mutex guards the bar and the export between these
 * threads.
 */
#include "app/windows/app_menu.h"

#include <algorithm>
#include <array>

#include "app/quit_coordination.h"
#include "app/neighbours.h"
#include "core/log.h"
#include "core/runtime.h"
#include "locale/locale.h"
#include "tray/control_panel.h"

namespace parlino::app::app_menu {
namespace {

using platform::MenuEntry;
using platform::StandardItem;

constexpr std::string_view kMenuTarget = "parlino_client::app::macos_menu";
constexpr std::string_view kMainWindow = "main";
// The left side is compared with the default bar's own titles, the right side is the message shown
// instead; a menu with another title keeps it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMenuTitles{{
    {"File", "native.menu.file"},
    {"Edit", "native.menu.edit"},
    {"View", "native.menu.view"},
    {"Window", "native.menu.window"},
    {"Help", "native.menu.help"},
}};

void relabel(std::vector<MenuEntry>& entries, const MenuLabels& labels) {
  for (auto& entry : entries) {
    // Standard entries keep the label the platform gave them, even if their id were in the map.
    if (entry.kind == MenuEntry::Kind::Separator || entry.standard != StandardItem::None) continue;
    if (auto it = labels.message_ids.find(entry.id); it != labels.message_ids.end()) entry.label = text(it->second);
    // Children are visited whether or not the submenu's own title was in the map.
    if (entry.kind == MenuEntry::Kind::Submenu) relabel(entry.children, labels);
  }
}

// The desktop's own behaviour of the standard entries, on the main window.
void run_standard(const shell::App& app, std::string_view id) {
  // The window may be missing: About and Hide work without it, the other entries then do nothing.
  auto main = app.window(kMainWindow);
  if (id == platform::kStandardAboutId) {
    auto menu = app.state<ApplicationMenu>();
    if (!menu) return;
    platform::AboutInfo about;
    {
      // The details are copied under the lock so that the mutex is not held while the About window
      // is being shown.
      std::lock_guard lock(menu->mutex);
      about = menu->about;
    }
    if (auto shown = platform::menu_bar_host()->show_about(about); !shown)
      log::warn(kMenuTarget, "the About window could not be shown", {{"error", shown.error().message()}});
  } else if (id == platform::kStandardHideId) {
    tray::close_main_window(app);
  } else if (id == platform::kStandardShowAllId && main) {
    (void)main->unminimize();
    (void)main->show();
  } else if (id == platform::kStandardCloseId && main) {
    (void)main->close();
  } else if (id == platform::kStandardMinimizeId && main) {
    (void)main->minimize();
  } else if (id == platform::kStandardZoomId && main) {
    (void)main->toggle_maximize();
  }
}

Result<void> open_settings(std::optional<std::string> section) {
  // The hook can be unset, which is reported as an error instead of being called.
  auto open = neighbours().open_settings;
  if (!open) return fail("the in-app settings are unavailable");
  return open(std::move(section));
}

}  // namespace

std::string text(std::string_view message_id) {
  std::string shown = locale::format(message_id);
  if (message_id == "index.settings") shown += "\u2026";
  return shown;
}

Result<void> install(const shell::App& app, platform::AboutInfo about) {
  // The bar is built in its own statement because the next one moves `about`, and with it the name
  // used here.
  auto defaults = platform::MenuBar::default_for(about.name);
  return install_from(app, std::move(defaults), std::move(about));
}

Result<void> install_from(const shell::App& app, platform::MenuBar bar, platform::AboutInfo about) {
  // The first menu is replaced below, so it has to exist and be a submenu.
  if (bar.menus.empty() || bar.menus.front().kind != MenuEntry::Kind::Submenu) return fail(kApplicationMenuUnavailable);
  auto labels = std::make_shared<MenuLabels>();
  for (const auto& menu : bar.menus) {
    if (menu.kind != MenuEntry::Kind::Submenu) continue;
    // Menus are found by title but stored by id. Once "File" has been translated its title no
    // longer matches, while its id still leads to "native.menu.file" at every later relabelling.
    for (auto [title, message] : kMenuTitles)
      if (menu.label == title) labels->message_ids.emplace(menu.id, message);
  }
  auto help = std::ranges::find_if(
      bar.menus, [](const MenuEntry& m) { return m.kind == MenuEntry::Kind::Submenu && m.label == "Help"; });
  if (help == bar.menus.end()) return fail(kHelpMenuUnavailable);

  // This refers into `about`, so it may only be used until `about` is moved into the managed menu.
  const std::string& name = about.name;
  const MenuEntry& first = bar.menus.front();
  // The new submenu is complete before it is assigned, so it can still read the id and label of
  // the entry it replaces. Assigning in place also keeps the `help` iterator valid; inserting or
  // removing a menu here could break it.
  bar.menus.front() = MenuEntry::submenu(
      first.id, first.label,
      {platform::MenuBar::standard(StandardItem::About, name), MenuEntry::separator(),
       MenuEntry::item(std::string(kSettingsId), text("index.settings"), "Control+comma"), MenuEntry::separator(),
       platform::MenuBar::standard(StandardItem::Services, name), MenuEntry::separator(),
       platform::MenuBar::standard(StandardItem::Hide, name), platform::MenuBar::standard(StandardItem::HideOthers, name),
       platform::MenuBar::standard(StandardItem::ShowAll, name), MenuEntry::separator(),
       MenuEntry::item(std::string(kQuitId), text("native.tray.quit"), "Control+q")});
  help->children.push_back(MenuEntry::item(std::string(kHelpId), text("navigation.help")));
  labels->message_ids.emplace(kSettingsId, "index.settings");
  labels->message_ids.emplace(kQuitId, "native.tray.quit");
  labels->message_ids.emplace(kHelpId, "navigation.help");
  // A second install ends here, before a second menu is registered or exported.
  if (!app.manage(labels)) return fail(kAlreadyInstalled);

  auto menu = std::make_shared<ApplicationMenu>();
  menu->bar = std::move(bar);
  menu->about = std::move(about);
  // No lock is needed yet, since the menu is not shared until it is managed.
  relabel(menu->bar.menus, *labels);
  auto main = app.window(kMainWindow);
  auto window_id = main ? main->native_id() : Result<std::uint64_t>(fail("the main window is unavailable"));
  if (!window_id) {
    log::warn(kMenuTarget, "application menu unavailable on this desktop", {{"error", window_id.error().message()}});
    (void)app.manage(menu);
    // Still a success: the bar is managed without an export, so About and relabelling keep working
    // on the stored state. `export_done` stays invalid, and refresh_language therefore does not
    // wait for it.
    return {};
  }
  auto done = std::make_shared<std::promise<void>>();
  // Set before the menu is managed, because refresh_language reads the future without taking the
  // mutex.
  menu->export_done = done->get_future().share();
  (void)app.manage(menu);
  // The export's bus calls run off the main thread; a relabelling meanwhile is sent once it ends.
  auto export_bar = [app, host = platform::menu_bar_host(), id = *window_id, menu, done] {
    platform::MenuBar shown;
    {
      // Exporting works on a copy, so the mutex is free during the desktop calls.
      std::lock_guard lock(menu->mutex);
      shown = menu->bar;
    }
    // The choice is only a view, so it is copied into a string that lives until the main thread
    // runs the posted job.
    auto exported = host->export_menu(id, shown, [app](std::string_view choice) {
      (void)app.post([app, choice = std::string(choice)] { handle_menu_event(app, choice); });
    });
    if (exported) {
      std::lock_guard lock(menu->mutex);
      menu->exported = std::move(*exported);
      // Compares the stored bar with the copy that was exported and sends an update only if they
      // differ.
      if (menu->bar != shown) {
        if (auto updated = menu->exported->update(menu->bar); !updated)
          log::warn(kMenuTarget, "the application menu could not be relabelled", {{"error", updated.error().message()}});
      }
    } else {
      log::warn(kMenuTarget, "application menu unavailable on this desktop", {{"error", exported.error().message()}});
    }
    // Reached after success and failure alike, with the mutex released; a waiting refresh_language
    // continues from here.
    done->set_value();
  };
  (void)rt::spawn(rt::spawn_blocking(std::move(export_bar)));
  return {};
}

Result<void> refresh_language(const shell::App& app) {
  auto labels = app.state<MenuLabels>();
  auto menu = app.state<ApplicationMenu>();
  if (!labels || !menu) return {};
  // The wait has to come before the lock: the export job takes the same mutex to store its result,
  // so waiting while holding it would deadlock.
  if (menu->export_done.valid()) menu->export_done.wait();
  std::lock_guard lock(menu->mutex);
  relabel(menu->bar.menus, *labels);
  // Without an export only the stored labels change, and that counts as success.
  if (menu->exported) return menu->exported->update(menu->bar);
  return {};
}

void handle_menu_event(const shell::App& app, std::string_view id) {
  Result<void> outcome;
  // Quit is tested before the pending check, so choosing it again still reaches request_quit,
  // while a pending quit makes the other entries do nothing.
  if (id == kQuitId) {
    outcome = quit_coordination::request_quit(app);
  } else if (quit_coordination::is_pending(app)) {
    return;
  } else if (id == kSettingsId) {
    outcome = open_settings(std::nullopt);
  } else if (id == kHelpId) {
    outcome = open_settings("help");
  } else if (id.starts_with("standard.")) {
    // An id that matches no branch leaves the outcome successful, so nothing is logged.
    run_standard(app, id);
  }
  if (!outcome) log::warn(kMenuTarget, "macOS menu command could not complete", {{"error", outcome.error().message()}});
}

}  // namespace parlino::app::app_menu

namespace parlino::app::window_observers {

void cleanup(const shell::App& app) {
  if (!app.is_main_thread())
    log::warn("parlino_client::app::macos_window_events", "macOS window notification cleanup requires the main thread");
}

}  // namespace parlino::app::window_observers
