/*
 * Runs one voice task from permit to transcript: it obtains a permit, prepares what the permit
 * governs, then opens connections until one yields a result or an error ends the task. Each wait
 * races the work against cancellation and a deadline, and where allowed a restored network path
 * cuts a retry delay short. The session context carries the state from one attempt to the next,
 * including the generation, the pending handoff and the recovery tracker. A refused permit leads
 * back to the permit stage at most once, and only while no generation is set.
 */
#include "asr/parlino/run_loop.h"

#include <limits>

#include "asr/parlino/candidate.h"
#include "asr/parlino/connection.h"
#include "asr/parlino/failure.h"
#include "asr/parlino/first_ready.h"
#include "asr/parlino/live_loop.h"
#include "asr/parlino/recovery.h"
#include "asr/parlino/session_budget.h"
#include "asr/parlino/socket_driver.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "failure/diagnostics.h"

namespace parlino::asr::parlino {
namespace {

using namespace std::chrono_literals;
using net::network_path::NetworkPath;
using net::network_path::NetworkPathStatus;

// Stops at the type's maximum, so a counter never wraps back to 0 and looks like a first attempt.
template <class T>
T saturating_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : v + 1;
}

// A baseline of generation 0 never counts. From generation 4, an online path of generation 5
// qualifies, while an offline one of generation 5 or an online one still at 4 does not.
bool online_and_newer(const NetworkPath& before, const NetworkPath& now) {
  return before.generation != 0 && now.status == NetworkPathStatus::Online && now.generation > before.generation;
}

// Holds references to the context and the network receiver and a view of the purpose, so all three
// must outlive the running task.
class RunLoop {
 public:
  RunLoop(SessionContext& context, rt::Clock::duration permit_wait, std::string_view purpose,
          rt::WatchReceiver<NetworkPath>& network)
      : ctx_(context), permit_wait_(permit_wait), purpose_(purpose), network_(network) {}

  rt::Task<Result<AsrTranscript>> run() {
    if (ctx_.cancellation->is_cancelled()) co_return fail(Error(VoiceFailure::ConnectionLost));
    if (purpose_ != "dictation" && purpose_ != "assistant_voice") co_return fail(Error(VoiceFailure::ServiceError));
    // A permit that the service refuses before it ever admitted the task (it restarted since it
    // issued the permit) is fetched anew once: the replay buffer still holds every sample.
    for (bool refetched = false;; refetched = true) {
      std::optional<AsrLease> taken;
      {
        auto foreground = ctx_.leases->begin_foreground_acquisition();
        auto acquired = co_await acquire_voice_permit();
        if (!acquired) co_return fail(with_failure_site(std::move(acquired.error()), "lease_acquire"));
        taken = std::move(*acquired);
      }
      auto result = co_await with_permit(*taken);
      // A refetch needs all of these: a failure, the first round, no generation yet, no
      // cancellation, and an error that means the permit was refused. Everything else goes to the
      // caller unchanged.
      if (result || refetched || ctx_.generation || ctx_.cancellation->is_cancelled() ||
          !permit_refused(result.error()))
        co_return result;
      log::warn(kLogTarget, "Voice permit refused by the speech service; fetching a new one",
                {{"operation", "voice_permit"},
                 {"task_id", ctx_.task_id},
                 {"recording_id", ctx_.recording_id},
                 {"session_id", taken->session_id},
                 {"outcome", "retry_scheduled"},
                 {"reason", "session_rejected"}});
      ctx_.snapshot->update([](TranscriptSnapshot& s) { s.reconnected = true; });
      ctx_.metrics.increment("voice_transport_reconnects", 1);
      ctx_.metrics.clear_audio_delivery_marks();
    }
  }

