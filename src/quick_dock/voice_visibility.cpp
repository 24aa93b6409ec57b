#include "quick_dock/voice_visibility.h"

namespace parlino::quick_dock {

// The program has no dock window yet, so there is nothing to hide or bring back.
void queue_voice_visibility(bool) {}

}  // namespace parlino::quick_dock
