/*
 * Keeps status items in memory in place of a desktop panel. The area gives out shared items and
 * remembers them only weakly, so one leaves its list when the last outside reference goes.
 */
#include "platform/sim/status_item.h"

namespace parlino::platform::sim {

Result<void> SimStatusItem::set_menu(std::vector<MenuEntry> menu) {
  std::lock_guard lock(mutex_);
  options_.menu = std::move(menu);
  return {};
}

std::vector<MenuEntry> SimStatusItem::menu() const {
  std::lock_guard lock(mutex_);
  return options_.menu;
}

void SimStatusItem::choose(std::string_view id) const {
  // Runs without the mutex: no method here reassigns the callbacks, and a handler that calls
  // set_menu would otherwise lock a mutex its own thread holds.
  if (options_.on_menu) options_.on_menu(id);
}

void SimStatusItem::click(MouseButton button) const {
  if (options_.on_click) options_.on_click(button);
}

Result<std::shared_ptr<StatusItem>> SimStatusArea::create(StatusItemOptions options) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  auto item = std::make_shared<SimStatusItem>(std::move(options));
  items_.push_back(item);
  return std::shared_ptr<StatusItem>(item);
}

void SimStatusArea::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::vector<std::shared_ptr<SimStatusItem>> SimStatusArea::items() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<SimStatusItem>> alive;
  for (const auto& weak : items_)
    if (auto item = weak.lock()) alive.push_back(std::move(item));
  return alive;
}

}  // namespace parlino::platform::sim
