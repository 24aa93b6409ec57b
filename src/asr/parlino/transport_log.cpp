/*
 * Turns one moment of a connection into two log records, the first on its socket and writer, the
 * second on its progress or failure. log_transport builds a Checkpoint, which fixes the time and
 * copies what it needs from the shared source under its lock. socket_frames and progress_failure
 * each start a field list, and the other members append their groups to it in call order. Writer
 * and socket counters are atomics loaded one by one, so within a record they may be slightly out
 * of step. Most absent values are logged as 0, false or "none", while a few fields are left out
 * instead.
 */
#include <array>
#include <atomic>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "asr/parlino/failure.h"
#include "asr/parlino/live_loop.h"
#include "core/json.h"
#include "core/log.h"

namespace parlino::asr::parlino {
namespace {

// A time 250 ms before `now` gives 250; one after `now` gives 0, as a negative duration would wrap
// in the unsigned result.
std::uint64_t since(rt::Clock::time_point now, rt::Clock::time_point then) {
  return now > then ? whole_ms(now - then) : 0;
}
// The mirror of since(): a deadline 400 ms ahead gives 400, and one already passed gives 0.
std::uint64_t until(rt::Clock::time_point now, rt::Clock::time_point then) {
  return then > now ? whole_ms(then - now) : 0;
}

// Audio frames as written: two bytes a sample after each frame's header.
std::uint64_t audio_bytes(std::uint64_t samples, std::uint64_t frames) {
  // 3200 samples sent in 2 frames count as 6400 bytes plus two headers.
  return samples * 2 + frames * kFrameHeaderBytes;
}

// A write ending at sample 4800 with 1600 samples starts at 3200. One that carries no samples
// starts where it ends, and 0 is returned when samples is not below end_sample.
std::uint64_t start_sample(const PendingWrite& w) { return w.end_sample > w.samples ? w.end_sample - w.samples : 0; }

// The server's progress counters in the record's order, each logged with the prefix "server_".
constexpr auto kServerProgressMembers = std::to_array<std::string_view>(
    {"connection_seq", "generation", "raw_binary_frames", "raw_binary_bytes", "decoded_samples", "enqueued_samples",
     "dequeued_samples", "provider_sent_samples", "committed_samples", "ack_enqueued_samples", "ack_sent_samples",
     "ack_enqueued_generation", "ack_sent_generation", "queue_samples", "queue_frames", "control_queue_depth",
     "delivery_queue_depth", "receive_idle_ms", "commit_idle_ms", "finish_remaining_ms", "permit_remaining_ms",
     "last_received_offset", "last_received_generation", "dropped_not_ready_frames", "dropped_generation_frames",
     "invalid_audio_frames"});

// One checkpoint of a connection, read at one instant, and the steps that write its two records:
// the local writer and socket, then the connection's progress.
struct Checkpoint {
  // The context, record, name and error are borrowed, not copied, so a Checkpoint must not outlive
  // the log_transport call that made it.
  const SessionContext& context;
  const TransportState& record;
  std::string_view checkpoint;
  const Error* error;
  // Every age and remaining time is measured against this single instant, so durations in the two
  // records can be compared.
  rt::Clock::time_point now = rt::Clock::now();
  std::uint64_t samples = 0;
  std::optional<rt::Clock::time_point> ended_at;
  rt::Clock::time_point permit_deadline, processing_deadline;
  // Members are initialised in the order they are declared: this one reads `error`, os_error reads
  // this one, and so neither may be moved above what it uses.
  const net::WebSocketError* ws = error ? error->find<net::WebSocketError>() : nullptr;
  // An operating system code is reported only for an Io error with a nonzero code; for other kinds
  // os_error_code is logged as 0.
  bool os_error = ws && ws->kind == net::WebSocketError::Kind::Io && ws->os_error != 0;
  std::string_view outcome = error ? "failed" : "observed";

  Checkpoint(const SessionContext& c, const TransportState& r, const SessionBudget& budget, std::string_view name,
             const Error* e)
      : context(c), record(r), checkpoint(name), error(e) {
    std::optional<rt::Clock::time_point> recovery_deadline;
    // One lock covers all three values, so the sample count, the end of capture and the recovery
    // deadline belong together. They are copied out so that the mutex is free again before any
    // field is built.
    std::tie(samples, ended_at, recovery_deadline) = context.source->with([](const Source& s) {
      return std::tuple{static_cast<std::uint64_t>(s.samples.size()), s.capture_ended_at, s.recovery_deadline};
    });
    permit_deadline = budget.active_deadline();
    // The earlier of the two deadlines: with recovery due in 5 s and the permit ending in 8 s,
    // processing has 5 s left. Without a recovery deadline the permit's applies.
    processing_deadline =
        recovery_deadline && *recovery_deadline < permit_deadline ? *recovery_deadline : permit_deadline;
  }

