// What the finishing of a recording uses of its controller: the controller state it reads and
// writes, and the waits that serve the controller's input while an operation runs.
// `SessionController` implements it; the services the finishing goes through are its own
// (`FinishingServices`, session/finishing.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "asr/provider.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ready_set.h"
#include "core/runtime.h"
#include "core/task.h"
#include "diagnostics/session_metrics.h"
#include "history/durability.h"
#include "onboarding/service.h"
#include "session/recording.h"

namespace parlino::session {

// Whether the controller has reason to stop a delivery: input queued in its channels, a voice-bar
// action it deferred, a recording, a forced update. Taken on the controller task; a delivery job
// asks it on the blocking pool without the controller and without a lock. The controller takes no
// input while it awaits the job, so the deferred action and the recording stay as they were taken.
struct Interruptions {
  std::vector<rt::QueueProbe> queues;
  std::function<bool()> forced_update_engaged;
  bool action_deferred = false;
  bool recording_active = false;

  bool any() const {
    if (recording_active || (forced_update_engaged && forced_update_engaged())) return true;
    for (const auto& queue : queues)
      if (!queue.empty()) return true;
    return action_deferred;
  }
};

// A recording the controller has stopped: taken out of the controller, its capture stopped (a
// practice) or sealed (else), the samples it left.
struct StoppedRecording {
  ActiveSession session;
  std::shared_ptr<const Samples> samples;
  // On the runtime's clock.
  Instant sealed_at{};
  // The text goes to the clipboard ("focus_loss", "shutdown").
  bool force_clipboard = false;
};

class FinishHost {
 public:
  virtual ~FinishHost() = default;

  // ---- controller state, read ----
  virtual bool recording_active() const = 0;
  virtual bool forced_update_engaged_now() const = 0;
  // What a delivery job checks between its steps.
  virtual Interruptions delivery_interruptions() const = 0;

  // ---- controller state, written ----
  virtual void clear_recording_attempt() = 0;
  // Clears the pending voice result when it is the recording's, releasing the updaters' wait.
  virtual void release_pending_result_of(const std::string& recording_id) = 0;
  // The result a card offers for copying, held until it is copied or dismissed.
  virtual void hold_pending_result(std::string text, std::string recording_id) = 0;
  virtual void show_voice_failure(VoiceFailure kind) = 0;
  // The audio length of the last failed finish (for the failure card of a retry).
  virtual void note_failure_audio(std::optional<std::uint64_t> audio_ms) = 0;
  virtual void note_success() = 0;
  // Keeps the samples of a recording whose audio could not be saved.
  virtual void keep_unsaved_audio(std::vector<std::int16_t> samples) = 0;

  // ---- waits serving the controller's input ----
  // Serves input with the finishing rules until `done` delivers or ends (see
  // `await_while_finishing_cancellable`).
  virtual rt::Task<void> serve_while_finishing(std::string key, rt::Receiver<std::monostate> done,
                                               std::shared_ptr<asr::SessionCancellation> cancellation) = 0;
  // Handles the input queued now with the finishing rules, without waiting.
  virtual void drain_finishing_input() = 0;
  // Ends an abandoned finish (queued input drained first): the assistant's spool discarded and its
  // question closed empty, or the dictation's row finalized as cancelled (the store on the blocking
  // pool), the bar hidden. False when the finish goes on.
  virtual rt::Task<bool> finish_cancelled_recording(const std::string& recording_id,
                                                    const RecordingDestination& destination,
                                                    const std::string& app_name,
                                                    const diagnostics::SharedSessionMetrics& metrics) = 0;
  // A spoken question that ended without a transcript: the assistant gets the failure and the
  // capsule shows it unless the prompt keeps it silent.
  virtual void present_pipeline_failure(VoiceFailure kind, std::string_view stage, bool translating,
                                        std::string_view kept, std::uint64_t run_id) = 0;

