#include "auth/voice_diagnostic.h"

#include <chrono>

#include "failure/diagnostics.h"
#include "net/backend_error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/time.h"

namespace parlino::auth {
namespace {

constexpr std::size_t kMaxChainDepth = 32;
constexpr std::size_t kMaxChainLabels = 6;

}  // namespace

void ConnectTimingCell::connect_started() {
  std::lock_guard lock(m_);
  attempt_ = VoicePermitConnectAttempt{rt::Clock::now(), std::nullopt};
}

void ConnectTimingCell::connect_finished() {
  std::lock_guard lock(m_);
  if (attempt_ && !attempt_->finished) attempt_->finished = rt::Clock::now();
}

std::optional<VoicePermitConnectAttempt> ConnectTimingCell::latest() const {
  std::lock_guard lock(m_);
  return attempt_;
}

std::string_view voice_http_transport_error(const Error& error) {
  if (error.find<net::TlsError>()) return "tls_error";
  if (const auto* http = error.find<net::HttpError>()) {
    if (http->timeout) return "timeout";
    if (http->is_connect()) return "connect";
    if (http->is_body()) return "body";
    if (http->kind == net::HttpError::Kind::Decode) return "decode";
    return "request";
  }
  if (error.find<rt::Elapsed>()) return "timeout";
  return "none";
}

VoiceHttpDiagnostic::VoiceHttpDiagnostic(VoiceHttpContext context, std::string diagnostic_id, net::Duration timeout)
    : context_(std::move(context)),
      diagnostic_id_(std::move(diagnostic_id)),
      started_at_(rt::Clock::now()),
      attempt_started_at_(started_at_) {
  log::info(kAuthTarget, "voice HTTP request started",
            {{"operation", context_.operation},
             {"task_id", context_.task_id},
             {"request_id", context_.request_id},
             {"diagnostic_id", diagnostic_id_},
             {"parent_diagnostic_id", context_.parent_diagnostic_id},
             {"account_revision", context_.account_revision},
             {"timeout_ms", whole_ms(timeout)},
             {"outcome", "started"},
             {"http_phase", phase_}});
}

VoiceHttpDiagnostic::~VoiceHttpDiagnostic() {
  if (!finished_) emit("cancelled");
}

void VoiceHttpDiagnostic::begin_attempt(std::uint64_t index, std::shared_ptr<ConnectTimingCell> cell) {
  attempt_ = index;
  attempt_started_at_ = rt::Clock::now();
  phase_ = "request";
  status_ = 0;
  server_diagnostic_id_.reset();
  headers_received_at_.reset();
  connect_timing_ = std::move(cell);
  emit("started");
}

void VoiceHttpDiagnostic::headers(const net::Response& response) {
  headers_received_at_ = rt::Clock::now();
  status_ = response.status();
  server_diagnostic_id_ = net::response_diagnostic_id(response.headers());
  phase_ = "response_body";
  emit("headers_received");
}

void VoiceHttpDiagnostic::finish(const Error* error) {
  finished_ = true;
  emit(error ? "failed" : "success", error);
}

void VoiceHttpDiagnostic::emit(std::string_view outcome, const Error* error) const {
  const net::BackendHttpError* backend = error ? error->find<net::BackendHttpError>() : nullptr;
  const JsonError* json_error = error ? error->find<JsonError>() : nullptr;
  const net::IoError* io = error ? error->find<net::IoError>() : nullptr;
  const net::HttpError* http = error ? error->find<net::HttpError>() : nullptr;
  const bool connect_error = http && http->is_connect();

  std::optional<VoicePermitConnectAttempt> attempt;
  if (connect_timing_) attempt = connect_timing_->latest();
  const rt::Clock::time_point now = rt::Clock::now();

  std::string_view phase = phase_;
  if (json_error)
    phase = "response_decode";
  else if (phase_ == "request" && connect_timing_ && connect_error)
    phase = "connect";

  std::vector<log::Field> fields{
      {"operation", context_.operation},
      {"task_id", context_.task_id},
      {"request_id", context_.request_id},
      {"diagnostic_id", diagnostic_id_},
      {"parent_diagnostic_id", context_.parent_diagnostic_id},
      {"server_diagnostic_id", server_diagnostic_id_.value_or("")},
      {"account_revision", context_.account_revision},
      {"attempt", attempt_},
      {"http_phase", phase},
      {"outcome", outcome},
      {"status", status_},
      {"code", backend ? backend->diagnostic_code() : std::string("none")},
      {"server_code_invalid", backend && backend->code && backend->diagnostic_code() == "other"},
  };
  if (backend) {
    const auto& f = backend->failure;
    fields.insert(fields.end(), {{"failure_code", f.failure_code},
                                 {"failure_stage", f.stage},
                                 {"failure_retryable", f.retryable_text()},
                                 {"failure_phase", f.phase},
                                 {"correlation_id", f.correlation_id},
                                 {"provider_error_code", f.provider_error_code},
                                 {"provider_request_id", f.provider_request_id},
                                 {"provider_status", f.provider_status},
                                 {"provider_error_class", f.provider_error_class}});
  } else {
    fields.insert(fields.end(), {{"failure_code", "unknown"},
                                 {"failure_stage", "unknown"},
                                 {"failure_retryable", "unspecified"},
                                 {"failure_phase", "none"},
                                 {"correlation_id", "none"},
                                 {"provider_error_code", "none"},
                                 {"provider_request_id", "none"},
                                 {"provider_status", "none"},
                                 {"provider_error_class", "none"}});
  }
  fields.push_back({"elapsed_ms", whole_ms(now - started_at_)});
  fields.push_back({"attempt_elapsed_ms", whole_ms(now - attempt_started_at_)});
  if (attempt) fields.push_back({"connect_elapsed_ms", whole_ms(attempt->finished.value_or(now) - attempt->started)});
  if (connect_timing_) {
    const rt::Clock::time_point wait_start =
        attempt && attempt->finished ? *attempt->finished : attempt_started_at_;
    std::optional<rt::Clock::time_point> wait_end = headers_received_at_;
    if (!wait_end && phase_ == "request" && !connect_error && (!attempt || attempt->finished)) wait_end = now;
    if (wait_end) fields.push_back({"response_wait_ms", whole_ms(*wait_end - wait_start)});
  }

  std::string chain_types = "none";
  if (error) {
    chain_types.clear();
    for (auto label : failure::error_chain_labels(*error, kMaxChainLabels)) {
      if (!chain_types.empty()) chain_types += '.';
      chain_types += label;
    }
  }
  fields.insert(fields.end(),
                {{"transport_error", error ? voice_http_transport_error(*error) : std::string_view("none")},
                 {"io_error_kind", io ? net::io_error_kind(io->os_error) : std::string_view("none")},
                 {"os_error_available", io != nullptr},
                 {"os_error_code", io ? io->os_error : 0},
                 {"error_chain_depth", error ? std::min(error->links().size(), kMaxChainDepth) : std::size_t{0}},
                 {"error_chain_types", chain_types},
                 {"json_error_line", json_error ? json_error->line : std::size_t{0}},
                 {"json_error_column", json_error ? json_error->column : std::size_t{0}}});

  const bool warn = error || outcome == "cancelled";
  log::emit(warn ? log::Level::Warn : log::Level::Info, kAuthTarget, "voice HTTP request lifecycle", std::move(fields));
}

}  // namespace parlino::auth
