#include "quick_dock/capsule_slot.h"

#include "quick_dock/dock.h"

namespace parlino::capsule_slot {

CapsuleSlot& slot() {
  static CapsuleSlot capsule_slot;
  return capsule_slot;
}

void set_voice_in_progress(bool on) {
  const bool was = slot().voice_in_progress.exchange(on);
  if (on && !was) ++slot().generation;
  if (on != was) quick_dock::queue_voice_visibility(!on);
}

}  // namespace parlino::capsule_slot