 private:
  // Everything the permit governs, then the connection attempts.
  rt::Task<Result<AsrTranscript>> with_permit(const AsrLease& permit) {
    set_up(permit);
    // The cancel is prepared before the first connection, and the guard holding it is a local of
    // this coroutine, so it covers each later exit, including a failed budget. The guard and the
    // budget share the exhausted flag.
    std::optional<auth::PreparedVoiceCancel> cancel = co_await prepare_abandon(permit);
    auto exhausted = std::make_shared<std::atomic<bool>>(false);
    ActiveCancelOnDrop guard(std::move(cancel), ctx_.ensure_account, ctx_.cancellation, exhausted);
    ctx_.snapshot->update([&](TranscriptSnapshot& s) { s.cleanup_timeout_seconds = permit.recovery.cleanup_timeout_seconds; });
    auto budget = SessionBudget::create(permit, ctx_.ensure_account, ctx_.feedback, ctx_.source, exhausted, ctx_.wall_now());
    if (!budget) co_return fail(with_failure_site(std::move(budget.error()), "lease_active_deadline"));
    // Preparing the cancel may have taken time, and its empty result does not tell a cancellation
    // or a passed deadline from a failed preparation. Both are therefore tested again here, and
    // the unused permit is handed back before any connection is opened.
    if (ctx_.cancellation->is_cancelled() || !ctx_.feedback.can_send()) {
      ctx_.leases->discard_in_background(permit, ctx_.account_revision);
      co_return fail(Error(VoiceFailure::ConnectionLost));
    }
    co_return co_await connect_loop(permit, *budget);
  }

  // ---- the permit stage ----

  rt::Task<Result<AsrLease>> acquire_voice_permit() {
    // Only dictation outside practice may retry or watch the network path; for other tasks the
    // first failed acquisition is final.
    const bool recovery_allowed = purpose_ == "dictation" && !ctx_.practice;
    const auto fetch_limit = std::min(permit_wait_, rt::Clock::duration(kPermitWaitCap));
    for (;;) {
      // This path is the baseline for the whole round: the path wait and the retry both compare
      // against it. It is taken before the request starts, so a change during the request is still
      // noticed.
      NetworkPath acquisition = network_.borrow_and_update();
      if (ctx_.ensure_account)
        if (auto same = ctx_.ensure_account(); !same) co_return fail(std::move(same.error()));
      if (!ctx_.feedback.can_send()) co_return fail(permit_cutoff(ctx_));
      // Moving the lease out empties the context, so a retry or a refetch after a refusal cannot
      // offer the same prepared lease again.
      std::optional<AsrLease> prepared = std::exchange(ctx_.lease, std::nullopt);
      // With a prepared lease in hand the path is not watched, so a path change does not restart
      // that acquisition.
      const bool watch_path = recovery_allowed && !prepared;
      if (watch_path && acquisition.status == NetworkPathStatus::Offline)
        indicate_recovery(ctx_, VoiceFailure::ConnectionFailed, acquisition);
      const auto started = rt::Clock::now();
      // Named before awaiting: g++ 12 destroys a conditional's temporary awaitable twice.
      rt::Task<void> path_wait = watch_path ? network_restored(ctx_, network_, acquisition, true) : never();
      // The outcomes are tested below in the order of the arguments: cancellation, send deadline,
      // invalidation, permit, path.
      auto [cancelled, cutoff, invalid, acquired, restored] = co_await first_ready(
          ctx_.cancellation->wait(), ctx_.feedback.send_deadline(), acquisition_invalidated(ctx_),
          ctx_.leases->acquire_at_revision(std::move(prepared), ctx_.task_id, ctx_.account_revision, fetch_limit,
                                           ctx_.metrics),
          std::move(path_wait));
      if (cancelled) co_return fail(Error(VoiceFailure::ConnectionLost));
      if (cutoff) co_return fail(permit_cutoff(ctx_));
      if (invalid) co_return fail(std::move(*invalid));
      if (acquired) {
        if (*acquired) {
          // A permit can arrive just as the send window closes. It is then given back rather than
          // used, and the caller sees the cutoff error.
          if (!ctx_.feedback.can_send()) {
            ctx_.leases->discard_in_background(std::move(**acquired), ctx_.account_revision);
            co_return fail(permit_cutoff(ctx_));
          }
          co_return std::move(**acquired);
        }
        auto retried = co_await retry(std::move(acquired->error()), recovery_allowed, acquisition);
        if (!retried) co_return fail(std::move(retried.error()));
        continue;
      }
      if (restored) {
        // Refreshes the permit connection pool first, so that the next request does not go out
        // over connections from the replaced path. The loop then starts again without any delay.
        if (auto refreshed = ctx_.leases->auth()->refresh_voice_permit_connection_pool(ctx_.account_revision); !refreshed)
          co_return fail(std::move(refreshed.error()));
        log::info(kLogTarget, "Restarting permit on restored network path",
                  {{"operation", "voice_permit"},
                   {"task_id", ctx_.task_id},
                   {"attempt", permit_attempt_},
                   {"phase_elapsed_ms", whole_ms(rt::Clock::now() - started)},
                   {"outcome", "network_path_replaced"}});
        permit_attempt_ = saturating_inc(permit_attempt_);
      }
    }
  }

