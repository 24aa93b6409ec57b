/*
 * Carries a sealed voice recording, or text that is already recognized, through cleanup and
 * styling to a stored result, then sends the outcome as an update. The run coroutine waits for the
 * speech final, has the completion interpreted, cleans the text if the client must do so, and
 * passes the result to a blocking job that commits it to history. Archiving the audio runs beside
 * this as a detached job and waits a bounded time for the commit, which is announced through the
 * shared WorkControl. That same object carries the work state and the cancellation, so they are
 * checked again after each wait and around the commit. Deadlines are counted from the moment the
 * recording was sealed, not from the start of a step.
 */
#include "session/voice_finish.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "audio/capture_log.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "history/entries.h"
#include "history/events.h"
#include "output_mode/languages.h"
#include "productivity/expand.h"

namespace parlino::session {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using diagnostics::Milestone;
using net::FailureDiagnostic;
using output_mode::OutputMode;
using smart_cleanup::SmartCleanupOutcome;

// Moving from an optional leaves it engaged with a moved-from value, so the source is reset here
// and a later check of it sees no receipt.
std::optional<asr::SavedResultReceipt> take(std::optional<asr::SavedResultReceipt>& receipt) {
  std::optional<asr::SavedResultReceipt> out;
  if (receipt) out.emplace(std::move(*receipt));
  receipt.reset();
  return out;
}

// How long the audio archive's writes wait for a pending commit of the final.
constexpr std::chrono::milliseconds kCommitTurn{1000};

// The outcome of a cleanup the task itself gave up on.
SmartCleanupOutcome cleanup_given_up() { return SmartCleanupOutcome{"", std::nullopt, true, VoiceFailure::Timeout}; }

void report_local_failure(const std::string& recording_id, std::string_view stage, const Error& error) {
  audio::log_local_failure(recording_id, kLocalStorage, stage, error);
}

// ---- audio archive ----

struct ArchiveJob {
  history::HistoryStore history;
  std::shared_ptr<history::RecordingDurability> durability;
  std::optional<shell::App> app;
  std::shared_ptr<const VoiceFinishInput> input;
  std::shared_ptr<const Samples> samples;
  std::shared_ptr<WorkControl> control;
  rt::Sender<VoiceFinishUpdate> updates;
  std::uint64_t audio_ms = 0;

  // Saves first, then reports, then writes the duration. The save gets a callback that waits for
  // the pending commit, for at most kCommitTurn.
  void operator()() const {
    const auto& in = *input;
    // Held until the job returns. If protection can't be had, that is logged and the save goes
    // ahead without it.
    const auto hold = protect_recording(history, in.recording_id);
    auto timer = in.metrics.time("audio_save_attempt_ms");
    auto saved = history.save_finishing_voice_audio(in.account_id, in.recording_id, *samples, in.app_name,
                                                    [this] { control->wait_commit(kCommitTurn); });
    if (!saved) {
      control->audio_save_failed.store(true);
      in.metrics.label("audio_save_status", "failed");
      report_local_failure(in.recording_id, "audio_save", saved.error());
    } else {
      switch (*saved) {
        case history::AudioArchiveOutcome::Saved:
          control->audio_saved.store(true);
          in.metrics.label("audio_save_status", "saved");
          in.metrics.mark(Milestone::AudioSaved, rt::Clock::now());
          if (app) (void)app->emit(history::kHistoryChangedEvent, nullptr);
          break;
        case history::AudioArchiveOutcome::NoAudio: in.metrics.label("audio_save_status", "empty"); break;
        // Labelled as skipped, yet flagged as failed, so that the update below goes out and says
        // that no audio was stored.
        case history::AudioArchiveOutcome::NotRetained:
          control->audio_save_failed.store(true);
          in.metrics.label("audio_save_status", "skipped");
          break;
        case history::AudioArchiveOutcome::Skipped: in.metrics.label("audio_save_status", "skipped"); break;
      }
    }
    // NoAudio and Skipped set neither flag above, so by themselves they lead to no AudioStored
    // update.
    if (control->audio_saved.load() || control->audio_save_failed.load())
      updates.send(AudioStored{in.task_id, in.account_revision, control->audio_saved.load()});
    // The duration is a second write and gives way to a pending commit just as the save does.
    control->wait_commit(kCommitTurn);
    if (auto duration = durability->set_voice_duration(in.recording_id, audio_ms); !duration)
      report_local_failure(in.recording_id, "statistics_duration", duration.error());
    timer.stop();
  }
};

void archive_audio(const VoiceFinishWorker& worker, const std::shared_ptr<const VoiceFinishInput>& input,
                   const std::shared_ptr<const Samples>& samples, std::uint64_t audio_ms) {
  // A result kept only in memory gets no archive job, so no AudioStored update comes from here for
  // it.
  if (input->memory_only) {
    input->metrics.label("audio_save_status", "skipped");
    return;
  }
  // The job holds shared pointers to the input and the samples, so it may outlive the coroutine
  // that started it.
  detach_blocking(ArchiveJob{worker.history, worker.durability, worker.app, input, samples, worker.control,
                             worker.updates, audio_ms});
}

// ---- statistics ----

void count_dictation(history::VoiceFinishStore& store, const std::string& recording_id, const std::string& text) {
  // Text that yields zero units does not complete any statistics.
  const auto units = history::dictated_text_units(text);
  if (units > 0) (void)store.complete_statistics("voice", recording_id, units);
}

// ---- persistence ----

// The pending commit of a finish, from the finish's start (its final is still awaited, and the
// archive started alongside must not take the write lock from under it when it comes) to the end
// of the commit's job.
class CommitTurn {
 public:
  explicit CommitTurn(std::shared_ptr<WorkControl> control) : control_(std::move(control)) {
    control_->begin_commit();
  }
  // The default move leaves control_ null in the source, so end_commit runs once for each
  // begin_commit however often the turn is handed on. Move assignment is deleted because it would
  // drop the turn already held without ending it.
  CommitTurn(CommitTurn&& other) noexcept = default;
  CommitTurn& operator=(CommitTurn&&) = delete;
  ~CommitTurn() {
    if (control_) control_->end_commit();
  }

