/*
 * Runs a second connection for a task whose live connection is in doubt, as a child task that
 * yields one CandidateStep. begin_candidate spawns connect_and_resume, which ends either with the
 * service's progress (probed) or with a connection that already holds the task (claimed). A probed
 * result goes to claim_candidate, which swaps in claim_step as the new child. Callers wait through
 * Candidate::poll, and accept_handoff parks a claimed connection in the context. Messages read
 * while claiming travel in the ConnectionPrelude, because they can't be read from the socket
 * again.
 */
#include "asr/parlino/candidate.h"

#include <limits>

#include "asr/parlino/failure.h"
#include "asr/parlino/first_ready.h"
#include "asr/parlino/recovery.h"
#include "core/runtime.h"
#include "core/strict_json.h"
#include "core/uuid.h"

namespace parlino::asr::parlino {
namespace {

using recovery_progress::RecoveryProgress;

// What the steps read of the task: copies and shared objects, never the context itself.
struct StepTask {
  std::string task_id;
  AsrFeedback feedback;
};

// Takes its arguments by value because it is spawned and may outlast the call that started it.
// With `prepared` set, the start goes out together with the resume request; without it the service
// is only asked for its progress.
rt::Task<Result<CandidateStep>> connect_and_resume(StepTask task, ConnectionObserver observer, VoiceRequest request,
                                                   std::shared_ptr<SocketIo> io,
                                                   std::optional<nlohmann::json> prepared) {
  // `io` is copied here, not moved, because the finished step hands the same object on with the
  // connection.
  auto connected = co_await observer.connect_socket(std::move(request), io, std::make_shared<ConnectionProgress>());
  if (!connected) co_return fail(std::move(connected.error()).context(VoiceFailure::ConnectionFailed));
  auto [cutoff, exchanged] =
      co_await first_ready(task.feedback.send_deadline(), request_resume(*connected, task.task_id, std::move(prepared)));
  // The cutoff is tested first, so `exchanged` is dereferenced only when the exchange is what
  // finished the race.
  if (cutoff) co_return fail(Error(VoiceFailure::ConnectionLost));
  if (!*exchanged) co_return fail(std::move(exchanged->error()));
  ResumeOutcome& outcome = **exchanged;
  // A snapshot means the service reported progress but the task has not moved, so the caller still
  // has to claim it over this connection.
  if (outcome.is_snapshot())
    co_return CandidateStep(ProbedConnection{std::move(*connected), std::move(io),
                                             std::get<RecoveryProgress>(std::move(outcome.value))});
  ConnectionPrelude prelude;
  // The other outcome is a text message already taken off the socket. It is put back as a frame so
  // that whoever drives the connection next handles it as if it had just arrived.
  prelude.buffered.emplace_back(WsMessage{WsMessage::Kind::Text, std::get<std::string>(std::move(outcome.value)), {}, {}});
  prelude.start_submitted = true;
  co_return CandidateStep(ClaimedConnection{std::move(*connected), std::move(prelude), std::move(io)});
}

// Whether a message completes the claim of progress (`epoch`, `generation`).
bool completes(const std::string& type, const strict_json::Value& message, std::string_view task_id,
               std::uint64_t epoch, std::uint32_t generation, std::uint64_t local_samples, Result<void>& error) {
  // A final or failed message ends the task itself, so it completes the claim without a look at
  // epoch or generation.
  if (type == "final" || type == "failed") return true;
  if (type == "ready" || type == "replay") {
    const strict_json::Value* e = first_member(message, "connection_epoch");
    const strict_json::Value* g = first_member(message, "generation");
    const strict_json::Value* n = first_member(message, "next_sample");
    using K = strict_json::Value::Kind;
    // The epoch must be strictly newer than the claimed one, and the service can't ask for samples
    // beyond those held here. With epoch 3, generation 2 and 48000 local samples, a message with
    // epoch 4, generation 2 and next_sample 48000 completes the claim; epoch 3 or next_sample
    // 48001 does not.
    return e && e->kind == K::Unsigned && e->unsigned_number > epoch && g && g->kind == K::Unsigned &&
           g->unsigned_number >= generation && n && n->kind == K::Unsigned && n->unsigned_number <= local_samples;
  }
  if (type == "recovery_progress") {
    auto progress = recovery_progress::read_recovery_progress(message);
    // Progress that can't be read ends the claim through `error`. Progress that reads well but is
    // stale or doesn't fit merely returns false below, and the claim keeps waiting.
    if (!progress) {
      error = fail(std::move(progress.error()).context(VoiceFailure::ServiceError));
      return false;
    }
    return progress->valid_for(task_id, local_samples, true) && progress->connection_epoch > epoch;
  }
  return false;
}

// Sends the start packet, then reads until one message shows that the service accepted the claim.
// `epoch` and `generation` come from the progress being claimed and are the baseline that the
// answer is measured against.
rt::Task<Result<CandidateStep>> claim_step(StepTask task, WebSocketConnection connection, std::shared_ptr<SocketIo> io,
                                           std::string start, std::uint64_t epoch, std::uint32_t generation,
                                           std::uint64_t local_samples) {
  OutgoingMessage message{OutgoingMessage::Kind::Text, std::move(start)};  // named: see core/task.h
  auto [cutoff, written] = co_await first_ready(task.feedback.send_deadline(), connection.send(std::move(message)));
  // Only the write is raced against the send deadline. The read loop below has no timer of its
  // own; the deadline in Candidate::poll limits how long a caller waits for it.
  if (cutoff) co_return fail(Error(VoiceFailure::ConnectionLost));
  if (!*written) co_return fail(std::move(written->error()).context(VoiceFailure::ConnectionLost).context(FailureSite{"write_candidate_start"}));
  ConnectionPrelude prelude;
  prelude.start_submitted = true;
  for (;;) {
    auto message = co_await read_recovery_message(connection);
    if (!message) co_return fail(std::move(message.error()));
    const strict_json::Value* parsed = &message->value;
    const strict_json::Value* type = first_member(*parsed, "type");
    if (!type || type->kind != strict_json::Value::Kind::String) co_return fail(Error(VoiceFailure::ServiceError));
    // Messages of unknown type are dropped before the task id is checked, so they can neither fail
    // the claim nor use up buffer space.
    if (type->text != "recovery_progress" && !voice_task_event_name(type->text)) continue;
    const strict_json::Value* id = first_member(*parsed, "task_id");
    if (!id || id->kind != strict_json::Value::Kind::String || id->text != task.task_id)
      co_return fail(Error(VoiceFailure::ServiceError).context(FailureSite{"event_task_id"}));
    // Only the frame is moved out. `parsed` and `type` point into message->value, which stays in
    // place and is still read below. The message that completes the claim is buffered too, so the
    // next driver sees it.
    prelude.buffered.emplace_back(std::move(message->frame));
    // The limit is tested after adding: 32 buffered messages are accepted, and the 33rd fails the
    // step even if it would have completed the claim.
    if (prelude.buffered.size() > kClaimBuffer) co_return fail(Error(VoiceFailure::ServiceError));
    Result<void> error;
    const bool done = completes(type->text, *parsed, task.task_id, epoch, generation, local_samples, error);
    // Checked ahead of `done`, since completes() also returns false when it reports an error, and
    // the loop would otherwise read on.
    if (!error) co_return fail(std::move(error.error()));
    if (done) co_return CandidateStep(ClaimedConnection{std::move(connection), std::move(prelude), std::move(io)});
  }
}

}  // namespace

// The deadline starts at construction and is not renewed by claim_candidate, so probe and claim
// share the same allowance.
Candidate::Candidate(RecoveryProgress claim_, bool claim_sent_, rt::JoinHandle<Result<CandidateStep>> step)
    : claim(std::move(claim_)), deadline(rt::Clock::now() + kCandidateDeadline), claim_sent(claim_sent_), step_(std::move(step)) {}

// Ends the child task, and with it the connection it is still working on, when the slot is reset
// or destroyed.
Candidate::~Candidate() {
  if (step_) step_.abort();
}

rt::Task<Result<CandidateStep>> Candidate::poll(std::optional<Candidate>& slot) {
  // An empty slot waits forever instead of failing, so this poll can sit in a race without winning
  // it. It also keeps the dereferences below from being reached without a candidate.
  if (!slot) co_await never();
  const auto now = rt::Clock::now();
  // Clamped to zero, so a deadline already behind us gives an immediate timeout and not a negative
  // wait.
  const auto left = slot->deadline > now ? slot->deadline - now : rt::Clock::duration::zero();
  auto joined = co_await rt::timeout(left, slot->step_.join());
  if (!joined) {
    // Errors at this level come from the wait or the join. The step's own failure lies inside
    // *joined and is passed on unchanged.
    if (joined.error().find<rt::Elapsed>()) co_return fail(Error(VoiceFailure::Timeout));
    co_return fail(std::move(joined.error()).context(VoiceFailure::ConnectionLost));
  }
  co_return std::move(*joined);
}

Result<Candidate> begin_candidate(const SessionContext& context, const AsrLease& permit, RecoveryProgress claim,
                                  std::uint64_t live_epoch) {
  // The candidate counts as the connection after the live one: live epoch 7 gives 8. The highest
  // value stays as it is, where adding one would wrap to 0.
  const std::uint64_t epoch = live_epoch == std::numeric_limits<std::uint64_t>::max() ? live_epoch : live_epoch + 1;
  // A fresh id keeps the candidate apart from the live connection; socket record, request, start
  // packet and observer must all carry the same one.
  const std::string connection_id = Uuid::new_v4().to_string();
  auto io = std::make_shared<SocketIo>(context.task_id, context.recording_id, connection_id, epoch);
  VoiceRequest request = PARLINO_TRY(voice_request(permit, context.task_id, connection_id));
  std::optional<nlohmann::json> prepared;
  if (permit.fast_resume) {
    nlohmann::json start = PARLINO_TRY(start_packet(context.start_identity(), permit, connection_id));
    add_resume_claim(start, claim);
    start["resume_fast"] = true;
    prepared = std::move(start);
  }
  // Tells recover_active_failure whether this candidate can take over the task without a further
  // claim_candidate call.
  const bool claim_sent = prepared.has_value();
  ConnectionObserver observer{context.task_id, context.recording_id, connection_id, epoch};
  auto step = rt::spawn(connect_and_resume(StepTask{context.task_id, context.feedback}, std::move(observer),
                                           std::move(request), std::move(io), std::move(prepared)));
  return Candidate(std::move(claim), claim_sent, std::move(step));
}

Result<void> claim_candidate(const SessionContext& context, const AsrLease& permit, Candidate& candidate,
                             ProbedConnection probed, std::uint64_t local_samples) {
  // The start must name the probed socket's connection id, not that of the live connection. If it
  // can't be built, the function returns before the candidate has been changed.
  nlohmann::json start = PARLINO_TRY(start_packet(context.start_identity(), permit, probed.socket->client_connection_id));
  add_resume_claim(start, probed.progress);
  candidate.claim_sent = true;
  // The arguments move out `connection` and `socket` but only read `progress`, so their order of
  // evaluation doesn't matter. The claim is judged against the probed progress, while
  // candidate.claim keeps the progress the candidate began with.
  candidate.step_ = rt::spawn(claim_step(StepTask{context.task_id, context.feedback}, std::move(probed.connection),
                                         std::move(probed.socket), message_text(start), probed.progress.connection_epoch,
                                         probed.progress.generation, local_samples));
  return {};
}

Error accept_handoff(SessionContext& context, ClaimedConnection claimed, const RecoveryProgress& claim) {
  const auto ended = context.source->with([](const Source& s) { return s.capture_ended_at; });
  report_recovery(context, "handoff", claim, ended.value_or(rt::Clock::now()));
  // Attempter::run takes this slot at the start of the next attempt. The error returned below is a
  // signal that ends the live loop so that this attempt can happen.
  context.pending_handoff = std::make_shared<ClaimedConnection>(std::move(claimed));
  return connection_lost("recovery_handoff");
}

rt::Task<Error> recover_active_failure(SessionContext& context, std::optional<Candidate>& slot,
                                       const SessionBudget& budget, Error live) {
  // A candidate that has only probed can't bring the task over by itself, so there is nothing to
  // wait for and the live failure stands.
  if (!slot || !slot->claim_sent) co_return live;
  // Copied because the reset below destroys the candidate before the claim is reported.
  const RecoveryProgress claim = slot->claim;
  auto [cancelled, expired, step] =
      co_await first_ready(context.cancellation->wait(), budget.expired(), Candidate::poll(slot));
  if (cancelled) co_return Error(VoiceFailure::ConnectionLost);
  if (expired) co_return std::move(*expired);
  // The poll has finished, so the slot can go; a claimed connection now lives in `step` and is not
  // touched by the reset.
  slot.reset();
  if (!*step) co_return live;
  if (auto* claimed = std::get_if<ClaimedConnection>(&**step)) co_return accept_handoff(context, std::move(*claimed), claim);
  // A step that ended with a probe answer holds no claim, so its connection is dropped and the
  // live failure is returned.
  co_return live;
}

}  // namespace parlino::asr::parlino
