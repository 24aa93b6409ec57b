// Frame delivery: frames are built anywhere the capsule changes, but the window is touched only on
// the main thread, which rebuilds the frame from the state, sizes and places the host window,
// emits "voice-bar-frame", keeps the pointer pass-through current and orders the window out once
// a hide's delay passed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "voice_bar/capsule.h"

namespace parlino::voice_bar::web {

inline constexpr std::string_view kViewportEvent = "voice-bar-viewport";
inline constexpr std::string_view kNativeHoverEvent = "parlino:voice-bar-native-hover";
inline constexpr std::string_view kQueueFailed = "failed to queue current Voice Bar frame";
inline constexpr std::chrono::milliseconds kHoverResend{250};

enum class FrameDelivery : std::uint8_t { Apply = 0, Relayout = 1, Refresh = 2, Idle = 3 };

// The number of the last applied frame and of the last completed hide (one count per process).
struct HideProgress {
  std::uint64_t frame_sequence = 0;
  std::uint64_t hide_done = 0;
};
HideProgress hide_progress();

// Posts the frame's generation and session to the main thread, which applies the state's frame
// then. kQueueFailed when the event loop refuses it.
[[nodiscard]] Result<void> dispatch_frame(const std::shared_ptr<Capsule>& capsule, const VoiceBarFrame& frame,
                                          FrameDelivery mode);
// The page collapsed its card: completes a deferred hide at once.
void card_collapsed(const std::shared_ptr<Capsule>& capsule);
// The voice bar's start cue decision: 0 first announcement, 1 already announced, 2 no recording entry.
void request_recording_capsule_feedback(keyboard::ControllerPort& keyboard, std::uint8_t decision);

}  // namespace parlino::voice_bar::web
