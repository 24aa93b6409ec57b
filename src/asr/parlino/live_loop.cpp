/*
 * Runs one established connection of a voice task until a transcript, a failure or a cancellation
 * ends it. Each pass checks deadlines and takes a snapshot of the captured audio, submits at most
 * one write, then waits for one input and handles it. Server events and write completions move the
 * sample offsets in the TransportState, and the next pass derives from them what may be sent.
 * Progress that must outlive the connection goes into the SessionContext and the AttemptShare.
 * drive_socket wraps the loop: it starts the writer, reports metrics afterwards, and either
 * confirms the saved result in the background or shuts the writer down.
 */
#include "asr/parlino/live_loop.h"

#include <algorithm>
#include <limits>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asr/parlino/candidate.h"
#include "asr/parlino/failure.h"
#include "asr/parlino/recovery.h"
#include "asr/parlino/socket_driver.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/time.h"

namespace parlino::asr::parlino {
namespace {

using diagnostics::Milestone;
using nlohmann::json;
using Outcome = std::optional<Result<AsrTranscript>>;  // none: the loop goes on

// Close reasons that end the whole task whatever close code comes with them. Another reason is
// terminal only with code 1008.
constexpr std::array<std::string_view, 10> kTerminalReasons = {
    "voice_cancelled",       "client_cancelled",     "voice_permit_fenced",     "invalid_voice_start",
    "voice_permit_expired",  "voice_ticket_expired", "voice_owner_mismatch",    "voice_identity_conflict",
    "voice_resume_unavailable", "voice_result_unavailable"};

Outcome end_with(Error error) { return Result<AsrTranscript>(fail(std::move(error))); }

std::string_view write_site(WriteKind kind) {
  switch (kind) {
    case WriteKind::Start: return "write_start";
    case WriteKind::Audio: return "write_audio";
    case WriteKind::Finish: return "write_finish";
    case WriteKind::Ping: return "write_ping";
    case WriteKind::Pong: return "write_pong";
    case WriteKind::Cancel: return "write_cancel";
    case WriteKind::ResultSaved: return "write_result_saved";
  }
  return "write_start";
}

// What one wait produced. The optional that belongs to the kind is the one to read; an empty
// message under Kind::Message means the stream ended, and an empty completion under
// Kind::Completion means the writer's channel closed.
struct Input {
  enum class Kind { Cancelled, Message, Completion, Candidate, Wake } kind;
  std::optional<Result<WsMessage>> message;
  std::optional<WriteCompletion> completion;
  std::optional<Result<CandidateStep>> step = std::nullopt;
};

// The state of one connection's loop. It keeps references to the context, writer, connection,
// permit, budget, share and record, so all of them must outlive run().
class Loop {
 public:
  Loop(SessionContext& context, SocketWriter& writer, WebSocketConnection& connection, ConnectionPrelude prelude,
       const AsrLease& permit, const SessionBudget& budget, std::uint64_t socket_epoch, AttemptShare& share,
       TransportState& record)
      : ctx_(context),
        writer_(writer),
        ws_(connection),
        prelude_(std::move(prelude)),
        permit_(permit),
        budget_(budget),
        socket_epoch_(socket_epoch),
        share_(share),
        rec_(record),
        rng_(std::random_device{}()) {}

  // An empty Outcome keeps the loop going; one that holds a value ends it, with a transcript or an
  // error. Cancellation is tested at the top of each pass and again as an input, and both lead to
  // cancel_path.
  rt::Task<Result<AsrTranscript>> run() {
    if (auto started = start(); !started) co_return fail(std::move(started.error()));
    for (;;) {
      if (ctx_.cancellation->is_cancelled()) co_return co_await cancel_path();
      if (auto end = pass()) {
        // The candidate is dropped here because only a failure of the live connection itself lets
        // it take over.
        candidate_.reset();
        co_return std::move(*end);
      }
      if (auto end = writes()) {
        candidate_.reset();
        co_return std::move(*end);
      }
      Input input = co_await next_input();
      if (input.kind == Input::Kind::Cancelled) co_return co_await cancel_path();
      // The wait may have used up the budget, so it is tested again before the input is handled.
      // An input that arrives after the deadline is dropped, even if it is a final transcript.
      if (auto left = budget_.remaining(); !left) co_return fail(with_failure_site(std::move(left.error()), "connection_budget"));
      if (input.kind == Input::Kind::Candidate) {
        if (auto end = on_candidate(std::move(*input.step))) co_return std::move(*end);
        continue;
      }
      if (auto end = handle(std::move(input))) {
        // Only an error marked by live_failure gets here. The candidate is handed over intact,
        // since it may already have claimed the task, and what comes back is again returned as an
        // error for the caller to interpret.
        if (!*end && live_failure_) {
          Error live = std::move(end->error());
          Error recovered = co_await recover_active_failure(ctx_, candidate_, budget_, std::move(live));
          co_return fail(std::move(recovered));
        }
        candidate_.reset();
        co_return std::move(*end);
      }
      // Gives other work on the executor a turn. Without it, a long backlog whose completions are
      // already waiting could keep this coroutine running without suspension.
      if (yield_) {
        yield_ = false;
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      }
    }
  }

 private:
  Outcome handle(Input input) {
    if (input.kind == Input::Kind::Message) return on_message(std::move(input.message));
    if (input.kind == Input::Kind::Completion) return on_completion(std::move(input.completion));
    // A wake-up or tick carries no data. It refreshes the delivery marks and lets the next pass
    // look at the audio and the timers again.
    ctx_.mark_audio_delivery(positions());
    return std::nullopt;
  }

  void checkpoint(std::string_view name) const { log_transport(ctx_, rec_, budget_, name, nullptr); }

  DeliveryPositions positions() const {
    return {rec_.ready, rec_.flushed_offset, rec_.acknowledged_samples, rec_.finish_flushed};
  }
  // Describes a write by the epochs and generation at the time of submission. When its completion
  // comes back, these are compared with the current ones to tell whether it still counts.
  PendingWrite identity(WriteKind kind, std::uint64_t end, std::uint64_t samples, bool sealed = false) const {
    return {ctx_.generation, socket_epoch_, rec_.local_epoch, end, samples, sealed, kind};
  }

