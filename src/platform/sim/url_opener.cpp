/*
 * Both ways of opening end in record, which differs only in the flag it stores.
 */
#include "platform/sim/url_opener.h"

namespace parlino::platform::sim {

Result<void> SimUrlOpener::open(std::string_view url) { return record(url, false); }
Result<void> SimUrlOpener::open_and_wait(std::string_view url) { return record(url, true); }

Result<void> SimUrlOpener::record(std::string_view url, bool waited) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // A set failure stays until it is replaced by nullopt, and the handler is skipped too.
    if (failure_) return fail(*failure_);
    opened_.push_back({std::string(url), waited});
    // Copied so that it runs after the lock is released; a handler may then call opened or open
    // again without deadlock.
    handler = handler_;
  }
  if (handler) handler(std::string(url));
  return {};
}

void SimUrlOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void SimUrlOpener::on_open(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<SimUrlOpener::Opened> SimUrlOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace parlino::platform::sim