  // Returns 0 both for an event that never happened and for one that happened just now, so a
  // caller that must tell them apart needs a separate flag, as incoming_observed does for
  // last_incoming_ms.
  std::uint64_t since_opt(const std::optional<rt::Clock::time_point>& then) const {
    return then ? since(now, *then) : 0;
  }
  static std::uint64_t load(const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); }

  // Which task, recording and connection a record is of, under its operation.
  std::vector<log::Field> connection(std::string_view operation) const {
    // Both records begin with these fields, which lets them be matched to each other. An unknown
    // generation appears as 0; generation_known in the progress record tells it from a real 0.
    return {{"operation", std::string(operation)},         {"task_id", context.task_id},
            {"recording_id", context.recording_id},        {"client_connection_id", context.client_connection_id},
            {"socket_epoch", context.socket_epoch},        {"local_epoch", record.local_epoch},
            {"generation", context.generation.value_or(0)}};
  }

  // The frames and heartbeats seen, and the first and last audio handed to the socket.
  std::vector<log::Field> socket_frames() const {
    // Starts the list of the first record; writer_counters and tcp_counters append to it
    // afterwards.
    std::vector<log::Field> socket = connection("asr_socket_progress");
    socket.insert(socket.end(), {{"progress_event", checkpoint},
                                 {"transport_phase", record.transport_phase},
                                 {"last_incoming_kind", record.last_incoming_kind},
                                 {"last_server_event", record.last_server_event},
                                 {"incoming_text_frames", record.text_frames},
                                 {"incoming_binary_frames", record.binary_frames},
                                 {"incoming_ping_frames", record.ping_frames},
                                 {"incoming_pong_frames", record.pong_frames},
                                 {"heartbeat_ping_flushed", record.flushed_pings},
                                 {"heartbeat_pong_received", record.json_pongs}});
    // The heartbeat ages are left out until there is an event to measure from, so a missing ping
    // or pong is not read as one 0 ms old.
    if (record.last_ping_flushed_at)
      socket.push_back({"heartbeat_sent_idle_ms", since(now, *record.last_ping_flushed_at)});
    if (record.last_pong_at) socket.push_back({"heartbeat_received_idle_ms", since(now, *record.last_pong_at)});
    socket.push_back({"outcome", outcome});
    // The audio fields are likewise absent until their write is recorded, since sample 0 is a
    // valid start.
    if (const auto& first = record.first_audio) {
      socket.push_back({"audio_first_start_sample", start_sample(*first)});
      socket.push_back({"audio_first_end_sample", first->end_sample});
    }
    // The last submitted and last flushed writes are logged separately: ends of 6400 and 4800 put
    // 1600 samples between them.
    if (const auto& last = record.last_submitted_audio) {
      socket.push_back({"audio_last_submitted_end_sample", last->end_sample});
      socket.push_back({"audio_last_submitted_generation", last->generation.value_or(0)});
    }
    if (const auto& last = record.last_flushed_audio) {
      socket.push_back({"audio_last_flushed_end_sample", last->end_sample});
      socket.push_back({"audio_last_flushed_generation", last->generation.value_or(0)});
    }
    return socket;
  }

