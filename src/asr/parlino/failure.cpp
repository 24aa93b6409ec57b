/*
 * Translates failures between three forms: the error chain passed up by the connection code, the
 * VoiceFailure kind that a service code stands for, and short fixed labels for logs. The marker
 * functions add or look for a link anywhere in the chain, so later contexts don't hide a terminal
 * mark or a site. The label functions read the WebSocket error inside the chain and return static
 * texts, which can be kept without copying. Input that matches no entry gets a general fallback,
 * so classification itself has no failure path.
 */
#include "asr/parlino/failure.h"

#include <array>
#include <utility>

#include "core/io_error.h"
#include "core/json.h"
#include "core/runtime.h"

namespace parlino::asr::parlino {
namespace {

using Kind = net::WebSocketError::Kind;

std::string_view io_label(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kLabels{{
      {"permission_denied", "network_permission_denied"},
      {"connection_refused", "connection_refused"},
      {"connection_reset", "connection_reset"},
      {"host_unreachable", "host_unreachable"},
      {"network_unreachable", "network_unreachable"},
      {"connection_aborted", "connection_aborted"},
      {"not_connected", "not_connected"},
      {"broken_pipe", "broken_pipe"},
      {"invalid_data", "transport_invalid_data"},
      {"timed_out", "transport_timeout"},
      {"unexpected_eof", "unexpected_eof"},
  }};
  for (const auto& [k, label] : kLabels)
    if (k == kind) return label;
  // An io kind missing from the table, the empty text included, still gets a label.
  return "transport_io_error";
}

std::string_view status_label(std::uint16_t status) {
  switch (status) {
    case 401: return "handshake_unauthorized";
    case 403: return "handshake_forbidden";
    case 404: return "handshake_not_found";
    case 409: return "handshake_conflict";
    case 410: return "handshake_expired";
    case 426: return "handshake_upgrade_required";
    case 429: return "handshake_http_429";
    // For example 503 gives the server error label, while 400 gives the rejected one. So does 0,
    // which the caller passes when the upgrade error carries no response.
    default: return status >= 500 && status <= 599 ? "handshake_server_error" : "handshake_rejected";
  }
}

}  // namespace

std::string display_text(const TerminalFailure&) { return "voice task ended"; }

bool is_terminal(const Error& error) { return error.find<TerminalFailure>() != nullptr; }

Error terminal(Error error) { return std::move(error).context(TerminalFailure{}); }

// The search covers the whole chain, so an outer caller can name its own site without replacing a
// more precise one from deeper down.
Error with_failure_site(Error error, std::string_view site) {
  if (error.find<FailureSite>()) return error;
  return std::move(error).context(FailureSite{site});
}

bool permit_refused(const Error& error) {
  const auto* ws = error.find<net::WebSocketError>();
  return ws && ws->response && ws->response->status == 401;
}

VoiceFailure failure_for_code(std::string_view code) {
  // The shared mapping is asked first, so an entry below takes effect only for a code that mapping
  // doesn't know. A new code listed in both places follows the shared one.
  if (auto kind = failure::from_backend_code(code)) return *kind;
  static constexpr std::array<std::pair<std::string_view, VoiceFailure>, 18> kCodes{{
      {"timeout", VoiceFailure::Timeout},
      {"recovery_timeout", VoiceFailure::Timeout},
      {"recovery_deadline", VoiceFailure::Timeout},
      {"capture_deadline", VoiceFailure::Timeout},
      {"finalize_timeout", VoiceFailure::Timeout},
      {"voice_ticket_expired", VoiceFailure::Timeout},
      {"voice_permit_expired", VoiceFailure::Timeout},
      {"unauthorized", VoiceFailure::SignInRequired},
      {"sign_in_required", VoiceFailure::SignInRequired},
      {"credential_expired", VoiceFailure::SignInRequired},
      {"authentication_failed", VoiceFailure::SignInRequired},
      {"service_unavailable", VoiceFailure::ServiceUnavailable},
      {"capacity_unavailable", VoiceFailure::ServiceUnavailable},
      {"recovery_exhausted", VoiceFailure::ServiceUnavailable},
      {"voice_transport_idle", VoiceFailure::ServiceUnavailable},
      {"client_disconnected", VoiceFailure::ConnectionLost},
      {"voice_owner_unavailable", VoiceFailure::ConnectionLost},
      {"voice_resume_unavailable", VoiceFailure::ConnectionLost},
  }};
  for (const auto& [known, kind] : kCodes)
    if (known == code) return kind;
  return VoiceFailure::ServiceError;
}

std::string_view transport_error_kind(const net::WebSocketError& error) {
  switch (error.kind) {
    case Kind::ConnectionClosed: return "connection_closed";
    case Kind::AlreadyClosed: return "connection_already_closed";
    // An Io error may carry a TLS failure, and then the TLS label wins because it is more specific
    // than the io kind.
    case Kind::Io: return error.tls ? net::tls_failure_label(*error.tls) : io_label(error.io_kind);
    case Kind::Tls: return net::tls_failure_label(error.tls.value_or(net::TlsError::Failure::Other));
    case Kind::Capacity: return "websocket_capacity_error";
    case Kind::Protocol: return "websocket_protocol_error";
    case Kind::Utf8: return "websocket_invalid_encoding";
    case Kind::Attack: return "websocket_attack_rejected";
    case Kind::Url: return "connection_request_invalid";
    case Kind::Http: return status_label(error.response ? error.response->status : 0);
  }
  return "transport_unclassified";
}

std::string_view error_transport_kind(const Error& error) {
  if (const auto* ws = error.find<net::WebSocketError>()) return transport_error_kind(*ws);
  return "transport_unclassified";
}

std::string_view error_class(const Error& error) {
  // A WebSocket error anywhere in the chain decides the class, before the other types are looked
  // at. After that the links are tried in chain order and the first link with a known type wins,
  // so a deadline met earlier in the chain hides a JSON error met later.
  if (error.find<net::WebSocketError>()) return "websocket";
  for (const ErrorLink& link : error.links()) {
    if (link.get<rt::Elapsed>()) return "deadline";
    if (link.get<JsonError>()) return "json";
    if (link.get<IoError>()) return "io";
    if (link.get<TerminalFailure>()) return "terminal";
  }
  return "classified_failure";
}

std::optional<std::string_view> voice_task_event_name(std::string_view type) {
  static constexpr std::array<std::string_view, 10> kNames{
      "ready", "partial", "final", "asr_final", "cleaning", "audio_ack", "recovering", "replay", "failed", "pong"};
  // Returns the table's own entry and not the argument, so the view stays valid after the message
  // text is gone.
  for (auto name : kNames)
    if (name == type) return name;
  return std::nullopt;
}

}  // namespace parlino::asr::parlino