 private:
  std::shared_ptr<WorkControl> control_;
};

// Owns what the commit needs on a blocking thread, so the job does not reach back into the
// coroutine's locals.
struct PersistRequest {
  std::optional<asr::SavedResultReceipt> receipt;
  history::HistoryStore history;
  std::shared_ptr<history::VoiceFinishStore> store;
  std::shared_ptr<history::RecordingDurability> durability;
  auth::SessionManager auth;
  std::shared_ptr<const VoiceFinishInput> input;
  std::string final_text;
  std::string raw_text;
  // Past commit_deadline nothing is committed. Past claim_deadline the commit may still go
  // through, but without claiming automatic delivery.
  rt::Clock::time_point commit_deadline{};
  rt::Clock::time_point claim_deadline{};
  std::optional<std::pair<VoiceFailure, std::string_view>> failure;
  std::shared_ptr<WorkControl> control;
  std::uint64_t audio_ms = 0;
  bool has_final_text = false;
  bool cleanup_ok = true;
  std::optional<VoiceFailure> cleanup_failure;
  // Declared last and therefore destroyed first: the waiting archive is let go before the other
  // members are torn down.
  CommitTurn turn;
};

// Cancelled is left out on purpose of the callers: a cancelled finish still commits, as a
// dismissed row without text.
bool stopped_state(WorkState s) { return s == WorkState::Stale || s == WorkState::Stopped || s == WorkState::TimedOut; }

// The work after a commit that need not hold up the delivery. It runs detached on its own copies.
struct FollowUp {
  history::HistoryStore history;
  std::shared_ptr<history::VoiceFinishStore> store;
  std::shared_ptr<history::RecordingDurability> durability;
  std::shared_ptr<const VoiceFinishInput> input;
  std::string final_text;
  bool completed = false;
  std::uint64_t audio_ms = 0;
  bool cancelled = false;
  bool has_final_text = false;

