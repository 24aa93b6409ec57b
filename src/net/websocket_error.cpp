/*
 * Builds WebSocketError values from an errno, from the name of an I/O kind or from a category
 * alone, and turns errors and TLS failures into text. The builders fill only the fields their
 * source knows, so the TLS failure and the upgrade response stay empty until the caller sets them.
 */
#include "net/websocket_error.h"

#include "core/io_error.h"

namespace parlino::net {

WebSocketError WebSocketError::io(int os_error, std::string message) {
  WebSocketError e;
  e.kind = Kind::Io;
  e.os_error = os_error;
  e.io_kind = io_error_kind(os_error);
  e.message = std::move(message);
  return e;
}

// Here os_error stays 0. The kind is kept as a view, so it must point to text that outlives the
// error, such as a literal.
WebSocketError WebSocketError::io_of_kind(std::string_view kind, std::string message) {
  WebSocketError e;
  e.kind = Kind::Io;
  e.io_kind = kind;
  e.message = std::move(message);
  return e;
}

WebSocketError WebSocketError::of(Kind kind, std::string message) {
  WebSocketError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string display_text(const WebSocketError& e) {
  // An Http error without a stored response falls back to its message.
  if (e.kind == WebSocketError::Kind::Http && e.response)
    return "HTTP error: " + std::to_string(e.response->status);
  return e.message;
}

std::string_view tls_failure_label(TlsError::Failure failure) {
  using F = TlsError::Failure;
  switch (failure) {
    case F::ProtocolInvalid: return "tls_protocol_invalid";
    case F::CertificateMissing: return "tls_certificate_missing";
    case F::ProtocolIncompatible: return "tls_protocol_incompatible";
    case F::PeerAlert: return "tls_peer_alert";
    case F::CertificateExpired: return "tls_certificate_expired";
    case F::CertificateNotYetValid: return "tls_certificate_not_yet_valid";
    case F::CertificateRevoked: return "tls_certificate_revoked";
    case F::CertificateUntrusted: return "tls_certificate_untrusted";
    case F::CertificateNameMismatch: return "tls_certificate_name_mismatch";
    case F::CertificateInvalid: return "tls_certificate_invalid";
    case F::ServerNameInvalid: return "tls_server_name_invalid";
    case F::Other: break;
  }
  return "tls_error";
}

}  // namespace parlino::net
