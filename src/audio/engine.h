// The audio engine owns the microphone: it opens the chosen input device once, keeps the stream
// open between dictations, starts and stops capture sessions on it, and verifies or rebuilds the
// stream when devices changed. A plain value without a thread: one owner at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/devices.h"
#include "audio/session.h"
#include "core/error.h"

namespace parlino::audio {

class AudioEngine;

inline constexpr std::string_view kPrepareCancelled = "the microphone preparation was cancelled";

// The receiving end of a preparation: exactly one engine or error arrives, unless the preparing
// thread never started (then the sender is gone). It owns the preparing thread and joins it when
// it goes.
class PrepareReceiver {
 public:
  struct Slot;
  PrepareReceiver(std::shared_ptr<Slot> slot, std::thread thread) : slot_(std::move(slot)), thread_(std::move(thread)) {}
  PrepareReceiver(PrepareReceiver&&) noexcept = default;
  PrepareReceiver& operator=(PrepareReceiver&& other) noexcept;
  ~PrepareReceiver();

  enum class Status { Ready, Empty, Disconnected };
  // The result if it has arrived; Empty while the thread still prepares.
  Status try_recv(std::optional<Result<AudioEngine>>& out);
  // Waits at most `limit`; may be called again after an Empty answer.
  Status recv_timeout(std::chrono::steady_clock::duration limit, std::optional<Result<AudioEngine>>& out);

 private:
  void release();

  std::shared_ptr<Slot> slot_;
  std::thread thread_;
};

class AudioEngine {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A stop requested on `stop` ends it at its next step with kPrepareCancelled.
  [[nodiscard]] static Result<AudioEngine> prepare(Duration max_session, Duration buffer,
                                                   std::optional<std::string> requested_device,
                                                   std::stop_token stop = {});
  // Prepares on "parlino-audio-prewarm"; with `start`, the prepared engine holds a started session.
  // The receiver's end cancels what is still to do, so that it is not waited for.
  static PrepareReceiver spawn_prepare_inner(Duration max_session, Duration buffer,
                                             std::optional<std::string> requested_device, bool start,
                                             std::optional<AudioEngine> engine);

  AudioEngine(AudioEngine&&) noexcept;
  AudioEngine& operator=(AudioEngine&&) noexcept;
  ~AudioEngine();

  [[nodiscard]] Result<void> reprepare(std::optional<std::string> requested_device);
  [[nodiscard]] Result<AudioSession> start_recording_session(std::string recording_id);
  [[nodiscard]] Result<AudioSession> start_metering_session();
  [[nodiscard]] Result<AudioSession> start_session();
  // None unless the open stream can be reused as it is.
  std::optional<Result<AudioSession>> try_start_cached_recording();
  [[nodiscard]] Result<AudioSession> start_authorized_session(std::optional<std::string> recording_id, bool metering);
  // Collects a pause whose thread has ended; the preparation thread also waits for a running one.
  void finish_pending_pause(bool wait = false);
  // Sorted, deduplicated input device names.
  [[nodiscard]] static Result<std::vector<std::string>> input_device_names();

  // ---- stops ----
  struct Sealed {
    std::shared_ptr<const Samples> pcm;
    Instant sealed_at;
  };
  // Seals at once; the device pauses on "parlino-microphone-stop". `feedback` plays the stop cue.
  Sealed seal_session_with_feedback(AudioSession session, const std::function<void()>& feedback);
  Samples stop_session_with_feedback(AudioSession session, const std::function<void()>& feedback);
  Samples stop_session_and_release_device(AudioSession session, const std::function<void()>& feedback);
  Samples stop_session(AudioSession session);
  // Removes the processor and gives up the device (paused and closed on "parlino-microphone-stop");
  // the caller keeps the session for an undo.
  void release_for_undo();

  // The session started by the preparation thread, for the controller to take.
  std::optional<AudioSession>& session() { return session_; }
  const std::string& device_name() const { return device_name_; }
  // The device the engine was asked for; none: the system default.
  const std::optional<std::string>& requested_device() const { return requested_device_; }
  bool selected_device_found() const { return selected_device_found_; }
  bool has_stream() const { return stream_ != nullptr; }
  bool has_pending_pause() const { return pending_pause_ != nullptr; }
  // No recording is stopping: no pending pause, or its thread has finished.
  bool idle() const;
  bool capturing();
  std::uint64_t max_samples() const { return max_samples_; }

  struct PendingPause;

 private:
  AudioEngine() = default;
  struct SealResult {
    std::shared_ptr<const Samples> pcm;
    Instant sealed_at;
    bool capture_stopped;
  };
  SealResult seal_capture(AudioSession& session, const std::function<void()>* feedback);
  Samples stop_on_caller(AudioSession session, const std::function<void()>* feedback);
  bool reuse_hit();

  std::shared_ptr<InputHost> host_;
  std::string device_name_;
  std::optional<AudioSession> session_;
  std::optional<std::string> requested_device_;
  Duration max_session_{};
  Duration buffer_{};
  std::shared_ptr<ProcessorSlot> processor_;
  std::string device_id_;
  std::shared_ptr<std::atomic<bool>> stream_failure_;
  std::unique_ptr<platform::audio::InputStream> stream_;
  std::unique_ptr<PendingPause> pending_pause_;
  // The streams cancels released, each paused and dropped on a thread of its own; joined when done
  // or when the engine goes.
  std::vector<std::unique_ptr<PendingPause>> releasing_;
  std::uint64_t max_samples_ = 0;
  std::uint16_t channels_ = 0;
  std::uint64_t device_generation_ = 0;
  std::uint32_t sample_rate_ = 0;
  bool selected_device_found_ = false;
};

// Trimmed of Unicode white space; empty counts as absent.
std::optional<std::string> normalize_requested_device(std::optional<std::string> requested);

}  // namespace parlino::audio
