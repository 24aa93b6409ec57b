/*
 * Holds one running capture: its shared sample buffer, event channel, mute guard, optional spool
 * writer and counters. A session may start without a task; bind_recording() attaches the id later,
 * and until then progress logging does nothing. log_capture_progress() is meant to be called
 * repeatedly and limits its own output through flags and times kept in the shared diagnostics.
 * into_shared_pcm() ends the session: it releases the helpers, reports the totals and gives the
 * samples away.
 */
#include "audio/session.h"

#include "audio/capture_log.h"
#include "core/log.h"

namespace parlino::audio {

AudioSession::AudioSession(Parts parts)
    : device_(std::move(parts.device)),
      task_id_(std::move(parts.task_id)),
      shared_pcm_(std::move(parts.shared_pcm)),
      meter_(std::move(parts.meter)),
      event_sender_(std::move(parts.event_sender)),
      stream_failed_(std::move(parts.stream_failed)),
      diagnostics_(std::move(parts.diagnostics)),
      event_receiver_(std::move(parts.event_receiver)),
      mute_guard_(std::move(parts.mute_guard)) {}

// A failed start is not an error for the caller: it is logged, announced as MuteFailed, and the
// recording goes on without a guard.
std::optional<mute::RecordingMuteGuard> start_mute_guard(const std::string& recording_id, const EventSender& events) {
  auto guard = mute::RecordingMuteGuard::start(recording_id, events);
  if (guard) return std::move(*guard);
  log::warn(kAudioTarget, "recording continues without muting other audio",
            {{"operation", "recording_audio_mute"}, {"task_id", recording_id}, {"error", guard.error().message()}});
  (void)events.send(MuteFailed{"helper_start_failed"});
  return std::nullopt;
}

Result<EventReceiver> AudioSession::take_events() {
  if (!event_receiver_) return fail("audio events can only be consumed once");
  EventReceiver rx = std::move(*event_receiver_);
  // Moving out of an optional leaves it engaged, so it is cleared here; otherwise a second call
  // would return the moved-from receiver.
  event_receiver_.reset();
  return rx;
}

void AudioSession::bind_recording(std::string recording_id, Instant press_instant) {
  // Stored even when the session already has its task id, as the press latency is measured from
  // it. The rest runs only for a session that started without an id.
  press_instant_ = press_instant;
  if (task_id_) return;
  task_id_ = recording_id;
  auto started = diagnostics_->started_at;
  log::info(kAudioTarget, "microphone started before the recording task was created",
            {{"operation", "voice_capture"},
             {"task_id", recording_id},
             {"recording_id", recording_id},
             {"stage", "microphone_bound"},
             {"outcome", "completed"},
             {"device", device_},
             {"capture_started_ms", whole_ms(started - press_instant)},
             {"elapsed_ms", whole_ms(std::chrono::steady_clock::now() - started)}});
  // The new guard is obtained while the old one is still held, and the old one is destroyed before
  // the new one takes its place. If the start failed, the session ends up with no guard.
  auto guard = start_mute_guard(recording_id, event_sender_);
  mute_guard_.reset();
  mute_guard_ = std::move(guard);
}

Result<void> AudioSession::preserve_to(const std::filesystem::path& path, std::move_only_function<void()> on_complete,
                                       std::shared_ptr<recovery::SpoolIo> io) {
  // The new writer begins at the first sample of the shared buffer, so audio captured before this
  // call is saved too. It keeps the task id as it is now. If the start fails, this returns early
  // and a writer already in place carries on.
  auto writer = PARLINO_TRY(recovery::CaptureRecovery::start(path, task_id_, shared_pcm_, event_sender_, storage_failed_,
                                                             std::move(on_complete), std::move(io)));
  recovery_.reset();
  recovery_.emplace(std::move(writer));
  return {};
}

void AudioSession::release_mute() { mute_guard_.reset(); }

void AudioSession::log_capture_progress() {
  if (!task_id_) return;
  const std::string& id = *task_id_;
  auto& d = *diagnostics_;
  std::uint64_t first_pcm = d.first_pcm_us.load();
  // The flag is tested last, so the single report is not used up before both the press time and
  // the first sample are known.
  if (press_instant_ && first_pcm != 0 && !press_latency_logged_->exchange(true)) {
    // Zero stands for no sample yet, so the stored value is one more than the offset: 250,001
    // means 250,000 microseconds after the start.
    Instant first_pcm_at = d.started_at + std::chrono::microseconds(first_pcm - 1);
    const std::uint64_t press_to_first_sample_ms = whole_ms(first_pcm_at - *press_instant_);
    log::info(kAudioTarget, "hotkey press to first captured microphone sample",
              {{"operation", "voice_capture"},
               {"task_id", id},
               {"recording_id", id},
               {"stage", "press_to_first_sample"},
               {"outcome", "observing"},
               {"press_to_capture_start_ms", whole_ms(d.started_at - *press_instant_)},
               {"press_to_first_sample_ms", press_to_first_sample_ms}});
    if (metrics_) metrics_->count("press_to_first_sample_ms", press_to_first_sample_ms);
  }
  if (d.first_frame_us.load() != 0 && !d.first_frame_reported.exchange(true)) d.log(id, "microphone_first_frame");
  if (first_pcm != 0 && !d.first_pcm_reported.exchange(true)) d.log(id, "capture_first_pcm");
  std::uint64_t now_ms = whole_ms(std::chrono::steady_clock::now() - d.started_at);
  std::uint64_t errors = d.capture_callback_error_count.load();
  // The exchange remembers the count just seen, so each rise in errors is warned about once.
  std::uint64_t previous = d.reported_error_count.exchange(errors);
  std::uint64_t last = d.last_progress_ms.load();
  // The guard keeps the unsigned difference from wrapping when the stored time is later than
  // now_ms.
  std::uint64_t since = now_ms > last ? now_ms - last : 0;
  // New errors are reported at once, otherwise progress is logged at most every 5 s. With the last
  // report at 10,000 ms and no new error, a call at 12,000 ms stops here and one at 15,000 ms
  // logs.
  if (errors == previous && since < 5000) return;
  if (errors != previous) {
    std::uint64_t fatal = d.capture_fatal_error_count.load();
    log::warn(kAudioTarget, "microphone callback reported a typed device error",
              {{"operation", "voice_capture"},
               {"task_id", id},
               {"recording_id", id},
               {"stage", "microphone_callback"},
               {"error_site", "microphone_callback"},
               {"outcome", fatal == 0 ? "recoverable" : "failed"},
               {"error_class", platform::audio::kErrorClass},
               {"error_kind", capture_error_kind_name(d.last_capture_error_kind.load())},
               {"capture_callback_error_count", errors},
               {"capture_fatal_error_count", fatal},
               {"capture_error_kinds_mask", d.capture_error_kinds_mask.load()}});
  }
  d.last_progress_ms.store(now_ms);
  d.log(id, "capture_progress");
}

// Uses up the session: the buffer pointer is null afterwards, so neither this nor preserve_to()
// may follow.
std::shared_ptr<const Samples> AudioSession::into_shared_pcm() && {
  release_mute();
  // Asks the spool writer to drain but does not wait for it; the writer has its own reference to
  // the buffer, so the reset below does not take it away.
  recovery_.reset();
  // A last call, so that first-sample and error reports still due are logged before the counters
  // are summed up.
  log_capture_progress();
  std::shared_ptr<const Samples> pcm = shared_pcm_->snapshot();
  if (metrics_) {
    const auto& d = *diagnostics_;
    for (const auto& [name, counter] : {std::pair{"capture_callback_count", &d.capture_callback_count},
                                        {"capture_source_frames", &d.capture_source_frames},
                                        {"pcm_samples_captured", &d.pcm_samples_captured},
                                        {"pcm_samples_retained", &d.pcm_samples_retained},
                                        {"pcm_samples_enqueued", &d.pcm_samples_enqueued},
                                        {"pcm_chunks_enqueued", &d.pcm_chunks_enqueued},
                                        {"capture_callback_error_count", &d.capture_callback_error_count},
                                        {"capture_fatal_error_count", &d.capture_fatal_error_count},
                                        {"capture_error_kinds_mask", &d.capture_error_kinds_mask},
                                        {"capture_queue_closed_count", &d.capture_queue_closed_count},
                                        {"capture_discontinuity_count", &d.capture_discontinuity_count},
                                        {"capture_callback_gap_max_ms", &d.capture_callback_gap_max_ms}})
      metrics_->count(name, counter->load());
    metrics_->label("capture_error_kind", std::string(capture_error_kind_name(d.last_capture_error_kind.load())));
  }
  if (task_id_) diagnostics_->log(*task_id_, "capture_summary");
  // The session lets go of its buffer, so a sole holder of the answer may take it over.
  shared_pcm_.reset();
  event_receiver_.reset();
  metrics_.reset();
  return pcm;
}

}  // namespace parlino::audio
