/*
 * Holds the process-wide login item, with a factory for the simulated one, and implements that
 * simulation. A request is recorded, then either fails with the scripted text or changes the
 * enabled flag, from which the status follows unless a test scripted one.
 */
#include "platform/sim/login_item.h"

#include "platform/installed.h"

namespace parlino::platform {
namespace {

Installed<LoginItem>& installed() {
  // A function-local static is built on first use, so callers do not depend on initialization
  // order across files.
  static Installed<LoginItem> item([]() -> std::shared_ptr<LoginItem> { return std::make_shared<sim::SimLoginItem>(); });
  return item;
}

}  // namespace

std::shared_ptr<LoginItem> login_item() { return installed().get(); }
void install_login_item(std::shared_ptr<LoginItem> item) { installed().install(std::move(item)); }

namespace sim {

Result<bool> SimLoginItem::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  requests_.push_back(enabled);
  if (failure_) return fail(*failure_);
  enabled_ = enabled;
  return enabled_;
}

Result<int> SimLoginItem::status() const {
  std::lock_guard lock(mutex_);
  // A scripted status outlasts later set_enabled calls, until script_status receives nullopt.
  if (status_) return *status_;
  return enabled_ ? 1 : 0;
}

void SimLoginItem::script_status(std::optional<int> status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void SimLoginItem::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::vector<bool> SimLoginItem::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool SimLoginItem::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

}  // namespace sim
}  // namespace parlino::platform
