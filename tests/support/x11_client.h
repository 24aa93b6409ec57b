// A second X client for tests: speaks to a test's windows as a window manager or another program would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlino::test {

// Sends WM_DELETE_WINDOW (the WM_PROTOCOLS message of a window manager's close button) to the
// top-level window titled `title` on `display`. False when the display or the window is not found.
bool request_window_close(const std::string& display, const std::string& title);

// Gives the keyboard focus to the top-level window titled `title` and types `text` into it as key
// presses through XTest: printable ASCII, with "\t" as the Tab key. False when the display, the
// window or a key is not found.
bool type_into_window(const std::string& display, const std::string& title, std::string_view text);
// Keys pressed (true) or released, by key code, on a keyboard device of the server other than an
// XTest device (Xvfb's own keyboard), through XTest's device requests: they reach the master as a
// real keyboard's keys do. False when the display or such a device is not found.
bool keyboard_device_keys(const std::string& display, const std::vector<std::pair<unsigned, bool>>& keys);
// The WM_NAME of the window that has the keyboard focus, or of its nearest titled ancestor; empty when
// none has a title.
std::string focused_window_title(const std::string& display);
// Moves the pointer to (x, y) in root coordinates through XTest, pressing and releasing button 1
// there when `click` is set. False when the display is not found.
bool move_pointer(const std::string& display, int x, int y, bool click = false);
// Presses (`down`) or releases pointer button 1 where the pointer is, through XTest. False when the
// display is not found.
bool press_pointer(const std::string& display, bool down);
// Whether a window manager has announced itself (_NET_SUPPORTING_WM_CHECK on the root window).
bool window_manager_running(const std::string& display);
// Whether a window with this title is mapped (viewable).
bool window_viewable(const std::string& display, const std::string& title);
// Whether the window of this XID is mapped (viewable).
bool window_viewable_id(const std::string& display, std::uint64_t id);

// Where the viewable top-level window titled `title` is, in root coordinates, with the screen's size
// and the minimum size of its WM_NORMAL_HINTS (0 when it names none).
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  int screen_width = 0, screen_height = 0;
  int min_width = 0, min_height = 0;
};
std::optional<WindowGeometry> window_geometry(const std::string& display, const std::string& title);

// The pixels of that window as the screen shows them, 0xRRGGBB, row by row.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};
std::optional<Screenshot> grab_window(const std::string& display, const std::string& title);

}  // namespace parlino::test