  // Puts the task's start packet on the wire, or takes note that the prelude already did, and then
  // derives the limits that hold for the whole connection.
  Result<void> start() {
    if (prelude_.start_submitted) {
      // The start went out before this loop existed, so no completion will report it. The flag and
      // the ready timer are therefore set here instead of in on_completion.
      rec_.start_flushed = true;
      rec_.ready_timer = rt::Clock::now();
      ctx_.metrics.mark(Milestone::TaskStart, rt::Clock::now());
    } else {
      if (!ctx_.feedback.can_send()) return fail(failure(VoiceFailure::ConnectionLost, "voice_send_cutoff"));
      json start = PARLINO_TRY(start_packet(ctx_.start_identity(), permit_, ctx_.client_connection_id));
      if (prelude_.claim) add_resume_claim(start, *prelude_.claim);
      OutgoingMessage message{OutgoingMessage::Kind::Text, message_text(start)};
      PARLINO_TRY(rec_.submit(writer_, std::move(message), identity(WriteKind::Start, rec_.queued_offset, 0)));
    }
    checkpoint("start_submitted");
    log::info(kLogTarget, "ASR start submitted with its target language",
              {{"operation", "asr_start"},
               {"task_id", ctx_.task_id},
               {"recording_id", ctx_.recording_id},
               {"generation", ctx_.generation.value_or(0)},
               {"started_target_language", ctx_.output.target_language.value_or("none")}});
    const std::uint64_t seconds = permit_.max_session_seconds;
    // Dividing first avoids overflow in the multiplication. A permit of 60 seconds allows 960000
    // samples; a value too large to multiply becomes the maximum, which in effect means no cap.
    sample_cap_ = seconds > std::numeric_limits<std::uint64_t>::max() / 16000 ? std::numeric_limits<std::uint64_t>::max()
                                                                              : seconds * 16000;
    // Audio may go out before the ready event only on the task's first socket, and only if the
    // permit grants at least the minimum. In all other cases early_limit_ stays 0, which switches
    // early audio off.
    if (socket_epoch_ == 1 && permit_.recovery_v2 && permit_.early_audio_samples >= kEarlyAudioMinimum)
      early_limit_ = std::min(permit_.early_audio_samples, kEarlyAudioCap);
    return {};
  }

  // The checks of a pass before its writes.
  Outcome pass() {
    if (auto left = budget_.remaining(); !left) return end_with(with_failure_site(std::move(left.error()), "connection_budget"));
    const auto now = rt::Clock::now();
    can_send_ = ctx_.feedback.can_send();
    // The clock starts when the start packet is flushed. It no longer applies once a ready or
    // recovering event has cleared awaiting_ready, nor while sending is cut off.
    if (can_send_ && rec_.awaiting_ready && now - rec_.ready_timer >= kReadyTimeout)
      return end_with(failure(VoiceFailure::Timeout, "ready_timeout"));
    if (!can_send_) candidate_.reset();
    // The sample count and the capture end are taken together, so the rest of the pass works from
    // one view of the recording even though capture goes on.
    std::tie(captured_, capture_end_) = ctx_.source->with([](const Source& s) {
      return std::pair{static_cast<std::uint64_t>(s.samples.size()), s.capture_ended_at};
    });
    if (captured_ > sample_cap_) return end_with(failure(VoiceFailure::ServiceError, "source_capture_limit"));
    if (capture_end_ && permit_.recovery_v2 && can_send_)
      if (auto end = fast_resume_probe(now)) return end;
    // next_input moves the message out but leaves the optional engaged. Without this reset the
    // next pass would deliver the emptied message a second time.
    peeked_.reset();
    if (can_send_ && !permit_.recovery_v2 && !capture_end_ && rec_.ready && rec_.queued_offset > rec_.acknowledged_samples &&
        now - rec_.ack_timer >= kAckStall) {
      // The missing acknowledgement may already have arrived and be waiting unread. Only when
      // nothing can be read is the stall reported; otherwise next_input hands this message on.
      peeked_ = ws_.poll_receive();
      if (!peeked_) {
        ctx_.metrics.increment("audio_ack_stall_count", 1);
        return end_with(failure(VoiceFailure::Timeout, "ack_timeout"));
      }
    }
    // The offsets are unsigned, so the subtraction is guarded. With 5000 captured and 3200 queued
    // the backlog is 1800; a server position ahead of the snapshot gives 0, not a huge number.
    const std::uint64_t backlog = captured_ > rec_.queued_offset ? captured_ - rec_.queued_offset : 0;
    const std::uint64_t inflight =
        rec_.queued_offset > rec_.acknowledged_samples ? rec_.queued_offset - rec_.acknowledged_samples : 0;
    rec_.metrics.audio_backlog_peak_samples = std::max(rec_.metrics.audio_backlog_peak_samples, backlog);
    rec_.metrics.audio_inflight_peak_samples = std::max(rec_.metrics.audio_inflight_peak_samples, inflight);
    ctx_.audio_backlog_peak_samples = std::max(ctx_.audio_backlog_peak_samples, backlog);
    ctx_.audio_inflight_peak_samples = std::max(ctx_.audio_inflight_peak_samples, inflight);
    if (capture_end_ && !rec_.capture_eof_logged) {
      rec_.capture_eof_logged = true;
      checkpoint("capture_eof");
    }
    if (now - rec_.periodic_timer >= kPeriodicReport) {
      rec_.metrics.wait_state(rec_.metrics.window_wait, rec_.metrics.ack_wait, rec_.metrics.sendable_idle);
      checkpoint("periodic");
      rec_.periodic_timer = now;
    }
    return std::nullopt;
  }

  // Discards a probing candidate whose claim went stale; begins one once the service stalled.
  Outcome fast_resume_probe(rt::Clock::time_point now) {
    // A probe rests on the claim it started with. If the live connection is no longer ready, or
    // its latest progress no longer matches that claim, the probe is pointless. A candidate whose
    // claim has been sent is left alone.
    if (candidate_ && !candidate_->claim_sent &&
        !(rec_.ready && ctx_.recovery.latest() && ctx_.recovery.same_claim(candidate_->claim))) {
      report_recovery(ctx_, "probe_discarded", candidate_->claim, *capture_end_);
      candidate_.reset();
    }
    if (!rec_.ready || candidate_) return std::nullopt;
    // begin_probe decides whether a stall justifies a second connection and returns nothing if
    // not. The live connection carries on while the probe runs beside it.
    auto probe = ctx_.recovery.begin_probe(captured_, *capture_end_, now);
    if (!probe) return std::nullopt;
    report_recovery(ctx_, "probe_started", *probe, *capture_end_);
    auto begun = begin_candidate(ctx_, permit_, std::move(*probe), socket_epoch_);
    if (!begun) return end_with(std::move(begun.error()));
    candidate_.emplace(std::move(*begun));
    return std::nullopt;
  }

  // A candidate's step result.
  Outcome on_candidate(Result<CandidateStep> step) {
    if (!ctx_.feedback.can_send() || !candidate_) {
      candidate_.reset();
      return std::nullopt;
    }
    // Moved out first, so each return below leaves no candidate behind unless it is explicitly put
    // back.
    Candidate candidate = std::move(*candidate_);
    candidate_.reset();
    const rt::Clock::time_point from = capture_end_.value_or(rt::Clock::now());
    // A failed candidate costs only the attempt. The live connection is still in use, so the loop
    // goes on and just reports the reason.
    if (!step) {
      const FailureSite* site = step.error().find<FailureSite>();
      report_recovery(ctx_, site ? site->label : std::string_view("probe_discarded"), candidate.claim, from);
      return std::nullopt;
    }
    // The handoff travels as an error as well: it ends this loop, and accept_handoff builds the
    // value that tells the caller what happened.
    if (auto* claimed = std::get_if<ClaimedConnection>(&*step))
      return end_with(accept_handoff(ctx_, std::move(*claimed), candidate.claim));
    auto& probed = std::get<ProbedConnection>(*step);
    const auto& progress = probed.progress;
    const bool valid = progress.task_id == ctx_.task_id && progress.valid_for(ctx_.task_id, captured_, capture_end_.has_value());
    // The claim may be sent only if the probe's answer is valid for the audio captured so far and
    // still describes the same position as the live connection's latest progress. Otherwise the
    // two have drifted apart.
    if (valid && ctx_.recovery.latest() && ctx_.recovery.same_claim(progress)) {
      if (auto r = claim_candidate(ctx_, permit_, candidate, std::move(probed), captured_); !r)
        return end_with(std::move(r.error()));
      candidate_.emplace(std::move(candidate));
      return std::nullopt;
    }
    report_recovery(ctx_, "probe_discarded", candidate.claim, from);
    // The claim is off, but a valid report about the same connection epoch is still news, so it
    // may advance the recovery state and with it the budget's ingress clock.
    if (valid && progress.connection_epoch == candidate.claim.connection_epoch &&
        ctx_.recovery.observe(progress, rt::Clock::now()))
      budget_.set_ingress(ctx_.recovery.ingress_clock());
    return std::nullopt;
  }

