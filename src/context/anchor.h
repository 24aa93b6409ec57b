// A comparable fingerprint of one field and its caret, read on the "parlino-voice-caret" thread;
// a caller waits at most 100 ms for it (stretched in instrumented builds).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "context/capture.h"
#include "core/bound_scale.h"

namespace parlino::context {

inline constexpr std::chrono::milliseconds kAnchorWait = rt::peer_bound(std::chrono::milliseconds{100});

// Never fails; answers none after at most kAnchorWait, for a busy reader, or when the read failed.
std::optional<VoiceInsertionAnchor> observe_voice_insertion_anchor(const TargetContext& target);
// Ends the reader thread once its current read is over and joins it (the application's exit);
// later observations answer none.
void stop_voice_caret_reader();
[[nodiscard]] Result<VoiceInsertionAnchor> read_voice_insertion_anchor(const TargetContext& target, Instant deadline);

}  // namespace parlino::context
