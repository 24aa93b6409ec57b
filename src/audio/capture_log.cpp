/*
 * Reports on microphone capture as structured log records, and pauses the stream at a stop. The
 * functions keep no state between calls: the checkpoint reads the counters that the running
 * capture updates, and the failure loggers search an error chain for the types they know. They
 * report and then return normally, so handling the failure stays with the caller. Pausing is the
 * exception, since its result decides whether the caller gets the stream back.
 */
#include "audio/capture_log.h"

#include <chrono>

#include "audio/capture.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/sqlite.h"
#include "failure/voice_failure.h"

namespace parlino::audio {

namespace pa = platform::audio;

namespace {

// Records of sessions without a task carry an empty task_id, so the field is present in each of
// them.
std::string id_text(const std::optional<std::string>& id) { return id.value_or(""); }

}  // namespace

// Can run while capture is going on. Each counter is loaded separately, so the values of one
// record may be a few callbacks apart and need not add up exactly.
void CaptureDiagnostics::log(std::string_view id, std::string_view stage) const {
  std::vector<log::Field> fields{
      {"operation", "voice_capture"},
      {"task_id", id},
      {"recording_id", id},
      {"stage", stage},
      {"outcome", "observing"},
      {"elapsed_ms", whole_ms(std::chrono::steady_clock::now() - started_at)},
      {"capture_callback_count", capture_callback_count.load()},
      {"capture_source_frames", capture_source_frames.load()},
      {"pcm_samples_captured", pcm_samples_captured.load()},
      {"pcm_samples_retained", pcm_samples_retained.load()},
      {"pcm_samples_enqueued", pcm_samples_enqueued.load()},
      {"pcm_chunks_enqueued", pcm_chunks_enqueued.load()},
      {"capture_callback_error_count", capture_callback_error_count.load()},
      {"capture_fatal_error_count", capture_fatal_error_count.load()},
      {"capture_error_kinds_mask", capture_error_kinds_mask.load()},
      {"capture_queue_closed_count", capture_queue_closed_count.load()},
      {"capture_discontinuity_count", capture_discontinuity_count.load()},
      {"capture_callback_gap_max_ms", capture_callback_gap_max_ms.load()},
  };
  // Both marks are stored as microseconds plus one, which leaves 0 free to mean that nothing has
  // arrived yet. A stored 2501 gives (2501 - 1) / 1000 = 2 ms, and a stored 1 gives 0 ms, a real
  // reading. While a mark is 0 its time field is left out, and the matching seen flag below says
  // false.
  std::uint64_t frame = first_frame_us.load();
  std::uint64_t pcm = first_pcm_us.load();
  if (frame != 0) fields.push_back({"first_frame_ms", (frame - 1) / 1000});
  if (pcm != 0) fields.push_back({"first_pcm_ms", (pcm - 1) / 1000});
  fields.push_back({"capture_first_frame_seen", frame != 0});
  fields.push_back({"capture_first_pcm_seen", pcm != 0});
  fields.push_back({"capture_retention_lock_failed", capture_retention_lock_failed.load()});
  fields.push_back({"last_capture_error_kind", capture_error_kind_name(last_capture_error_kind.load())});
  log::emit(log::Level::Info, kAudioTarget, "microphone capture checkpoint", std::move(fields));
}

// The outcome is "failed" for every kind, so recording_continues is the field that tells a
// survivable gap from the rest: it is true for a buffer discontinuity and false otherwise.
void log_capture_error(const std::optional<std::string>& task_id, std::string_view stage, const pa::AudioError& error) {
  log::warn(kAudioTarget, "microphone operation reported an error",
            {{"operation", "voice_capture"},
             {"task_id", id_text(task_id)},
             {"stage", stage},
             {"outcome", "failed"},
             {"error_class", pa::kErrorClass},
             {"error_kind", pa::kind_name(error.kind)},
             {"host_code_available", false},
             {"recording_continues", error.kind == pa::ErrorKind::BufferDiscontinuity}});
}

void log_capture_error(const std::optional<std::string>& task_id, std::string_view stage, const Error& error) {
  const auto* audio = error.find<pa::AudioError>();
  // An error without an audio error in its chain is wrapped as kind Other, so both overloads write
  // the same record shape.
  log_capture_error(task_id, stage, audio ? *audio : pa::AudioError{pa::ErrorKind::Other, error.message()});
}

void log_capture_lock_failure(const std::optional<std::string>& task_id, std::string_view stage) {
  log::warn(kAudioTarget, "microphone buffer lock is unavailable",
            {{"operation", "voice_capture"},
             {"task_id", id_text(task_id)},
             {"stage", stage},
             {"outcome", "failed"},
             {"error_class", "sync"},
             {"error_kind", "poisoned_lock"}});
}

// Takes ownership of the stream and pauses it even when release is set. When the result is none,
// the stream is destroyed on return. A null stream skips the pause but is still logged, and none
// is returned.
std::unique_ptr<pa::InputStream> pause_capture_device(std::unique_ptr<pa::InputStream> stream, std::string_view device,
                                                      const std::optional<std::string>& task_id, bool capture_stopped,
                                                      bool release) {
  auto started = std::chrono::steady_clock::now();
  bool released = release;
  if (stream) {
    // A stream that could not be paused is not kept for reuse, because it may still be delivering
    // audio.
    if (auto paused = stream->pause(); !paused) {
      released = true;
      log_capture_error(task_id, "microphone_pause", paused.error());
    }
  }
  // The outcome follows capture_stopped, not the pause: a failed pause shows up as stream_released
  // together with the separate warning.
  log::info(kAudioTarget, "microphone capture stopped",
            {{"operation", "voice_capture"},
             {"task_id", id_text(task_id)},
             {"stage", "microphone_stop"},
             {"capture_stopped", capture_stopped},
             {"stream_released", released},
             {"elapsed_ms", whole_ms(std::chrono::steady_clock::now() - started)},
             {"outcome", capture_stopped ? "completed" : "failed"},
             {"device", device}});
  if (released) return nullptr;
  return stream;
}

void log_local_failure(std::string_view task_id, std::string_view operation, std::string_view stage,
                       const Error& error) {
  // The chain may hold several of these types, so all are looked up first and the order of the
  // tests below decides which one names the failure.
  const auto* io = error.find<IoError>();
  const auto* sqlite_error = error.find<sqlite::SqliteError>();
  const auto* audio_error = error.find<platform::audio::AudioError>();
  const bool cancelled = error.find<rt::Aborted>() != nullptr;
  const bool panicked = error.find<rt::TaskFailed>() != nullptr;
  // The class goes to the first match in the order I/O, SQLite, audio, worker. An I/O error with
  // os_error 2 gives class "io", kind "other" and os_error_code 2.
  std::string_view error_class = "classified_failure";
  if (io)
    error_class = "io";
  else if (sqlite_error)
    error_class = "sqlite";
  else if (audio_error)
    error_class = platform::audio::kErrorClass;
  else if (cancelled || panicked)
    error_class = "worker";
  // Chosen apart from the class: audio and worker errors have a kind here, while I/O and SQLite
  // details go into their own fields below.
  std::string_view error_kind = "other";
  if (audio_error)
    error_kind = platform::audio::kind_name(audio_error->kind);
  else if (cancelled)
    error_kind = "worker_cancelled";
  else if (panicked)
    error_kind = "worker_panic";
  // The code fields are 0 when there is no code, so read them together with their available flags.
  log::warn(kAudioTarget, "local voice operation failed",
            {{"operation", operation},
             {"task_id", task_id},
             {"stage", stage},
             {"outcome", "failed"},
             {"error_class", error_class},
             {"error_kind", error_kind},
             {"io_error_kind", io ? io_error_kind(io->os_error) : std::string_view("none")},
             {"os_error_code", io ? io->os_error : 0},
             {"os_error_available", io != nullptr && io->os_error != 0},
             {"sqlite_error_code", sqlite_error ? sqlite_error->extended_code : 0},
             {"sqlite_code_available", sqlite_error != nullptr},
             {"host_code_available", false},
             {"failure", failure::code(failure::from_error(error, failure::VoiceFailure::Unknown))}});
}

}  // namespace parlino::audio