  // Before ready, audio may flow once the start is flushed and until the early limit is queued.
  // With a limit of 0 this is false for every offset.
  bool early_audio() const { return !rec_.ready && rec_.start_flushed && rec_.queued_offset < early_limit_; }

  // At most one write per pass.
  Outcome writes() {
    // Messages buffered before the loop are handled first, because they may change the offsets or
    // the generation. A pending write also blocks a new one, so a completion can be matched with
    // the write it belongs to.
    if (!prelude_.buffered.empty() || writer_.pending()) return std::nullopt;
    const auto now = rt::Clock::now();
    // The ping goes ahead of audio; otherwise a steady backlog would keep it waiting. It does not
    // depend on can_send_, so it continues after the send cutoff.
    if (rec_.start_flushed && now - rec_.ping_timer >= kPingInterval) {
      OutgoingMessage ping{OutgoingMessage::Kind::Text, ping_message()};
      if (auto r = rec_.submit(writer_, std::move(ping), identity(WriteKind::Ping, rec_.queued_offset, 0)); !r)
        return end_with(std::move(r.error()));
      rec_.ping_timer = now;
      return std::nullopt;
    }
    const bool early = early_audio();
    const std::uint64_t backlog = captured_ > rec_.queued_offset ? captured_ - rec_.queued_offset : 0;
    // During capture only full frames are sent. Once capture has ended a shorter rest is due as
    // well, since no more samples will come to fill it up.
    const bool due = (rec_.ready || early) && can_send_ && !rec_.finish_flushed &&
                     (backlog >= kMaxFrameSamples || (capture_end_ && backlog > 0));
    const std::uint64_t inflight =
        rec_.queued_offset > rec_.acknowledged_samples ? rec_.queued_offset - rec_.acknowledged_samples : 0;
    // With an early limit of 8000 and 6000 queued, 2000 samples may still go. After ready the
    // window counts instead: 16000 allowed and 15000 in flight leave 1000, and a full window
    // leaves 0.
    const std::uint64_t room = early ? early_limit_ - rec_.queued_offset
                                     : (rec_.max_inflight_samples > inflight ? rec_.max_inflight_samples - inflight : 0);
    rec_.metrics.wait_state(due && room == 0, rec_.ready && inflight > 0, due && room > 0);
    if (due && room > 0) return send_frame(backlog, room, early);
    // After ready, the finish waits until all captured audio is flushed. Before ready it may go at
    // once, so the service learns the total length early; send_finish decides whether that counts
    // as the real end.
    if (can_send_ && rec_.start_flushed && capture_end_ && !rec_.finish_queued &&
        (!rec_.ready || rec_.flushed_offset == captured_))
      return send_finish();
    return std::nullopt;
  }

  Outcome send_frame(std::uint64_t backlog, std::uint64_t room, bool early) {
    // The smallest of the three limits wins: with a backlog of 5000 and room for 1000, the frame
    // holds at most 1000 samples.
    const std::uint64_t n = std::min<std::uint64_t>({backlog, room, kMaxFrameSamples});
    if (!early && !ctx_.generation) return end_with(Error(VoiceFailure::ServiceError));
    const std::uint32_t generation = early ? 0 : *ctx_.generation;
    const std::uint64_t first = rec_.queued_offset;
    std::string frame = ctx_.source->with([&](const Source& s) {
      return audio_frame(generation, first, std::span(s.samples).subspan(first, n));
    });
    PendingWrite w = identity(WriteKind::Audio, first + n, n);
    // Early audio carries generation 0 on the wire, but its identity has none. audio_flushed uses
    // that to accept it even if generation 1 was adopted while the write was pending.
    if (early) w.generation.reset();
    OutgoingMessage message{OutgoingMessage::Kind::Binary, std::move(frame)};
    if (auto r = rec_.submit(writer_, std::move(message), w); !r) return end_with(std::move(r.error()));
    // Nothing was in flight before this frame, so the acknowledgement timers start now. Left
    // alone, they would count the idle time before it and report a stall too soon. The test must
    // come before queued_offset grows.
    if (rec_.queued_offset <= rec_.acknowledged_samples) {
      rec_.ack_timer = rt::Clock::now();
      rec_.metrics.ack_wait_start = rec_.ack_timer;
      rec_.metrics.wait_start = rec_.ack_timer;
    }
    rec_.queued_offset += n;
    rec_.metrics.queued_samples += n;
    rec_.metrics.pcm_frames_queued += 1;
    const std::uint64_t inflight = rec_.queued_offset - std::min(rec_.queued_offset, rec_.acknowledged_samples);
    rec_.metrics.audio_inflight_peak_samples = std::max(rec_.metrics.audio_inflight_peak_samples, inflight);
    ctx_.audio_inflight_peak_samples = std::max(ctx_.audio_inflight_peak_samples, inflight);
    rec_.local_submitted_end_sample = std::max(rec_.local_submitted_end_sample, first + n);
    rec_.socket_queued_samples += n;
    rec_.socket_frames_queued += 1;
    rec_.last_submitted_audio = w;
    ctx_.metrics.increment("pcm_samples_queued", n);
    ctx_.metrics.increment("pcm_frames_queued", 1);
    if (!rec_.first_audio) {
      rec_.first_audio = w;
      checkpoint("first_audio_submitted");
    }
    return std::nullopt;
  }

  Outcome send_finish() {
    // Sealed means the finish follows all of the audio. With an early limit of 8000, a recording
    // of 5000 samples can be flushed completely and sealed before ready. One of 12000 cannot: its
    // finish only announces the length and is sent again after the remaining audio.
    const bool sealed = rec_.ready || (early_limit_ > 0 && rec_.flushed_offset == captured_);
    auto left = budget_.remaining();
    if (!left) return end_with(std::move(left.error()));
    // Less than a millisecond of budget could come out as 0, so at least 1 is sent.
    const std::uint64_t remaining_ms = std::max<std::uint64_t>(whole_ms(*left), 1);
    const auto& cleanup_context = ctx_.finish_cleanup_context();
    std::optional<nlohmann::json> attached;
    if (cleanup_context) attached = nlohmann::json(context::cleanup::to_ordered_json(*cleanup_context));
    std::string finish = finish_message(remaining_ms, captured_, attached, ctx_.finish_target->finish_language());
    OutgoingMessage message{OutgoingMessage::Kind::Text, std::move(finish)};
    if (auto r = rec_.submit(writer_, std::move(message), identity(WriteKind::Finish, rec_.queued_offset, 0, sealed)); !r)
      return end_with(std::move(r.error()));
    // Set at submission so that the next pass doesn't send a second finish. finish_flushed follows
    // only when the write has completed and was sealed.
    rec_.finish_queued = true;
    checkpoint("finish_submitted");
    if (!sealed) ctx_.metrics.increment("finish_source_seal_count", 1);
    return std::nullopt;
  }

