// The late path of a voice finish and the retry of a failed one: the history time-out marker of a
// finish that turned late, the retry action of a failure card, and the replay of a recording's
// samples into the retry's speech task.
#include "core/log.h"
#include "core/uuid.h"
#include "history/events.h"
#include "session/finisher.h"

namespace parlino::session {

namespace {

using diagnostics::Milestone;

constexpr std::string_view kVoiceFinishTarget = "parlino_client::session::voice_finish";

// Marks the history row of a finish that turned late; blocks on the account lock and the database.
struct TimeoutMarker {
  // The marker runs detached on a blocking thread, so it holds its own copies and shared pointers
  // and refers to nothing of the Finisher.
  std::optional<shell::App> app;
  std::shared_ptr<history::RecordingDurability> history;
  auth::SessionManager auth;
  std::string recording_id;
  std::string task_id;
  std::shared_ptr<WorkControl> control;
  std::shared_ptr<const VoiceFinishInput> input;
  std::uint64_t account_revision = 0;

  void operator()() const {
    // The state is read inside the callback, right before the write: a finish that stopped running
    // while this waited for the account lock gets no time-out mark.
    auto marked = auth.with_stable_account_revision(account_revision, [this]() -> Result<bool> {
      if (control->current() != WorkState::Running) return false;
      return history->mark_voice_finish_timeout(input->account_id, recording_id, task_id, input->output);
    });
    // The change event goes out only when a row was really marked; an error or a false result ends
    // quietly.
    if (marked && *marked && app) (void)app->emit(history::kHistoryChangedEvent, nullptr);
  }
};

// Text counts by its presence, even when empty, while samples must hold at least one value.
bool usable(const VoiceFinishRetry& retry) { return retry.text || (retry.pcm && !retry.pcm->empty()); }

// How the retry may write to history: true claimed, false memory only; none refuses silently.
struct Claim {
  std::optional<bool> writes;
  std::optional<Error> error;
};

// Claims the failed row for the next task id. False from the history means the claim was refused
// and gives an empty Claim. If the write itself fails, the retry may still run in memory, provided
// the recording is confirmed to be the account's and not discarded; if not, the claim's own error
// is returned.
Claim claim_recording(history::RecordingDurability& history, const VoiceFinishInput& failed, const std::string& next) {
  auto claimed = history.begin_voice_finish_attempt(failed.account_id, failed.recording_id, failed.task_id, next);
  if (claimed) return *claimed ? Claim{true, std::nullopt} : Claim{};
  auto owned = history.owns_undiscarded_voice_recording(failed.account_id, failed.recording_id, failed.task_id);
  if (owned && *owned) {
    log::warn(kVoiceFinishTarget, "voice finish retry will use memory after a history write failure",
              {{"error", claimed.error().message()}});
    return Claim{false, std::nullopt};
  }
  return Claim{std::nullopt, std::move(claimed.error())};
}

}  // namespace

// The slot must have its retry set, since its input is read here without a check.
void Finisher::start_timeout_marker(const FinishSlot& slot) {
  detach_blocking(TimeoutMarker{services_.app, services_.durability, services_.auth, slot.recording_id, slot.task_id, slot.control,
                                slot.retry->input, slot.account_revision});
}

// Holds either text or start: finished text needs no speech session, and start is prepared only
// when text is missing. pcm is never null.
struct Finisher::RetryPlan {
  rt::Clock::time_point now;
  std::shared_ptr<const VoiceFinishInput> failed;
  std::shared_ptr<const Samples> pcm;
  std::optional<std::string> text;
  std::optional<asr::lease::VoiceSessionStart> start;
  std::string task_id;
};

// Has three outcomes: a plan, an error to show, or nullopt when the retry is dropped silently
// because the card is outdated or the controller is occupied. It changes no Finisher state, so a
// refusal leaves the failure card usable.
Result<std::optional<Finisher::RetryPlan>> Finisher::plan_retry(FinishHost& c, std::uint64_t card_id) const {
  const auto now = rt::Clock::now();
  if (c.recording_active() || current_ || c.forced_update_engaged_now()) return std::nullopt;
  // The card must be the notice on screen now and also the one the stored failure belongs to,
  // under an unchanged account revision. A click on card 4 after card 5 has replaced it does
  // nothing.
  if (!services_.voice_bar->is_current_notice(card_id)) return std::nullopt;
  if (!failure_notice_ || failure_notice_->notice_id != card_id ||
      failure_notice_->account_revision != services_.auth.account_revision())
    return std::nullopt;
  PARLINO_TRY(services_.auth.require_signed_in());
  const auto& retry = failure_notice_->retry;
  if (!retry || !usable(*retry)) return std::nullopt;
  const auto identity = PARLINO_TRY(services_.auth.statistics_cached_identity());
  // Being signed in is not enough: the recording may be retried only by the account, and at the
  // revision, that made it.
  if (identity.identity != retry->input->account_id || identity.revision != retry->input->account_revision)
    return std::nullopt;

  std::optional<RetryPlan> plan;
  // A missing sample buffer becomes an empty one, so begin_retry can ask for its size without a
  // null check.
  plan.emplace(RetryPlan{now, retry->input, retry->pcm ? retry->pcm : std::make_shared<const Samples>(), retry->text,
                         std::nullopt, std::string()});
  // Comes after all the refusals, so no speech session is prepared for a retry that will not run.
  if (!plan->text) plan->start.emplace(PARLINO_TRY(services_.asr->lease_manager().prepare_session(plan->failed->account_revision)));
  // A speech retry takes the id of its prepared session, so that its events and its history claim
  // name the same task; a text retry gets a fresh one.
  plan->task_id = plan->start ? plan->start->task_id() : Uuid::new_v4().to_string();
  return plan;
}

rt::Task<Result<void>> Finisher::retry_finished_voice(FinishHost& c, std::uint64_t card_id) {
  auto planned = plan_retry(c, card_id);
  if (!planned) co_return fail(std::move(planned.error()));
  if (!*planned) co_return Result<void>();
  // Stays true for a failure that was already memory only: it skips the history claim, and its
  // retry does not write either.
  bool memory_only = true;
  if (!(*planned)->failed->memory_only) {
    auto job = [history = services_.durability, failed = (*planned)->failed, next = (*planned)->task_id] {
      return claim_recording(*history, *failed, next);
    };
    Claim claim = co_await rt::spawn_blocking(std::move(job));
    if (claim.error) co_return fail(std::move(*claim.error));
    // A refused claim ends the retry without an error.
    if (!claim.writes) co_return Result<void>();
    memory_only = !*claim.writes;
  }
  begin_retry(c, std::move(**planned), memory_only);
  co_return Result<void>();
}

void Finisher::begin_retry(FinishHost& c, RetryPlan plan, bool memory_only) {
  const auto& failed = plan.failed;
  // A late finish of the same recording, task and revision is stopped first, so that it does not
  // compete with its own retry. stop() must come before reset(), which drops the slot holding the
  // control.
  if (late_ && late_->slot.recording_id == failed->recording_id && late_->slot.task_id == failed->task_id &&
      late_->slot.account_revision == failed->account_revision) {
    late_->slot.control->stop(WorkState::Stopped);
    late_.reset();
  }
  supersede_voice_finish_cards(c);

  auto metrics = services_.new_metrics(plan.task_id, plan.now);
  metrics.label("recording_id", failed->recording_id);
  metrics.label("parent_task_id", failed->task_id);
  metrics.count("audio_duration_ms", audio_ms_of(plan.pcm->size()));
  // Nothing is recorded anew, so both milestones and sealed_at below take the moment of the retry,
  // and its timings do not include the first attempt.
  metrics.mark(Milestone::Stop, plan.now);
  metrics.mark(Milestone::CaptureStopped, plan.now);

  // Finished text is the default source; a prepared speech session replaces it below.
  VoiceFinishSource source = TextSource{plan.text.value_or(std::string())};
  if (plan.start) {
    // The stored samples take the place of a microphone: the session gets the receiving end, and
    // the replay task feeds the other end from plan.pcm as if the audio were being captured.
    auto [audio_tx, audio_rx] = rt::channel<audio::AudioEvent>();
    auto handle = services_.asr->start_session_with_cleanup_context(asr::SessionStartRequest{
        .start = std::move(*plan.start),
        .recording_id = failed->recording_id,
        .audio_events = std::move(audio_rx),
        .events = services_.speech_events,
        .metrics = metrics,
        .selection = failed->output,
        .purpose = "dictation",
        .application = failed->app_name,
        .account_revision = failed->account_revision,
        .cleanup_capture = failed->cleanup_capture,
    });
    (void)rt::spawn(audio::replay_recording(std::move(audio_tx), plan.pcm, metrics));
    source = SpeechSource{std::move(handle)};
  }
  services_.voice_bar->show_processing_view(kViewProcessing, plan.task_id);

  // Context such as output, target and productivity is carried over from the failed input, while
  // the task id, metrics and report guard are new. Both failure fields start empty, so the earlier
  // failure cannot decide this attempt.
  VoiceFinishInput input{
      .recording_id = failed->recording_id,
      .task_id = plan.task_id,
      .account_id = failed->account_id,
      .app_name = failed->app_name,
      .output = failed->output,
      .target = failed->target,
      .cleanup_capture = failed->cleanup_capture,
      .productivity = failed->productivity,
      .protected_terms = failed->protected_terms,
      .sealed_at = plan.now,
      .finish_wait = failed->finish_wait,
      .metrics = metrics,
      .report_guard = diagnostics::SessionReportGuard(metrics),
      .account_revision = failed->account_revision,
      .learning_value = failed->account_revision,
      .preset_failure = std::nullopt,
      .memory_only = memory_only,
      .force_clipboard = false,
      .capture_failure = std::nullopt,
  };
  // A memory-only retry takes no guard on the history recording; otherwise the guard moves into
  // the finish to keep the recording from being pruned meanwhile.
  auto protection = memory_only ? std::nullopt : protect_recording(services_.history, failed->recording_id);
  spawn_voice_finish(std::move(input), plan.pcm, std::move(source), std::move(protection));
}

}  // namespace parlino::session
