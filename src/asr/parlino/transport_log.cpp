#include "asr/parlino/failure.h"
#include "asr/parlino/live_loop.h"
#include "core/json.h"
#include "core/log.h"

namespace parlino::asr::parlino {
namespace {

std::uint64_t since(rt::Clock::time_point now, rt::Clock::time_point then) {
  return now > then ? whole_milliseconds(now - then) : 0;
}
std::uint64_t until(rt::Clock::time_point now, rt::Clock::time_point then) {
  return then > now ? whole_milliseconds(then - now) : 0;
}

}  // namespace

void log_transport(const SessionContext& context, const TransportState& record, const SessionBudget& budget,
                   std::string_view checkpoint, const Error* error) {
  if (!log::enabled(log::Level::Info, kLogTarget)) return;
  const auto now = rt::Clock::now();
  const auto [samples, ended_at, recovery_deadline] = context.source->with([](const Source& s) {
    return std::tuple{static_cast<std::uint64_t>(s.samples.size()), s.capture_ended_at, s.recovery_deadline};
  });
  const rt::Clock::time_point permit_deadline = budget.active_deadline();
  const rt::Clock::time_point processing_deadline =
      recovery_deadline && *recovery_deadline < permit_deadline ? *recovery_deadline : permit_deadline;
  const net::WebSocketError* ws = error ? error->find<net::WebSocketError>() : nullptr;
  const JsonError* json_error = error ? error->find<JsonError>() : nullptr;
  const bool os_error = ws && ws->kind == net::WebSocketError::Kind::Io && ws->os_error != 0;
  const std::uint16_t status = ws && ws->response ? ws->response->status : 0;
  const std::string_view outcome = error ? "failed" : "observed";
  const WriterProgress& writer = *record.writer_progress;
  const auto load = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };

  std::vector<log::Field> socket{
      {"operation", "asr_socket_progress"},
      {"task_id", context.task_id},
      {"recording_id", context.recording_id},
      {"client_connection_id", context.client_connection_id},
      {"socket_epoch", context.socket_epoch},
      {"local_epoch", record.local_epoch},
      {"generation", context.generation.value_or(0)},
      {"progress_event", checkpoint},
      {"transport_phase", record.transport_phase},
      {"last_incoming_kind", record.last_incoming_kind},
      {"last_server_event", record.last_server_event},
      {"incoming_text_frames", record.text_frames},
      {"incoming_binary_frames", record.binary_frames},
      {"incoming_ping_frames", record.ping_frames},
      {"incoming_pong_frames", record.pong_frames},
      {"heartbeat_ping_flushed", record.flushed_pings},
      {"heartbeat_pong_received", record.json_pongs},
      {"outcome", outcome},
      {"writer_stage", writer_stage_name(writer.writer_stage.load(std::memory_order_relaxed))},
      {"writer_received_frames", load(writer.writer_received_frames)},
      {"writer_received_bytes", load(writer.writer_received_bytes)},
      {"sink_queued_frames", load(writer.sink_queued_frames)},
      {"sink_queued_bytes", load(writer.sink_queued_bytes)},
      {"local_flushed_frames", load(writer.local_flushed_frames)},
      {"local_flushed_bytes", load(writer.local_flushed_bytes)},
      {"queue_wait_ms", load(writer.queue_wait_ms)}};
  if (record.socket) {
    const SocketIo& io = *record.socket;
    const std::uint64_t age = io.elapsed_ms();
    socket.insert(socket.end(), {{"tcp_read_bytes", load(io.tcp_read_bytes)},
                                 {"tcp_write_bytes", load(io.tcp_write_bytes)},
                                 {"tcp_read_calls", load(io.read_polls)},
                                 {"tcp_write_calls", load(io.write_polls)},
                                 {"tcp_read_errors", load(io.read_errors)},
                                 {"tcp_write_errors", load(io.write_errors)},
                                 {"tcp_eof_count", load(io.read_eof)},
                                 {"tcp_read_observed", load(io.tcp_read_bytes) > 0},
                                 {"tcp_write_observed", load(io.tcp_write_bytes) > 0},
                                 {"tcp_read_idle_ms", age > load(io.last_read_ms) ? age - load(io.last_read_ms) : 0},
                                 {"tcp_write_idle_ms", age > load(io.last_write_ms) ? age - load(io.last_write_ms) : 0}});
  }
  log::emit(log::Level::Info, kLogTarget, "ASR local writer and socket checkpoint", std::move(socket));

