// The capsule slot: the place above the voice-bar capsule where one floating card is shown at a
// time. The capsule always wins; the rewrite toast and the dictionary notice stand back for it.
#pragma once

#include <atomic>
#include <cstdint>

namespace parlino::capsule_slot {

// One per process (`slot()`), read without waiting by the voice bar and the rewrite toast.
struct CapsuleSlot {
  // The voice-bar capsule is shown: set when the bar applies a visible frame, cleared once the
  // capsule window is ordered out.
  std::atomic<bool> voice_bar{false};
  // The rewrite toast holds or waits for the slot.
  std::atomic<bool> rewrite{false};
  // A voice capsule is on screen.
  std::atomic<bool> voice_in_progress{false};
  // The count of capsule sessions: it grows by 1 each time a voice or rewrite-processing session
  // begins on the capsule. A card stored under one value is stale once it moved on.
  std::atomic<std::uint64_t> generation{0};
};
CapsuleSlot& slot();

// Sets or clears `voice_in_progress`: a new session when it was clear, and the quick dock gives
// way to the capsule or comes back when the flag changes.
void set_voice_in_progress(bool on);

}  // namespace parlino::capsule_slot
