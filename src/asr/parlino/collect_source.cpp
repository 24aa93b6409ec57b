/*
 * Moves capture events one at a time into the shared replay buffer, session metrics and controller
 * events. Audio goes through append, which stores it, publishes the new length and acknowledges
 * it, in that order. Whoever waits on the source is woken after each handled event, after a
 * refused chunk and at the end of the stream.
 */
#include "asr/parlino/collect_source.h"

#include "asr/parlino/protocol.h"
#include "core/log.h"

namespace parlino::asr::parlino {
namespace {

// A failed send is ignored, so a departed receiver doesn't stop audio from being collected.
void send_event(const SourceCollector& in, AsrEvent event) {
  (void)in.events.send(SessionAsrEvent{in.task_id, std::move(event)});
}

void warn(const SourceCollector& in, std::string message, std::string_view site, std::string_view failure) {
  log::warn(kLogTarget, std::move(message),
            {{"operation", "asr_source_failure"},
             {"task_id", in.task_id},
             {"recording_id", in.recording_id},
             {"error_site", site},
             {"failure", failure}});
}

// False when the chunk was refused at the bound (the task then ends).
bool append(const SourceCollector& in, const audio::Samples& samples,
            std::unique_ptr<rt::OneshotSender<std::monostate>>* ack) {
  // Held until return, so the length published to the snapshot and the acknowledgement both belong
  // to this append.
  std::lock_guard lock(in.source->m);
  Source& s = in.source->source;
  if (!s.append(samples)) {
    log::warn(kLogTarget, "Audio replay buffer reached its configured bound",
              {{"operation", "asr_source_failure"},
               {"task_id", in.task_id},
               {"recording_id", in.recording_id},
               {"error_site", "source_buffer_limit"},
               {"source_samples", static_cast<std::uint64_t>(s.samples.size())}});
    // The refusal makes collect_source return before its own notify, so waiters have to be woken
    // here.
    in.source->changed.notify();
    return false;
  }
  const auto length = static_cast<std::uint64_t>(s.samples.size());
  in.snapshot->update([&](TranscriptSnapshot& snap) { snap.audio_samples = length; });
  // Sent only once the samples are stored; a refused chunk returns above without an
  // acknowledgement.
  if (ack && *ack) (void)(*ack)->send(std::monostate{});
  return true;
}

}  // namespace

// Owns its collector by value, so the references captured by the lambdas stay valid across each
// suspension.
rt::Task<void> collect_source(SourceCollector in) {
  auto abandon = [&in] {
    if (in.cleanup_capture) in.cleanup_capture->cancel();
  };
  for (;;) {
    std::optional<audio::AudioEvent> next = co_await in.audio.recv();
    if (!next) {
      // The cleanup capture is frozen before the end instant is published, so a reader that sees
      // capture ended doesn't find it still open.
      if (in.cleanup_capture) (void)in.cleanup_capture->freeze();
      in.source->update([](Source& s) {
        s.capture_ended_at = rt::Clock::now();
        return 0;
      });
      in.source->changed.notify();
      co_return;
    }
    if ((in.ensure_account && !in.ensure_account()) || in.cancellation->is_cancelled()) {
      abandon();
      co_return;
    }
    // Only the two audio cases can clear this. Capture, storage and mute failures are reported,
    // and the loop goes on until the stream closes.
    bool keep_going = true;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, audio::FirstSample>) {
            // The time point is rebuilt from its offset since the epoch, which keeps the same
            // instant only while both clocks count from the same epoch.
            in.metrics.mark(diagnostics::Milestone::AudioStart, rt::Clock::time_point(e.at.time_since_epoch()));
          } else if constexpr (std::is_same_v<E, audio::Pcm>) {
            keep_going = append(in, e.samples, nullptr);
          } else if constexpr (std::is_same_v<E, audio::PcmWithAck>) {
            keep_going = append(in, e.samples, &e.stored);
          } else if constexpr (std::is_same_v<E, audio::CaptureLimitReached>) {
            send_event(in, event::CaptureCapReached{});
          } else if constexpr (std::is_same_v<E, audio::CaptureFailed>) {
            warn(in, "Audio capture failure reached ASR collector", "source_stream", "microphone_unavailable");
            send_event(in, event::CaptureFailed{VoiceFailure::MicrophoneUnavailable});
          } else if constexpr (std::is_same_v<E, audio::StorageFailed>) {
            warn(in, "Audio persistence failure reached ASR collector", "source_storage", "audio_save_failed");
            send_event(in, event::CaptureFailed{VoiceFailure::AudioSaveFailed});
          } else if constexpr (std::is_same_v<E, audio::MuteFailed>) {
            send_event(in, event::MuteUnavailable{e.reason});
          } else if constexpr (std::is_same_v<E, audio::CallbackGap>) {
            in.metrics.increment("audio_discontinuity_count", 1);
            in.metrics.count("last_audio_gap_ms", e.observed_ms);
          }
        },
        *next);
    if (!keep_going) {
      abandon();
      co_return;
    }
    // Also reached for events that added no samples, so a woken waiter must look at the source
    // again and not assume new audio.
    in.source->changed.notify();
  }
}

}  // namespace parlino::asr::parlino
