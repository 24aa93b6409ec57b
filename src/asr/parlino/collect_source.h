// The audio source task of a voice task: drains the capture's events into the replay buffer,
// wakes the connection loop, records the end of capture, and turns capture-side problems into
// speech events for the controller.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "asr/parlino/session_context.h"
#include "audio/capture.h"

namespace parlino::asr::parlino {

struct SourceCollector {
  audio::EventReceiver audio;
  std::shared_ptr<SharedSource> source;
  std::shared_ptr<SharedSnapshot> snapshot;
  std::function<Result<void>()> ensure_account;  // the task's account revision still holds
  rt::Sender<SessionAsrEvent> events;
  std::string task_id;
  std::string recording_id;
  diagnostics::SharedSessionMetrics metrics;
  std::shared_ptr<SessionCancellation> cancellation;
  // Frozen when the audio ends, cancelled when the task ends otherwise.
  std::optional<context::cleanup::CleanupContextCapture> cleanup_capture;
};

// Runs until the capture's stream ends (capture-end instant set, cleanup capture frozen), the
// account changes or the task is cancelled (the event in hand is not handled), or a chunk is
// refused at the buffer's bound (in those three the cleanup capture is cancelled).
rt::Task<void> collect_source(SourceCollector in);

}  // namespace parlino::asr::parlino
