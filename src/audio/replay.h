// Replaying a stored recording into a speech task, shared by the failure card's retry and the
// history retry: the hand-over of the samples, the least wait for the task's final, and what a
// recording that gave no speech was.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "audio/capture.h"
#include "core/clock.h"
#include "core/task.h"
#include "diagnostics/session_metrics.h"
#include "failure/voice_failure.h"

namespace parlino::audio {

// Replays recorded samples into a speech task's audio channel, one 16000-sample chunk at a time,
// each acknowledged within 15 s once the task retained it; the failure that ended it early, if any
// (the metrics' `error_site` names where).
rt::Task<std::optional<failure::VoiceFailure>> replay_recording(EventSender events, std::shared_ptr<const Samples> pcm,
                                                                diagnostics::SharedSessionMetrics metrics);

// The least a replayed or spoken recording waits for its final: 150 s + max(15 s, 2 s per started
// second).
rt::Clock::duration assistant_finish_wait(std::size_t samples);

// The kind of a capture that gave no speech: `silent_audio` when the mean of its squared samples is
// at most 1024, else (and without samples) `no_speech`.
failure::VoiceFailure silence_kind(const Samples& samples);

}  // namespace parlino::audio
