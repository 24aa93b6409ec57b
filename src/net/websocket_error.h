// The error of the WebSocket client: where the connection, TLS, the WebSocket layer or the upgrade
// answer failed, typed at the place that reported it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace parlino::net {

// The upgrade answer of a server that refused the WebSocket upgrade.
struct UpgradeResponse {
  std::uint16_t status = 0;
  Headers headers;  // in the order received
  std::optional<std::string> body;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

struct WebSocketError {
  enum class Kind : std::uint8_t {
    ConnectionClosed,  // the close handshake has completed
    AlreadyClosed,     // used after it was closed
    Io,                // see io_kind and os_error
    Tls,               // see tls
    Capacity,          // a message or frame larger than accepted, or the write buffer full
    Protocol,          // a WebSocket protocol violation
    Utf8,              // a text message that is not UTF-8
    Attack,            // an attack attempt detected by the client
    Url,               // an invalid URL, or a request that cannot be formed
    Http,              // the upgrade was answered with a status other than 101
  };
  Kind kind = Kind::Io;
  std::string message;
  // Io: the kind of the I/O error ("connection_refused", "unexpected_eof", "invalid_data",
  // "invalid_input", "not_found", "timed_out" ... as io_error_kind names them); a static text.
  std::string_view io_kind = "other";
  int os_error = 0;  // Io: the errno value, 0 when the failure has none
  // Tls, or an Io failure that carries a TLS failure inside it.
  std::optional<TlsError::Failure> tls;
  std::optional<UpgradeResponse> response;  // Http

  static WebSocketError io(int os_error, std::string message);
  static WebSocketError io_of_kind(std::string_view kind, std::string message);
  static WebSocketError of(Kind kind, std::string message);
};
std::string display_text(const WebSocketError& e);

// "tls_certificate_untrusted", "tls_protocol_invalid" ... "tls_error".
std::string_view tls_failure_label(TlsError::Failure failure);

}  // namespace parlino::net