  // Fails with the error when it is not retried; otherwise waits for the retry.
  rt::Task<Result<void>> retry(Error error, bool recovery_allowed, const NetworkPath& acquisition) {
    const lease::RetryDecision decision = lease::permit_retry(error);
    if (!recovery_allowed || decision.kind == lease::RetryDecision::Kind::None) {
      // Failure labels go to the metrics only for an error that ends the acquisition, not for one
      // that is retried.
      if (auto diagnostic = net::FailureDiagnostic::from_error(error)) failure::write_labels(*diagnostic, ctx_.metrics);
      co_return fail(std::move(error));
    }
    const bool jittered = decision.kind == lease::RetryDecision::Kind::Soon;
    // Spreads quick retries over 450 to 550 ms: a first byte of 205 gives 205 % 101 = 3, hence 453
    // ms. Other retries use the delay from the decision as it stands.
    const rt::Clock::duration delay =
        jittered ? rt::Clock::duration(std::chrono::milliseconds(450 + Uuid::new_v4().bytes()[0] % 101)) : decision.delay;
    const VoiceFailure kind =
        jittered ? VoiceFailure::ConnectionFailed : failure::from_error(error, VoiceFailure::ServiceUnavailable);
    const NetworkPath retry_path = network_.borrow();
    indicate_recovery(ctx_, kind, retry_path);
    ctx_.snapshot->update([](TranscriptSnapshot& s) { s.reconnected = true; });
    permit_attempt_ = saturating_inc(permit_attempt_);
    log::info(kLogTarget, "Voice permit retry scheduled",
              {{"operation", "voice_permit"},
               {"task_id", ctx_.task_id},
               {"attempt", permit_attempt_},
               {"retry_in_ms", whole_ms(delay)},
               {"failure", failure::code(kind)},
               {"outcome", "retry_scheduled"}});
    // The path may have come back while the request was failing. Waiting would then gain nothing,
    // so the retry starts at once, and the pool is refreshed only if the path was actually
    // replaced.
    if (jittered && online_and_newer(acquisition, retry_path)) {
      if (net::network_path::replaced(acquisition, retry_path)) PARLINO_CO_TRY(refresh_pool());
      co_return Result<void>();
    }
    const auto started = rt::Clock::now();
    // Only a quick retry may be cut short by the network. A delay set by the decision runs to its
    // end unless cancellation, the send deadline or an invalidation stops it.
    rt::Task<void> path_wait = jittered ? network_restored(ctx_, network_, acquisition, false) : never();
    auto [cancelled, cutoff, invalid, restored, slept] =
        co_await first_ready(ctx_.cancellation->wait(), ctx_.feedback.send_deadline(), acquisition_invalidated(ctx_),
                             std::move(path_wait), rt::sleep(delay));
    if (cancelled) co_return fail(Error(VoiceFailure::ConnectionLost));
    if (cutoff) co_return fail(permit_cutoff(ctx_));
    if (invalid) co_return fail(std::move(*invalid));
    if (restored) {
      // Reads the path again, since retry_path dates from before the wait.
      if (net::network_path::replaced(acquisition, network_.borrow())) PARLINO_CO_TRY(refresh_pool());
      log::info(kLogTarget, "Network recovery released permit retry timer",
                {{"operation", "voice_permit"},
                 {"task_id", ctx_.task_id},
                 {"attempt", permit_attempt_},
                 {"phase_elapsed_ms", whole_ms(rt::Clock::now() - started)},
                 {"outcome", "network_restored"}});
    }
    co_return Result<void>();
  }

