/*
 * Keeps one microphone stream open and paused between recordings, so that a start has little left
 * to do. A start puts a processor into the slot shared with the stream and resumes the stream; a
 * stop empties the slot first and then pauses or drops the stream. The pause may run on a worker
 * that holds the stream meanwhile, so starts fetch it back before they look at it. The
 * device-change counter and the stream's failure flag decide whether the stream is reused as it is
 * or checked again by reprepare. Opening can also run on a thread that delivers the engine through
 * a PrepareReceiver.
 */
#include "audio/engine.h"

#include <algorithm>
#include <limits>

#include "audio/capture_log.h"
#include "audio/permissions.h"
#include "core/log.h"
#include "core/named_thread.h"
#include "core/utf8.h"

namespace parlino::audio {

namespace pa = platform::audio;

namespace {

constexpr std::string_view kNoDefault = "no default input microphone is available";
constexpr std::string_view kAlreadyRecording = "microphone is already recording";
// Upper bound for the buffer reserved at a start: 480000 samples are 30 seconds at the 16000 per
// second used below. A longer session is still allowed, but its buffer has to grow.
constexpr std::uint64_t kReserveLimit = 480000;

// Whole seconds count, so 1.9 s gives 16000 samples. Zero or a negative duration gives 0, and a
// product that would overflow becomes the largest value instead of wrapping to a small limit.
std::uint64_t session_samples(AudioEngine::Duration max_session) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(max_session).count();
  if (seconds <= 0) return 0;
  auto s = static_cast<std::uint64_t>(seconds);
  if (s > std::numeric_limits<std::uint64_t>::max() / 16000) return std::numeric_limits<std::uint64_t>::max();
  return s * 16000;
}

Result<void> permission_check() { return permissions::require_authorized(); }

}  // namespace