  // Takes one input, in the order buffered, peeked, stashed, ready at once, and only then waits.
  // Older messages therefore reach the handlers before newer ones from the socket.
  rt::Task<Input> next_input() {
    if (!prelude_.buffered.empty()) {
      Input in{Input::Kind::Message, std::move(prelude_.buffered.front()), std::nullopt};
      prelude_.buffered.pop_front();
      co_return in;
    }
    if (peeked_) co_return Input{Input::Kind::Message, std::move(peeked_), std::nullopt};
    if (stashed_message_ || stashed_completion_ || stashed_step_) co_return take_stashed();
    // The two sources that may already hold something, polled from a random start.
    const bool read_first = std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
    // Both sources are polled, in either order. The random start keeps a busy socket from always
    // going ahead of completions, and the other way round.
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == read_first) {
        if (auto m = ws_.poll_receive()) co_return Input{Input::Kind::Message, std::move(m), std::nullopt};
      } else if (writer_.pending()) {
        expected_ = writer_.pending();
        if (auto c = writer_.poll_completion()) co_return Input{Input::Kind::Completion, std::nullopt, std::move(c)};
      }
    }
    // Noted before the wait, because the completion is later checked against it. It isn't touched
    // again while a completion is stashed, so a write submitted in between doesn't replace it.
    expected_ = writer_.pending();
    // One group of five branches: a branch that completed beside the winner keeps its value, so a
    // message or a completion taken from its channel is never lost.
    auto ex = co_await boost::asio::this_coro::executor;
    namespace x = boost::asio::experimental;
    // The tick bounds the wait, so the timers are examined even if nothing else happens. A change
    // in the audio source ends the wait too, so new samples can be sent without waiting for the
    // tick.
    auto [order, e_cancel, e_read, message, e_done, completion, e_step, step, e_changed, e_tick] =
        co_await x::make_parallel_group(
            boost::asio::co_spawn(ex, ctx_.cancellation->wait(), boost::asio::deferred),
            boost::asio::co_spawn(ex, ws_.receive(), boost::asio::deferred),
            boost::asio::co_spawn(ex, writer_.completion(), boost::asio::deferred),
            boost::asio::co_spawn(ex, candidate_step(), boost::asio::deferred),
            boost::asio::co_spawn(ex, ctx_.source->changed.wait(), boost::asio::deferred),
            boost::asio::co_spawn(ex, rt::sleep(kLoopTick), boost::asio::deferred))
            .async_wait(x::wait_for_one(), boost::asio::use_awaitable);
    (void)order;
    (void)e_changed;
    (void)e_tick;
    // Each branch without an exception is stashed, not just the winner. If a message and a
    // completion arrive together, the message is returned now and the completion on a later pass.
    if (!e_read) stashed_message_.emplace(std::move(message));
    if (!e_done) stashed_completion_.emplace(std::move(completion));
    if (!e_step && step) stashed_step_.emplace(std::move(*step));
    // Cancellation beats anything stashed in the same wait; the stash is then left unread because
    // run() ends.
    if (!e_cancel) co_return Input{Input::Kind::Cancelled, std::nullopt, std::nullopt};
    co_return take_stashed();
  }

  // The candidate's step, held in an optional so that a cancelled branch has a value.
  rt::Task<std::optional<Result<CandidateStep>>> candidate_step() {
    co_return co_await Candidate::poll(candidate_);
  }

  // A stashed message, completion or candidate step (in that order), else a plain wake-up.
  Input take_stashed() {
    // The outer optional says that something arrived, the inner one whether it holds a value. An
    // ended stream is thus stashed as an engaged outer optional around an empty one and is still
    // reported.
    if (stashed_message_) {
      Input in{Input::Kind::Message, std::move(*stashed_message_), std::nullopt};
      stashed_message_.reset();
      return in;
    }
    if (stashed_completion_) {
      Input in{Input::Kind::Completion, std::nullopt, std::move(*stashed_completion_)};
      stashed_completion_.reset();
      return in;
    }
    if (stashed_step_) {
      Input in{Input::Kind::Candidate, std::nullopt, std::nullopt, std::move(*stashed_step_)};
      stashed_step_.reset();
      return in;
    }
    return Input{Input::Kind::Wake, std::nullopt, std::nullopt};
  }

  // Lets cancel_socket finish its work with the writer before failing with the cancellation site,
  // so the service can be told first.
  rt::Task<Result<AsrTranscript>> cancel_path() {
    checkpoint("cancel_requested");
    co_await cancel_socket(ctx_, writer_, {socket_epoch_, rec_.local_epoch, rec_.queued_offset});
    co_return fail(failure(VoiceFailure::ConnectionLost, "client_cancelled"));
  }

  // ---- writes that completed ----

  // A failure of the connection itself, which a claiming candidate may still recover.
  Outcome live_failure(Error error) {
    live_failure_ = true;
    return end_with(std::move(error));
  }

  // Matches a completion with the write it belongs to, then applies its effect. Only an error of
  // the write itself counts as a live failure; a closed channel or a mismatch ends the loop
  // without offering the candidate a takeover.
  Outcome on_completion(std::optional<WriteCompletion> done) {
    if (!done) return end_with(failure(VoiceFailure::ConnectionLost, "writer_completion_channel"));
    const auto expected = std::exchange(expected_, std::nullopt);
    if (!expected) return end_with(failure(VoiceFailure::ServiceError, "writer_pending_missing"));
    const PendingWrite& w = done->identity;
    // A completion of another socket, another local epoch or another kind would move the wrong
    // offsets, so a mismatch ends the connection.
    if (w.socket_epoch != expected->socket_epoch || w.local_epoch != expected->local_epoch || w.kind != expected->kind)
      return end_with(failure(VoiceFailure::ServiceError, "writer_completion_epoch"));
    if (done->error) return live_failure(with_failure_site(std::move(*done->error), write_site(w.kind)));
    rec_.complete_write(w);
    switch (w.kind) {
      case WriteKind::Start:
        rec_.start_flushed = true;
        // The time the start spent waiting to be written doesn't count against the ready timeout.
        // If the service has already answered, the timer is left alone.
        if (rec_.awaiting_ready) rec_.ready_timer = rt::Clock::now();
        ctx_.metrics.mark(Milestone::TaskStart, rt::Clock::now());
        checkpoint("start_flushed");
        break;
      case WriteKind::Audio:
        rec_.metrics.audio_write_wait += done->elapsed;
        audio_flushed(w);
        break;
      case WriteKind::Finish: finish_flushed(w); break;
      case WriteKind::Ping:
        ++rec_.flushed_pings;
        rec_.last_ping_flushed_at = rt::Clock::now();
        break;
      default: break;
    }
    return std::nullopt;
  }