  // An operation awaited while a practice finishes: whether its result can be taken now, and the
  // taking, which waits when needed and takes nothing when cancelled.
  struct PracticeOperation {
    std::function<bool()> done;
    std::function<rt::Task<void>()> take;
    std::function<void(rt::ReadySet&)> watch;  // adds the operation to a wait
  };
  // Serves the input until the operation is taken (true) or the practice is cancelled (false).
  virtual rt::Task<bool> practice_wait(const onboarding::PracticeTarget& target, const PracticeOperation& operation,
                                       const std::shared_ptr<asr::SessionCancellation>& speech) = 0;

  // Awaits `operation` while serving the controller's input with the finishing rules: no recording
  // starts, cancels abandon the finish, the 250 ms tick abandons it on sign-out, an account change
  // or a forced update. Once the finish is abandoned, `cancellation` is cancelled. Speech events
  // of the task `key` move the processing view. Queued input is drained when the operation is done.
  template <class T>
  rt::Task<T> await_while_finishing_cancellable(std::string key, rt::Task<T> operation,
                                                std::shared_ptr<asr::SessionCancellation> cancellation) {
    auto out = std::make_shared<std::optional<T>>();
    auto [done_tx, done_rx] = rt::channel<std::monostate>();
    auto body = [](rt::Task<T> op, std::shared_ptr<std::optional<T>> o, rt::Sender<std::monostate> done) -> rt::Task<void> {
      o->emplace(co_await std::move(op));
      (void)done.send(std::monostate{});
    };
    (void)rt::spawn(body(std::move(operation), out, std::move(done_tx)));
    co_await serve_while_finishing(std::move(key), std::move(done_rx), std::move(cancellation));
    if (!*out) fatal("finishing operation ended without its result");
    co_return std::move(**out);
  }
  template <class T>
  rt::Task<T> await_while_finishing(std::string key, rt::Task<T> operation) {
    return await_while_finishing_cancellable(std::move(key), std::move(operation), nullptr);
  }

  // Awaits `operation` while serving the controller's input; none when the practice of `target`
  // was cancelled or left before it completed. The operation is then aborted, and a speech task
  // given by its cancellation is told to cancel first.
  template <class T>
  rt::Task<std::optional<Result<T>>> await_practice_operation(const onboarding::PracticeTarget& target,
                                                              rt::Task<T> operation,
                                                              std::shared_ptr<asr::SessionCancellation> speech = nullptr) {
    auto job = rt::spawn(std::move(operation));
    auto result = co_await await_practice_job(target, job, std::move(speech));
    if (!result) job.abort();
    co_return result;
  }
  // The same for a job of the blocking pool, which runs to its end when the wait gives up.
  template <class T>
  rt::Task<std::optional<Result<T>>> await_practice_operation(const onboarding::PracticeTarget& target,
                                                              rt::JoinHandle<T> job) {
    co_return co_await await_practice_job(target, job, nullptr);
  }

 protected:
  FinishHost() = default;
  FinishHost(const FinishHost&) = default;
  FinishHost& operator=(const FinishHost&) = default;

 private:
  template <class T>
  rt::Task<std::optional<Result<T>>> await_practice_job(const onboarding::PracticeTarget& target,
                                                        rt::JoinHandle<T>& job,
                                                        std::shared_ptr<asr::SessionCancellation> speech) {
    std::optional<Result<T>> result;
    auto take = [](rt::JoinHandle<T>* j, std::optional<Result<T>>* out) -> rt::Task<void> {
      out->emplace(co_await j->join());
    };
    const PracticeOperation operation{[&job] { return job.is_finished(); },
                                      [&job, &result, take] { return take(&job, &result); },
                                      [&job](rt::ReadySet& set) { set.add(job); }};
    if (!co_await practice_wait(target, operation, speech)) co_return std::nullopt;
    co_return std::move(result);
  }
};

// Records why a recording failed on its history row; a failure to record is logged. Blocks.
void persist_voice_failure(history::RecordingDurability& durability, const std::string& recording_id,
                           VoiceFailure kind, std::string_view phase);

}  // namespace parlino::session
