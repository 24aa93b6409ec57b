/*
 * Places a floating card over the capsule, or on a monitor when no capsule frame is set, and later
 * tells the card where the capsule lies relative to it. One mutex guards the capsule frame and the
 * placed positions. `place` must have succeeded for a card's label before `capsule_origin` can
 * answer with a rectangle.
 */
#include "voice_bar/card_anchor.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

namespace parlino::card_anchor {
namespace {

struct Anchors {
  std::mutex mutex;
  std::optional<shell::Rect> capsule;
  std::map<std::string, shell::Position, std::less<>> placed;  // by card label
};

Anchors& anchors() {
  static Anchors a;
  return a;
}

}  // namespace

void set_capsule_frame(std::optional<shell::Rect> frame) {
  std::lock_guard lock(anchors().mutex);
  anchors().capsule = frame;
}

std::optional<shell::Rect> capsule_frame() {
  std::lock_guard lock(anchors().mutex);
  return anchors().capsule;
}

// With the capsule at 600,800 sized 200 x 40, a 400 x 200 card goes to 500,640; `capsule_origin`
// then gives 100,160.
Result<void> place(shell::Window& window, int width, int height) {
  shell::Position at;
  if (auto capsule = capsule_frame()) {
    // Centred over the capsule, bottoms aligned: the card covers the capsule it grows out of.
    at = {capsule->x + (capsule->width - width) / 2, capsule->y + capsule->height - height};
  } else {
    auto area = PARLINO_TRY(window.monitor_work_area(shell::MonitorChoice::UnderPointer));
    if (!area) area = PARLINO_TRY(window.monitor_work_area(shell::MonitorChoice::Primary));
    if (!area) return fail(kNoMonitor);
    at = {area->x + (area->width - width) / 2, area->y + area->height - height - kBottomMargin};
  }
  // The position is recorded once the move succeeded, so a failed move leaves the label's earlier
  // entry.
  PARLINO_TRY(window.set_position(at));
  std::lock_guard lock(anchors().mutex);
  anchors().placed.insert_or_assign(window.label(), at);
  return {};
}

nlohmann::json capsule_origin(const shell::Window& card) {
  std::lock_guard lock(anchors().mutex);
  auto placed = anchors().placed.find(card.label());
  if (!anchors().capsule || placed == anchors().placed.end()) return nullptr;
  const auto& c = *anchors().capsule;
  return {{"x", c.x - placed->second.x},
          {"y", c.y - placed->second.y},
          {"width", c.width},
          {"height", c.height},
          {"radius", c.height / 2}};  // a pill
}

}  // namespace parlino::card_anchor
