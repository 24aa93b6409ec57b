#include "context/foreground.h"

#include <atomic>

namespace parlino::context {

namespace {

struct FocusSample {
  std::atomic<std::uint64_t> foreground{0};
  std::atomic<std::uint64_t> focused{0};
};
FocusSample sample;

}  // namespace

std::uint64_t foreground_window() { return sample.foreground.load(); }

std::optional<FocusedElement> focused_element() {
  auto id = sample.focused.load(std::memory_order_acquire);
  if (id == 0) return std::nullopt;
  return FocusedElement{id};
}

void publish_focus(std::uint64_t window, std::uint64_t identity) {
  sample.focused.store(identity, std::memory_order_release);
  sample.foreground.store(window, std::memory_order_release);
}

bool forget_foreground(std::uint64_t window) {
  if (!sample.foreground.compare_exchange_strong(window, 0)) return false;
  sample.focused.store(0);
  return true;
}

}  // namespace parlino::context
