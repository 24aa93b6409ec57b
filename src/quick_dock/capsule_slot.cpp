#include "quick_dock/capsule_slot.h"

#include <atomic>

#include "quick_dock/dock.h"

namespace parlino::quick_dock::capsule_slot {

namespace {

struct Flags {
  std::atomic<bool> voice_bar{false};
  std::atomic<bool> rewrite{false};
  std::atomic<bool> voice_in_progress{false};
  std::atomic<std::uint64_t> generation{0};
};
Flags flags;

}  // namespace

Slot slot() {
  return {flags.voice_bar.load(), flags.rewrite.load(), flags.voice_in_progress.load(), flags.generation.load()};
}

// The dock stays away while the capsule's window is on screen, cards included, and comes back only
// once that window has been ordered out after its hide delay.
bool exchange_voice_bar(bool shown) {
  const bool was = flags.voice_bar.exchange(shown);
  if (shown != was && !flags.voice_in_progress.load()) quick_dock::queue_voice_visibility(!shown);
  return was;
}

bool exchange_rewrite(bool held) { return flags.rewrite.exchange(held); }

void set_voice_in_progress(bool on) {
  const bool was = flags.voice_in_progress.exchange(on);
  if (on && !was) ++flags.generation;
  if (on != was && !flags.voice_bar.load()) quick_dock::queue_voice_visibility(!on);
}

void restore(const Slot& state) {
  flags.voice_bar = state.voice_bar;
  flags.rewrite = state.rewrite;
  flags.voice_in_progress = state.voice_in_progress;
  flags.generation = state.generation;
}

}  // namespace parlino::quick_dock::capsule_slot