  void operator()() const {
    const auto& recording_id = input->recording_id;
    // True only for the Completed status, so the capture is not cleaned up here after an error, a
    // dismissal or a blank text.
    if (completed) {
      durability->cleanup_finalized_voice_capture(recording_id);
      // The context the text was cleaned with stays with the row, for a later retry.
      if (!cancelled && input->cleanup_capture)
        if (auto context = input->cleanup_capture->frozen())
          (void)history.persist_cleanup_context(recording_id, *context, input->account_id);
    }
    // Neither a cancelled finish nor one with blank final text adds to the statistics.
    if (cancelled || !has_final_text) return;
    (void)durability->set_voice_duration(recording_id, audio_ms);
    count_dictation(*store, recording_id, final_text);
  }
};

// Reads the work state once and builds the whole row from that reading. The guard then ties the
// commit to it, and the answer is translated into a Storage kind.
Result<Storage> guarded_commit(PersistRequest& r) {
  const auto& in = *r.input;
  const WorkState s = r.control->current();
  if (stopped_state(s) || rt::Clock::now() >= r.commit_deadline) return Storage{Storage::Kind::Stale};
  auto control = r.control;
  const auto commit_deadline = r.commit_deadline;
  // Refuses the commit if the state has moved since it was read. If s was Running and the user
  // cancels before the write, a row with full text would no longer fit. The captures are copies,
  // so the guard does not depend on the request.
  auto guard = [control, s, commit_deadline] { return control->current() == s && rt::Clock::now() < commit_deadline; };

  const bool cancelled = s == WorkState::Cancelled;
  history::FinalStatus status;
  std::optional<history::VoiceFinalError> error;
  // Order matters: cancellation outranks a failure, and a failure of recognition outranks one of
  // cleanup, which is filed under the stage "clean".
  if (cancelled) {
    status = history::FinalStatus::Dismissed;
  } else if (r.failure || r.cleanup_failure) {
    status = history::FinalStatus::Error;
    const auto kind = r.failure ? r.failure->first : *r.cleanup_failure;
    const std::string_view stage = r.failure ? r.failure->second : std::string_view("clean");
    error =
        history::VoiceFinalError{std::string(stage), std::string(failure::code(kind)), failure::message(kind, stage)};
  } else {
    status = utf8::is_blank(r.final_text) ? history::FinalStatus::NoText : history::FinalStatus::Completed;
  }
  const bool running = s == WorkState::Running;
  // A named empty view gives both arms of the conditionals below the same type.
  const std::string_view none;
  // The text fields are views into the request and the input, which outlive the call. A failed
  // cleanup keeps the raw text but withholds the final text. Automatic delivery is claimed only
  // for a running finish with non-blank text, no failure and time left before claim_deadline.
  const history::RetainedVoiceFinal commit{
      .account = in.account_id,
      .session_id = in.recording_id,
      .task_id = in.task_id,
      .target_app = in.app_name,
      .raw_text = cancelled ? none : std::string_view(r.raw_text),
      .final_text = cancelled || !r.cleanup_ok ? none : std::string_view(r.final_text),
      .selection = in.output,
      .status = status,
      .claim_auto_delivery = r.cleanup_ok && !r.failure && running && !utf8::is_blank(r.final_text) &&
                             rt::Clock::now() < r.claim_deadline,
      .append_output_version = running && r.has_final_text,
  };
  const auto outcome = PARLINO_TRY(r.durability->commit_retained_voice_final_with_error(commit, error, guard));
  using Kind = history::VoiceFinalCommit::Kind;
  // A final that was committed earlier counts as stored too, so its receipt can be confirmed.
  const bool in_history = outcome.kind == Kind::Committed || outcome.kind == Kind::AlreadyCommitted;
  // The state is read again because it may have changed during the commit. If it is no longer
  // Running, the receipt stays in the request unconfirmed.
  if (in_history && r.has_final_text && running && r.control->current() == WorkState::Running && r.receipt)
    (void)std::move(*take(r.receipt)).confirm_saved(in.task_id);
  // AlreadyCommitted starts no follow-up, so a repeated commit does not count the dictation a
  // second time. NotRetained does start one, since statistics are kept even where the row is not.
  if (outcome.kind == Kind::Committed || outcome.kind == Kind::NotRetained)
    detach_blocking(FollowUp{r.history, r.store, r.durability, r.input, r.final_text,
                             status == history::FinalStatus::Completed, r.audio_ms, cancelled, r.has_final_text});
  switch (outcome.kind) {
    case Kind::Committed: return Storage{Storage::Kind::Saved, outcome.auto_delivery_claimed};
    case Kind::AlreadyCommitted: return Storage{Storage::Kind::AlreadySaved};
    case Kind::NotRetained: return Storage{Storage::Kind::Unretained};
    case Kind::Skipped: break;
  }
  // Reached for Skipped, which covers a commit that wrote nothing.
  return Storage{Storage::Kind::Stale};
}

// Commits only for the account revision the recording was made under. Taking the request by value
// means that its commit turn and any leftover receipt are gone by the time the caller sends the
// result.
Result<Storage> persist_job(PersistRequest r) {
  const auto& in = *r.input;
  // The result of the interruption is ignored, as the answer is Stale either way.
  auto interrupted = [&] {
    (void)r.history.interrupt_staged_wav(in.account_id, in.recording_id, false);
    return Storage{Storage::Kind::Stale};
  };
  if (r.control->current() == WorkState::Stale || r.auth.account_revision() != in.account_revision)
    return interrupted();
  auto committed = r.auth.with_stable_account_revision(in.account_revision, [&] { return guarded_commit(r); });
  // An error that came with a change of account is reported as Stale. With the revision unchanged
  // it goes to the caller as a real storage error.
  if (!committed && r.auth.account_revision() != in.account_revision) return interrupted();
  return committed;  // an unconfirmed receipt is released with the request
}

// ---- cleaning ----

rt::Task<SmartCleanupOutcome> clean(rt::Clock::time_point deadline, const VoiceFinishWorker& worker,
                                    const VoiceFinishInput& input, std::string transcript) {
  // Too late to start at all. The outcome has empty text and counts as a fallback with a Timeout
  // failure.
  if (rt::Clock::now() >= input.sealed_at + kFinishExpiry) co_return cleanup_given_up();
  worker.control->cleanup_started.store(true);
  auto request = worker.smart_cleanup->process_with_metrics_for_output_and_context_at_revision(
      std::move(transcript), input.output, input.metrics, input.target, input.account_revision, input.cleanup_capture,
      worker.cleanup_context_policy);
  // Clamped, because the wait for the final may have used up the time and a negative limit makes
  // no sense.
  const auto limit = std::max(deadline - rt::Clock::now(), rt::Clock::duration::zero());
  auto bounded = rt::timeout(limit, std::move(request));
  auto cancelled = worker.control->cancellation.wait();
  // The first branch to finish wins and the other is cancelled. Index 0 is the cancellation, index
  // 1 the bounded cleanup.
  auto first = co_await (std::move(cancelled) || std::move(bounded));
  // The flag is checked besides the index, since cancellation can arrive just as the cleanup
  // finishes. The cleaned text is then dropped.
  if (worker.control->cancellation.is_cancelled() || first.index() == 0) co_return cleanup_given_up();
  auto outcome = std::get<1>(std::move(first));
  if (!outcome) co_return cleanup_given_up();
  co_return std::move(*outcome);
}

// ---- waiting for the final ----

rt::Task<asr::AsrCompletion> final_result(const VoiceFinishInput& input, std::unique_ptr<asr::AsrSessionHandle> handle,
                                          rt::Clock::duration remaining) {
  // A failed capture outranks whatever the session might still deliver, so the session is
  // cancelled rather than finished.
  if (input.capture_failure) {
    if (handle) handle->cancel();
    co_return interrupted_completion(*input.capture_failure);
  }
  if (!handle) co_return interrupted_completion(VoiceFailure::Unknown);
  co_return co_await asr::AsrSessionHandle::finish(std::move(*handle), remaining);
}

// Races the session's final against cancellation and the deadline. The checks afterwards go by the
// flag and the clock, not by which branch won.
rt::Task<asr::AsrCompletion> wait_final(const VoiceFinishInput& input, WorkControl& control,
                                        std::unique_ptr<asr::AsrSessionHandle> handle, rt::Clock::time_point deadline) {
  const auto remaining = std::max(deadline - rt::Clock::now(), rt::Clock::duration::zero());
  auto cancelled = control.cancellation.wait();
  auto expired = rt::sleep_until(deadline);
  auto result = final_result(input, std::move(handle), remaining);
  auto first = co_await (std::move(cancelled) || std::move(expired) || std::move(result));
  // Checked before the deadline, so that a cancelled finish is not stopped as TimedOut. The state
  // decides what is stored: Cancelled is committed as dismissed, while TimedOut is not committed.
  if (control.cancellation.is_cancelled()) co_return interrupted_completion(VoiceFailure::Timeout);
  // A result that arrives right at the deadline is dropped as well, because the commit shares this
  // limit and would be refused.
  if (rt::Clock::now() >= deadline) {
    control.stop(WorkState::TimedOut);
    co_return interrupted_completion(VoiceFailure::Timeout);
  }
  // Index 2 is the third operand, the session's result. With cancellation and expiry ruled out
  // above, it is the branch that remains.
  co_return std::get<2>(std::move(first));
}

// ---- the statistics of a result kept only in memory ----

struct MemoryStatistics {
  std::shared_ptr<history::VoiceFinishStore> store;
  std::shared_ptr<history::RecordingDurability> durability;
  auth::SessionManager auth;
  std::shared_ptr<WorkControl> control;
  std::shared_ptr<const VoiceFinishInput> input;
  std::string final_text;
  std::uint64_t audio_ms = 0;
  bool counted = false;