  // The writer's counters, from the frames it received to those the socket flushed.
  void writer_counters(std::vector<log::Field>& socket) const {
    const std::optional<PendingWrite>& pending = record.pending_write;
    // Dereferenced without a check, so the record must hold a WriterProgress before a checkpoint
    // is taken; tcp_counters relies on record.socket in the same way.
    const WriterProgress& writer = *record.writer_progress;
    // The two audio byte totals are computed from the record's samples and frames, while the later
    // fields come from the writer's own atomics. A pending audio write counts as one frame, so
    // 1600 samples give 3200 bytes plus a header, and any other pending kind gives 0. The binary
    // counters are part of the general ones, so subtracting them leaves the text and pong traffic.
    socket.insert(
        socket.end(),
        {{"audio_submitted_bytes", audio_bytes(record.socket_queued_samples, record.socket_frames_queued)},
         {"audio_local_flushed_bytes", audio_bytes(record.socket_flushed_samples, record.socket_frames_flushed)},
         {"pending_write_start_sample", pending ? start_sample(*pending) : 0},
         {"pending_write_bytes", pending && pending->kind == WriteKind::Audio ? audio_bytes(pending->samples, 1) : 0},
         {"writer_stage", writer_stage_name(writer.writer_stage.load(std::memory_order_relaxed))},
         {"binary_writer_received_frames", load(writer.binary_writer_received_frames)},
         {"binary_writer_received_bytes", load(writer.binary_writer_received_bytes)},
         {"binary_sink_queued_frames", load(writer.binary_sink_queued_frames)},
         {"binary_sink_queued_bytes", load(writer.binary_sink_queued_bytes)},
         {"binary_local_flushed_frames", load(writer.binary_local_flushed_frames)},
         {"binary_local_flushed_bytes", load(writer.binary_local_flushed_bytes)},
         {"writer_received_frames", load(writer.writer_received_frames)},
         {"writer_received_bytes", load(writer.writer_received_bytes)},
         {"sink_queued_frames", load(writer.sink_queued_frames)},
         {"sink_queued_bytes", load(writer.sink_queued_bytes)},
         {"local_flushed_frames", load(writer.local_flushed_frames)},
         {"local_flushed_bytes", load(writer.local_flushed_bytes)},
         {"queue_wait_ms", load(writer.queue_wait_ms)}});
  }

  // The socket's own reads and writes.
  void tcp_counters(std::vector<log::Field>& socket) const {
    const SocketIo& io = *record.socket;
    // Read before the two timestamps, which are on the same scale: an age of 5000 with a last read
    // at 4200 gives 800 ms idle. I/O that completes between these loads can carry a stamp later
    // than the age, and the comparison below then yields 0.
    const std::uint64_t age = io.elapsed_ms();
    const std::uint64_t read_ms = load(io.last_read_ms);
    const std::uint64_t write_ms = load(io.last_write_ms);
    socket.insert(socket.end(), {{"tcp_read_bytes", load(io.tcp_read_bytes)},
                                 {"tcp_write_bytes", load(io.tcp_write_bytes)},
                                 {"tcp_read_calls", load(io.read_polls)},
                                 {"tcp_write_calls", load(io.write_polls)},
                                 {"tcp_read_pending", load(io.read_pending)},
                                 {"tcp_write_pending", load(io.write_pending)},
                                 {"tcp_read_errors", load(io.read_errors)},
                                 {"tcp_write_errors", load(io.write_errors)},
                                 {"tcp_eof_count", load(io.read_eof)},
                                 {"tcp_read_observed", load(io.tcp_read_bytes) > 0},
                                 {"tcp_write_observed", load(io.tcp_write_bytes) > 0},
                                 {"tcp_read_idle_ms", age > read_ms ? age - read_ms : 0},
                                 {"tcp_write_idle_ms", age > write_ms ? age - write_ms : 0}});
    // The probe's age appears only once there has been a probe.
    if (auto probe = io.last_probe()) socket.push_back({"tcp_probe_age_ms", since(now, probe->first)});
  }

  // Which connection, and the failure with what its layers say of it.
  std::vector<log::Field> progress_failure() const {
    // Each find looks for one kind of detail attached to the error, and any of them may be
    // missing, so every use below has a fallback.
    const JsonError* json_error = error ? error->find<JsonError>() : nullptr;
    // Without a site the error is attributed to the current transport phase, and without an error
    // the field reads "none".
    const FailureSite* site = error ? error->find<FailureSite>() : nullptr;
    // Stays 0 unless the error is a WebSocket error that carries a response.
    const std::uint16_t status = ws && ws->response ? ws->response->status : 0;
    // The operation name itself changes with an error, so failures can be selected without looking
    // at the other fields.
    std::vector<log::Field> progress = connection(error ? "asr_transport_failure" : "asr_transport_progress");
    // The `failure` field maps the error to a VoiceFailure, with Unknown as the fallback, and logs
    // its code.
    progress.insert(
        progress.end(),
        {{"generation_known", context.generation.has_value()},
         {"progress_event", checkpoint},
         {"transport_phase", record.transport_phase},
         {"outcome", outcome},
         {"error_site", error ? (site ? std::string(site->label) : record.transport_phase) : std::string("none")},
         {"error_class", error ? error_class(*error) : "none"},
         {"transport_error", error ? error_transport_kind(*error) : "none"},
         {"failure", error ? failure::code(failure::from_error(*error, VoiceFailure::Unknown)) : "none"},
         {"os_error_available", os_error},
         {"os_error_code", os_error ? ws->os_error : 0},
         {"status", status},
         {"ws_close_code", record.close_code.value_or(0)},
         {"json_error_line", json_error ? json_error->line : 0},
         {"json_error_column", json_error ? json_error->column : 0}});
    return progress;
  }