  const std::uint64_t backlog = samples > record.queued_offset ? samples - record.queued_offset : 0;
  const std::uint64_t inflight =
      record.queued_offset > record.acknowledged_samples ? record.queued_offset - record.acknowledged_samples : 0;
  const FailureSite* site = error ? error->find<FailureSite>() : nullptr;
  std::vector<log::Field> progress{
      {"operation", error ? "asr_transport_failure" : "asr_transport_progress"},
      {"task_id", context.task_id},
      {"recording_id", context.recording_id},
      {"client_connection_id", context.client_connection_id},
      {"socket_epoch", context.socket_epoch},
      {"local_epoch", record.local_epoch},
      {"generation", context.generation.value_or(0)},
      {"generation_known", context.generation.has_value()},
      {"progress_event", checkpoint},
      {"transport_phase", record.transport_phase},
      {"outcome", outcome},
      {"error_site", error ? (site ? std::string(site->label) : record.transport_phase) : std::string("none")},
      {"error_class", error ? error_class(*error) : "none"},
      {"transport_error", error ? error_transport_kind(*error) : "none"},
      {"failure", error ? voice_failure::code(voice_failure::from_error(*error, VoiceFailure::Unknown)) : "none"},
      {"os_error_available", os_error},
      {"os_error_code", os_error ? ws->os_error : 0},
      {"status", status},
      {"ws_close_code", record.close_code.value_or(0)},
      {"json_error_line", json_error ? json_error->line : 0},
      {"json_error_column", json_error ? json_error->column : 0},
      {"source_samples", samples},
      {"queued_offset", record.queued_offset},
      {"flushed_offset", record.flushed_offset},
      {"local_submitted_end_sample", record.local_submitted_end_sample},
      {"local_flushed_end_sample", record.local_flushed_end_sample},
      {"acknowledged_samples", record.acknowledged_samples},
      {"queued_samples", record.metrics.queued_samples},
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
      {"cancelled", context.cancellation && context.cancellation->is_cancelled()},
      {"elapsed_ms", since(now, record.created)},
      {"stopped_elapsed_ms", ended_at ? since(now, *ended_at) : 0},
      {"remaining_processing_ms", until(now, processing_deadline)},
      {"active_remaining_ms", until(now, permit_deadline)},
      {"ack_idle_ms", since(now, record.ack_timer)},
      {"audio_window_wait_ms", whole_milliseconds(record.metrics.audio_window_wait)},
      {"audio_ack_wait_ms", whole_milliseconds(record.metrics.audio_ack_wait)},
      {"audio_write_wait_ms", whole_milliseconds(record.metrics.audio_write_wait)},
      {"audio_sendable_idle_ms", whole_milliseconds(record.metrics.audio_sendable_idle)},
      {"server_code", record.server_code.value},
      {"server_code_invalid", record.server_code.rejected},
      {"server_code_truncated", record.server_code.truncated},
      {"provider_error_code", record.provider_error_code.value},
      {"provider_error_code_invalid", record.provider_error_code.rejected},
      {"provider_error_code_truncated", record.provider_error_code.truncated},
      {"provider_error_class", record.provider_error_class.value},
      {"provider_error_class_invalid", record.provider_error_class.rejected},
      {"server_failure_stage", record.server_failure_stage.value},
      {"server_failure_stage_invalid", record.server_failure_stage.rejected},
      {"failure_code", record.remote_failure.failure_code},
      {"failure_stage", record.remote_failure.stage},
      {"failure_phase", record.remote_failure.phase},
      {"failure_retryable", record.remote_failure.retryable_text()},
      {"server_progress_available", record.server_progress.has_value()},
      {"server_progress_fields", present_fields(record.server_progress)}};
  log::emit(error ? log::Level::Warn : log::Level::Info, kLogTarget, "ASR connection progress checkpoint",
            std::move(progress));
}

}  // namespace parlino::asr::parlino
