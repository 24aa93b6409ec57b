/*
 * Turns the error behind a failed permit request into short labels and writes them into one
 * warning. Both classifiers look for the error's parts in a fixed order and turn to the caller's
 * deadline flag only when they find none, so a recorded cause outranks the elapsed limit. The
 * logger looks the parts up again and fills in neutral values for absent ones.
 */
#include "asr/lease/request_failure.h"

#include "asr/lease/lease_manager.h"
#include "net/backend_error.h"
#include "core/json.h"
#include "core/log.h"
#include "net/http.h"
#include "net/websocket_error.h"
#include "failure/voice_failure.h"

namespace parlino::asr::lease {

namespace {

std::string_view error_class(const Error& error, bool deadline) {
  // An answer from the backend wins over a client error, and either wins over a JSON error. An
  // error with only a JSON part and a passed deadline is "json", not "deadline".
  if (net::find_backend_http_error(error)) return "backend_http";
  if (error.find<net::HttpError>()) return "http_client";
  if (error.find<JsonError>()) return "json";
  if (deadline) return "deadline";
  return "classified_failure";
}

}  // namespace

std::string_view permit_transport_error(const Error& error, bool deadline) {
  // TLS is tested before HTTP, so an error that carries both keeps the more exact TLS label.
  if (const auto* tls = error.find<net::TlsError>()) return net::tls_failure_label(tls->failure);
  if (const auto* http = error.find<net::HttpError>()) {
    // The time-out is tested first: a connection attempt that timed out reads "timeout", not
    // "connect".
    if (http->timeout) return "timeout";
    if (http->is_connect()) return "connect";
    if (http->is_body()) return "body";
    return "request";
  }
  return deadline ? "timeout" : "none";
}

void log_request_failure(const Error& error, const RequestFailureContext& c) {
  const net::BackendHttpError* backend = net::find_backend_http_error(error);
  const auto* io = error.find<net::IoError>();
  const auto* json = error.find<JsonError>();
  // A zero status means that no backend error was found. A zero os_error_code is ambiguous by
  // itself, so os_error_available tells whether there was an I/O error.
  log::warn(kTarget, "voice permit request failed",
            {{"operation", "voice_permit"},
             {"task_id", c.task_id},
             {"prewarm", c.prewarm},
             {"account_revision", c.account_revision},
             {"current_revision", c.current_revision},
             {"timeout_ms", whole_ms(c.timeout)},
             {"outcome", "failed"},
             {"status", backend ? backend->status : 0},
             {"code", code_label(error)},
             {"diagnostic_id", backend && backend->diagnostic_id ? *backend->diagnostic_id : std::string()},
             {"elapsed_ms", whole_ms(c.elapsed)},
             {"recording_continues", !c.prewarm},
             {"failure", failure::code(failure::from_error(error, failure::VoiceFailure::Unknown))},
             {"error_site", "permit_http_request"},
             {"error_class", error_class(error, c.deadline)},
             {"transport_error", permit_transport_error(error, c.deadline)},
             {"io_error_kind", io ? net::io_error_kind(io->os_error) : std::string_view("none")},
             {"os_error_available", io != nullptr},
             {"os_error_code", io ? io->os_error : 0},
             {"json_error_line", json ? json->line : std::size_t{0}},
             {"json_error_column", json ? json->column : std::size_t{0}},
             {"error_kind", json ? category_label(json->category) : std::string_view("none")}});
}

}  // namespace parlino::asr::lease