  // Where the audio is: captured, queued, flushed, acknowledged; and the session's flags.
  void audio_offsets(std::vector<log::Field>& progress) const {
    // Captured but not yet queued. With 48000 samples captured, 32000 queued and 24000
    // acknowledged, the backlog is 16000 and the inflight audio 8000.
    const std::uint64_t backlog = samples > record.queued_offset ? samples - record.queued_offset : 0;
    // Clamped to 0, like the backlog, because an acknowledgement beyond the queued offset would
    // otherwise wrap to a huge number.
    const std::uint64_t inflight =
        record.queued_offset > record.acknowledged_samples ? record.queued_offset - record.acknowledged_samples : 0;
    // source_samples and capture_stopped come from the copy taken under the source's lock, while
    // the cancellation is read at this point. A context without a cancellation object counts as
    // not cancelled.
    progress.insert(progress.end(), {{"source_samples", samples},
                                     {"queued_offset", record.queued_offset},
                                     {"flushed_offset", record.flushed_offset},
                                     {"local_submitted_end_sample", record.local_submitted_end_sample},
                                     {"local_flushed_end_sample", record.local_flushed_end_sample},
                                     {"acknowledged_samples", record.acknowledged_samples},
                                     {"queued_samples", record.metrics.queued_samples},
                                     {"socket_queued_samples", record.socket_queued_samples},
                                     {"socket_flushed_samples", record.socket_flushed_samples},
                                     {"socket_frames_queued", record.socket_frames_queued},
                                     {"socket_frames_flushed", record.socket_frames_flushed},
                                     {"flushed_samples", record.metrics.flushed_samples},
                                     {"pcm_frames_queued", record.metrics.pcm_frames_queued},
                                     {"pcm_frames_sent", record.metrics.pcm_frames_sent},
                                     {"audio_backlog_samples", backlog},
                                     {"audio_inflight_samples", inflight},
                                     {"max_inflight_samples", record.max_inflight_samples},
                                     {"ready", record.ready},
                                     {"start_flushed", record.start_flushed},
                                     {"finish_queued", record.finish_queued},
                                     {"finish_flushed", record.finish_flushed},
                                     {"capture_stopped", ended_at.has_value()},
                                     {"cancelled", context.cancellation && context.cancellation->is_cancelled()}});
  }

  // The times that passed and remain, and the write in progress and the last one completed.
  void timings_and_writes(std::vector<log::Field>& progress) const {
    // The pending and the completed write are separate optionals, and either may be empty; the
    // kind then reads "none" and the numbers 0.
    const std::optional<PendingWrite>& pending = record.pending_write;
    const std::optional<PendingWrite>& completed = record.completed_write;
    // remaining_processing_ms is never above active_remaining_ms, since its deadline is the
    // permit's or an earlier one. stopped_elapsed_ms is 0 while capture is still running, and
    // pending_write_ms is 0 whenever no write is pending, even if an old start time is left in the
    // record.
    progress.insert(progress.end(),
                    {{"elapsed_ms", since(now, record.created)},
                     {"stopped_elapsed_ms", since_opt(ended_at)},
                     {"remaining_processing_ms", until(now, processing_deadline)},
                     {"active_remaining_ms", until(now, permit_deadline)},
                     {"pending_write_kind", pending ? write_kind_name(pending->kind) : std::string_view("none")},
                     {"pending_write_generation", pending ? pending->generation.value_or(0) : 0},
                     {"pending_write_epoch", pending ? pending->local_epoch : 0},
                     {"pending_write_end_sample", pending ? pending->end_sample : 0},
                     {"completed_write_generation", completed ? completed->generation.value_or(0) : 0},
                     {"completed_write_epoch", completed ? completed->local_epoch : 0},
                     {"completed_write_end_sample", completed ? completed->end_sample : 0},
                     {"pending_write_ms", pending ? since_opt(record.pending_write_at) : 0},
                     {"ack_idle_ms", since(now, record.ack_timer)},
                     {"last_incoming_ms", since_opt(record.last_incoming_at)},
                     {"incoming_observed", record.last_incoming_at.has_value()},
                     {"audio_window_wait_ms", whole_ms(record.metrics.audio_window_wait)},
                     {"audio_ack_wait_ms", whole_ms(record.metrics.audio_ack_wait)},
                     {"audio_write_wait_ms", whole_ms(record.metrics.audio_write_wait)},
                     {"audio_sendable_idle_ms", whole_ms(record.metrics.audio_sendable_idle)}});
  }