// None stands for the system default, and a blank name means the same. " USB Mic " becomes "USB
// Mic". Both prepare and reprepare pass names through here, so the names they compare are already
// trimmed.
std::optional<std::string> normalize_requested_device(std::optional<std::string> requested) {
  if (!requested) return std::nullopt;
  auto trimmed = utf8::trim_whitespace(*requested);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// ---- the pending pause ----

struct AudioEngine::PendingPause {
  // Handover between the worker and the engine. The worker writes stream and then stores done with
  // release order; the engine touches stream after it has seen done or joined the thread.
  struct Shared {
    std::atomic<bool> done{false};
    std::unique_ptr<pa::InputStream> stream;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::thread thread;

  // The pause is bounded by the audio server's own bound, so the wait here is too.
  ~PendingPause() {
    // The thread is not joinable when it failed to start or was already joined.
    if (thread.joinable()) thread.join();
  }
};

// The special members are defaulted here because PendingPause is defined in this file, and
// destroying a unique_ptr to it needs the complete type.
AudioEngine::AudioEngine(AudioEngine&&) noexcept = default;
AudioEngine& AudioEngine::operator=(AudioEngine&&) noexcept = default;
AudioEngine::~AudioEngine() = default;

// True also for a finished pause whose stream has not been collected yet. Releases started by
// release_for_undo are not considered.
bool AudioEngine::idle() const {
  return !pending_pause_ || pending_pause_->shared->done.load(std::memory_order_acquire);
}

// Takes the stream back from the pause worker. With wait false, a pause still running is left in
// place and the engine stays without its stream. The result may be null, when the worker released
// the device, so callers must still test stream_.
void AudioEngine::finish_pending_pause(bool wait) {
  if (!pending_pause_) return;
  if (!wait && !pending_pause_->shared->done.load(std::memory_order_acquire)) return;
  auto pause = std::move(pending_pause_);
  if (pause->thread.joinable()) pause->thread.join();
  stream_.reset();
  stream_ = std::move(pause->shared->stream);
}

// ---- preparation ----

Result<AudioEngine> AudioEngine::prepare(Duration max_session, Duration buffer, std::optional<std::string> requested,
                                         std::stop_token stop) {
  PARLINO_TRY(permission_check());
  auto host = input_host();
  // Called for its side effect of registering the listeners. This has to precede reading the
  // generation, or a change in between would go uncounted.
  host->watch.available();
  // Each step below may open a connection to the audio server.
  if (stop.stop_requested()) return fail(kPrepareCancelled);
  // Read before the devices are looked up. If it is 4 here and a device changes during the
  // opening, the counter moves to 5 while the engine stores 4, so the next start verifies the
  // stream instead of trusting it.
  std::uint64_t generation = host->watch.generation();
  requested = normalize_requested_device(std::move(requested));

  std::shared_ptr<pa::InputDevice> device;
  bool found = false;
  // A failed enumeration or an unknown name is not an error here: the default device is used, and
  // found stays false to record the substitution.
  if (requested) {
    if (auto devices = host->host->devices()) {
      device = find_device_by_name(*devices, *requested);
      found = device != nullptr;
    }
  }
  if (!device) {
    device = PARLINO_TRY(host->host->default_input_device());
    if (!device) return fail(kNoDefault);
  }
  auto name = PARLINO_TRY(microphone_device_name(*device));
  auto id = PARLINO_TRY(device->id().context("failed to identify the microphone device"));
  auto config = PARLINO_TRY(device->default_input_config().context("failed to query the default microphone format"));
  // Last chance to cancel before the stream is opened.
  if (stop.stop_requested()) return fail(kPrepareCancelled);

  // Built in a local, so a failure in the steps below returns the error and drops whatever was
  // already created.
  AudioEngine engine;
  engine.processor_ = std::make_shared<ProcessorSlot>();
  engine.stream_failure_ = std::make_shared<std::atomic<bool>>(false);
  engine.stream_ = PARLINO_TRY(build_capture_stream(*device, config, engine.processor_, engine.stream_failure_));
  auto buffer_ms = std::chrono::duration_cast<std::chrono::milliseconds>(buffer).count();
  log::info(kAudioTarget, "microphone prepared and waiting",
            {{"requested_device", requested.value_or("system-default")},
             {"resolved_device", name},
             {"selected_device_found", found},
             {"sample_rate", config.sample_rate},
             {"channels", config.channels},
             {"buffer_ms", buffer_ms < 0 ? 0 : buffer_ms},
             {"negotiated_buffer", "default"}});
  // The engine keeps this host, so later generation checks read the same counter that produced the
  // saved value.
  engine.host_ = std::move(host);
  engine.device_name_ = std::move(name);
  engine.requested_device_ = std::move(requested);
  engine.max_session_ = max_session;
  engine.buffer_ = buffer;
  engine.device_id_ = std::move(id);
  engine.max_samples_ = session_samples(max_session);
  engine.channels_ = config.channels;
  engine.device_generation_ = generation;
  engine.sample_rate_ = config.sample_rate;
  engine.selected_device_found_ = found;
  return engine;
}

// Checks that the open stream still belongs to the wanted device, and opens a new one when it does
// not. When the device is unchanged, the saved generation is refreshed so that the next start can
// reuse the stream directly.
Result<void> AudioEngine::reprepare(std::optional<std::string> requested) {
  PARLINO_TRY(permission_check());
  finish_pending_pause();
  if (pending_pause_) return fail("microphone is still stopping");
  requested = normalize_requested_device(std::move(requested));
  std::uint64_t generation = host_->watch.generation();

  // A missing or failed stream has nothing worth verifying and goes straight to reopening.
  if (stream_ && !stream_failure_->load()) {
    if (!requested_device_ && !requested) {
      auto device = PARLINO_TRY(host_->host->default_input_device());
      if (!device) return fail(kNoDefault);
      auto id = PARLINO_TRY(device->id().context("failed to identify the default microphone"));
      if (id == device_id_) {
        device_generation_ = generation;
        return {};
      }
    } else if (requested_device_ && requested && *requested_device_ == *requested) {
      auto devices = PARLINO_TRY(host_->host->devices().context("failed to enumerate microphone devices"));
      auto device = find_device_by_name(devices, *requested);
      bool found = device != nullptr;
      if (!device) device = PARLINO_TRY(host_->host->default_input_device());
      if (!device) return fail(kNoDefault);
      auto id = PARLINO_TRY(device->id().context("failed to identify the microphone device"));
      // The id alone is not enough. If the requested microphone was absent and the default took
      // its place, found changes from false to true once it is plugged in, and the stream is
      // reopened.
      if (id == device_id_ && found == selected_device_found_) {
        device_generation_ = generation;
        return {};
      }
    }
  }

  {
    // Checked before the old stream is dropped, so that a running recording does not lose its
    // device.
    std::lock_guard lock(processor_->mutex);
    if (processor_->processor) return fail("cannot change microphone while recording");
  }
  // The old stream is closed before the new one opens. If prepare then fails, the engine keeps its
  // settings but has no stream, and the next start tries to open one again.
  stream_.reset();
  *this = PARLINO_TRY(prepare(max_session_, buffer_, std::move(requested)));
  return {};
}

// True when the stream can be resumed without asking the audio server about devices. Without a
// working watch an unchanged counter proves nothing, so the answer is then false.
bool AudioEngine::reuse_hit() {
  return stream_ && !stream_failure_->load() && host_->watch.available() &&
         host_->watch.generation() == device_generation_;
}

bool AudioEngine::capturing() {
  std::lock_guard lock(processor_->mutex);
  return processor_->processor.has_value();
}

// ---- starts ----

Result<AudioSession> AudioEngine::start_authorized_session(std::optional<std::string> recording_id, bool metering) {
  // Refuses before any work on the stream. The lock is released again on return, which is why the
  // slot is tested once more below.
  if (capturing()) return fail(kAlreadyRecording);
  finish_pending_pause();
  std::string_view cache = "hit";
  if (!reuse_hit()) {
    PARLINO_TRY(reprepare(requested_device_));
    cache = "verified";
  }

  auto pcm = std::make_shared<SharedPcm>();
  // Reserving up front spares the capture path early reallocations. A metering session skips it.
  if (!metering) pcm->data->reserve(static_cast<std::size_t>(std::min(max_samples_, kReserveLimit)));
  auto meter = std::make_shared<AudioMeter>();
  auto [sender, receiver] = rt::channel<AudioEvent>();
  auto stream_failed = std::make_shared<std::atomic<bool>>(false);
  auto diagnostics = std::make_shared<CaptureDiagnostics>(std::chrono::steady_clock::now());
  {
    std::lock_guard lock(processor_->mutex);
    if (processor_->processor) return fail(kAlreadyRecording);
    // The processor goes in before play, so the first buffers after the resume already find it.
    // The inner min keeps the sample limit from being cut off where size_t is narrower than 64
    // bits.
    processor_->processor.emplace(sample_rate_, channels_,
                                  static_cast<std::size_t>(std::min<std::uint64_t>(max_samples_, SIZE_MAX)), metering,
                                  pcm, meter, sender, stream_failed, diagnostics);
  }
  if (auto played = stream_->play(); !played) {
    // Undoes the start: the processor comes out so the engine no longer counts as recording, and
    // the stream is dropped so the next start opens a new one.
    log_capture_error(recording_id, "microphone_resume", played.error());
    {
      std::lock_guard lock(processor_->mutex);
      processor_->processor.reset();
    }
    stream_.reset();
    return fail(std::move(played.error()).context("failed to resume prepared microphone capture"));
  }
  log::info(kAudioTarget, "prepared microphone resumed",
            {{"operation", "voice_capture"},
             {"task_id", recording_id.value_or("")},
             {"stage", "microphone_resume"},
             {"outcome", "completed"},
             {"device", device_name_},
             {"selected_device_found", selected_device_found_},
             {"device_cache", cache}});
  // Taken after the stream is running, so a failed start does not touch the mute. Sessions without
  // a recording id get no guard.
  std::optional<mute::RecordingMuteGuard> guard;
  if (recording_id) guard = start_mute_guard(*recording_id, sender);
  return AudioSession(AudioSession::Parts{device_name_, std::move(recording_id), std::move(pcm), std::move(meter),
                                          std::move(sender), std::move(receiver), std::move(stream_failed),
                                          std::move(diagnostics), std::move(guard)});
}

Result<AudioSession> AudioEngine::start_recording_session(std::string recording_id) {
  PARLINO_TRY(permission_check());
  return start_authorized_session(std::move(recording_id), false);
}

Result<AudioSession> AudioEngine::start_metering_session() {
  PARLINO_TRY(permission_check());
  return start_authorized_session(std::nullopt, true);
}

Result<AudioSession> AudioEngine::start_session() {
  PARLINO_TRY(permission_check());
  return start_authorized_session(std::nullopt, false);
}

// An empty result means no start was attempted, because a recording is running or the stream needs
// verifying, and the caller has to take the slower way. A contained error means that the start
// itself failed.
std::optional<Result<AudioSession>> AudioEngine::try_start_cached_recording() {
  // Comes first because a stream still held by a finished pause would make reuse_hit false.
  finish_pending_pause();
  if (capturing() || !reuse_hit()) return std::nullopt;
  return start_authorized_session(std::nullopt, false);
}

Result<std::vector<std::string>> AudioEngine::input_device_names() { return audio::input_device_names(); }

// ---- preparation thread ----

struct PrepareReceiver::Slot {
  // Guards value and the two gone flags, which the worker and the receiver both use.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<AudioEngine>> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::stop_source stop;  // requested when the receiver goes
};

// Marks the receiver as gone, asks the worker to stop and joins it. The worker looks at the
// request between its steps, so this can block until the current step ends. An engine already
// delivered is swapped out and destroyed after the lock is released.
void PrepareReceiver::release() {
  if (slot_) {
    std::optional<Result<AudioEngine>> dropped;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->receiver_gone = true;
      dropped.swap(slot_->value);
    }
    slot_->stop.request_stop();
    slot_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

PrepareReceiver::~PrepareReceiver() { release(); }

PrepareReceiver& PrepareReceiver::operator=(PrepareReceiver&& other) noexcept {
  if (this != &other) {
    // The own worker has to be finished first, since assigning to a std::thread that is still
    // joinable ends the process.
    release();
    slot_ = std::move(other.slot_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// A zero limit turns the wait into a poll.
PrepareReceiver::Status PrepareReceiver::try_recv(std::optional<Result<AudioEngine>>& out) {
  return recv_timeout(std::chrono::steady_clock::duration::zero(), out);
}

// Needs a receiver that still has its slot, so not one that was released or moved from.
PrepareReceiver::Status PrepareReceiver::recv_timeout(std::chrono::steady_clock::duration limit,
                                                      std::optional<Result<AudioEngine>>& out) {
  std::unique_lock lock(slot_->mutex);
  slot_->cv.wait_for(lock, limit, [&] { return slot_->value.has_value() || slot_->sender_gone; });
  // Tested before sender_gone, because the worker sets both under one lock. The first call after
  // that gives Ready, and a later one Disconnected.
  if (slot_->value) {
    out.emplace(std::move(*slot_->value));
    slot_->value.reset();
    return Status::Ready;
  }
  return slot_->sender_gone ? Status::Disconnected : Status::Empty;
}

// Without an engine the worker prepares a new one; with one it reprepares that engine. If start is
// set, the session it starts travels inside the delivered engine.
PrepareReceiver AudioEngine::spawn_prepare_inner(Duration max_session, Duration buffer,
                                                 std::optional<std::string> requested, bool start,
                                                 std::optional<AudioEngine> engine) {
  auto slot = std::make_shared<PrepareReceiver::Slot>();
  auto work = [slot, max_session, buffer, requested = std::move(requested), start,
               engine = std::move(engine)]() mutable {
    const std::stop_token stop = slot->stop.get_token();
    // The inner lambda catches the early returns of PARLINO_TRY and fail, so each of them still
    // reaches the slot as a result.
    auto result = [&]() -> Result<AudioEngine> {
      if (!engine) {
        engine.emplace(PARLINO_TRY(prepare(max_session, buffer, requested, stop)));
      } else {
        // Waiting is acceptable here because it holds up this worker and not the caller.
        engine->finish_pending_pause(/*wait=*/true);
        if (stop.stop_requested()) return fail(kPrepareCancelled);
        PARLINO_TRY(engine->reprepare(requested));
      }
      if (start) {
        if (stop.stop_requested()) return fail(kPrepareCancelled);
        auto session = PARLINO_TRY(engine->start_authorized_session(std::nullopt, false));
        engine->session_.reset();
        engine->session_.emplace(std::move(session));
      }
      return std::move(*engine);
    }();
    // After a failure the engine may still hold a stream, which is closed here before the receiver
    // can see the result.
    engine.reset();
    // Receives the result when nobody is left to take it, so that the engine is destroyed after
    // the lock is released.
    std::optional<Result<AudioEngine>> dropped;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->receiver_gone)
        dropped.emplace(std::move(result));
      else
        slot->value.emplace(std::move(result));
      slot->sender_gone = true;
    }
    slot->cv.notify_all();
  };
  std::thread thread;
  try {
    thread = rt::spawn_named_thread("parlino-audio-prewarm", std::move(work));
  } catch (const std::system_error& e) {
    log::warn(kAudioTarget, "microphone prewarm thread did not start", {{"error", e.what()}});
    std::lock_guard lock(slot->mutex);
    // Without a worker no value will come, so the receiver is told Disconnected instead of waiting
    // out its limit.
    slot->sender_gone = true;
  }
  return PrepareReceiver(slot, std::move(thread));
}

// ---- stops ----

AudioEngine::SealResult AudioEngine::seal_capture(AudioSession& session, const std::function<void()>* feedback) {
  {
    // Emptying the slot is what ends the capture. It comes first, so nothing is added to the
    // recording while the mute is lifted and the feedback runs.
    std::lock_guard lock(processor_->mutex);
    processor_->processor.reset();
  }
  Instant sealed_at = std::chrono::steady_clock::now();
  session.release_mute();
  // Both a null pointer and an empty function mean no feedback.
  if (feedback && *feedback) (*feedback)();
  auto pcm = std::move(session).into_shared_pcm();
  return SealResult{std::move(pcm), sealed_at, true};
}

// Returns the recorded samples at once and leaves the pause to a worker, whose stream a later
// start collects through finish_pending_pause.
AudioEngine::Sealed AudioEngine::seal_session_with_feedback(AudioSession session,
                                                            const std::function<void()>& feedback) {
  // Read now because seal_capture consumes the session. A stream that failed during the session is
  // released rather than kept.
  auto task_id = session.task_id();
  bool release = session.stream_failed();
  auto sealed = seal_capture(session, &feedback);
  if (!stream_) return Sealed{std::move(sealed.pcm), sealed.sealed_at};
  auto pause = std::make_unique<PendingPause>();
  try {
    pause->thread = rt::spawn_named_thread(
        "parlino-microphone-stop",
        [shared = pause->shared, stream = std::move(stream_), device = device_name_, task_id,
         stopped = sealed.capture_stopped, release]() mutable {
          // The stream must be stored before done is set, since done tells the engine that it may
          // take it.
          shared->stream = pause_capture_device(std::move(stream), device, task_id, stopped, release);
          shared->done.store(true, std::memory_order_release);
        });
    pending_pause_ = std::move(pause);
  } catch (const std::system_error& e) {
    // The closure already owned the stream and was destroyed with it, so the engine now has none
    // and the next start opens a new one.
    log::warn(kAudioTarget, "microphone stop worker did not start", {{"error", e.what()}});
  }
  return Sealed{std::move(sealed.pcm), sealed.sealed_at};
}

namespace {

// Moves the samples out when this is the last reference, and copies them when someone else still
// holds the buffer.
Samples owned(std::shared_ptr<const Samples> pcm) {
  if (pcm.use_count() == 1) return std::move(*std::const_pointer_cast<Samples>(pcm));
  return *pcm;
}

}  // namespace

// The blocking form of the stop: the pause runs on the calling thread, and stream_ is ready for
// reuse, or null, on return.
Samples AudioEngine::stop_on_caller(AudioSession session, const std::function<void()>* feedback) {
  auto task_id = session.task_id();
  auto failed = session.stream_failed();
  auto sealed = seal_capture(session, feedback);
  stream_ = pause_capture_device(std::move(stream_), device_name_, task_id, sealed.capture_stopped, failed);
  return owned(std::move(sealed.pcm));
}

Samples AudioEngine::stop_session_with_feedback(AudioSession session, const std::function<void()>& feedback) {
  return stop_on_caller(std::move(session), &feedback);
}

Samples AudioEngine::stop_session(AudioSession session) { return stop_on_caller(std::move(session), nullptr); }

Samples AudioEngine::stop_session_and_release_device(AudioSession session, const std::function<void()>& feedback) {
  auto samples = stop_on_caller(std::move(session), &feedback);
  // Dropped even after a successful pause, so the next start has to open the device again.
  stream_.reset();
  log::info(kAudioTarget, "microphone released after cancel stop",
            {{"operation", "voice_capture"}, {"stage", "microphone_stop"}, {"stream_released", true}, {"outcome", "completed"}});
  return samples;
}

// Ends the capture and gives up the device without taking the session, so the samples stay with
// whoever holds it.
void AudioEngine::release_for_undo() {
  {
    std::lock_guard lock(processor_->mutex);
    processor_->processor.reset();
  }
  // The pause waits on the audio server, which may not answer for its whole bound: not on the
  // caller, which is the controller's task. Releases still running from earlier cancels go on.
  std::erase_if(releasing_, [](const std::unique_ptr<PendingPause>& r) { return r->shared->done.load(std::memory_order_acquire); });
  if (stream_) {
    auto release = std::make_unique<PendingPause>();
    try {
      release->thread = rt::spawn_named_thread(
          "parlino-microphone-stop", [shared = release->shared, stream = std::move(stream_)]() mutable {
            if (auto paused = stream->pause(); !paused) log_capture_error(std::nullopt, "microphone_pause", paused.error());
            // Closed on the worker whether or not the pause succeeded, and before done is set, so
            // done means that the device is free.
            stream.reset();
            shared->done.store(true, std::memory_order_release);
          });
      // Kept apart from pending_pause_ because no stream comes back from these workers. Finished
      // ones are removed on the next call.
      releasing_.push_back(std::move(release));
    } catch (const std::system_error& e) {
      log::warn(kAudioTarget, "microphone stop worker did not start", {{"error", e.what()}});
    }
  }
  stream_.reset();
  log::info(kAudioTarget, "microphone released for cancel undo; retained pcm kept",
            {{"operation", "voice_capture"},
             {"stage", "microphone_stop"},
             {"capture_stopped", true},
             {"stream_released", true},
             {"outcome", "completed"}});
}

}  // namespace parlino::audio
