// One capture from one engine start to its stop: the owner's view of the shared PCM, the meter,
// the event channel, the counters, the output mute guard and the crash-safe writer.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "audio/mute.h"
#include "audio/recovery.h"
#include "diagnostics/session_metrics.h"

namespace parlino::audio {

class AudioSession {
 public:
  struct Parts {
    std::string device;
    std::optional<std::string> task_id;
    std::shared_ptr<SharedPcm> shared_pcm;
    std::shared_ptr<AudioMeter> meter;
    EventSender event_sender;
    EventReceiver event_receiver;
    std::shared_ptr<std::atomic<bool>> stream_failed;
    std::shared_ptr<CaptureDiagnostics> diagnostics;
    std::optional<mute::RecordingMuteGuard> mute_guard;
  };
  explicit AudioSession(Parts parts);
  AudioSession(AudioSession&&) noexcept = default;
  AudioSession& operator=(AudioSession&&) noexcept = default;

  // The event receiver, handed out once.
  [[nodiscard]] Result<EventReceiver> take_events();
  // Binds a capture started before its recording to it and starts its output muting.
  void bind_recording(std::string recording_id, Instant press_instant);
  // The dictation's metrics, which receive the press latency and the capture counters at hand-over.
  void attach_metrics(diagnostics::SharedSessionMetrics metrics) { metrics_ = std::move(metrics); }
  // Starts the crash-safe writer into the existing spool file; replaces an earlier writer.
  [[nodiscard]] Result<void> preserve_to(const std::filesystem::path& path, std::move_only_function<void()> on_complete,
                                         std::shared_ptr<recovery::SpoolIo> io = nullptr);
  void release_mute();
  // Logs the press latency once, first-frame and first-PCM checkpoints, new stream errors, and a
  // progress checkpoint every 5 s. Nothing for a session without a recording id.
  void log_capture_progress();
  // Ends the session and hands its PCM over without copying.
  std::shared_ptr<const Samples> into_shared_pcm() &&;

  const std::string& device() const { return device_; }
  const std::optional<std::string>& task_id() const { return task_id_; }
  std::optional<Instant> press_instant() const { return press_instant_; }
  const std::shared_ptr<AudioMeter>& meter() const { return meter_; }
  const std::shared_ptr<CaptureDiagnostics>& diagnostics() const { return diagnostics_; }
  bool storage_failed() const { return storage_failed_->load(); }
  bool stream_failed() const { return stream_failed_->load(); }
  bool has_mute_guard() const { return mute_guard_.has_value(); }
  const EventSender& event_sender() const { return event_sender_; }

 private:
  std::string device_;
  std::optional<std::string> task_id_;
  std::optional<Instant> press_instant_;
  std::shared_ptr<SharedPcm> shared_pcm_;
  std::shared_ptr<AudioMeter> meter_;
  EventSender event_sender_;
  std::shared_ptr<std::atomic<bool>> storage_failed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stream_failed_;
  std::shared_ptr<CaptureDiagnostics> diagnostics_;
  std::optional<EventReceiver> event_receiver_;
  std::optional<recovery::CaptureRecovery> recovery_;
  std::optional<mute::RecordingMuteGuard> mute_guard_;
  std::optional<diagnostics::SharedSessionMetrics> metrics_;
  std::unique_ptr<std::atomic<bool>> press_latency_logged_ = std::make_unique<std::atomic<bool>>(false);
};

// Starts the output mute guard of a recording; a failure is logged and reported on the channel as
// "helper_start_failed", and the capture goes on unmuted.
std::optional<mute::RecordingMuteGuard> start_mute_guard(const std::string& recording_id, const EventSender& events);

}  // namespace parlino::audio
