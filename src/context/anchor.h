// A comparable fingerprint of one field and its caret, read on the "parlino-voice-caret" thread;
// a caller waits at most 100 ms for it.
#pragma once

#include <cstdint>
#include <optional>

#include "context/capture.h"

namespace parlino::context {

struct VoiceInsertionAnchor {
  std::uint64_t caret = 0;  // in the backend's text unit
  std::uint64_t selection_length = 0;
  std::uint64_t window_number = 0;
  std::int32_t pid = 0;
  std::uint64_t binding_id = 0;
  std::int64_t character_count = 0;
  bool operator==(const VoiceInsertionAnchor&) const = default;
};

inline constexpr std::chrono::milliseconds kAnchorWait{100};

// Never fails; answers none after at most 100 ms, for a busy reader, or when the read failed.
std::optional<VoiceInsertionAnchor> observe_voice_insertion_anchor(const TargetContext& target);
[[nodiscard]] Result<VoiceInsertionAnchor> read_voice_insertion_anchor(const TargetContext& target, Instant deadline);

}  // namespace parlino::context