  // Counts the frame for the socket in any case, but moves the offsets only if it belongs to the
  // present epoch and generation.
  void audio_flushed(const PendingWrite& w) {
    rec_.last_flushed_audio = w;
    rec_.socket_flushed_samples += w.samples;
    rec_.socket_frames_flushed += 1;
    ctx_.metrics.mark(Milestone::FirstPacket, rt::Clock::now());
    ctx_.metrics.increment("pcm_samples_sent", w.samples);
    ctx_.metrics.increment("pcm_frames_sent", 1);
    // After a restart the offsets were reset and the local epoch raised, so a late completion of
    // an old frame must not push them up again. An early frame without a generation still counts
    // on the first socket, because adopting generation 1 keeps both the epoch and the offsets.
    const bool current = w.local_epoch == rec_.local_epoch &&
                         (w.generation == ctx_.generation ||
                          (!w.generation && (!ctx_.generation || socket_epoch_ == 1)));
    if (!current) {
      checkpoint("stale_audio_flushed");
      return;
    }
    rec_.flushed_offset = std::max(rec_.flushed_offset, w.end_sample);
    rec_.local_flushed_end_sample = std::max(rec_.local_flushed_end_sample, w.end_sample);
    rec_.metrics.flushed_samples += w.samples;
    rec_.metrics.pcm_frames_sent += 1;
    if (rec_.metrics.pcm_frames_sent == 1) checkpoint("first_audio_flushed");
    ctx_.source->with([&](const Source& s) {
      // Compared with the source itself and not with the pass's snapshot, so samples captured
      // since then still count as unsent.
      if (rec_.ready && s.capture_ended_at && rec_.flushed_offset == s.samples.size())
        ctx_.metrics.mark(Milestone::AudioDrained, rt::Clock::now());
      return 0;
    });
    // Every fourth current audio completion asks run() to yield once.
    if (++rec_.audio_completions_since_yield >= 4) {
      rec_.audio_completions_since_yield = 0;
      yield_ = true;
    }
  }

  void finish_flushed(const PendingWrite& w) {
    // A finish of an earlier epoch says nothing about the present one. A sealed finish on the
    // first socket counts even though it was identified before generation 1 was adopted.
    const bool counts = w.local_epoch == rec_.local_epoch &&
                        (w.generation == ctx_.generation || (socket_epoch_ == 1 && w.sealed_after_audio));
    if (!counts) return;
    // An unsealed finish is only logged. Were it marked as flushed, the audio still to come would
    // be held back, since writes() stops sending audio after finish_flushed.
    if (w.sealed_after_audio) {
      rec_.finish_flushed = true;
      ctx_.metrics.mark(Milestone::FinishSent, rt::Clock::now());
      ctx_.mark_audio_delivery(positions());
    }
    checkpoint("finish_flushed");
    log::info(kLogTarget, "audio end sent to server",
              {{"operation", "asr_finish_sent"},
               {"recording_id", ctx_.recording_id},
               {"client_connection_id", ctx_.client_connection_id},
               {"socket_epoch", socket_epoch_},
               {"local_epoch", rec_.local_epoch},
               {"generation", ctx_.generation.value_or(0)},
               {"task_id", ctx_.task_id},
               {"pcm_samples", captured_},
               {"sealed_after_audio", w.sealed_after_audio},
               {"final_target_language", ctx_.output.target_language.value_or("none")}});
  }

  // ---- reading ----

  Outcome on_message(std::optional<Result<WsMessage>> message) {
    // An ended stream and a read error both concern only this connection, so they are live
    // failures that a candidate may still make good.
    if (!message) return live_failure(failure(VoiceFailure::ConnectionLost, "read_eof"));
    if (!*message)
      return live_failure(std::move(message->error()).context(VoiceFailure::ConnectionLost).context(FailureSite{"read_transport"}));
    WsMessage& m = **message;
    rec_.last_incoming_at = rt::Clock::now();
    switch (m.kind) {
      case WsMessage::Kind::Text:
        ++rec_.text_frames;
        rec_.last_incoming_kind = "text";
        return on_text(m.payload);
      case WsMessage::Kind::Binary:
        ++rec_.binary_frames;
        rec_.last_incoming_kind = "binary";
        return std::nullopt;
      case WsMessage::Kind::Ping:
        ++rec_.ping_frames;  // the WebSocket layer has answered it
        rec_.last_incoming_kind = "ping";
        return std::nullopt;
      case WsMessage::Kind::Pong:
        ++rec_.pong_frames;
        rec_.last_incoming_kind = "pong";
        return std::nullopt;
      case WsMessage::Kind::Close:
        ++rec_.close_frames;
        rec_.last_incoming_kind = "close";
        return on_close(m);
    }
    return std::nullopt;
  }

  // Separates a close that ends the task from one that only loses the connection. Close code 1001
  // with an unlisted reason is a live failure; code 1008, or a listed reason with any code, is
  // terminal. The raw reason is used for the decision and the reduced token for diagnostics.
  Outcome on_close(const WsMessage& m) {
    rec_.close_code = m.close_code;
    rec_.server_code = DiagnosticToken::from_remote(m.close_reason);
    const bool listed = std::ranges::find(kTerminalReasons, m.close_reason) != kTerminalReasons.end();
    if (m.close_code == 1008 || listed)
      return end_with(terminal(Error(failure_for_code(m.close_reason))).context(FailureSite{"read_close_terminal"}));
    return live_failure(failure(VoiceFailure::ConnectionLost, "read_close"));
  }

