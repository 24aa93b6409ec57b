/*
 * Finds a spot for a floating card and moves the card there. place tries three anchors in turn,
 * the voice capsule, the dock's pill and a fixed slot on a monitor, and centres the card on the
 * first one found with their bottom edges level. The anchor's rectangle is then stored under the
 * card's label, relative to the card's corner; resize_in_place shifts that entry when the corner
 * moves, and card_capsule_origin reads it. Windows are measured in physical pixels and the stored
 * rectangle in logical ones, so the monitor's scale converts between them.
 */
#include "quick_dock/card_anchor.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "core/log.h"

namespace parlino::quick_dock::card_anchor {
namespace {

using shell::round_px;

// The voice bar's window and log target.
constexpr std::string_view kVoiceBarLabel = "voice-bar";
constexpr std::string_view kTarget = "parlino_client::voice_bar";

struct Origins {
  std::mutex mutex;
  std::map<std::string, CapsuleOrigin, std::less<>> by_label;
};

Origins& origins() {
  static Origins o;
  return o;
}

// The anchor in physical pixels: its size, horizontal centre and bottom edge, and the monitor.
struct Anchor {
  int width = 0, height = 0, centre = 0, bottom = 0;
  double radius = 0;
  std::string source;
  shell::Monitor monitor;
};

// Takes just the centre and bottom edge from the window; the size is a fixed 116 by 34 logical
// pixels, 232 by 68 at scale 2. A hidden window or a failed query gives none, so place goes on to
// the next anchor.
std::optional<Anchor> voice_capsule(const shell::App& app) {
  auto bar = app.window(kVoiceBarLabel);
  if (!bar) return std::nullopt;
  auto visible = bar->is_visible();
  auto at = bar->outer_position();
  auto size = bar->outer_size();
  auto monitor = bar->current_monitor();
  if (!visible || !*visible || !at || !size || !monitor || !*monitor) return std::nullopt;
  const double s = (*monitor)->scale;
  return Anchor{round_px(116 * s), round_px(34 * s), at->x + size->width / 2, at->y + size->height, 17, "voice_capsule",
                **monitor};
}

// The dock's pill; an error when its size cannot be read.
Result<std::optional<Anchor>> dock_pill(const shell::App& app) {
  auto dock = app.window("quick-dock");
  if (!dock) return std::optional<Anchor>();
  auto visible = dock->is_visible();
  auto at = dock->inner_position();
  auto monitor = dock->current_monitor();
  if (!visible || !*visible || !at || !monitor || !*monitor) return std::optional<Anchor>();
  auto size = dock->inner_size();
  if (!size) return fail(kNoMonitor);
  const double s = (*monitor)->scale;
  const double w = size->width / s;
  // Above 200 logical pixels the window counts as expanded, and its pill is centred 110 from the
  // left edge, as placement in dock.cpp lays it out. At scale 1.5 a collapsed window of 192 pixels
  // gives w = 128 and a centre 96 pixels in.
  const int centre = at->x + (w > 200 ? round_px(110 * s) : round_px(w / 2 * s));
  const auto& work = (*monitor)->work_area;
  return std::optional<Anchor>(
      Anchor{round_px(40 * s), round_px(6 * s), centre, work.y + work.height - round_px(7 * s), 3, "dock_pill", **monitor});
}

Result<Anchor> capsule_slot(const shell::App& app) {
  std::optional<shell::Monitor> monitor;
  if (auto cursor = app.cursor_position())
    if (auto under = app.monitor_from_point(*cursor); under && *under) monitor = **under;
  if (!monitor)
    if (auto primary = app.primary_monitor(); primary && *primary) monitor = **primary;
  if (!monitor) return fail(kNoMonitor);
  const double s = monitor->scale;
  const auto& work = monitor->work_area;
  return Anchor{round_px(116 * s), round_px(34 * s), work.x + work.width / 2, work.y + work.height - round_px(3 * s),
                17, "capsule_slot", *monitor};
}

// Keeps the logged names to a fixed set.
std::string_view card_name(std::string_view label) {
  if (label == "answer-card" || label == "rewrite-toast" || label == "dictionary-notice") return label;
  return "other";
}

}  // namespace

nlohmann::json to_json(const CapsuleOrigin& o) {
  return nlohmann::json{{"x", o.x},           {"y", o.y},           {"width", o.width},
                        {"height", o.height}, {"radius", o.radius}, {"source", o.source}};
}

Result<CapsuleOrigin> place(const shell::App& app, shell::Window& card, double width, double height) {
  std::optional<Anchor> anchor = voice_capsule(app);
  if (!anchor) anchor = PARLINO_TRY(dock_pill(app));
  if (!anchor) anchor = PARLINO_TRY(capsule_slot(app));
  const double s = anchor->monitor.scale;
  const auto& work = anchor->monitor.work_area;
  const int cw = round_px(width * s), ch = round_px(height * s);
  // std::max keeps the upper bound from falling below the lower one when the card is larger than
  // the work area, as std::clamp requires. At scale 1, a 400 wide card on an anchor centred at 100
  // would start at -100 and is moved to 0; origin.x is then 100 - 58 - 0 = 42, still on the
  // anchor.
  const int left = std::clamp(anchor->centre - cw / 2, work.x, std::max(work.x, work.x + work.width - cw));
  const int top = std::clamp(anchor->bottom - ch, work.y, std::max(work.y, work.y + work.height - ch));
  CapsuleOrigin origin{(anchor->centre - anchor->width / 2.0 - left) / s,
                       (anchor->bottom - anchor->height - top) / s,
                       anchor->width / s,
                       anchor->height / s,
                       anchor->radius,
                       anchor->source};
  PARLINO_TRY(card.set_inner_size({cw, ch}));
  PARLINO_TRY(card.set_outer_position({left, top}));
  log::info(kTarget, "card placed over the capsule",
            {{"operation", "card_anchor"}, {"card_window", card_name(card.label())}, {"capsule_source", origin.source}});
  // Reached after both window calls succeeded, so a failed placement leaves the card's earlier
  // origin in force.
  std::lock_guard lock(origins().mutex);
  origins().by_label.insert_or_assign(card.label(), origin);
  return origin;
}

Result<void> resize_in_place(shell::Window& card, double width, double height) {
  const double s = PARLINO_TRY(card.scale_factor());
  const auto at = PARLINO_TRY(card.outer_position());
  const auto size = PARLINO_TRY(card.outer_size());
  const int nw = round_px(width * s), nh = round_px(height * s);
  // Growing from 300 to 400 pixels at x = 100 gives 100 + 150 - 200 = 50.
  const int left = at.x + size.width / 2 - nw / 2;
  const int top = at.y + size.height - nh;
  if (nw == size.width && nh == size.height && left == at.x) return {};
  {
    std::lock_guard lock(origins().mutex);
    if (auto it = origins().by_label.find(card.label()); it != origins().by_label.end()) {
      // The origin moves opposite to the card's corner, which keeps the anchor at the same place
      // on screen. A card that was never placed has no entry and is just resized.
      it->second.x += (at.x - left) / s;
      it->second.y += (at.y - top) / s;
    }
  }
  PARLINO_TRY(card.set_inner_size({nw, nh}));
  return card.set_outer_position({left, top});
}

std::optional<CapsuleOrigin> card_capsule_origin(const shell::Window& card) {
  std::lock_guard lock(origins().mutex);
  auto it = origins().by_label.find(card.label());
  if (it == origins().by_label.end()) return std::nullopt;
  return it->second;
}

}  // namespace parlino::quick_dock::card_anchor
