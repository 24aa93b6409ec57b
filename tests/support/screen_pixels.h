// Pixel checks of a floating window as the screen shows it over a desktop of one colour, against
// the page's own snapshot; and the private desktop (an Xvfb, with picom compositing it on request)
// a GTK test's case runs on in a child of its own, as GTK keeps the first display and scale it opens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/x11_client.h"

namespace parlino::test {

// A PNG file as 0xAARRGGBB pixels (premultiplied, as cairo reads them), row by row.
struct Png {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;
  std::uint32_t at(int x, int y) const { return argb[std::size_t(y) * width + x]; }
  std::uint8_t alpha(int x, int y) const { return at(x, y) >> 24; }
};
std::optional<Png> read_png(const std::filesystem::path& path);
// Writes what the screen showed, for a person to look at: whole, under a name of this process
// first, so that runs of one test side by side never leave a half-written file.
void write_png(const Screenshot& shot, const std::filesystem::path& path);
// Copies an image written where only this process reads (a snapshot in a directory of its own)
// beside the test binary under the same name, for a person to look at, in the same way: a run
// beside it then never reads this one's images as its own.
void keep_png(const std::filesystem::path& written);

// How the screen shows a page over a desktop of the colour `below`, pixel by pixel against the
// page's snapshot of the same size: where the page is opaque the screen should show the page's own
// colour, where it is clear the desktop. Pixels the page draws partly transparent are counted with
// the opaque ones only when `translucent_over` says what they are blended with (what lies below
// under a compositor; without one, the colour of the outline the window is drawn on).
struct PageOnScreen {
  std::size_t opaque = 0;           // pixels the page draws opaque (and translucent ones, when counted)
  std::size_t as_drawn = 0;         // of them, those the screen shows as the page drew them
  std::size_t colours = 0;          // distinct colours the screen shows at them
  double black = 0;                 // the share of them the screen shows black
  std::size_t clear = 0;            // pixels the page leaves clear
  std::size_t clear_show_below = 0; // of them, those the screen shows as the desktop
  // Most of the opaque pixels as drawn, in more than one colour and not black, and the desktop at
  // the clear ones (but for a few at the edges, which a snapshot may smooth otherwise than the screen).
  bool shows_page() const {
    return opaque > 0 && double(as_drawn) >= 0.9 * double(opaque) && colours >= 4 && black < 0.02 &&
           clear - clear_show_below <= clear / 1000;
  }
};
PageOnScreen page_on_screen(const Png& page, const Screenshot& screen, std::uint32_t below);
// The same over what `below` (of the screen's size) showed there before the window came.
PageOnScreen page_on_screen(const Png& page, const Screenshot& screen, const Screenshot& below,
                            const std::optional<Screenshot>& translucent_over = std::nullopt);
// A shot of one colour.
Screenshot flat(int width, int height, std::uint32_t colour);
// The page with every pixel outside the window's X bounding shape `shape` made clear: what a
// window cut to its outline shows of it.
Png cut_to(const Png& page, const std::vector<ShapeRect>& shape);
// The part `area` (in the shot's own coordinates) of a screenshot.
Screenshot crop(const Screenshot& shot, const ShapeRect& area);
// The pixels in which two shots of the same size differ by more than `tolerance` in a channel (all
// of them when the sizes differ).
std::size_t pixels_differing(const Screenshot& a, const Screenshot& b, int tolerance = 0);
// An opaque page's snapshot as the screen would show it.
Screenshot as_shown(const Png& page);
std::string describe(const PageOnScreen& seen);

// The pixels of a rectangle of root coordinates that do not show `colour`; none when the screen
// cannot be read.
std::optional<std::size_t> pixels_not(const std::string& display, const ShapeRect& area, std::uint32_t colour);
// The same in the band `margin` wide around `area` (which lies that far inside the screen): what a
// window manager's frame or border, or a window placed elsewhere, shows beside a window.
std::optional<std::size_t> pixels_around_not(const std::string& display, const ShapeRect& area, int margin,
                                             std::uint32_t colour);

// Runs this program's test `test` (a DISABLED_ one, by its full name) in a child on a private X
// server of `screen` at GDK scale `scale`, with picom compositing it when `compositor` is set and
// openbox framing its windows when `window_manager` is, and expects it to pass. Skips when Xvfb,
// picom or openbox is missing.
struct DesktopChild {
  std::string test;
  int scale = 1;
  bool compositor = false;
  bool window_manager = false;
  std::string screen = "2880x1800x24";
};
void run_desktop_child(const DesktopChild& child);
// In such a child: whether it runs, and whether its screen is composited.
bool in_desktop_child();
bool desktop_child_composited();

}  // namespace parlino::test