  // What the service reported: its codes, its failure record and its progress counters.
  void server_report(std::vector<log::Field>& progress) const {
    // Empty until the service has reported progress. The counters are then logged as 0, and
    // server_progress_available is what tells this from a report of real zeros.
    const std::optional<ServerAudioProgress>& server = record.server_progress;
    // The stage is text from the other side, so the token made by from_remote is logged in its
    // place, together with its rejected flag. No report, or one without a stage, gives a default
    // token.
    const DiagnosticToken server_stage =
        server && server->stage ? DiagnosticToken::from_remote(*server->stage) : DiagnosticToken{};
    const net::FailureDiagnostic& remote = record.remote_failure;
    progress.insert(progress.end(), {{"server_code", record.server_code.value},
                                     {"server_code_invalid", record.server_code.rejected},
                                     {"server_code_truncated", record.server_code.truncated},
                                     {"provider_error_code", record.provider_error_code.value},
                                     {"provider_error_code_invalid", record.provider_error_code.rejected},
                                     {"provider_error_code_truncated", record.provider_error_code.truncated},
                                     {"provider_error_class", record.provider_error_class.value},
                                     {"provider_error_class_invalid", record.provider_error_class.rejected},
                                     {"server_failure_stage", record.server_failure_stage.value},
                                     {"server_failure_stage_invalid", record.server_failure_stage.rejected},
                                     {"failure_code", remote.failure_code},
                                     {"failure_stage", remote.stage},
                                     {"failure_phase", remote.phase},
                                     {"correlation_id", remote.correlation_id},
                                     {"provider_request_id", remote.provider_request_id},
                                     {"provider_status", remote.provider_status},
                                     {"failure_retryable", remote.retryable_text()},
                                     {"server_progress_available", server.has_value()},
                                     {"server_progress_fields", present_fields(server)},
                                     {"server_progress_age_ms", server ? since_opt(record.server_progress_at) : 0}});
    // Every name in the list yields a field, even when the report lacks it, so the record keeps
    // the same shape. The prefix also prevents a clash: the server's "generation" becomes
    // "server_generation" beside the connection's own. Names are looked up through counter(), so a
    // new entry must be one it knows.
    for (std::string_view member : kServerProgressMembers)
      progress.push_back({fmt::format("server_{}", member), server ? server->counter(member).value_or(0) : 0});
    progress.push_back({"server_stage", server_stage.value});
    progress.push_back({"server_stage_invalid", server_stage.rejected});
    // False covers three cases: no report, a report that does not mention readiness, and one that
    // says the provider is not ready.
    progress.push_back({"server_provider_ready", server && server->provider_ready.value_or(false)});
  }
};

}  // namespace

void log_transport(const SessionContext& context, const TransportState& record, const SessionBudget& budget,
                   std::string_view checkpoint, const Error* error) {
  // Checked before the Checkpoint is built, so that disabled logging neither takes the source's
  // lock nor builds any fields.
  if (!log::enabled(log::Level::Info, kLogTarget)) return;
  const Checkpoint at(context, record, budget, checkpoint, error);
  // Must come before the two calls that append to this list, as it creates it with the identifying
  // fields in front.
  std::vector<log::Field> socket = at.socket_frames();
  at.writer_counters(socket);
  at.tcp_counters(socket);
  log::emit(log::Level::Info, kLogTarget, "ASR local writer and socket checkpoint", std::move(socket));

  // progress_failure creates the second list in the same way. Both lists read the same Checkpoint,
  // so their ages share one instant even though the first record has already been emitted.
  std::vector<log::Field> progress = at.progress_failure();
  at.audio_offsets(progress);
  at.timings_and_writes(progress);
  at.server_report(progress);
  // Only this record rises to Warn on an error. The socket record stays at Info and shows the
  // failure through its outcome field.
  log::emit(error ? log::Level::Warn : log::Level::Info, kLogTarget, "ASR connection progress checkpoint",
            std::move(progress));
}

}  // namespace parlino::asr::parlino
