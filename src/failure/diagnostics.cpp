#include "failure/diagnostics.h"

#include <array>

#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
#include "failure/voice_failure.h"
#include "net/backend_error.h"
#include "net/http.h"

namespace parlino::failure {

namespace {

constexpr std::string_view kFailureCause = "failure_cause";
constexpr std::array<std::string_view, 16> kLabels = {
    "failure_code",          "failure_legacy_code",  "failure_http_status",  "failure_code_present",
    "failure_hint",          "failure_code_invalid", "failure_stage",        "failure_stage_invalid",
    "failure_retryable",     "failure_phase",        "correlation_id",       "provider_error_code",
    "provider_request_id",   "provider_status",      "provider_error_class", "failure_message_present"};

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

void write_labels(const net::FailureDiagnostic& d, const diagnostics::SharedSessionMetrics& metrics) {
  metrics.label("failure_code", d.failure_code);
  metrics.label("failure_legacy_code", d.code);
  if (d.http_status)
    metrics.label("failure_http_status", std::to_string(*d.http_status));
  else
    metrics.remove_label("failure_http_status");
  metrics.label("failure_code_present", flag(d.failure_code_present));
  metrics.remove_label("failure_hint");
  metrics.label("failure_code_invalid", flag(d.failure_code_invalid));
  metrics.label("failure_stage", d.stage);
  metrics.label("failure_stage_invalid", flag(d.stage_invalid));
  metrics.label("failure_retryable", std::string(d.retryable_text()));
  metrics.label("failure_phase", d.phase);
  metrics.label("correlation_id", d.correlation_id);
  metrics.label("provider_error_code", d.provider_error_code);
  metrics.label("provider_request_id", d.provider_request_id);
  metrics.label("provider_status", d.provider_status);
  metrics.label("provider_error_class", d.provider_error_class);
  metrics.label("failure_message_present", flag(d.message_present));
}

void clear_labels(const diagnostics::SharedSessionMetrics& metrics) {
  for (auto label : kLabels) metrics.remove_label(label);
  metrics.remove_label(kFailureCause);
}

std::optional<net::FailureDiagnostic> read_labels(const diagnostics::SharedSessionMetrics& metrics) {
  auto code = metrics.label_value("failure_code");
  if (!code) return std::nullopt;
  auto text_or = [&](std::string_view name, std::string fallback) {
    return metrics.label_value(name).value_or(std::move(fallback));
  };
  auto is_true = [&](std::string_view name) { return metrics.label_value(name) == "true"; };
  net::FailureDiagnostic d;
  d.failure_code = *code;
  d.code = text_or("failure_legacy_code", "none");
  if (auto status = metrics.label_value("failure_http_status"))
    if (auto parsed = text::parse_unsigned(*status, 65535)) d.http_status = static_cast<std::uint16_t>(*parsed);
  d.failure_code_present = metrics.label_value("failure_code_present") != "false";
  d.failure_code_invalid = is_true("failure_code_invalid");
  d.stage = text_or("failure_stage", "unknown");
  d.stage_invalid = is_true("failure_stage_invalid");
  if (auto retryable = metrics.label_value("failure_retryable")) {
    if (*retryable == "true") d.retryable = true;
    if (*retryable == "false") d.retryable = false;
  }
  d.phase = text_or("failure_phase", "none");
  d.correlation_id = text_or("correlation_id", "none");
  d.provider_error_code = text_or("provider_error_code", "none");
  d.provider_request_id = text_or("provider_request_id", "none");
  d.provider_status = text_or("provider_status", "none");
  d.provider_error_class = text_or("provider_error_class", "none");
  d.message_present = is_true("failure_message_present");
  return d;
}

std::vector<std::string_view> error_chain_labels(const Error& error, std::size_t max) {
  std::vector<std::string_view> labels;
  for (const ErrorLink& link : error.links()) {
    if (labels.size() >= max) break;
    if (link.get<net::BackendHttpError>())
      labels.push_back("backend_http");
    else if (link.get<net::HttpError>())
      labels.push_back("curl");
    else if (link.get<net::IoError>())
      labels.push_back("io");
    else if (link.get<net::TlsError>())
      labels.push_back("tls");
    else if (link.get<JsonError>())
      labels.push_back("json");
    else if (link.get<rt::Elapsed>())
      labels.push_back("deadline");
    else if (link.get<failure::VoiceFailure>())
      labels.push_back("voice_failure");
    else
      labels.push_back("context");
  }
  return labels;
}

}  // namespace parlino::failure