  void operator()() const {
    (void)durability->set_voice_duration(input->recording_id, audio_ms);
    // The duration is recorded regardless, but the text counts only if it had no failure, the
    // finish is still running and the account has not changed.
    if (counted && control->current() == WorkState::Running && auth.account_revision() == input->account_revision)
      count_dictation(*store, input->recording_id, final_text);
  }
};

}  // namespace

// Gives nothing without a capture or before its context is frozen. With a context, the text before
// and after the caret may each be absent on its own.
std::optional<output_mode::CaretFragments> caret_fragments(
    const std::optional<context::cleanup::CleanupContextCapture>& capture) {
  if (!capture) return std::nullopt;
  auto context = capture->frozen();
  if (!context) return std::nullopt;
  auto fragment = [](const std::optional<context::cleanup::TextFragment>& f) -> std::optional<output_mode::InputFragment> {
    if (!f) return std::nullopt;
    return output_mode::InputFragment{f->text, f->head_truncated, f->tail_truncated};
  };
  return output_mode::CaretFragments{fragment(context->input.before), fragment(context->input.after)};
}

std::string_view storage_name(Storage::Kind kind) {
  switch (kind) {
    case Storage::Kind::Saved: return "saved";
    case Storage::Kind::AlreadySaved: return "already_saved";
    case Storage::Kind::Unretained: return "unretained";
    case Storage::Kind::Empty: return "empty";
    case Storage::Kind::Stale: return "stale";
    case Storage::Kind::Memory: return "memory";
  }
  // Only a value outside the enumerators gets here.
  return "stale";
}

