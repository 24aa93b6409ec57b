/*
 * Carries out one connection attempt of a voice task, from admission checks to transcript or
 * failure. connection() creates the transport record, lets Attempter::run do the work and writes
 * the labels whatever the outcome. An attempt either adopts a parked handoff or opens a socket
 * and, on a reconnect, settles with the service where the task stands; both ways end in
 * drive_socket. Errors gather a failure kind, a site and sometimes a terminal mark on their way
 * out, and the labels are derived from these. The retry delay leaves through the AttemptShare.
 */
#include "asr/parlino/connection.h"

#include <limits>

#include "asr/parlino/candidate.h"
#include "asr/parlino/failure.h"
#include "asr/parlino/first_ready.h"
#include "asr/parlino/protocol.h"
#include "asr/parlino/recovery.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/time.h"
#include "failure/prompt.h"

namespace parlino::asr::parlino {
namespace {

using diagnostics::Milestone;
using Attempt = Result<AsrTranscript>;

// The answer's diagnostic id in canonical form, or "" when it is absent or not a UUID.
std::string server_diagnostic_id(const net::Headers& headers) {
  const std::string* value = net::find_header(headers, "X-Parlino-Diagnostic-ID");
  // The header comes from the other side, so it is checked for printable characters before it is
  // parsed or logged.
  if (!value || !visible_ascii(*value)) return "";
  return net::canonical_identifier(*value).value_or("");
}

// An empty token is written as "none", so a label left by an earlier attempt is overwritten and
// not kept.
std::string token_label(const DiagnosticToken& token) { return token.value.empty() ? "none" : token.value; }

// After every outcome: the transport log and the session-metric labels and counts of the attempt.
void write_labels(SessionContext& context, TransportState& record, const SessionBudget& budget, std::uint64_t epoch,
                  const Attempt& result) {
  const Error* error = result ? nullptr : &result.error();
  log_transport(context, record, budget, error ? "connection_failed" : "completed", error);
  auto& metrics = context.metrics;
  if (error) {
    failure::write_labels(record.remote_failure, metrics);
    const VoiceFailure kind = failure::from_error(*error, VoiceFailure::Unknown);
    const auto prompt = failure::prompt(record.remote_failure, kind, "unknown", "none");
    metrics.label("failure_cause", std::string(prompt.cause));
  } else {
    // The metrics outlive the attempt, so a success has to remove the failure labels an earlier
    // attempt may have left.
    failure::clear_labels(metrics);
  }
  metrics.label("client_connection_id", context.client_connection_id);
  metrics.label("transport_phase", record.transport_phase);
  const FailureSite* site = error ? error->find<FailureSite>() : nullptr;
  // The error's own site wins; without one, the phase the transport had reached stands in. A
  // connect that runs out of time is labelled "handshake_timeout", while a success gives "none".
  metrics.label("transport_failure_site",
                error ? (site ? std::string(site->label) : record.transport_phase) : std::string("none"));
  metrics.label("transport_error_kind", std::string(error ? error_transport_kind(*error) : "none"));
  metrics.label("server_code", token_label(record.server_code));
  metrics.label("provider_error_code", token_label(record.provider_error_code));
  metrics.label("provider_error_class", token_label(record.provider_error_class));
  metrics.label("server_failure_stage", token_label(record.server_failure_stage));
  // Zero stands for a connection on which no close code was recorded.
  metrics.count("transport_ws_close_code", record.close_code.value_or(0));
  metrics.count("transport_socket_epoch", epoch);
  // Relaxed loads are enough for reporting: each counter is read alone, and no other data depends
  // on its value. An aborted connect may still be ending while they are read, so they are a
  // momentary view.
  const auto load = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  metrics.count("transport_tcp_read_bytes", load(record.socket->tcp_read_bytes));
  metrics.count("transport_tcp_write_bytes", load(record.socket->tcp_write_bytes));
  metrics.count("transport_writer_received_bytes", load(record.writer_progress->writer_received_bytes));
  metrics.count("transport_sink_queued_bytes", load(record.writer_progress->sink_queued_bytes));
  metrics.count("transport_local_flushed_bytes", load(record.writer_progress->local_flushed_bytes));
  metrics.count("transport_acknowledged_samples", record.acknowledged_samples);
}

// The connect under its 10 s limit, owning everything it uses: it runs as a child task that may
// still be ending after its attempt has returned.
rt::Task<Result<WebSocketConnection>> bounded_connect(ConnectionObserver observer, VoiceRequest request,
                                                      std::shared_ptr<SocketIo> io,
                                                      std::shared_ptr<ConnectionProgress> progress) {
  // Running out of time appears as an rt::Elapsed error in the same Result as a connect failure;
  // outcome() tells the two apart.
  co_return co_await rt::timeout(kConnectTimeout, observer.connect_socket(std::move(request), std::move(io), std::move(progress)));
}

// State of a single attempt. It holds references to the caller's objects, so it must not outlive
// the connection() call that builds it.
class Attempter {
 public:
  Attempter(SessionContext& context, const AsrLease& permit, const SessionBudget& budget, AttemptShare& share,
            rt::WatchReceiver<net::network_path::NetworkPath>& network, std::uint64_t epoch, TransportState& record)
      : ctx_(context),
        permit_(permit),
        budget_(budget),
        share_(share),
        network_(network),
        epoch_(epoch),
        rec_(record) {}

