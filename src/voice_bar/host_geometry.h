// The capsule host window's geometry, as pure functions: its size from the page's layout report,
// the viewport a monitor's work area leaves, its place above the bottom of the work area, and
// which points of the window take the mouse.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "voice_bar/window_state.h"

namespace parlino::voice_bar::host {

inline constexpr double kMaxWidth = 460, kMaxHeight = 218;       // points: default and maximum host
inline constexpr double kMaxViewportWidth = 480, kMaxViewportHeight = 600;
inline constexpr double kWorkMarginWidth = 16, kWorkMarginHeight = 3;
inline constexpr double kBottomMargin = 3;
inline constexpr double kPillEndZone = 33;

struct SizeF {
  double width = 0, height = 0;
  bool operator==(const SizeF&) const = default;
};
struct PointF {
  double x = 0, y = 0;
};
// A rectangle in physical pixels.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The host size the frame wants, before the viewport: 460 x 218 without a layout, else per
// dimension the larger of the layout and the capsule, capped at 460 x 218.
SizeF wanted_size(const VoiceBarFrame& frame);
// The viewport of a work area (physical) at scale `scale`, in points.
SizeF viewport(const PixelRect& work, double scale);
// Where a host of `size` points goes on the work area: centred, 3 points above its bottom (physical).
std::pair<int, int> position(const PixelRect& work, double scale, SizeF size);

// The cursor (physical desktop) relative to the window's content, in points; none when not finite.
std::optional<PointF> cursor_to_local(PointF cursor, PointF window_inner, double primary_scale, double window_scale);
bool point_in_bounds(const VoiceBarBounds& rect, PointF point);
// A host point inside one of the layout's rectangles (content box centred at the bottom of the host).
bool layout_hit(const VoiceBarLayout& layout, SizeF host, PointF point);
// Whether the window takes the mouse at `cursor` (host points; none: unknown) for this frame.
// None: leave the window as it is.
std::optional<bool> captures_pointer(const VoiceBarFrame& frame, std::optional<PointF> cursor, std::optional<SizeF> host);

}  // namespace parlino::voice_bar::host
