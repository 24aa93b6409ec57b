// One finish attempt of a dictation, run as its own task: it archives the audio, waits for the
// final transcript until 60 s after the seal, has the text cleaned, commits the result to history
// exactly once and reports a VoiceFinishUpdate to the controller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "asr/session_handle.h"
#include "asr/transcript.h"
#include "audio/capture.h"
#include "audio/replay.h"
#include "auth/session_manager.h"
#include "context/target.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/runtime.h"
#include "core/task.h"
#include "diagnostics/report_guard.h"
#include "diagnostics/session_metrics.h"
#include "failure/diagnostics.h"
#include "history/audio_archive.h"
#include "history/durability.h"
#include "history/store.h"
#include "history/voice_finish_store.h"
#include "output_mode/languages.h"
#include "output_mode/output_selection.h"
#include "productivity/toolkit.h"
#include "shell/shell.h"
#include "smart_cleanup/client.h"
#include "failure/voice_failure.h"

namespace parlino::session {

inline constexpr std::string_view kTarget = "parlino_client::session";
// The operation of local-storage failures of a finish.
inline constexpr std::string_view kLocalStorage = "voice_local_storage";
// The notice of a recording refused while the previous one is still being processed.
inline constexpr std::string_view kPreviousProcessing = "native.session.previous_processing";

using failure::VoiceFailure;
using Samples = std::vector<std::int16_t>;

// Deadlines of a finish, from its seal: the controller treats the result as late after the first
// (and no automatic paste is claimed after it, no cleanup starts after it); nothing is waited for or
// committed after the second.
inline constexpr auto kFinishExpiry = std::chrono::seconds(30);
inline constexpr auto kFinishWaitLimit = std::chrono::seconds(60);

// Phases of a speech task.
inline constexpr std::uint8_t kPhaseStarting = 0;
inline constexpr std::uint8_t kPhaseStreaming = 1;
inline constexpr std::uint8_t kPhaseCleanup = 2;
inline constexpr std::uint8_t kPhaseNone = 255;

// A failure known at the stop.
struct StopFailure {
  VoiceFailure kind;
  std::uint8_t phase = kPhaseStreaming;
};

struct VoiceFinishInput {
  std::string recording_id;
  std::string task_id;
  std::string account_id;
  std::string app_name;
  output_mode::OutputSelection output;
  std::optional<context::TargetContext> target;
  // The recording's cleanup-context capture, frozen at the stop.
  std::optional<context::cleanup::CleanupContextCapture> cleanup_capture;
  std::optional<productivity::FrozenProductivity> productivity;
  std::optional<std::vector<std::string>> protected_terms;
  rt::Clock::time_point sealed_at{};
  std::optional<rt::Clock::duration> finish_wait;
  diagnostics::SharedSessionMetrics metrics;
  // Reports the metrics when the last holder of the input lets it go.
  std::optional<diagnostics::SessionReportGuard> report_guard;
  std::uint64_t account_revision = 0;
  // Handed on to post-insert learning: the account revision the recording was made under.
  std::uint64_t learning_value = 0;
  std::optional<StopFailure> preset_failure;
  bool memory_only = false;
  bool force_clipboard = false;
  std::optional<VoiceFailure> capture_failure;
};

struct SpeechSource {
  std::unique_ptr<asr::AsrSessionHandle> handle;  // none: no speech task exists
};
struct TextSource {
  std::string raw_text;
};
using VoiceFinishSource = std::variant<SpeechSource, TextSource>;

enum class WorkState : std::uint8_t { Running = 0, Cancelled = 1, Stale = 2, Stopped = 3, TimedOut = 4 };

// Shared by the controller and one finish task. The state is set once, from Running.
struct WorkControl {
  asr::SessionCancellation cancellation;
  std::atomic<std::uint8_t> state{0};
  std::atomic<bool> audio_saved{false};
  std::atomic<bool> audio_save_failed{false};
  std::atomic<bool> cleanup_started{false};

  WorkState current() const {
    const auto value = state.load();
    return value > 4 ? WorkState::Running : static_cast<WorkState>(value);
  }
  // Moves Running to `to` and cancels; false when another party set the state first.
  bool stop(WorkState to) {
    std::uint8_t expected = 0;
    if (!state.compare_exchange_strong(expected, static_cast<std::uint8_t>(to))) return false;
    cancellation.cancel();
    return true;
  }

  // The final's commit goes first: while it is pending, the finish's other history writes (the
  // audio archive's) wait for it, within a bound, rather than take the write lock or the disk
  // from under it.
  void begin_commit() {
    std::lock_guard lock(commit_mutex_);
    committing_ = true;
  }
  void end_commit() {
    {
      std::lock_guard lock(commit_mutex_);
      committing_ = false;
    }
    commit_ended_.notify_all();
  }
  void wait_commit(std::chrono::milliseconds bound) {
    std::unique_lock lock(commit_mutex_);
    commit_ended_.wait_for(lock, bound, [this] { return !committing_; });
  }

