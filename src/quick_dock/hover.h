// The pointer over the quick dock: a poll about thirty times a second tests it against the dock's
// drawn shape (pill, panel with its tail, open menu) at the expansion the page last reported, and
// tells the page through `parlino:quick-dock-native-hover`. Polling pauses while the pointer is
// outside the dock window, or the dock is not presented, until the pointer may have entered it. The page's motion reports arrive by
// `quick_dock_motion_snapshot`, which also carries its readiness to be seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "quick_dock/dock.h"

namespace parlino::quick_dock {

inline constexpr std::string_view kNativeHoverEvent = "parlino:quick-dock-native-hover";
inline constexpr std::string_view kOutsidePressEvent = "parlino:quick-dock-outside-press";
inline constexpr auto kHoverPollPeriod = std::chrono::milliseconds(33);
inline constexpr auto kHoverHeartbeat = std::chrono::milliseconds(250);

struct FrontendDiagnostic {
  std::string reason;  // "ready", "suspend", "resume" or "settled"
  std::uint64_t revision = 0;
  bool suspended = false, expanded = false, menu_open = false, render_visible = false, background_present = false,
       panel_in_viewport = false;
  std::int64_t width = 0, height = 0, panel_width = 0, panel_height = 0, panel_left = 0, panel_top = 0;
  std::uint64_t opacity_milli = 0;
  std::int64_t motion_milli = 0;
};
bool plausible(const FrontendDiagnostic& d);

struct MotionSnapshot {
  double progress = 0, velocity = 0, target = 0;
  std::uint64_t revision = 0;
  std::uint64_t button_count = 3;
  std::optional<FrontendDiagnostic> diagnostic;
};
// An object (or an array of its values in order); the error when it cannot be read.
[[nodiscard]] Result<MotionSnapshot> parse_motion_snapshot(const nlohmann::json& value);

// The shape tests, in the window's logical pixels (y downward) at expansion `e`.
bool native_hover_contains(std::uint64_t buttons, const std::optional<MenuRects>& menu, double x, double y,
                           double width, double height, double e);
bool native_menu_hover(const MenuRects& menu, double x, double y);
bool native_tail_menu_hover(std::uint64_t buttons, double x, double y, double height, double e);

// Starts the polling task once (main thread).
void start_hover_polling(const shell::App& app);
// The pointer may have come into the dock window (a crossing, a change of where it takes the mouse,
// a show, a move or a resize): polling resumes until a poll finds it outside (any thread).
void recheck_pointer();
void poll_native_hover(const shell::App& app, shell::Window& window);
// A mouse button was pressed somewhere on the screen while the menu is open (the dock window
// watches the screen's presses then): one outside the pill, the panel and the menu, which the
// page cannot see, tells the page through `parlino:quick-dock-outside-press` (main thread).
void on_screen_press(const shell::App& app, const shell::Window& window);
// Emits the hover state when it changed or 250 ms after the last emission (main thread).
void publish_native_hover(bool hovered, bool tail, bool menu);
void drop_motion_snapshot();
// The command's body; errors are plain texts for the page.
[[nodiscard]] Result<void> motion_snapshot(const shell::Window& caller, const MotionSnapshot& snapshot);

}  // namespace parlino::quick_dock
