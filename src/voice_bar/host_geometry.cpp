/*
 * Checks the page's layout report and turns it into window geometry. A layout that `read_layout`
 * accepts has finite, bounded sizes and rectangles. The `host` functions keep no state: sizes are
 * in points, work areas and window positions in physical pixels, and a scale converts between
 * them. `captures_pointer` takes a cursor already in host points, as `cursor_to_local` returns it,
 * and falls back to the capsule's pill when the frame has no usable layout.
 */
#include "voice_bar/host_geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "shell/window.h"

namespace parlino::voice_bar {
namespace {

Result<double> number(const nlohmann::json& j) {
  if (!j.is_number()) return fail("expected a number");
  return j.get<double>();
}

// Takes `[x, y, width, height]` or an object with those keys; other keys of an object are ignored.
// Range checks wait for `read_layout`, which knows the layout's size.
Result<VoiceBarBounds> read_bounds(const nlohmann::json& j) {
  VoiceBarBounds b;
  if (j.is_array()) {
    if (j.size() != 4) return fail("a bounds array has 4 numbers");
    b = {PARLINO_TRY(number(j[0])), PARLINO_TRY(number(j[1])), PARLINO_TRY(number(j[2])), PARLINO_TRY(number(j[3]))};
    return b;
  }
  if (!j.is_object()) return fail("bounds must be an object or an array");
  for (auto [key, field] : {std::pair{"x", &b.x}, {"y", &b.y}, {"width", &b.width}, {"height", &b.height}}) {
    if (!j.contains(key)) return fail(fmt::format("missing field `{}`", key));
    *field = PARLINO_TRY(number(j.at(key)));
  }
  return b;
}

bool finite(double v) { return std::isfinite(v); }

}  // namespace

Result<VoiceBarLayout> read_layout(const nlohmann::json& j) {
  static constexpr std::array<std::string_view, 7> kKeys{"generation", "mode",   "session_id",        "width",
                                                         "height",     "interactive_bounds", "pointer_captured"};
  // The array form is read by position in the order of `kKeys`, so that order is part of the
  // format.
  auto field = [&](std::size_t i) -> const nlohmann::json* {
    if (j.is_array()) return i < j.size() ? &j[i] : nullptr;
    auto it = j.find(std::string(kKeys[i]));
    return it == j.end() ? nullptr : &*it;
  };
  if (!j.is_object() && !j.is_array()) return fail("a layout must be an object or an array");
  auto required = [&](std::size_t i) -> Result<const nlohmann::json*> {
    const auto* f = field(i);
    if (!f) return fail(fmt::format("missing field `{}`", kKeys[i]));
    return f;
  };
  VoiceBarLayout layout;
  const auto* generation = PARLINO_TRY(required(0));
  // A signed value passes if it is not negative; -1 and 1.0 are both refused.
  if (!generation->is_number_integer() || (!generation->is_number_unsigned() && generation->get<std::int64_t>() < 0))
    return fail("`generation` must be an unsigned integer");
  layout.generation = generation->get<std::uint64_t>();
  const auto* mode = PARLINO_TRY(required(1));
  if (!mode->is_string()) return fail("`mode` must be a string");
  layout.mode = mode->get<std::string>();
  if (const auto* session = field(2); session && !session->is_null()) {
    if (!session->is_string()) return fail("`session_id` must be a string or null");
    layout.session_id = session->get<std::string>();
  }
  layout.width = PARLINO_TRY(number(*PARLINO_TRY(required(3))));
  layout.height = PARLINO_TRY(number(*PARLINO_TRY(required(4))));
  const auto* bounds = PARLINO_TRY(required(5));
  if (!bounds->is_array()) return fail("`interactive_bounds` must be an array");
  for (const auto& b : *bounds) layout.interactive_bounds.push_back(PARLINO_TRY(read_bounds(b)));
  if (const auto* captured = field(6); captured && !captured->is_null()) {
    if (!captured->is_boolean()) return fail("`pointer_captured` must be a boolean");
    layout.pointer_captured = captured->get<bool>();
  }

  const bool size_ok = finite(layout.width) && finite(layout.height) && layout.width >= 1 &&
                       layout.width <= host::kMaxViewportWidth && layout.height >= 1 &&
                       layout.height <= host::kMaxViewportHeight;
  if (!size_ok || layout.interactive_bounds.size() > 16) return fail(kInvalidLayout);
  for (const auto& b : layout.interactive_bounds) {
    // One point of overshoot is allowed: in a layout 200 wide, x 150 with width 51 passes and
    // width 52 fails.
    const bool ok = finite(b.x) && finite(b.y) && finite(b.width) && finite(b.height) && b.x >= 0 && b.y >= 0 &&
                    b.width >= 0 && b.height >= 0 && b.x + b.width <= layout.width + 1 &&
                    b.y + b.height <= layout.height + 1;
    if (!ok) return fail(kInvalidLayout);
  }
  return layout;
}

namespace host {

// A 300 x 50 layout around a 120 x 60 capsule gives 300 x 60; a width of 470 is accepted in a
// layout but cut to 460 here.
SizeF wanted_size(const VoiceBarFrame& frame) {
  if (!frame.layout) return {kMaxWidth, kMaxHeight};
  return {std::min(std::max(frame.layout->width, double(frame.capsule_width)), kMaxWidth),
          std::min(std::max(frame.layout->height, double(frame.capsule_height)), kMaxHeight)};
}

// At scale 2 a 2880 x 1800 area leaves 1424 x 897 points, clamped to 480 x 600. A zero scale
// divides to infinity or NaN, which becomes the minimum of 1.
SizeF viewport(const PixelRect& work, double scale) {
  const double w = work.width / scale - kWorkMarginWidth;
  const double h = work.height / scale - kWorkMarginHeight;
  return {std::clamp(std::isfinite(w) ? w : 1.0, 1.0, kMaxViewportWidth),
          std::clamp(std::isfinite(h) ? h : 1.0, 1.0, kMaxViewportHeight)};
}

std::pair<int, int> position(const PixelRect& work, double scale, SizeF size) {
  const int w = shell::round_px(size.width * scale);
  const int h = shell::round_px(size.height * scale);
  const int margin = shell::round_px(kBottomMargin * scale);
  // `std::clamp` needs its low bound not above its high one, hence the `max` with 0; a host larger
  // than the area is pinned to its left and top edges.
  const int x = std::clamp(work.x + (work.width - w) / 2, work.x, work.x + std::max(work.width - w, 0));
  const int y = std::clamp(work.y + work.height - h - margin, work.y, work.y + std::max(work.height - h, 0));
  return {x, y};
}

std::optional<PointF> cursor_to_local(PointF cursor, PointF inner, double primary_scale, double window_scale) {
  if (!finite(primary_scale) || !finite(window_scale) || !finite(cursor.x) || !finite(cursor.y) || !finite(inner.x) ||
      !finite(inner.y))
    return std::nullopt;
  // The cursor and the window origin each use their own scale: 1000 / 2 - 400 / 1 gives 100. Zero
  // scales pass the check above and are caught by the one below.
  const PointF local{cursor.x / primary_scale - inner.x / window_scale, cursor.y / primary_scale - inner.y / window_scale};
  if (!finite(local.x) || !finite(local.y)) return std::nullopt;
  return local;
}

bool point_in_bounds(const VoiceBarBounds& r, PointF p) {
  return finite(p.x) && finite(p.y) && r.width > 0 && r.height > 0 && p.x >= r.x && p.x <= r.x + r.width &&
         p.y >= r.y && p.y <= r.y + r.height;
}

bool layout_hit(const VoiceBarLayout& layout, SizeF host, PointF point) {
  if (layout.interactive_bounds.empty()) return false;
  // In a 460 x 218 host with a 300 x 100 layout, host point 100,150 becomes content point 20,32.
  const PointF content{point.x - (host.width - layout.width) / 2, point.y - (host.height - layout.height)};
  if (!finite(content.x) || !finite(content.y)) return false;
  return std::ranges::any_of(layout.interactive_bounds, [&](const auto& r) { return point_in_bounds(r, content); });
}

std::optional<bool> captures_pointer(const VoiceBarFrame& frame, std::optional<PointF> cursor, std::optional<SizeF> host) {
  if (frame.mode == "hidden") return false;
  const VoiceBarLayout* layout = nullptr;
  // A layout from another mode or session is not used; a recording layout without rectangles also
  // falls back to the pill, so its ends stay clickable.
  if (frame.layout && frame.layout->mode == frame.mode && frame.layout->session_id == frame.session_id &&
      !(frame.mode == "recording" && frame.layout->interactive_bounds.empty()))
    layout = &*frame.layout;
  // A captured pointer keeps the window taking the mouse even when the cursor is unknown or
  // outside the rectangles.
  if (layout && layout->pointer_captured) return true;
  if (!cursor || !host) return std::nullopt;
  if (layout) return layout_hit(*layout, *host, *cursor);
  const VoiceBarBounds pill{(host->width - frame.capsule_width) / 2, host->height - frame.capsule_height,
                            double(frame.capsule_width), double(frame.capsule_height)};
  if (!point_in_bounds(pill, *cursor)) return false;
  if (frame.mode == "error" || frame.mode == "copied" || frame.mode == "insert-failed") return true;
  // A 200-point pill in a 460-point host spans 130 to 330 and takes the mouse up to 163 and from
  // 297; the middle lets it through.
  if (frame.mode == "recording")
    return cursor->x <= pill.x + kPillEndZone || cursor->x >= pill.x + pill.width - kPillEndZone;
  return false;
}

}  // namespace host
}  // namespace parlino::voice_bar