  // Filters and dispatches one server event. The order matters: progress reports and unknown types
  // leave early, then the task id is checked, then staleness, and the generation rules run before
  // any handler that uses the offsets.
  Outcome on_text(const std::string& text) {
    auto parsed = strict_json::parse(text);
    if (!parsed) return end_with(std::move(parsed.error()).context(VoiceFailure::ServiceError).context(FailureSite{"event_json"}));
    const strict_json::Value* type_value = nullptr;
    if (parsed->kind == strict_json::Value::Kind::Object)
      for (const auto& [key, value] : parsed->members)
        if (key == "type") type_value = &value;
    if (!type_value || type_value->kind != strict_json::Value::Kind::String)
      return end_with(failure(VoiceFailure::ServiceError, "event_json"));
    const std::string& type = type_value->text;
    // This type isn't among the recognised event names, so it has to be handled before the lookup,
    // which would otherwise ignore it.
    if (permit_.recovery_v2 && type == "recovery_progress") {
      recovery(*parsed);
      return std::nullopt;
    }
    const auto name = voice_task_event_name(type);
    // An unknown type is skipped without an error, so the service can add events without ending
    // the connection.
    if (!name) return std::nullopt;
    // Must be read before last_server_event is overwritten below. A pong also replaces "none", so
    // it uses up the first place.
    const bool first_on_reconnect = socket_epoch_ >= 2 && rec_.last_server_event == "none";
    auto read = read_server_event(*parsed);
    if (!read) return end_with(std::move(read.error()).context(VoiceFailure::ServiceError).context(FailureSite{"event_json"}));
    ServerEvent& event = *read;
    if (event.task_id != ctx_.task_id) return end_with(failure(VoiceFailure::ServiceError, "event_task_id"));
    rec_.last_server_event = std::string(*name);
    // Handled before the staleness check and the generation rules, because a pong says something
    // about the connection and not about a generation.
    if (*name == "pong") {
      pong(event);
      return std::nullopt;
    }
    if (is_stale(event, ctx_.generation, first_on_reconnect)) return std::nullopt;
    // Recorded before dispatch, because failed() reads the noted stage to recognise a failure in
    // cleanup.
    if (*name == "recovering" || *name == "failed") rec_.note_remote_failure(parsed->to_generic(), ctx_.task_id);
    if (*name == "failed" && event.code == "voice_result_unavailable")
      return end_with(terminal(Error(VoiceFailure::ResultUnavailable)).context(FailureSite{"server_terminal"}));
    bool adopted = false;
    bool restarted = false;
    if (auto end = generation_rules(event, adopted, restarted)) return end;
    if (*name == "ready" || *name == "replay") return ready(event, adopted, restarted);
    if (*name == "audio_ack") return ack(event);
    if (*name == "partial" || *name == "asr_final") {
      if (auto r = ctx_.update_transcript(event); !r) return end_with(with_failure_site(std::move(r.error()), "transcript_validation"));
      if (*name == "asr_final") {
        // Recognition is complete, so the service takes no more audio; clearing ready stops
        // ordinary audio frames.
        rec_.ready = false;
        rec_.transport_phase = "recognized";
        checkpoint("asr_final");
      }
      return std::nullopt;
    }
    if (*name == "final") return final_event(event);
    if (*name == "cleaning") {
      rec_.ready = false;
      rec_.transport_phase = "cleaning";
      checkpoint("cleanup_started");
      ctx_.feedback.set_phase(AsrPhase::Cleanup);
      ctx_.feedback.set_awaiting_result(true);
      ctx_.feedback.set_recovering(std::nullopt);
      ctx_.metrics.mark(Milestone::CleanupStart, rt::Clock::now());
      log::info(kLogTarget, "transcript cleanup started",
                {{"operation", "asr_cleanup"}, {"task_id", ctx_.task_id}, {"recording_id", ctx_.recording_id},
                 {"outcome", "started"}});
      ctx_.emit(event::Processing{});
      return std::nullopt;
    }
    if (*name == "recovering") return recovering(event);
    return failed(event);
  }

  // Brings the task to the event's generation or rejects the change. `adopted` tells ready() to
  // keep the early audio, `restarted` that the offsets were already cleared; at most one of them
  // is set.
  Outcome generation_rules(const ServerEvent& e, bool& adopted, bool& restarted) {
    const bool early_was_on = early_limit_ > 0;
    if (e.generation > 1 || e.type == "replay") early_limit_ = 0;
    // The first ready confirms the generation that the early audio was meant for. Returning here
    // skips the reset below, which would send that audio again.
    if (early_was_on && e.type == "ready" && e.generation == 1) {
      ctx_.generation = 1;
      early_limit_ = 0;
      adopted = true;
      return std::nullopt;
    }
    if (ctx_.generation == e.generation) return std::nullopt;
    // The service may report recovery before generation 1 exists. Generation 0 isn't adopted, so a
    // later ready of generation 1 can still keep the early audio.
    if (early_limit_ > 0 && e.type == "recovering" && e.generation == 0) return std::nullopt;
    if (!generation_transition_allows(e.type))
      return end_with(failure(VoiceFailure::ServiceError, "event_generation_transition"));
    // These events come after the audio, so the new number is enough and there are no offsets to
    // restart.
    if (e.type == "final" || e.type == "cleaning" || e.type == "asr_final") {
      ctx_.generation = e.generation;
      return std::nullopt;
    }
    // A new generation starts from nothing: moving from 1 to 2 drops the transcript revision and
    // acknowledgements and sets the offsets to 0, until ready names the sample to resume from. The
    // epoch must be closed first, as its report still needs the old acknowledged count.
    reset_transport_epoch(ctx_, rec_, socket_epoch_);
    ctx_.generation = e.generation;
    ctx_.transcript_revision.reset();
    ctx_.raw_final_applied = false;
    ctx_.feedback.set_complete_raw(false);
    ctx_.feedback.set_awaiting_result(false);
    ctx_.acknowledged_samples = 0;
    rec_.ready = false;
    rec_.queued_offset = rec_.flushed_offset = rec_.acknowledged_samples = 0;
    rec_.finish_queued = rec_.finish_flushed = false;
    restarted = true;
    return std::nullopt;
  }

  Outcome ready(const ServerEvent& e, bool adopted, bool restarted) {
    if (!e.next_sample) return end_with(failure(VoiceFailure::ServiceError, "ready_next_sample_missing"));
    const std::uint64_t n = *e.next_sample;
    if (n > captured_) return end_with(failure(VoiceFailure::ServiceError, "ready_next_sample_range"));
    // The same generation again, as after a reconnect. If the service holds more samples than were
    // known to be acknowledged, the attempt made progress and an earlier retry delay is dropped.
    // After a restart the known count is 0, so the comparison would mean nothing.
    if (!adopted && !restarted) {
      if (n > ctx_.acknowledged_samples) {
        share_.progressed = true;
        share_.retry_delay.reset();
      }
      reset_transport_epoch(ctx_, rec_, socket_epoch_);
    }
    ctx_.acknowledged_samples = std::max(ctx_.acknowledged_samples, n);
    std::uint64_t window = kDefaultWindow;
    if (e.audio_flow) {
      auto limits = e.audio_flow->validated_limits();
      if (!limits) return end_with(std::move(limits.error()).context(FailureSite{"ready_audio_flow"}));
      // The service may set the window through audio_flow, but not above kMaxWindow; without that
      // field the default holds.
      window = std::min(limits->second, kMaxWindow);
    }
    rec_.max_inflight_samples = window;
    if (adopted) {
      // The early audio already sent stays sent; a finish sealed after it is not repeated.
      rec_.queued_offset = std::max(rec_.queued_offset, n);
      rec_.flushed_offset = std::max(rec_.flushed_offset, n);
      rec_.acknowledged_samples = n;
      const auto pending = writer_.pending();
      const bool keep =
          rec_.finish_flushed || (pending && pending->kind == WriteKind::Finish && pending->sealed_after_audio);
      // With 8000 early samples queued and next_sample 0, queued_offset stays 8000 and the whole
      // amount counts as in flight. An unsealed finish is forgotten here, so it goes out again
      // after the remaining audio.
      if (!keep) rec_.finish_queued = rec_.finish_flushed = false;
    } else {
      // Sending resumes exactly where the service stands. If 32000 samples were queued and
      // next_sample is 16000, the second half is sent again.
      rec_.queued_offset = rec_.flushed_offset = rec_.acknowledged_samples = n;
      rec_.finish_queued = rec_.finish_flushed = false;
    }
    rec_.ready = true;
    if (permit_.recovery_v2) {
      ctx_.recovery.update_live_generation(e.generation, rt::Clock::now());
      budget_.set_ingress(ctx_.recovery.ingress_clock());
    }
    rec_.transport_phase = "streaming";
    rec_.awaiting_ready = false;
    // Sending restarts from here, so an older acknowledgement time must not trigger the stall
    // check.
    rec_.ack_timer = rt::Clock::now();
    ctx_.feedback.set_phase(AsrPhase::Streaming);
    ctx_.feedback.set_recovering(std::nullopt);
    ctx_.metrics.mark(Milestone::WsReady, rt::Clock::now());
    ctx_.metrics.count("pcm_samples_acknowledged", n);
    if (e.type == "replay") ctx_.metrics.increment("voice_replay_count", 1);
    ctx_.mark_audio_delivery(positions());
    checkpoint(e.type == "replay" ? "replay" : "ready");
    ctx_.emit(event::ConnectionRestored{});
    return std::nullopt;
  }