// The reference points into the update, or into the input that its result holds, so it must not be
// kept longer than the update.
const std::string& update_task_id(const VoiceFinishUpdate& update) {
  if (auto* stored = std::get_if<AudioStored>(&update)) return stored->task_id;
  return std::get<Finished>(update).result->input->task_id;
}

// Failing to protect is not fatal: it is logged, and callers carry on with an empty guard.
std::optional<history::FinishingRecordingGuard> protect_recording(const history::HistoryStore& history,
                                                                  const std::string& recording_id) {
  auto protection = history.protect_finishing_recording(recording_id);
  if (!protection) {
    report_local_failure(recording_id, "retention_pin", protection.error());
    return std::nullopt;
  }
  return std::optional<history::FinishingRecordingGuard>(std::move(*protection));
}

// At 16000 samples per second, 24000 samples give 1500 ms. Multiplying before dividing keeps the
// part below a second: 8000 samples give 500, where dividing first would give 0. A remainder below
// one millisecond is cut off.
std::uint64_t audio_ms_of(std::size_t samples) { return static_cast<std::uint64_t>(samples) * 1000 / 16000; }

// Sets both the message and the failure. Either one alone keeps interpret_completion from treating
// the completion as a success.
asr::AsrCompletion interrupted_completion(VoiceFailure kind) {
  asr::AsrCompletion c;
  c.message = std::string(failure::code(kind));
  c.failure = kind;
  return c;
}

// The flag tells whether the text is a real final. A final of only spaces with the text " hi "
// yields "hi" and false.
std::pair<std::string, bool> select_transcript(const asr::AsrCompletion& completion) {
  if (completion.from_final && !utf8::is_blank(completion.final_text))
    return {std::string(utf8::trim_whitespace(completion.final_text)), true};
  return {std::string(utf8::trim_whitespace(completion.text)), false};
}

