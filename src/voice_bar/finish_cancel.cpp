/*
 * Records which task's finish was cancelled as two 64-bit halves that readers check without the
 * mutex. Writers take the mutex and make the version odd, then even again. Readers retry until
 * they see the same even version before and after the fields.
 */
#include "voice_bar/finish_cancel.h"

namespace parlino::voice_bar {

namespace {

std::pair<std::uint64_t, std::uint64_t> halves(const Uuid& id) {
  std::uint64_t high = 0, low = 0;
  const auto& b = id.bytes();
  for (int i = 0; i < 8; ++i) high = (high << 8) | b[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) low = (low << 8) | b[static_cast<std::size_t>(i)];
  return {high, low};
}

}  // namespace

void VoiceFinishCancel::set(std::string_view task_id) {
  auto id = Uuid::parse(task_id);
  // An earlier mark stays in place when the id does not parse.
  if (!id) return;
  auto [high, low] = halves(*id);
  store(true, high, low);
}

void VoiceFinishCancel::clear() { store(false, 0, 0); }

void VoiceFinishCancel::store(bool set, std::uint64_t high, std::uint64_t low) {
  std::lock_guard lock(write_);
  version_.fetch_add(1, std::memory_order_acq_rel);
  set_.store(set, std::memory_order_relaxed);
  high_.store(high, std::memory_order_relaxed);
  low_.store(low, std::memory_order_relaxed);
  version_.fetch_add(1, std::memory_order_release);
}

bool VoiceFinishCancel::is_set_for(const Uuid& task_id) const {
  const auto [high, low] = halves(task_id);
  // A read that starts at version 4 and ends at 6 may mix two ids, so it is thrown away and
  // repeated.
  for (;;) {
    const auto before = version_.load(std::memory_order_acquire);
    if (before % 2 != 0) continue;
    const bool set = set_.load(std::memory_order_relaxed);
    const bool same = high_.load(std::memory_order_relaxed) == high && low_.load(std::memory_order_relaxed) == low;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (version_.load(std::memory_order_relaxed) == before) return set && same;
  }
}

}  // namespace parlino::voice_bar