  Result<void> refresh_pool() const {
    return ctx_.leases->auth()->refresh_voice_permit_connection_pool(ctx_.account_revision);
  }

  // ---- with the permit ----

  void set_up(const AsrLease& permit) {
    ctx_.metrics.set_delivery_evidence_supported(permit.delivery_evidence_v1);
    const auto mode = ctx_.output.mode;
    if (mode == output_mode::OutputMode::RawTranslate || mode == output_mode::OutputMode::CleanupTranslate) {
      // Held across both the read of the selection and the change of state, so that a language
      // chosen from elsewhere under this lock cannot fall in between and be lost.
      std::lock_guard lock(ctx_.finish_target->m);
      auto& state = ctx_.finish_target->value.state;
      // Must come before the assignments below: they replace the variant that selected points
      // into. After a refetch the language copied in the first round stays unless a new selection
      // is present.
      if (auto* selected = std::get_if<FinishTarget::Selected>(&state)) ctx_.output.target_language = selected->language;
      // The choice stays open only if the permit has both features; otherwise the language is
      // fixed from here on.
      if (permit.recovery_v2 && permit.finish_target_language) {
        state = FinishTarget::Deferred{};
        // The finish message carries a later choice: no second task will need the audio.
        if (ctx_.translation_replay) ctx_.translation_replay->store(false);
      } else {
        state = FinishTarget::Fixed{};
      }
    }
    const auto& policy = permit.cleanup_context;
    const bool supported = policy && policy->supported();
    // Read before the cancel below, so the log tells whether a capture existed.
    const bool context_available = ctx_.cleanup_capture.has_value();
    ctx_.cleanup_policy = policy;
    // A permit that takes no context ends the capture at once.
    if (!supported && ctx_.cleanup_capture) ctx_.cleanup_capture->cancel();
    // The logged payload limit is capped at 12288: a policy of 20000 shows as 12288, and no policy
    // as 0. The cap applies to the log entry only, not to the stored policy.
    log::info(kLogTarget, "Cleanup context policy checked against active voice permit",
              {{"operation", "cleanup_context"},
               {"task_id", ctx_.task_id},
               {"recording_id", ctx_.recording_id},
               {"stage", "permit_policy"},
               {"outcome", supported ? "supported" : "unsupported"},
               {"reason", "active_permit"},
               {"policy_supported", supported},
               {"context_available", context_available},
               {"cleanup_context_version", policy ? policy->version : 0},
               {"cleanup_context_max_payload_bytes", policy ? std::min<std::uint64_t>(policy->max_payload_bytes, 12288) : 0}});
  }

  // Prepared while cancellation and the send deadline are watched; none when either wins or the
  // preparation fails.
  rt::Task<std::optional<auth::PreparedVoiceCancel>> prepare_abandon(const AsrLease& permit) {
    auto [cancelled, cutoff, prepared] = co_await first_ready(
        ctx_.cancellation->wait(), ctx_.feedback.send_deadline(), ctx_.leases->prepare_cancel(permit, ctx_.account_revision));
    // An empty result does not fail the task here; the caller goes on with a guard that holds no
    // prepared cancel.
    if (cancelled || cutoff || !prepared || !*prepared) co_return std::nullopt;
    co_return std::move(**prepared);
  }

  // ---- the connection loop ----

