// The audio tee of a translation recording: forwards the capture's audio events to the speech
// task and keeps a copy of them while the replay flag holds, so that a second speech task can
// start from the beginning of the recording when the target language changes at the stop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "audio/capture.h"

namespace parlino::session {

class AudioTee {
 public:
  // Spawns the tee task on the runtime; the returned receiver takes the place of `capture` for
  // the first speech task. The tee only reads `replay`.
  static std::pair<std::shared_ptr<AudioTee>, audio::EventReceiver> wrap_legacy_translation(
      audio::EventReceiver capture, std::shared_ptr<std::atomic<bool>> replay);

  struct Replay {
    audio::EventReceiver events;
    std::size_t samples = 0;  // in the one replayed PCM event
  };
  // A new channel that first receives everything kept (first sample, the samples as one PCM
  // event, the recorded capture events) and then the live events; the previous consumer's
  // channel ends. Ends right after the replay when the capture has ended.
  Replay hand_over();

  explicit AudioTee(audio::EventSender consumer, std::shared_ptr<std::atomic<bool>> replay)
      : consumer_(std::move(consumer)), replay_(std::move(replay)) {}

 private:
  void receive(audio::AudioEvent event);
  void close();

  std::mutex m_;
  std::optional<audio::EventSender> consumer_;
  bool closed_ = false;
  std::optional<audio::FirstSample> first_sample_;
  audio::Samples samples_;
  std::vector<audio::AudioEvent> events_;  // capture limit, capture failure, storage failure
  const std::shared_ptr<std::atomic<bool>> replay_;
};

}  // namespace parlino::session
