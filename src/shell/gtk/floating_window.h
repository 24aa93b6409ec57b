// Floating (transparent) windows without a compositor: the outline a page reports of what it
// draws, the X shapes cut to it, the X background under it, and the look for a compositor that
// blends such a window whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>
#include <webkit2/webkit2.h>

#include "core/error.h"
#include "shell/window.h"

namespace parlino::shell::gtk {

inline constexpr const char* kOutlineHandler = "parlino-outline";
// The page side of the outline, injected into every page of a transparent window.
extern const std::string_view kOutlineScript;

// One rounded rectangle of an outline, in points: drawn, or only taking the mouse.
struct OutlineShape {
  double x = 0, y = 0, width = 0, height = 0, radius = 0;
  bool drawn = true;
};

struct Outline {
  std::vector<OutlineShape> shapes;
  Rgba background{0, 0, 0, 255};
};

inline constexpr std::size_t kMaxOutlineShapes = 64;
// The longest a new outline waits for the view to draw it; the first after a map.
inline constexpr guint kOutlineDrawWait = 50;         // ms
inline constexpr guint kFirstOutlineDrawWait = 1000;  // ms
// How often, and how many times after a map, a window looks for a compositor's redirection of it.
inline constexpr guint kCompositorLookInterval = 50;  // ms
inline constexpr int kCompositorLooks = 100;

// The page's outline message: {"shapes": [[x, y, width, height, radius, drawn], ...], "background": [r, g, b]}.
[[nodiscard]] Result<Outline> read_outline(JSCValue* message);

// The outline (its drawn shapes only, with `drawn_only`) in device pixels as X rectangles: a
// rounded corner is a run of one-pixel rows, each as wide as the corner's circle is at the row's
// middle.
std::vector<XRectangle> outline_rectangles(const Outline& outline, int scale, bool drawn_only);

// Sets the X shape `kind` (ShapeBounding: where the window is drawn; ShapeInput: where it takes the
// mouse) to `rects`, or clears it with none; false while the window has no X window yet. With `op`
// ShapeIntersect, the shape keeps only what it shares with `rects`.
bool set_x_shape(GtkWidget* window, int kind, const std::optional<std::vector<XRectangle>>& rects, int op = ShapeSet);

// What the X server fills a part of the window with that it shows before the window has drawn
// there (a shape taking more in, an exposure): `colour` opaque, or, with none, clear.
void set_x_background(GtkWidget* window, std::optional<Rgba> colour);

}  // namespace parlino::shell::gtk
