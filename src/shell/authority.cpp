/*
 * Decides whether a page may invoke a built-in command by checking three things: that the page is
 * local, that the key is in a constant table, and that the window's label is in a second one.
 * Nothing is granted per window: every listed label gets the same keys. The tables are
 * compile-time constants that nothing modifies, so lookups need no lock. The key table must stay
 * in ascending byte order, because the lookup is a binary search.
 */
#include "shell/authority.h"

#include <algorithm>
#include <array>

namespace parlino::shell {
namespace {

// The windows of the application's pages; plain labels, no patterns.
constexpr std::array<std::string_view, 8> kLabels = {
    "answer-card", "dictionary-notice", "forced-update", "main", "quick-dock", "rewrite-toast", "settings", "voice-bar",
};

// The default sets of the app, event, image, menu, path, resources, tray, web-view and window
// modules, and the window's close, minimize, start_dragging and toggle_maximize.
constexpr std::array<std::string_view, 96> kAllowed = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|minimize",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|toggle_maximize",
};

}  // namespace

// The span views a constant array with static storage, so callers may keep it for the whole run.
std::span<const std::string_view> granted_window_labels() { return kLabels; }
// Callers see the table in its search order. A new key has to be inserted at its sorted place and
// the array's size raised with it: a size larger than the list would leave empty views at the end,
// which sort before every key and break the order.
std::span<const std::string_view> allowed_builtin_keys() { return kAllowed; }

// All three conditions must hold, and a refusal does not say which one failed. A true result only
// means the key is permitted; whether the shell has a body for it is settled by
// run_builtin_command.
bool builtin_allowed(std::string_view key, std::string_view label, bool local_page) {
  if (!local_page) return false;
  // Keys match whole and case-sensitively: "plugin:window|close" is found, while
  // "plugin:window|set_title" is not in the table and is refused.
  if (!std::binary_search(kAllowed.begin(), kAllowed.end(), key)) return false;
  // A window with a label outside the list gets no built-in command, even when it shows a local
  // page, so a new window needs its label added above.
  return std::find(kLabels.begin(), kLabels.end(), label) != kLabels.end();
}

}  // namespace parlino::shell