  rt::Task<Attempt> run() {
    // The gates come before the handoff too, so a cancelled task or an expired lease doesn't start
    // driving a parked connection.
    if (auto gate = gates(); !gate) co_return fail(std::move(gate.error()));
    if (ctx_.pending_handoff) {
      // Taking the connection empties the slot, so a handoff is used once. If driving it fails, a
      // later attempt connects anew unless another handoff has been parked.
      std::shared_ptr<ClaimedConnection> claimed = std::exchange(ctx_.pending_handoff, nullptr);
      // The handed-over connection has its own socket record. Without this switch the byte counts
      // written at the end would come from the unused record made in connection().
      rec_.socket = claimed->socket;
      co_return co_await drive_socket(ctx_, permit_, budget_, share_, rec_, epoch_, std::move(claimed->connection),
                                      std::move(claimed->prelude));
    }
    auto request = voice_request(permit_, ctx_.task_id, diagnostic_id_);
    if (!request) co_return fail(std::move(request.error()));
    ctx_.metrics.mark(Milestone::WsConnectStart, rt::Clock::now());
    started_ = rt::Clock::now();
    log_connect(log::Level::Info, "ASR transport connection started",
                {{"transport_phase", "connect_handshake"}, {"outcome", "started"}});
    auto connected = co_await connect(std::move(*request));
    if (!connected) co_return fail(std::move(connected.error()));
    ConnectionPrelude prelude;
    // Epoch 1 is the first connection and has nothing to resume. Later ones ask the service first,
    // provided the lease supports it.
    if (permit_.recovery_v2 && epoch_ >= 2) {
      auto resumed = co_await resume(*connected);
      if (!resumed) co_return fail(std::move(resumed.error()));
      prelude = std::move(*resumed);
    } else if (!ctx_.feedback.can_send()) {
      // Without a resume the task would have to be started afresh, which is no use once sending
      // has closed, so the failure is terminal. The resume path makes its own check later, because
      // the service may already hold all the audio.
      co_return fail(terminal(Error(VoiceFailure::ResultUnavailable)).context(FailureSite{"voice_send_cutoff"}));
    }
    co_return co_await drive_socket(ctx_, permit_, budget_, share_, rec_, epoch_, std::move(*connected), std::move(prelude));
  }

 private:
  // Checks that need no network, cheapest first. A lost lease is terminal, while cancellation is
  // reported as a lost connection.
  Result<void> gates() {
    if (ctx_.ensure_account)
      if (auto same = ctx_.ensure_account(); !same)
        return fail(std::move(same.error()).context(FailureSite{"connection_account_revision"}));
    if (ctx_.cancellation->is_cancelled()) return fail(Error(VoiceFailure::ConnectionLost));
    if (permit_.active_remaining(ctx_.wall_now()) == rt::Clock::duration::zero())
      return fail(terminal(Error(VoiceFailure::Timeout)).context(FailureSite{"lease_active_deadline"}));
    const std::uint64_t seconds = permit_.max_session_seconds;
    // The product is formed only when it fits in 64 bits; a wrapped limit could come out small and
    // refuse valid audio. A larger session limit is beyond what could be captured, so the check is
    // skipped.
    if (seconds <= std::numeric_limits<std::uint64_t>::max() / 16000) {
      const std::uint64_t captured = ctx_.source->with([](const Source& s) { return s.samples.size(); });
      // A 60 second limit allows 960000 samples; exactly that many pass, and 960001 fail.
      if (captured > seconds * 16000) return fail(failure(VoiceFailure::ServiceError, "source_capture_limit"));
    }
    return {};
  }