// The raw text is used even when empty if the service cleaned the result. Otherwise cleaned text
// would be filed in history as what was said.
std::string history_raw_text_for_completion(const asr::AsrCompletion& completion, const std::string& transcript) {
  return !completion.raw_text.empty() || completion.cleaned ? completion.raw_text : transcript;
}

// A translation mode stays as selected. In the other modes the profile chooses between Raw and
// SmartCleanup, and the profile itself is stored in both cases.
void apply_productivity_selection(output_mode::OutputSelection& selection, const productivity::CleanupProfile& profile) {
  if (!selection.is_translation_mode())
    selection.mode = profile.cleanup_mode != productivity::CleanupMode::Raw ? OutputMode::SmartCleanup : OutputMode::Raw;
  selection.cleanup_profile = profile;
}

// Sorts a completion into three ends: finished text, text that the client still has to clean, or a
// failure with its kind and stage. The raw text is filled in before that choice, so a failed
// result carries it too.
Recognition interpret_completion(const asr::AsrCompletion& c, const VoiceFinishInput& input,
                                 const std::optional<SpeechFeedback>& feedback, const Samples& samples) {
  Recognition out;
  bool final = false;
  // In Raw mode the transcript is the raw text. The final text serves here only to show that a
  // non-blank final arrived.
  if (input.output.mode == OutputMode::Raw && c.from_final && !utf8::is_blank(c.final_text)) {
    out.transcript = c.raw_text;
    final = true;
  } else {
    std::tie(out.transcript, final) = select_transcript(c);
  }

  const bool complete_raw_received =
      feedback ? feedback->complete_raw_received : input.metrics.has_mark(Milestone::AsrFinal);
  auto& p = out.prepared;
  // The completion can lack the raw text although the session received it in full, so the
  // session's copy is used to keep it.
  if (complete_raw_received && utf8::is_blank(c.raw_text) && feedback && feedback->complete_raw)
    p.raw_text = *feedback->complete_raw;
  else
    p.raw_text = history_raw_text_for_completion(c, out.transcript);
  // Partial raw text does not count as having text: it takes either a final or word that the raw
  // text is complete.
  p.has_text = !utf8::is_blank(p.raw_text) && (final || complete_raw_received);
  input.metrics.count("raw_chars", utf8::scalar_count(p.raw_text));

  // A phase recorded with a preset failure outranks the one the session reports.
  const std::uint8_t phase = input.preset_failure && input.preset_failure->phase != kPhaseNone
                                 ? input.preset_failure->phase
                                 : (feedback ? feedback->phase : kPhaseNone);
  auto diagnostic = failure::read_labels(input.metrics);
  // Any one sign is enough: the reported phase, complete raw text with a cleanup expected to
  // follow, or a diagnostic naming a cleanup step.
  const bool cleanup_stage = phase == kPhaseCleanup || (complete_raw_received && c.cleanup_expected) ||
                             (diagnostic && (diagnostic->stage == "translation" || diagnostic->stage == "polish" ||
                                             diagnostic->phase == "cleanup"));
  const bool service_cleanup_missing = c.cleanup_expected && !c.cleaned;
  if (service_cleanup_missing) {
    input.metrics.label("cleanup_source", "gateway");
    input.metrics.label("cleanup_status", cleanup_stage ? "failed" : "not_reached");
  }
  // NoSpeech is excluded because there was nothing to clean.
  const bool gateway_cleanup_failed =
      cleanup_stage && service_cleanup_missing && c.failure != VoiceFailure::NoSpeech;
  const std::optional<VoiceFailure> kind =
      c.failure ? c.failure : (input.preset_failure ? std::optional(input.preset_failure->kind) : std::nullopt);

  // Success needs a real final with no message and no failure from the completion or a preset one.
  if (!gateway_cleanup_failed && !c.message && !kind && final) {
    if (c.cleaned || input.output.mode == OutputMode::Raw) {
      out.succeeded = true;
      return out;
    }
    // A good final that the service did not clean can still be cleaned by the client, and the
    // transcript is passed on for that.
    if (input.output.mode == OutputMode::SmartCleanup) {
      out.succeeded = true;
      out.client_cleanup = true;
      return out;
    }
    // In the remaining modes an uncleaned final can't stand in for the wanted output, so it fails
    // even though recognition succeeded. The raw text stays in the result.
    p.failure = VoiceFailure::CleanupFailed;
    p.failure_stage = cleanup_stage ? "clean" : "recognize";
    p.diagnostic = std::move(diagnostic);
    return out;
  }

  VoiceFailure failure;
  // Neither NoSpeech nor a missing reason says why there is no text, so in both cases the samples
  // decide the kind.
  if (kind == VoiceFailure::NoSpeech)
    failure = audio::silence_kind(samples);
  else if (kind)
    failure = *kind;
  else if (gateway_cleanup_failed)
    failure = VoiceFailure::CleanupFailed;
  else if (c.message)
    failure = VoiceFailure::Unknown;
  else
    failure = audio::silence_kind(samples);

  // The first match wins. A capture failure is filed under "record" whatever the final kind is,
  // even if cleanup had been reached.
  if (failure == VoiceFailure::MicrophoneUnavailable || failure == VoiceFailure::NoAudio ||
      failure == VoiceFailure::SilentAudio || input.capture_failure) {
    p.failure_stage = "record";
  } else if (cleanup_stage) {
    p.failure_stage = "clean";
  } else if (phase == kPhaseStarting) {
    p.failure_stage = "permit";
    // A timeout while still starting means that no connection came about, so it is reported as
    // one. The stage remains "permit".
    if (failure == VoiceFailure::Timeout) failure = VoiceFailure::ConnectionFailed;
  } else if (failure == VoiceFailure::ConnectionFailed || failure == VoiceFailure::ConnectionLost) {
    p.failure_stage = "network";
  } else {
    p.failure_stage = "recognize";
  }
  p.failure = failure;
  p.diagnostic = std::move(diagnostic);
  return out;
}

