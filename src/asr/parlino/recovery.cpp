/*
 * Carries a voice task over a broken connection. On a new socket it sends either a probe or a
 * complete start message holding a claim about the last known progress, then reads replies until
 * one settles how to go on. Other parts tell the user and the log what is happening. Two waiting
 * coroutines complete the set: one finishes when the network looks usable again, the other when
 * the task has lost its account or its audio source.
 */
#include "asr/parlino/recovery.h"

#include "asr/parlino/failure.h"
#include "asr/parlino/first_ready.h"
#include "asr/parlino/transport_metrics.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/strict_json.h"

namespace parlino::asr::parlino {
namespace {

using net::network_path::NetworkPath;
using net::network_path::NetworkPathStatus;

}  // namespace

Error connection_lost(std::string_view site) { return Error(VoiceFailure::ConnectionLost).context(FailureSite{site}); }

// Gives null both for a missing member and for a value that is not an object. With duplicate keys
// the first one wins. The pointer refers into `object` and is valid only as long as that is.
const strict_json::Value* first_member(const strict_json::Value& object, std::string_view name) {
  if (object.kind != strict_json::Value::Kind::Object) return nullptr;
  for (const auto& [key, value] : object.members)
    if (key == name) return &value;
  return nullptr;
}

// Returns the first text frame with both its raw payload and its parsed form, since request_resume
// inspects the one and passes on the other. A stream that ends or closes is a lost connection,
// while unreadable JSON is a service error.
rt::Task<Result<RecoveryMessage>> read_recovery_message(WebSocketConnection& connection) {
  for (;;) {
    std::optional<Result<WsMessage>> next = co_await connection.receive();
    if (!next) co_return fail(Error(VoiceFailure::ConnectionLost));
    if (!*next)
      co_return fail(std::move(next->error()).context(VoiceFailure::ConnectionLost).context(FailureSite{"read_recovery_frame"}));
    const WsMessage& m = **next;
    if (m.kind == WsMessage::Kind::Close) {
      // Tested before the close code, so a resume conflict counts as a lost connection even when
      // it arrives with 1008. Any other 1008 close is terminal, and its reason text selects the
      // failure.
      if (m.close_reason == "voice_resume_conflict") co_return fail(connection_lost("claim_conflict"));
      if (m.close_code == 1008)
        co_return fail(terminal(Error(failure_for_code(m.close_reason))).context(FailureSite{"read_close_terminal"}));
      co_return fail(Error(VoiceFailure::ConnectionLost));
    }
    if (m.kind != WsMessage::Kind::Text) continue;  // the WebSocket layer answers pings itself
    auto parsed = strict_json::parse(m.payload);
    if (!parsed) co_return fail(std::move(parsed.error()).context(VoiceFailure::ServiceError));
    co_return RecoveryMessage{std::move(**next), std::move(*parsed)};
  }
}

rt::Task<Result<ResumeOutcome>> request_resume(WebSocketConnection& connection, std::string_view task_id,
                                               std::optional<nlohmann::json> prepared_start) {
  // Decides which replies count as an answer. After a prepared start, "ready", "replay" and
  // "recovering" settle the request; after a bare probe they are skipped and reading goes on.
  const bool prepared = prepared_start.has_value();
  OutgoingMessage opening{OutgoingMessage::Kind::Text,
                          prepared ? message_text(*prepared_start) : resume_probe_message(task_id)};
  auto sent = co_await connection.send(std::move(opening));
  if (!sent) co_return fail(std::move(sent.error()).context(VoiceFailure::ConnectionLost).context(FailureSite{"write_resume_probe"}));
  // There is no deadline in this loop: it ends with a deciding message or an error, so a time
  // limit has to come from the caller.
  for (;;) {
    auto message = co_await read_recovery_message(connection);
    if (!message) co_return fail(std::move(message.error()));
    const strict_json::Value* parsed = &message->value;
    const strict_json::Value* task = first_member(*parsed, "task_id");
    // Checked before the type, so a message without this task's id fails the resume even if its
    // type would have been skipped.
    if (!task || task->kind != strict_json::Value::Kind::String || task->text != task_id)
      co_return fail(Error(VoiceFailure::ServiceError).context(FailureSite{"event_task_id"}));
    const strict_json::Value* type = first_member(*parsed, "type");
    // The bounds fit the names handled below, from "final" and "ready" with 5 characters to
    // "resume_snapshot" with 15. A longer or shorter name added below would be skipped here unless
    // the bounds change too.
    if (!type || type->kind != strict_json::Value::Kind::String || type->text.size() < 5 || type->text.size() > 15)
      continue;
    const std::string& name = type->text;
    if (name == "final" || name == "failed" ||
        (prepared && (name == "ready" || name == "replay" || name == "recovering")))
      co_return ResumeOutcome{std::move(message->frame.payload)};
    if (name == "resume_snapshot") {
      auto progress = recovery_progress::read_recovery_progress(*parsed);
      if (!progress) co_return fail(std::move(progress.error()).context(VoiceFailure::ServiceError));
      co_return ResumeOutcome{std::move(*progress)};
    }
  }
}

void add_resume_claim(nlohmann::json& start, const recovery_progress::RecoveryProgress& claim) {
  start["expected_connection_epoch"] = claim.connection_epoch;
  start["expected_generation"] = claim.generation;
  start["expected_received_samples"] = claim.received_samples;
  // An unknown total is stated as null, so the member is present in every claim.
  start["expected_source_samples"] = claim.source_samples ? nlohmann::json(*claim.source_samples) : nlohmann::json();
}

// An empty success means that no progress is known yet and there is nothing to claim; an error
// means that the start message itself could not be built.
Result<std::optional<nlohmann::json>> fast_resume_start(const SessionContext& context, const AsrLease& permit) {
  const auto& latest = context.recovery.latest();
  if (!latest) return std::optional<nlohmann::json>();
  nlohmann::json start = PARLINO_TRY(start_packet(context.start_identity(), permit, context.client_connection_id));
  add_resume_claim(start, *latest);
  start["resume_fast"] = true;
  return std::optional<nlohmann::json>(std::move(start));
}

void indicate_recovery(const SessionContext& context, VoiceFailure kind, const NetworkPath& path) {
  context.feedback.set_recovering(kind);
  // The offline notice needs both an offline path and a capture still running. Once capture has
  // ended, the reconnecting notice is used even while offline.
  const bool capturing = context.source->with([](const Source& s) { return !s.capture_ended_at.has_value(); });
  const char* id = path.status == NetworkPathStatus::Offline && capturing ? "native.asr.offline_recording"
                                                                         : "native.asr.reconnecting_recording_is_kept";
  context.emit(event::ConnectionNotice{locale::LocalizedMessage(id)});
}

void report_recovery(const SessionContext& context, std::string_view outcome,
                     const recovery_progress::RecoveryProgress& progress, rt::Clock::time_point from) {
  // Leaves before the fields are built when the log level is off.
  if (!log::enabled(log::Level::Info, kLogTarget)) return;
  const auto now = rt::Clock::now();
  log::info(kLogTarget, "ASR recovery decision",
            {{"operation", "asr_recovery"},
             {"task_id", context.task_id},
             {"recording_id", context.recording_id},
             {"client_connection_id", context.client_connection_id},
             {"socket_epoch", context.socket_epoch},
             {"outcome", outcome},
             {"connection_epoch", progress.connection_epoch},
             {"generation", progress.generation},
             {"received_samples", progress.received_samples},
             {"next_sample", progress.next_sample},
             {"source_samples", progress.source_samples.value_or(0)},
             {"elapsed_ms", now > from ? whole_ms(now - from) : 0}});
}

rt::Task<void> network_restored(const SessionContext& context, rt::WatchReceiver<NetworkPath>& receiver,
                                NetworkPath baseline, bool count_replacement) {
  NetworkPath last = baseline;
  for (;;) {
    // When the sender is gone no change can arrive, so this waits for good rather than report a
    // restored network. The caller needs another way to end the wait.
    if (!co_await receiver.changed()) co_await never();
    NetworkPath current = receiver.borrow_and_update();
    const bool offline = current.status == NetworkPathStatus::Offline;
    // Compares with the fixed baseline, so a replacement is recognised however many changes came
    // between. Changes that are no replacement are only remembered until an offline state has been
    // seen; after that the generation rule below applies as well.
    if (count_replacement) {
      if (net::network_path::replaced(baseline, current)) co_return;
      if (last.status != NetworkPathStatus::Offline) {
        if (offline) indicate_recovery(context, VoiceFailure::ConnectionFailed, current);
        last = std::move(current);
        continue;
      }
    }
    // Needs a known earlier generation and a newer one that is online. From generation 3, online
    // at 4 returns, but online still at 3 keeps waiting. From 0, even online at 5 is only
    // remembered and becomes the next point of comparison.
    if (last.generation != 0 && current.status == NetworkPathStatus::Online && current.generation > last.generation)
      co_return;
    if (offline) indicate_recovery(context, VoiceFailure::ConnectionFailed, current);
    last = std::move(current);
  }
}

// Completes only with an error, so it is meant to run beside other work. Both conditions are
// polled, and a change is noticed about 100 ms late at worst, plus scheduling. The account is
// checked first and its error wins when both have failed; without an account check only the source
// is watched.
rt::Task<Error> acquisition_invalidated(const SessionContext& context) {
  for (;;) {
    if (context.ensure_account)
      if (auto same = context.ensure_account(); !same) co_return std::move(same.error());
    if (auto kind = context.source->with([](const Source& s) { return s.failure; })) co_return Error(*kind);
    co_await rt::sleep(std::chrono::milliseconds(100));
  }
}

}  // namespace parlino::asr::parlino