  rt::Task<Result<AsrTranscript>> connect_loop(const AsrLease& permit, const SessionBudget& budget) {
    // attempts numbers the sockets and counts handoffs too, while consecutive only selects the
    // backoff step and falls back to 0 after progress or a handoff.
    std::uint64_t attempts = 0;
    std::uint32_t consecutive = 0;
    for (;;) {
      if (auto left = budget.remaining(); !left) co_return fail(with_failure_site(std::move(left.error()), "recovery_budget"));
      // A closed send window blocks the first connection in any case. Later ones may still go
      // ahead under recovery_v2, since the task can then be resumed after sending has ended.
      if (!ctx_.feedback.can_send() && (attempts == 0 || !permit.recovery_v2))
        co_return fail(with_failure_site(permit_cutoff(ctx_), "voice_send_cutoff"));
      const NetworkPath attempt_path = network_.borrow_and_update();
      // A handoff brings a socket that already has an id, so that id is kept and the logs stay
      // linked to it.
      ctx_.client_connection_id =
          ctx_.pending_handoff ? ctx_.pending_handoff->socket->client_connection_id : Uuid::new_v4().to_string();
      // Epochs start at 1 and stop at the maximum instead of wrapping.
      ctx_.socket_epoch = attempts == std::numeric_limits<std::uint64_t>::max() ? attempts : attempts + 1;
      log::info(kLogTarget, "ASR connection attempt",
                {{"operation", "asr_connect"},
                 {"task_id", ctx_.task_id},
                 {"recording_id", ctx_.recording_id},
                 {"client_connection_id", ctx_.client_connection_id},
                 {"socket_epoch", ctx_.socket_epoch},
                 {"generation", ctx_.generation.value_or(0)},
                 {"attempt", ctx_.socket_epoch}});
      // New for each attempt, so progress or a retry delay from an earlier connection cannot
      // affect this one's backoff.
      AttemptShare share;
      auto result = co_await connection(ctx_, permit, budget, share, network_, ctx_.socket_epoch);
      if (result) {
        log::info(kLogTarget, "ASR task finished",
                  {{"operation", "asr_connect"},
                   {"task_id", ctx_.task_id},
                   {"recording_id", ctx_.recording_id},
                   {"attempt", ctx_.socket_epoch},
                   {"outcome", "success"},
                   {"client_connection_id", ctx_.client_connection_id},
                   {"socket_epoch", ctx_.socket_epoch},
                   {"generation", ctx_.generation.value_or(0)}});
        co_return result;
      }
      Error error = std::move(result.error());
      // A pending handoff means a replacement socket is ready. The old connection's error is
      // dropped before it is classified, even a terminal one, and the next round starts without
      // backoff.
      if (ctx_.pending_handoff) {
        attempts = saturating_inc(attempts);
        consecutive = 0;
        ctx_.snapshot->update([](TranscriptSnapshot& s) { s.reconnected = true; });
        ctx_.metrics.increment("voice_transport_reconnects", 1);
        ctx_.metrics.clear_audio_delivery_marks();
        continue;
      }
      if (error.find<FailureSite>() && error.find<FailureSite>()->label == "recovery_ingress_stalled" &&
          ctx_.recovery.latest()) {
        // The reported time runs from the end of capture, or from now, and so near zero, while
        // capture is still going.
        const auto ended = ctx_.source->with([](const Source& s) { return s.capture_ended_at; });
        report_recovery(ctx_, "ingress_stalled", *ctx_.recovery.latest(), ended.value_or(rt::Clock::now()));
      }
      const VoiceFailure kind = failure::from_error(error, VoiceFailure::Unknown);
      const FailureSite* site = error.find<FailureSite>();
      log::warn(kLogTarget, "ASR attempt error classification",
                {{"operation", "asr_connect"},
                 {"task_id", ctx_.task_id},
                 {"recording_id", ctx_.recording_id},
                 {"attempt", ctx_.socket_epoch},
                 {"failure", failure::code(kind)},
                 {"transport_error", error_transport_kind(error)},
                 {"client_connection_id", ctx_.client_connection_id},
                 {"socket_epoch", ctx_.socket_epoch},
                 {"generation", ctx_.generation.value_or(0)},
                 {"error_site", site ? site->label : std::string_view("connection_attempt")}});
      const bool recoverable =
          kind == VoiceFailure::ConnectionFailed || kind == VoiceFailure::ConnectionLost || kind == VoiceFailure::Timeout;
      // Only connection failures, lost connections and timeouts are tried again, and a terminal
      // mark overrides even those.
      if (is_terminal(error) || ctx_.cancellation->is_cancelled() || !recoverable) co_return fail(std::move(error));
      auto left = budget.remaining();
      if (!left) co_return fail(std::move(left.error()));
      rt::Clock::duration step;
      // An attempt that progressed restarts the ladder: it waits 200 ms, and as consecutive is
      // raised to 1 below, a following attempt without progress waits 500 ms.
      if (share.progressed) {
        consecutive = 0;
        step = backoff_step(0);
      } else {
        step = backoff_step(consecutive);
      }
      const rt::Clock::duration retry_delay = share.retry_delay.value_or(rt::Clock::duration::zero());
      // The longer of the two delays wins, but never beyond the remaining budget: a 500 ms step, a
      // 3 s retry delay and 2 s left give 2 s.
      const rt::Clock::duration delay = std::min(std::max(step, retry_delay), *left);
      consecutive = saturating_inc(consecutive);
      attempts = saturating_inc(attempts);
      ctx_.snapshot->update([](TranscriptSnapshot& s) { s.reconnected = true; });
      ctx_.metrics.increment("voice_transport_reconnects", 1);
      ctx_.metrics.clear_audio_delivery_marks();
      log::warn(kLogTarget, "ASR connection recovery scheduled",
                {{"operation", "asr_connect"},
                 {"task_id", ctx_.task_id},
                 {"recording_id", ctx_.recording_id},
                 {"attempt", ctx_.socket_epoch},
                 {"failure", failure::code(kind)},
                 {"outcome", "scheduled"},
                 {"retry_in_ms", whole_ms(delay)},
                 {"client_connection_id", ctx_.client_connection_id},
                 {"socket_epoch", ctx_.socket_epoch},
                 {"generation", ctx_.generation.value_or(0)}});
      const NetworkPath failure_path = network_.borrow();
      indicate_recovery(ctx_, VoiceFailure::ConnectionLost, failure_path);
      // A retry delay asked for by the attempt must be kept, so a recovered network may shorten
      // only the plain backoff.
      const bool no_delay = retry_delay == rt::Clock::duration::zero();
      // A newer online path appeared during the attempt, so the next one starts at once. Otherwise
      // the wait below uses the path at failure as its baseline and reacts only to later changes.
      if (no_delay && online_and_newer(attempt_path, failure_path)) continue;
      rt::Task<void> path_wait = no_delay ? network_restored(ctx_, network_, failure_path, false) : never();
      auto [cancelled, expired, restored, slept] =
          co_await first_ready(ctx_.cancellation->wait(), budget.expired(), std::move(path_wait), rt::sleep(delay));
      if (cancelled) co_return fail(Error(VoiceFailure::ConnectionLost));
      if (expired) co_return fail(std::move(*expired));
    }
  }