  void log_connect(log::Level level, std::string message, std::initializer_list<log::Field> extra) const {
    std::vector<log::Field> fields{{"operation", "asr_connect"},
                                   {"task_id", ctx_.task_id},
                                   {"recording_id", ctx_.recording_id},
                                   {"diagnostic_id", diagnostic_id_},
                                   {"client_connection_id", ctx_.client_connection_id},
                                   {"socket_epoch", epoch_},
                                   {"generation", ctx_.generation.value_or(0)}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    log::emit(level, kLogTarget, std::move(message), std::move(fields));
  }

  std::uint64_t elapsed_ms() const { return whole_ms(rt::Clock::now() - started_); }

  // The connect raced against cancellation, the budget and a path change.
  rt::Task<Result<WebSocketConnection>> connect(VoiceRequest request) {
    // Shared with the child task, which records its phase there while this loop reads it.
    auto progress = std::make_shared<ConnectionProgress>();
    // Taken and marked as seen before the connect starts, so network_restored compares later
    // changes with the path this connect set out on.
    const net::network_path::NetworkPath baseline = network_.borrow_and_update();
    ConnectionObserver observer{ctx_.task_id, ctx_.recording_id, ctx_.client_connection_id, epoch_};
    // The connect runs as a task of its own, so the periodic report does not disturb it.
    auto connect_task = rt::spawn(bounded_connect(std::move(observer), std::move(request), rec_.socket, progress));
    // Aborts the connect on each way out of this function, including destruction of the coroutine
    // while suspended. Declared after connect_task, so it runs while the handle still exists.
    struct Abort {
      rt::JoinHandle<Result<WebSocketConnection>>& task;
      ~Abort() { task.abort(); }
    } abort_on_exit{connect_task};
    // Each turn joins the same child task afresh, so a periodic report costs the handshake no
    // progress.
    for (;;) {
      auto [cancelled, expired, connected, replaced, report] =
          co_await first_ready(ctx_.cancellation->wait(), budget_.expired(), connect_task.join(),
                               network_restored(ctx_, network_, baseline, true), rt::sleep(kConnectReport));
      // Refreshed before any result is looked at, so that logs and labels of a failure name the
      // phase actually reached.
      rec_.transport_phase = std::string(phase_name(progress->phase.load(std::memory_order_relaxed)));
      if (cancelled) co_return fail(failure(VoiceFailure::ConnectionLost, "handshake_cancelled"));
      if (expired) co_return fail(with_failure_site(std::move(*expired), "handshake_budget"));
      if (connected) co_return outcome(std::move(*connected));
      if (replaced) co_return fail(failure(VoiceFailure::ConnectionLost, "handshake_path_replaced"));
      // Reached only when the report timer fired. The loop then goes round, and the connect keeps
      // its original time limit.
      log_transport(ctx_, rec_, budget_, "periodic", nullptr);
      rec_.periodic_timer = rt::Clock::now();
    }
  }

  // Two layers of result arrive here: the outer one fails when the child task itself could not be
  // joined, the inner one is what the connect returned.
  Result<WebSocketConnection> outcome(Result<Result<WebSocketConnection>> joined) {
    if (!joined) return fail(std::move(joined.error()).context(VoiceFailure::ConnectionFailed).context(FailureSite{"handshake_transport"}));
    Result<WebSocketConnection>& connected = *joined;
    // Time running out is handled before the upgrade is noted, because there is no handshake
    // answer to record.
    if (!connected && connected.error().find<rt::Elapsed>()) {
      log_connect(log::Level::Warn, "ASR transport connection timed out",
                  {{"transport_phase", rec_.transport_phase},
                   {"transport_error", "connect_deadline_exceeded"},
                   {"elapsed_ms", elapsed_ms()},
                   {"outcome", "failed"}});
      return fail(std::move(connected.error()).context(VoiceFailure::Timeout).context(FailureSite{"handshake_timeout"}));
    }
    note_handshake_upgrade(connected ? nullptr : &connected.error());
    if (connected) {
      log_connect(log::Level::Info, "ASR handshake accepted",
                  {{"server_diagnostic_id", server_diagnostic_id(connected->response().headers)},
                   {"status", connected->response().status}});
      return std::move(connected);
    }
    Error& error = connected.error();
    // `ws` and `response` point into `error`, so it must not be moved before they have been read
    // for the last time; the moves sit in the final return statements for that reason.
    const net::WebSocketError* ws = error.find<net::WebSocketError>();
    const net::UpgradeResponse* response = ws && ws->response ? &*ws->response : nullptr;
    // Too many requests: the service may say how long to wait. A missing or unreadable header
    // leaves the retry delay as it was.
    if (response && response->status == 429) {
      const std::string* header = response->header("Retry-After");
      if (auto seconds = header ? retry_after_seconds(*header) : std::nullopt) {
        auto left = budget_.remaining();
        // With no budget left, the budget's own error replaces the handshake failure.
        if (!left) return fail(std::move(left.error()));
        // Capped so that the wait can't outlast the session: Retry-After 120 with 45 seconds left
        // gives 45 seconds.
        share_.retry_delay = std::min(std::chrono::duration_cast<rt::Clock::duration>(service_duration_secs(*seconds)), *left);
      }
    }
    // The system error number is logged as available only for an I/O error that carries a non-zero
    // one; otherwise the code field is 0 and means nothing.
    const bool os_error = ws && ws->kind == net::WebSocketError::Kind::Io && ws->os_error != 0;
    log_connect(log::Level::Warn, "ASR transport connection failed",
                {{"transport_phase", rec_.transport_phase},
                 {"transport_error", error_transport_kind(error)},
                 {"os_error_available", os_error},
                 {"os_error_code", os_error ? ws->os_error : 0},
                 {"elapsed_ms", elapsed_ms()},
                 {"outcome", "failed"}});
    if (response) {
      log_connect(log::Level::Warn, "ASR handshake rejected",
                  {{"server_diagnostic_id", server_diagnostic_id(response->headers)}, {"status", response->status}});
      // A client error will not change on a retry, so 403 is terminal. 429, 503 and failures
      // without an answer fall through to the plain connection failure below.
      if (response->status >= 400 && response->status <= 499 && response->status != 429)
        return fail(terminal(std::move(error).context(VoiceFailure::ConnectionLost)).context(FailureSite{"handshake_rejected"}));
    }
    return fail(std::move(error).context(VoiceFailure::ConnectionFailed).context(FailureSite{"handshake_transport"}));
  }

  // The resume exchange of a reconnect.
  rt::Task<Result<ConnectionPrelude>> resume(WebSocketConnection& connection) {
    std::optional<nlohmann::json> prepared;
    // The start is sent along only while sending is still allowed. After the cutoff the exchange
    // merely asks for progress, which decides below whether a result can still come.
    if (permit_.fast_resume && ctx_.feedback.can_send()) {
      auto start = fast_resume_start(ctx_, permit_);
      if (!start) co_return fail(std::move(start.error()));
      prepared = std::move(*start);
    }
    auto [cancelled, expired, cutoff, exchanged] = co_await first_ready(
        ctx_.cancellation->wait(), budget_.expired(), ctx_.feedback.send_deadline(),
        rt::timeout(kResumeTimeout, request_resume(connection, ctx_.task_id, std::move(prepared))));
    if (cancelled) co_return fail(Error(VoiceFailure::ConnectionLost));
    if (expired) co_return fail(std::move(*expired));
    if (cutoff) co_return fail(failure(VoiceFailure::ConnectionLost, "voice_send_cutoff"));
    if (!*exchanged) {
      // Only the resume time limit is turned into a Timeout here; other exchange errors already
      // carry their meaning and pass through.
      if (exchanged->error().find<rt::Elapsed>()) co_return fail(std::move(exchanged->error()).context(VoiceFailure::Timeout));
      co_return fail(std::move(exchanged->error()));
    }
    ResumeOutcome& outcome = **exchanged;
    ConnectionPrelude prelude;
    // The service replied with a task event instead of a snapshot. That message is already off the
    // socket, so it is buffered for drive_socket, and the start counts as sent.
    if (!outcome.is_snapshot()) {
      prelude.buffered.emplace_back(WsMessage{WsMessage::Kind::Text, std::get<std::string>(std::move(outcome.value)), {}, {}});
      prelude.start_submitted = true;
      co_return prelude;
    }
    auto progress = std::get<recovery_progress::RecoveryProgress>(std::move(outcome.value));
    // Both values are read in a single access, so the sample count and the end-of-capture flag
    // describe the same moment.
    const auto [captured, ended] = ctx_.source->with([](const Source& s) {
      return std::pair{static_cast<std::uint64_t>(s.samples.size()), s.capture_ended_at.has_value()};
    });
    // Validated before use, because the checks and the claim below rely on its sample count.
    if (!progress.valid_for(ctx_.task_id, captured, ended))
      co_return fail(failure(VoiceFailure::ServiceError, "resume_snapshot_invalid"));
    if (!ctx_.feedback.can_send()) {
      // Sending has closed, so what matters is whether the service has everything. With 32000
      // samples captured and 32000 received the result is still pending, and the failure isn't
      // terminal; with 30000 received the rest can't be delivered, and it is.
      if (progress.received_samples == captured) co_return fail(failure(VoiceFailure::ConnectionLost, "result_pending"));
      co_return fail(terminal(Error(VoiceFailure::ResultUnavailable)).context(FailureSite{"result_ingress_incomplete"}));
    }
    // The budget takes over the ingress clock only when the tracker reports true for this
    // snapshot. This must come before the move below empties `progress`.
    if (ctx_.recovery.observe(progress, rt::Clock::now())) budget_.set_ingress(ctx_.recovery.ingress_clock());
    // The claim is only prepared here: start_submitted is left alone, and drive_socket receives
    // the progress to act on.
    prelude.claim = std::move(progress);
    co_return prelude;
  }

  SessionContext& ctx_;
  const AsrLease& permit_;
  const SessionBudget& budget_;
  AttemptShare& share_;
  rt::WatchReceiver<net::network_path::NetworkPath>& network_;
  std::uint64_t epoch_;
  TransportState& rec_;
  // Initialised from ctx_, which works because ctx_ is declared earlier; members are initialised
  // in order of declaration.
  const std::string diagnostic_id_ = ctx_.client_connection_id;
  // Set again in run() just before the connect, so elapsed_ms() leaves out the time spent on gates
  // and request building.
  rt::Clock::time_point started_ = rt::Clock::now();
};

}  // namespace

// Reads the whole-seconds form of Retry-After and returns nothing for other text, such as an HTTP
// date. One leading plus sign is allowed: "+30" gives 30, while "++30" fails at the second sign.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  if (!visible_ascii(value)) return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  // The largest 64-bit value has 20 digits, so longer text is refused outright, even if it is only
  // padded with zeros.
  if (value.empty() || value.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum can't wrap. For the maximum 18446744073709551615, the
    // last digit 5 is still accepted after 1844674407370955161, while a 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The record is declared before the attempt that refers to it and is read again after run()
// returns, so the labels are written for early gate failures as well as for driven connections.
rt::Task<Result<AsrTranscript>> connection(SessionContext& context, const AsrLease& permit, const SessionBudget& budget,
                                           AttemptShare& share,
                                           rt::WatchReceiver<net::network_path::NetworkPath>& network,
                                           std::uint64_t epoch) {
  TransportState record;
  record.socket = std::make_shared<SocketIo>(context.task_id, context.recording_id, context.client_connection_id, epoch);
  log_transport(context, record, budget, "connection_started", nullptr);
  Attempter attempt(context, permit, budget, share, network, epoch, record);
  Attempt result = co_await attempt.run();
  write_labels(context, record, budget, epoch, result);
  co_return result;
}

}  // namespace parlino::asr::parlino