// Turns a cleanup outcome into the final text, with message style and snippets applied. Text that
// needed no client cleanup passes through here too.
PreparedVoice prepare_cleaned(const VoiceFinishInput& input, PreparedVoice p, SmartCleanupOutcome outcome) {
  p.final_text = std::move(outcome.text);
  // A fallback that names no reason is recorded as CleanupFailed, so cleanup_failure is set for
  // each fallback.
  p.cleanup_failure = outcome.fell_back ? std::optional(outcome.failure.value_or(VoiceFailure::CleanupFailed))
                                        : std::nullopt;
  p.diagnostic = std::move(outcome.diagnostic);
  if (input.productivity) {
    // Stays empty if there is no list of terms, which is kept apart from a list with no entries.
    // The span borrows from the input.
    std::optional<std::span<const std::string>> terms;
    if (input.protected_terms) terms = std::span<const std::string>(*input.protected_terms);
    // Styling comes before snippet expansion, so the expanded snippets are not restyled.
    p.final_text = output_mode::apply_message_style(p.final_text, input.output.cleanup_profile,
                                                    caret_fragments(input.cleanup_capture), terms);
    // Past the limit the styled text stands.
    if (auto expanded = productivity::expand_snippets(p.final_text, p.raw_text, input.productivity->snippets))
      p.final_text = std::move(*expanded);
  }
  input.metrics.mark(Milestone::CleanupFinal, rt::Clock::now());
  input.metrics.count("clean_chars", utf8::scalar_count(p.final_text));
  input.metrics.count("cleaner_fallback", outcome.fell_back ? 1 : 0);
  return p;
}