  SessionContext& ctx_;
  rt::Clock::duration permit_wait_;
  std::string_view purpose_;
  rt::WatchReceiver<NetworkPath>& network_;
  // Used for logging only, and not reset when a refused permit is fetched anew.
  std::uint32_t permit_attempt_ = 0;
};

}  // namespace

// Prefers the failure already shown as the reason for recovering, so the final error agrees with
// it; without one it is ConnectionFailed.
Error permit_cutoff(const SessionContext& context) {
  return Error(context.feedback.recovering().value_or(VoiceFailure::ConnectionFailed));
}

// Grows from 200 ms over 500 ms and 1 s to 2 s, which then holds for every count from 3 up.
rt::Clock::duration backoff_step(std::uint32_t consecutive) {
  switch (consecutive) {
    case 0: return 200ms;
    case 1: return 500ms;
    case 2: return 1s;
    default: return 2s;
  }
}

// The loop lives in this coroutine's frame, so it must be awaited here; returning its task
// directly would leave that task with a destroyed object.
rt::Task<Result<AsrTranscript>> run_transport(SessionContext& context, rt::Clock::duration permit_wait,
                                              std::string_view purpose, rt::WatchReceiver<NetworkPath>& network) {
  RunLoop loop(context, permit_wait, purpose, network);
  co_return co_await loop.run();
}

}  // namespace parlino::asr::parlino
