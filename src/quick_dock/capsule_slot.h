// The capsule slot: the place above the voice-bar capsule where one floating card is shown at a
// time. The capsule always wins; the rewrite toast and the dictionary notice stand back for it.
#pragma once

#include <cstdint>

namespace parlino::quick_dock::capsule_slot {

// A reading of the slot, one per process (any thread, without waiting; the atomics are local to
// capsule_slot.cpp).
struct Slot {
  // The voice-bar capsule is shown: set when the bar applies a visible frame, cleared once the
  // capsule window is ordered out.
  bool voice_bar = false;
  // The rewrite toast holds or waits for the slot.
  bool rewrite = false;
  // A voice capsule is on screen.
  bool voice_in_progress = false;
  // The count of capsule sessions: it grows by 1 each time a voice or rewrite-processing session
  // begins on the capsule. A card stored under one value is stale once it moved on.
  std::uint64_t generation = 0;
};
Slot slot();

// Sets or clears `voice_bar`; whether it was set. The quick dock gives way while either flag is set
// and comes back when both are clear.
bool exchange_voice_bar(bool shown);
// Sets or clears `rewrite`; whether it was set.
bool exchange_rewrite(bool held);
// Sets or clears `voice_in_progress`: a new session when it was clear.
void set_voice_in_progress(bool on);
// Puts the slot in `state` without telling the quick dock (each test case starts from it).
void restore(const Slot& state);

}  // namespace parlino::quick_dock::capsule_slot