  // Moves the acknowledged position, which frees room in the window. A repeated or older value
  // changes no offset, because each of them only grows here.
  Outcome ack(const ServerEvent& e) {
    if (!e.next_sample) return end_with(failure(VoiceFailure::ServiceError, "ack_next_sample_missing"));
    const std::uint64_t n = *e.next_sample;
    if (n > captured_) return end_with(failure(VoiceFailure::ServiceError, "ack_next_sample_range"));
    // The service can't have received what wasn't sent, so an acknowledgement beyond the local
    // offsets pulls them up. Otherwise the same samples would be sent again.
    rec_.queued_offset = std::max(rec_.queued_offset, n);
    rec_.flushed_offset = std::max(rec_.flushed_offset, n);
    if (n > rec_.acknowledged_samples) {
      rec_.acknowledged_samples = n;
      rec_.ack_timer = rt::Clock::now();
      rec_.metrics.ack_progress(rec_.queued_offset > n);
      // Compared with the task's count and not the connection's: audio resent after a reconnect is
      // no progress until it passes the old position.
      if (n > ctx_.acknowledged_samples) {
        share_.progressed = true;
        share_.retry_delay.reset();
      }
    }
    ctx_.acknowledged_samples = std::max(ctx_.acknowledged_samples, n);
    ctx_.metrics.count("pcm_samples_acknowledged", rec_.acknowledged_samples);
    ctx_.mark_audio_delivery(positions());
    if (n > 0 && !rec_.first_ack_logged) {
      rec_.first_ack_logged = true;
      checkpoint("first_audio_ack");
    }
    return std::nullopt;
  }

  Outcome final_event(const ServerEvent& e) {
    log::info(kLogTarget, "final output packet received",
              {{"operation", "transcript_received"},
               {"task_id", ctx_.task_id},
               {"source", "final"},
               {"generation", e.generation},
               {"revision", e.revision.value_or(0)},
               {"text_bytes", e.text ? e.text->size() : 0},
               {"capture_stopped", capture_end_.has_value()}});
    // Validates the event and may leave a receipt in the record. drive_socket later uses that
    // receipt to confirm the saved result to the service.
    auto transcript = ctx_.complete_with_receipt(e, permit_, rec_.pending_result_receipt);
    rec_.transport_phase = "terminal";
    log::info(kLogTarget, "transcript cleanup completed",
              {{"operation", "asr_cleanup"}, {"task_id", ctx_.task_id}, {"recording_id", ctx_.recording_id},
               {"outcome", transcript ? "success" : "failed"}});
    if (!transcript) return end_with(with_failure_site(std::move(transcript.error()), "final_validation"));
    return Result<AsrTranscript>(std::move(*transcript));
  }

  // The service is recovering by itself, so the connection stays open and waits. Ordinary audio
  // stops until the next ready, and the ingress clock is taken off the budget.
  Outcome recovering(const ServerEvent& e) {
    rec_.ready = false;
    if (permit_.recovery_v2) {
      ctx_.recovery.update_live_generation(std::nullopt, rt::Clock::now());
      budget_.set_ingress(std::nullopt);
    }
    // Without this the ready timeout would end the connection while the service is still
    // recovering.
    rec_.awaiting_ready = false;
    rec_.transport_phase = "server_recovering";
    checkpoint("server_recovering");
    if (e.retry_after_ms) {
      auto left = budget_.remaining();
      if (!left) return end_with(std::move(left.error()));
      const auto wanted = std::chrono::duration_cast<rt::Clock::duration>(service_duration_ms(*e.retry_after_ms));
      // A requested wait of 5 seconds with 3 left in the budget becomes 3. The loop doesn't sleep;
      // the value is left in the share for the attempt's caller.
      share_.retry_delay = std::min(wanted, *left);
    }
    ctx_.feedback.set_recovering(VoiceFailure::ServiceUnavailable);
    ctx_.emit(event::ConnectionNotice{locale::LocalizedMessage("native.asr.service_recovering_recording_is_kept")});
    return std::nullopt;
  }

  Outcome failed(const ServerEvent& e) {
    const bool cleanup_stage =
        e.phase == "cleanup" ||
        rec_.remote_failure.stage == "translation" || rec_.remote_failure.stage == "polish";
    if (cleanup_stage) ctx_.feedback.set_phase(AsrPhase::Cleanup);
    // Only the general kind is narrowed to a cleanup failure. A more specific one, such as a
    // timeout during cleanup, stays as it is, and a missing code is treated as service_error.
    VoiceFailure kind = failure_for_code(e.code.value_or("service_error"));
    if (cleanup_stage && kind == VoiceFailure::ServiceError) kind = VoiceFailure::CleanupFailed;
    rec_.transport_phase = "terminal";
    return end_with(terminal(Error(kind)).context(FailureSite{"server_terminal"}));
  }

  void pong(const ServerEvent& e) {
    ++rec_.json_pongs;
    rec_.last_pong_at = rt::Clock::now();
    // The pong has already been counted as a sign of life; the audio progress is optional and
    // serves diagnostics only. An invalid or stale report is logged and never ends the connection.
    if (!e.audio_progress) return;
    auto progress = read_server_audio_progress(*e.audio_progress);
    if (!progress) return checkpoint("server_progress_invalid");
    // A report that names another client connection is ignored, while one without an id is
    // accepted.
    if (progress->client_connection_id && progress->client_connection_id != ctx_.client_connection_id)
      return checkpoint("server_progress_stale");
    rec_.server_progress = std::move(*progress);
    rec_.server_progress_at = rt::Clock::now();
    checkpoint("server_progress");
  }

  void recovery(const strict_json::Value& value) {
    auto progress = recovery_progress::read_recovery_progress(value);
    // Malformed or impossible progress is ignored without an error, as the connection works
    // without it. The same holds for a report that observe() turns down.
    if (!progress || !progress->valid_for(ctx_.task_id, captured_, capture_end_.has_value())) return;
    const bool processing = progress->phase == recovery_progress::RecoveryPhase::Processing;
    if (!ctx_.recovery.observe(std::move(*progress), rt::Clock::now())) return;
    budget_.set_ingress(ctx_.recovery.ingress_clock());
    // Processing means the service is working on the result, so a recovery notice still on display
    // is withdrawn.
    if (processing) {
      ctx_.feedback.set_awaiting_result(true);
      if (ctx_.feedback.recovering()) {
        ctx_.feedback.set_recovering(std::nullopt);
        ctx_.emit(event::ConnectionRestored{});
      }
    }
  }

