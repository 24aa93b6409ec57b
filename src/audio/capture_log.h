// What the capture path does when something fails or ends: pausing the stream at a stop and the
// structured warnings of device, lock and local failures.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/audio.h"

namespace parlino::audio {

inline constexpr std::string_view kAudioTarget = "parlino_client::audio";

// Pauses the stream (a failed pause releases it) and logs "microphone capture stopped"; answers
// the paused stream, or none when it was released.
std::unique_ptr<platform::audio::InputStream> pause_capture_device(std::unique_ptr<platform::audio::InputStream> stream,
                                                                   std::string_view device,
                                                                   const std::optional<std::string>& task_id,
                                                                   bool capture_stopped, bool release);

// WARN "microphone operation reported an error".
void log_capture_error(const std::optional<std::string>& task_id, std::string_view stage,
                       const platform::audio::AudioError& error);
// The same for a failed device operation's error chain (the audio error found in it, else "other").
void log_capture_error(const std::optional<std::string>& task_id, std::string_view stage, const Error& error);
// WARN "microphone buffer lock is unavailable".
void log_capture_lock_failure(const std::optional<std::string>& task_id, std::string_view stage);

}  // namespace parlino::audio

namespace parlino::audio {

// WARN "local voice operation failed", classifying the error chain (I/O, SQLite, audio layer,
// background task) and naming its voice failure kind.
void log_local_failure(std::string_view task_id, std::string_view operation, std::string_view stage,
                       const Error& error);

}  // namespace parlino::audio
