// The quick dock: a small floating window at the bottom centre of the work area with the voice,
// translation and assistant buttons and a menu that opens upwards. This module owns the window's
// life (built while the dock is allowed, lent to the voice capsule while one is on screen), its
// size and place, the layout record the page reads, and the menu rectangles the page reports.
// Window work runs on the main thread; the functions marked "any thread" only change atomics and
// queue main-thread work.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shell/shell.h"

namespace parlino::quick_dock {

inline constexpr std::string_view kWindowLabel = "quick-dock";
inline constexpr std::string_view kPage = "/quick-dock.html";
inline constexpr std::string_view kTarget = "parlino_client::quick_dock";
inline constexpr std::string_view kPresenceEvent = "parlino:quick-dock-presence";
inline constexpr std::string_view kSuspendEvent = "parlino:quick-dock-suspend";
inline constexpr std::string_view kResumeEvent = "parlino:quick-dock-resume";
inline constexpr std::string_view kLayoutEvent = "parlino:quick-dock-layout";
inline constexpr std::string_view kEventLoopGone = "UI event loop is unavailable";
inline constexpr std::string_view kRestricted = "Quick Dock command is restricted to its own window";
inline constexpr auto kHideDelay = std::chrono::milliseconds(100);
inline constexpr auto kTemporaryHide = std::chrono::seconds(180);
inline constexpr auto kWatchdogPeriod = std::chrono::seconds(5);
inline constexpr auto kReconcileDelay = std::chrono::milliseconds(50);
// How long the window may take to reach the geometry last asked of it.
inline constexpr auto kGeometrySettle = std::chrono::milliseconds(500);

// A reading of the dock's flags and counters (any thread, without waiting; the atomics are local
// to dock.cpp).
struct Flags {
  bool enabled = true;
  bool session_hidden = false;
  bool temporarily_hidden = false;
  bool native_visible = false;
  bool native_expanded = false;
  bool menu_open = false;
  std::uint64_t button_count = 3;
  std::uint64_t layout_generation = 1;
  std::uint64_t presence_epoch = 0;
};
Flags flags();
// Marks the hover polling started; whether it had not been (any thread).
bool claim_hover_polling();
// Back to a new process's flags, the counters kept (each test case starts from it).
void forget_flags();

// Signed in, enabled and hidden neither for the session nor for a time.
bool allowed();
// A voice capsule is on screen (the voice bar's flag).
bool voice_holds_dock();
// Allowed, on screen and not lent to a voice capsule.
bool presented();

// ---- layout ----

struct DockBounds {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const DockBounds&) const = default;
};
struct DockLayout {
  double width = 0, height = 0, scale = 1;
  std::uint64_t generation = 0, revision = 0;
  DockBounds visible_bounds;
};
nlohmann::json to_json(const DockLayout& layout);

// A rectangle the page reports, in its logical pixels relative to the window.
struct DockRect {
  double left = 0, top = 0, width = 0, height = 0;
};
// An object with left, top, width and height, or an array of four numbers; null is absent.
[[nodiscard]] Result<std::optional<DockRect>> parse_dock_rect(const nlohmann::json& value);
struct MenuRects {
  std::optional<DockRect> menu, submenu, bridge;
};
MenuRects menu_rects();
void clear_menu_rects();

// The physical size and top-left corner of the window on a work area (physical) at `scale`.
struct Placement {
  int width = 0, height = 0, x = 0, y = 0;
  bool operator==(const Placement&) const = default;
};
Placement placement(const shell::Rect& work, double scale, bool expanded, std::uint64_t buttons);
// The part of a window (inner position and size, physical) inside a work area, in its logical pixels.
DockBounds visible_bounds(const shell::Rect& work, shell::Position inner, double width, double height, double scale);
// Accepted or the reason.
[[nodiscard]] Result<void> validate_menu_rect(const DockRect& rect, const DockLayout& layout, double max_width,
                                              double max_height);
bool point_in_dock_rect(const DockRect& rect, double x, double y);

// ---- the window (main thread unless noted) ----

// Remembers the application whose main thread the queued work goes to (any thread).
void attach(const shell::App& app);
[[nodiscard]] Result<void> create(const shell::App& app);
// Any thread.
[[nodiscard]] Result<void> set_enabled(const shell::App& app, bool enabled);
[[nodiscard]] Result<void> set_buttons(const shell::App& app);
// Any thread: swaps the signed-in flag and, on a change, brings the window in line.
void set_signed_in(const shell::App& app, bool signed_in);
void destroy_on_main(const shell::App& app);
// The window system destroyed the dock's window: the handle goes and the dock is made anew, as at
// its first show. Main thread.
void on_window_lost(const shell::App& app, shell::Window window);
void finish_destroy(const shell::App& app);
[[nodiscard]] Result<void> resize_and_position(const shell::App& app, shell::Window& window, bool expanded);
// Whether the window is still on its way to the geometry last asked of it (a toolkit may move it at
// once and resize it a frame later), for at most kGeometrySettle.
bool geometry_settling(const shell::Window& window);
[[nodiscard]] Result<DockLayout> publish_layout(const shell::App& app, shell::Window& window, bool force);
// Any thread: one correction 50 ms later; requests while one is pending merge into it.
void queue_geometry_reconcile(const shell::App& app, std::string reason);
[[nodiscard]] Result<void> reconcile_geometry(const shell::App& app, shell::Window& window, std::string_view reason);

// The page's commands; errors are plain texts for the page.
[[nodiscard]] Result<DockLayout> set_expanded(const shell::App& app, const shell::Window& caller, bool expanded,
                                              std::optional<std::uint64_t> generation);
[[nodiscard]] Result<DockLayout> set_menu_open(const shell::App& app, const shell::Window& caller, bool open,
                                               std::optional<DockRect> menu, std::optional<DockRect> submenu,
                                               std::optional<DockRect> bridge, std::optional<std::uint64_t> generation);

// ---- visibility ----

[[nodiscard]] Result<void> set_visibility_without_activation(const shell::App& app, shell::Window& window, bool show);
void hide_dock_window(shell::Window& window);
// Announces "in" or "out" to every page; the new presence epoch.
std::uint64_t note_dock_presence(const shell::App& app, std::string_view phase);
// Any thread.
[[nodiscard]] Result<void> hide_for_session(const shell::App& app);
[[nodiscard]] Result<void> hide_for_duration(const shell::App& app, std::chrono::milliseconds duration);
// Any thread: the voice capsule came (false) or went (true).
void queue_voice_visibility(bool restore);
void hide_for_voice_on_main(const shell::App& app);
void show_after_voice_on_main(const shell::App& app);
// Any thread: the page is ready to be seen.
void queue_prepared_dock_show();

}  // namespace parlino::quick_dock
