/*
 * The process-wide slot object is built on the first call.
 */
#include "voice_bar/capsule_slot.h"

namespace parlino::capsule_slot {

CapsuleSlot& slot() {
  static CapsuleSlot capsule_slot;
  return capsule_slot;
}

}  // namespace parlino::capsule_slot
