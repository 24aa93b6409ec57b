// The capsule slot: the place above the voice-bar capsule where one floating card is shown at a
// time. The capsule always wins; the rewrite toast and the dictionary notice stand back for it.
#pragma once

#include <atomic>

namespace parlino::capsule_slot {

// The voice-bar capsule is shown: set when the bar applies a visible frame, cleared once the
// capsule window is ordered out.
inline std::atomic<bool> VOICE_BAR{false};
// The rewrite toast holds or waits for the slot.
inline std::atomic<bool> REWRITE{false};

}  // namespace parlino::capsule_slot