// Takes its arguments by value so that they live in the coroutine's frame across each suspension.
rt::Task<void> VoiceFinishWorker::run(VoiceFinishWorker worker, std::shared_ptr<const VoiceFinishInput> input,
                                      std::shared_ptr<const Samples> samples, VoiceFinishSource source,
                                      std::optional<history::FinishingRecordingGuard> protection) {
  const auto audio_ms = audio_ms_of(samples->size());
  // Must come before archive_audio: otherwise the archive could start, see no pending commit and
  // not wait for one.
  CommitTurn turn(worker.control);
  archive_audio(worker, input, samples, audio_ms);
  const auto deadline = input->sealed_at + kFinishWaitLimit;

  PreparedVoice prepared;
  std::optional<asr::SavedResultReceipt> receipt;
  if (auto* text = std::get_if<TextSource>(&source)) {
    auto outcome = co_await clean(deadline, worker, *input, text->raw_text);
    PreparedVoice base;
    base.raw_text = text->raw_text;
    // Supplied text counts as present without any check of samples or feedback, so an empty sample
    // buffer does not make the result Empty below.
    base.has_text = true;
    prepared = prepare_cleaned(*input, std::move(base), std::move(outcome));
  } else {
    auto handle = std::move(std::get<SpeechSource>(source).handle);
    std::optional<asr::AsrFeedback> feedback;
    // Fetched before the handle is moved into the wait, and read only afterwards, when it shows
    // how far the session got.
    if (handle) feedback = handle->feedback();
    auto completion = co_await wait_final(*input, *worker.control, std::move(handle), deadline);
    // Moved out so that it lives until the commit can confirm it.
    if (completion.receipt) receipt.emplace(std::move(*completion.receipt));
    std::optional<SpeechFeedback> seen;
    if (feedback)
      seen = SpeechFeedback{feedback->has_complete_raw(), feedback->complete_raw(),
                            static_cast<std::uint8_t>(feedback->failure_phase())};
    auto recognition = interpret_completion(completion, *input, seen, *samples);
    if (recognition.succeeded && recognition.client_cleanup) {
      auto outcome = co_await clean(deadline, worker, *input, recognition.transcript);
      prepared = prepare_cleaned(*input, std::move(recognition.prepared), std::move(outcome));
    } else if (recognition.succeeded) {
      // The text is already finished, so it is wrapped as an outcome without fallback to get the
      // same styling, snippets and metrics.
      prepared = prepare_cleaned(*input, std::move(recognition.prepared),
                                 SmartCleanupOutcome{recognition.transcript, std::nullopt, false, std::nullopt});
    } else {
      prepared = std::move(recognition.prepared);
    }
  }

  // The recording's protection moves into the result and so lasts until whoever receives the
  // update lets go of it.
  auto result = std::make_unique<VoiceFinishResult>(
      VoiceFinishResult{std::move(prepared), std::move(protection), input, audio_ms, Storage{}});
  // Refers into the heap object, so it must not be used once the result has been handed on and may
  // be gone.
  const auto& ready = result->prepared;
  // Without samples and without text there is nothing to commit. In this branch and the next one
  // the commit turn ends with the coroutine.
  if (samples->empty() && !ready.has_text) {
    result->storage = Storage{Storage::Kind::Empty};
  } else if (input->memory_only) {
    detach_blocking(MemoryStatistics{worker.store, worker.durability, worker.auth, worker.control, input,
                                     ready.final_text, audio_ms, !ready.failure && !ready.cleanup_failure});
    result->storage = Storage{Storage::Kind::Unretained};
  } else {
    // The texts are copied, because the result carries its own to the receiver. The commit turn
    // moves along, so the archive keeps waiting while the job is queued.
    PersistRequest request{
        .receipt = take(receipt),
        .history = worker.history,
        .store = worker.store,
        .durability = worker.durability,
        .auth = worker.auth,
        .input = input,
        .final_text = ready.final_text,
        .raw_text = ready.raw_text,
        .commit_deadline = input->sealed_at + kFinishWaitLimit,
        .claim_deadline = input->sealed_at + kFinishExpiry,
        .failure = ready.failure ? std::optional(std::pair(*ready.failure, ready.failure_stage)) : std::nullopt,
        .control = worker.control,
        .audio_ms = audio_ms,
        .has_final_text = !utf8::is_blank(ready.final_text),
        .cleanup_ok = !ready.cleanup_failure,
        .cleanup_failure = ready.cleanup_failure,
        .turn = std::move(turn),
    };
    // The job sends the result itself once the commit is in, for the delivery that waits on it.
    auto job = [r = std::move(request), result = std::move(result), updates = worker.updates]() mutable {
      auto persisted = persist_job(std::move(r));
      // A storage error does not lose the dictation: the result is still sent, marked as held in
      // memory.
      if (!persisted) {
        report_local_failure(result->input->recording_id, "history_finalize", persisted.error());
        result->storage = Storage{Storage::Kind::Memory};
      } else {
        result->storage = *persisted;
      }
      updates.send(Finished{std::move(result)});
    };
    // The result now belongs to the job, so the coroutine has to return here and not fall through
    // to the send below.
    co_await rt::spawn_blocking(std::move(job));
    co_return;
  }
  // Nothing was committed on this path, so the receipt is released unconfirmed before the result
  // goes out.
  receipt.reset();
  worker.updates.send(Finished{std::move(result)});
}

}  // namespace parlino::session