 private:
  std::mutex commit_mutex_;
  std::condition_variable commit_ended_;
  bool committing_ = false;
};

struct VoiceFinishRetry {
  std::optional<std::string> text;
  std::shared_ptr<const VoiceFinishInput> input;
  std::shared_ptr<const Samples> pcm;
};

// Processing views of the voice bar while finishing.
inline constexpr std::uint8_t kViewRecovering = 0;
inline constexpr std::uint8_t kViewProcessing = 1;
inline constexpr std::uint8_t kViewCleaning = 2;
inline constexpr std::uint8_t kViewTranslating = 3;

// The controller's record of the current finish.
struct FinishSlot {
  std::string task_id;
  std::string recording_id;
  std::optional<VoiceFinishRetry> retry;
  rt::Clock::time_point deadline{};
  diagnostics::SharedSessionMetrics metrics;
  std::shared_ptr<WorkControl> control;
  std::uint64_t account_revision = 0;
  std::optional<asr::AsrFeedback> feedback;
  bool translating = false;
  std::uint8_t view = kViewProcessing;
};

struct PreparedVoice {
  std::string final_text;  // empty when the dictation failed
  std::string raw_text;
  std::optional<net::FailureDiagnostic> diagnostic;
  std::optional<VoiceFailure> failure;
  std::string_view failure_stage;  // "record", "permit", "network", "recognize", "clean"
  bool has_text = false;
  std::optional<VoiceFailure> cleanup_failure;
};

// How far a finished result reached history.
struct Storage {
  enum class Kind : std::uint8_t { Saved, AlreadySaved, Unretained, Empty, Stale, Memory };
  Kind kind = Kind::Stale;
  bool auto_delivery_claimed = false;  // with Saved

  bool in_history() const { return kind == Kind::Saved || kind == Kind::AlreadySaved; }
  bool operator==(const Storage&) const = default;
};
std::string_view storage_name(Storage::Kind kind);

struct VoiceFinishResult {
  PreparedVoice prepared;
  std::optional<history::FinishingRecordingGuard> guard;
  std::shared_ptr<const VoiceFinishInput> input;
  std::uint64_t audio_ms = 0;
  Storage storage;
};

struct AudioStored {
  std::string task_id;
  std::uint64_t account_revision = 0;
  bool audio_saved = false;
};
struct Finished {
  std::unique_ptr<VoiceFinishResult> result;
};
using VoiceFinishUpdate = std::variant<AudioStored, Finished>;
// The task id an update names.
const std::string& update_task_id(const VoiceFinishUpdate& update);

// The services of a finish task, copied from the controller at the spawn.
struct VoiceFinishWorker {
  std::optional<context::cleanup::CleanupContextPolicy> cleanup_context_policy;
  std::optional<shell::App> app;
  history::HistoryStore history;
  auth::SessionManager auth;
  std::shared_ptr<smart_cleanup::SmartCleanupClient> smart_cleanup;
  std::shared_ptr<history::VoiceFinishStore> store;
  std::shared_ptr<history::RecordingDurability> durability;
  std::shared_ptr<WorkControl> control;
  rt::Sender<VoiceFinishUpdate> updates;

  // The task body: sends Finished as its last act, with the recording's `protection`, which the
  // result holds until it has been applied.
  static rt::Task<void> run(VoiceFinishWorker worker, std::shared_ptr<const VoiceFinishInput> input,
                            std::shared_ptr<const Samples> samples, VoiceFinishSource source,
                            std::optional<history::FinishingRecordingGuard> protection);
};

// The protection of a recording this process makes or finishes, kept from pruning and clearing
// while held; none when it cannot be taken (logged).
std::optional<history::FinishingRecordingGuard> protect_recording(const history::HistoryStore& history,
                                                                  const std::string& recording_id);

// Samples × 1000 / 16000.
std::uint64_t audio_ms_of(std::size_t samples);

// The completion of a speech task whose final will not come.
asr::AsrCompletion interrupted_completion(VoiceFailure kind);
// The trimmed final text of a final completion that has one, else the trimmed snapshot text; with
// whether it is final.
std::pair<std::string, bool> select_transcript(const asr::AsrCompletion& completion);

// The raw text history keeps for a completion: its raw text when it has one or the service already
// applied the output mode, else `transcript`.
std::string history_raw_text_for_completion(const asr::AsrCompletion& completion, const std::string& transcript);
// A recording's writing profile decides a non-translating mode (cleanup or custom: smart cleanup,
// raw: raw) and is kept with the selection.
void apply_productivity_selection(output_mode::OutputSelection& selection, const productivity::CleanupProfile& profile);

// Runs `job` on the blocking pool without waiting for it.
template <class F>
void detach_blocking(F job) {
  auto body = [](F f) -> rt::Task<void> { co_await rt::spawn_blocking(std::move(f)); };
  (void)rt::spawn(body(std::move(job)));
}

// What the speech task's shared flags said when the wait ended.
struct SpeechFeedback {
  bool complete_raw_received = false;
  std::optional<std::string> complete_raw;
  std::uint8_t phase = kPhaseNone;
};

// The reading of a completion: the prepared voice so far and whether client cleanup is due.
struct Recognition {
  PreparedVoice prepared;
  std::string transcript;
  bool succeeded = false;
  bool client_cleanup = false;
};
Recognition interpret_completion(const asr::AsrCompletion& completion, const VoiceFinishInput& input,
                                 const std::optional<SpeechFeedback>& feedback, const Samples& samples);

// The cleanup outcome folded into the prepared voice, styled and expanded with the snippet rules
// when the input has a writing profile.
PreparedVoice prepare_cleaned(const VoiceFinishInput& input, PreparedVoice prepared,
                              smart_cleanup::SmartCleanupOutcome outcome);

// The text around the caret of the recording's frozen cleanup context: what the message style and
// the spacing of the insertion read.
std::optional<output_mode::CaretFragments> caret_fragments(
    const std::optional<context::cleanup::CleanupContextCapture>& capture);

}  // namespace parlino::session
