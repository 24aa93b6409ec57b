// A second X client for tests: speaks to a test's windows as a window manager or another program would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlino::test {

// Sends WM_DELETE_WINDOW (the WM_PROTOCOLS message of a window manager's close button) to the
// top-level window titled `title` on `display`. False when the display or the window is not found.
bool request_window_close(const std::string& display, const std::string& title);

// Gives the keyboard focus to the top-level window titled `title` and types `text` into it as key
// presses through XTest: printable ASCII, with "\t" as the Tab key and "\n" as the Return key. False when the display, the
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
// Whether the server has the pointer in the window of this XID, or in one inside it, as it routes
// the pointer's events (the windows' shapes and what lies above them counted): a press now goes
// there.
bool pointer_in_window(const std::string& display, std::uint64_t id);
// Whether a window manager has announced itself (_NET_SUPPORTING_WM_CHECK on the root window).
bool window_manager_running(const std::string& display);
// Whether a compositing manager runs on the display's first screen (owns _NET_WM_CM_S0).
bool compositor_running(const std::string& display);
// Whether a window with this title is mapped (viewable).
bool window_viewable(const std::string& display, const std::string& title);
// Whether the window of this XID is mapped (viewable).
bool window_viewable_id(const std::string& display, std::uint64_t id);

// Where the viewable top-level window titled `title` is, in root coordinates, with the screen's size,
// the minimum size of its WM_NORMAL_HINTS (0 when it names none) and its XID.
struct WindowGeometry {
  std::uint64_t id = 0;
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
// The pixels of the window of this XID as it drew them, 0xAARRGGBB (alpha 0xff for a window without
// an alpha channel), row by row.
std::optional<Screenshot> grab_window_argb(const std::string& display, std::uint64_t id);
// The viewable top-level windows (or clients of a window manager's frames) that refuse the focus
// (WM_HINTS input False) and have an alpha channel (depth 32): floating overlays such as a capsule
// or a dock, with where they are in root coordinates.
struct Overlay {
  std::uint64_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};
std::vector<Overlay> viewable_overlays(const std::string& display);
// What a screenshot shows of a floating pill or card around the point (x, y) inside it: the extent
// of the pixels that differ from the `desktop` colour along the row and the column through that
// point (inclusive), the distinct colours inside it, the share of them that is pure black, and
// whether its four corner pixels show the desktop (a rounded outline's do, a box's do not). None
// when the point itself shows the desktop or lies outside the shot.
struct PillPixels {
  int left = 0, top = 0, right = 0, bottom = 0;
  std::size_t colours = 0;
  double black = 0;
  bool corners_show_desktop = false;
};
std::optional<PillPixels> pill_pixels(const Screenshot& shot, int x, int y, std::uint32_t desktop);
// Paints the root window (the desktop behind every window) in one colour, 0xRRGGBB.
bool set_desktop_colour(const std::string& display, std::uint32_t colour);
// The screen's pixels in a rectangle of root coordinates, as the screen shows them.
std::optional<Screenshot> grab_screen(const std::string& display, int x, int y, int width, int height);

// The rectangles of a window's X shape (ShapeBounding: where it is drawn; ShapeInput: where it takes
// the mouse), in its own coordinates; none when the display or the window is not found.
enum class ShapeKind { Bounding, Input };
struct ShapeRect {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<std::vector<ShapeRect>> window_shape(const std::string& display, std::uint64_t id, ShapeKind kind);
// Where the window of this XID is in root coordinates as the server has it (inside a window
// manager's frame or not), with its size; none when the display or the window is not found.
std::optional<ShapeRect> window_on_root(const std::string& display, std::uint64_t id);
// The frame a window manager made for the window of this XID (the child of the root that holds it,
// the window itself when unframed), in root coordinates with its border.
std::optional<ShapeRect> frame_on_root(const std::string& display, std::uint64_t id);
// The viewable windows the server stacks above the window of this XID (above the child of the root
// that holds it, a window manager's frame or the window itself), in root coordinates: a tooltip, a
// menu, another program's window over it. None when the display or the window is not found.
std::optional<std::vector<ShapeRect>> windows_above(const std::string& display, std::uint64_t id);
// The input field of the window's WM_HINTS; none when it sets no such hint.
std::optional<bool> wm_hints_input(const std::string& display, std::uint64_t id);

// A small window of another program, on its own connection, holding the keyboard focus: shown at
// (x, y), given the focus once it is viewable, gone with the object.
class FocusHolder {
 public:
  // None when the display cannot be opened or the window does not become viewable.
  static std::unique_ptr<FocusHolder> show(const std::string& display, int x, int y, const std::string& title);
  ~FocusHolder();
  FocusHolder(const FocusHolder&) = delete;
  FocusHolder& operator=(const FocusHolder&) = delete;

 private:
  FocusHolder() = default;
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

// A stand-in desktop on its own connection: a window manager's EWMH check window announcing
// _NET_WORKAREA, and one plain window of a solid colour filling the screen below everything
// else, which holds the keyboard focus and counts the button presses that reach it. Made before
// the program under test opens the display, as a running desktop would be.
class StandInDesktop {
 public:
  struct Options {
    ShapeRect work_area;           // root coordinates
    std::uint32_t colour = 0;      // 0xRRGGBB
    std::string title;             // of the plain window
  };
  // None when the display cannot be opened or the plain window does not show.
  static std::unique_ptr<StandInDesktop> start(const std::string& display, const Options& options);
  ~StandInDesktop();
  StandInDesktop(const StandInDesktop&) = delete;
  StandInDesktop& operator=(const StandInDesktop&) = delete;

  // Announces a new work area, as a window manager does when a panel comes or goes.
  void set_work_area(const ShapeRect& work_area);
  // Button presses the plain window received so far.
  int button_presses();

 private:
  StandInDesktop() = default;
  struct Connection;
  std::unique_ptr<Connection> connection_;
  int presses_ = 0;
};

}  // namespace parlino::test