  SessionContext& ctx_;
  SocketWriter& writer_;
  WebSocketConnection& ws_;
  ConnectionPrelude prelude_;
  const AsrLease& permit_;
  const SessionBudget& budget_;
  std::uint64_t socket_epoch_;
  AttemptShare& share_;
  TransportState& rec_;
  std::mt19937 rng_;
  std::uint64_t sample_cap_ = 0;
  // Samples that may be queued before ready; 0 means early audio is off or over.
  std::uint64_t early_limit_ = 0;
  // Samples captured as of the latest pass. Frames are cut from this count, and positions sent by
  // the server are checked against it.
  std::uint64_t captured_ = 0;
  std::optional<rt::Clock::time_point> capture_end_;
  bool can_send_ = true;
  bool yield_ = false;
  std::optional<Result<WsMessage>> peeked_;
  std::optional<std::optional<Result<WsMessage>>> stashed_message_;
  std::optional<std::optional<WriteCompletion>> stashed_completion_;
  std::optional<Result<CandidateStep>> stashed_step_;
  std::optional<Candidate> candidate_;
  bool live_failure_ = false;  // the connection itself failed: a claiming candidate may take over
  // The write whose completion is awaited. on_completion empties it, so a completion without a
  // matching write is noticed.
  std::optional<PendingWrite> expected_;
};

}  // namespace

Result<void> TransportState::submit(SocketWriter& writer, OutgoingMessage message, PendingWrite identity) {
  auto r = writer.submit(std::move(message), identity);
  if (!r) return fail(with_failure_site(std::move(r.error()), "writer_submit"));
  // Recorded only once the writer has accepted the message; a refused one leaves the previous
  // state untouched.
  pending_write = identity;
  pending_write_at = rt::Clock::now();
  return {};
}

void TransportState::complete_write(const PendingWrite& identity) {
  pending_write.reset();
  pending_write_at.reset();
  completed_write = identity;
}

void TransportState::note_remote_failure(const nlohmann::json& payload, std::string_view task_id) {
  auto diagnostic = net::FailureDiagnostic::from_voice(payload, task_id);
  // Empty, "none" and "unknown" all mean that nothing was reported and give an empty token, not a
  // rejected one. Other text passes through the character and length check, so raw remote text
  // doesn't reach these fields.
  auto token = [](const std::string& value, bool invalid) {
    if (value.empty() || value == "none" || value == "unknown" || invalid) return DiagnosticToken{};
    return DiagnosticToken::from_remote(value);
  };
  server_code = token(diagnostic.code, false);
  provider_error_code = token(diagnostic.provider_error_code, false);
  provider_error_class = token(diagnostic.provider_error_class, false);
  server_failure_stage = token(diagnostic.stage, diagnostic.stage_invalid);
  remote_failure = std::move(diagnostic);
}

// Closes one stretch of audio delivery and opens the next on the same socket. The metrics are
// reported before they are cleared, so callers must run this before they overwrite
// acknowledged_samples. The sample offsets are left to the caller; socket-wide totals go on
// counting.
void reset_transport_epoch(SessionContext& context, TransportState& record, std::uint64_t socket_epoch) {
  record.metrics.report(context, socket_epoch, record.local_epoch, record.acknowledged_samples);
  context.audio_ack_gap_max = std::max(context.audio_ack_gap_max, record.metrics.ack_gap_max);
  context.metrics.count("audio_ack_gap_max_ms", whole_ms(context.audio_ack_gap_max));
  record.metrics.clear_epoch();
  record.local_submitted_end_sample = 0;
  record.local_flushed_end_sample = 0;
  record.audio_completions_since_yield = 0;
  record.first_ack_logged = false;
  record.first_audio.reset();
  record.last_submitted_audio.reset();
  record.last_flushed_audio.reset();
  // Stops at the maximum instead of wrapping to 0, where an old write could match a reused number.
  // The raised epoch is what makes completions of earlier writes stale.
  if (record.local_epoch != std::numeric_limits<std::uint64_t>::max()) ++record.local_epoch;
  context.metrics.clear_audio_delivery_marks();
}

rt::Task<Result<AsrTranscript>> drive_connection(SessionContext& context, SocketWriter& writer,
                                                 WebSocketConnection& connection, ConnectionPrelude prelude,
                                                 const AsrLease& permit, const SessionBudget& budget,
                                                 std::uint64_t socket_epoch, AttemptShare& share,
                                                 TransportState& record) {
  Loop loop(context, writer, connection, std::move(prelude), permit, budget, socket_epoch, share, record);
  // The loop is a local object, so its task is awaited here; returning the task unawaited would
  // leave it pointing at a destroyed Loop.
  co_return co_await loop.run();
}

// Owns the connection for its whole life, from the account check to the handover or shutdown at
// the end.
rt::Task<Result<AsrTranscript>> drive_socket(SessionContext& context, const AsrLease& permit,
                                             const SessionBudget& budget, AttemptShare& share, TransportState& record,
                                             std::uint64_t socket_epoch, WebSocketConnection connection,
                                             ConnectionPrelude prelude) {
  // The check is optional. If the account no longer matches, the function ends before a writer
  // exists, so the loop sends nothing on this socket.
  if (context.ensure_account)
    if (auto same = context.ensure_account(); !same) co_return fail(std::move(same.error()));
  context.metrics.mark(diagnostics::Milestone::WsConnected, rt::Clock::now());
  SocketWriter writer = SocketWriter::start(
      connection.writer(), {context.task_id, context.recording_id, context.client_connection_id}, context.feedback,
      socket_epoch, record.writer_progress);
  record.transport_phase = "waiting_ready";
  log_transport(context, record, budget, "handshake_accepted", nullptr);
  auto result = co_await drive_connection(context, writer, connection, std::move(prelude), permit, budget,
                                          socket_epoch, share, record);
  // Reports the last epoch, which no reset has closed; earlier ones were reported by
  // reset_transport_epoch.
  record.metrics.report(context, socket_epoch, record.local_epoch, record.acknowledged_samples);
  context.audio_ack_gap_max = std::max(context.audio_ack_gap_max, record.metrics.ack_gap_max);
  context.metrics.count("audio_ack_gap_max_ms", whole_ms(context.audio_ack_gap_max));
  // Only a success with a receipt is confirmed to the service. The receipt is moved out and the
  // field cleared, so the record can't trigger a second confirmation.
  if (result && record.pending_result_receipt) {
    PendingResultReceipt receipt = std::move(*record.pending_result_receipt);
    record.pending_result_receipt.reset();
    const PendingWrite identity{context.generation, socket_epoch, record.local_epoch, record.queued_offset, 0, false,
                                WriteKind::ResultSaved};
    // The sender keeps the connection open until it is done with the write half. After a written
    // result_saved the service ends the connection (within a bound): it may still be answering an
    // earlier message, and a socket closed under its answer would be reset before it read ours.
    auto hold_open = [](WebSocketConnection connection, rt::Task<bool> send) -> rt::Task<void> {
      if (co_await std::move(send)) co_await connection.close_after_peer(kCloseAfterResultSaved);
    };
    // Runs in the background, so the caller gets its transcript without waiting for the write or
    // the close. Connection and writer move into the task because this function's own scope ends
    // first.
    rt::spawn(hold_open(std::move(connection), send_result_saved(std::move(receipt), std::move(writer),
                                                                 context.cancellation, context.ensure_account, identity)));
  } else {
    // There is nothing to confirm, so the writer is stopped before the connection it writes to is
    // destroyed on return.
    co_await writer.shutdown();
  }
  co_return result;
}

}  // namespace parlino::asr::parlino
