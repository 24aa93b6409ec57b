// The HTTP client of the program: requests sent from runtime tasks, answered with a response whose
// body streams in as chunks.
//
//   net::Client client = PARLINO_TRY(net::ClientBuilder().connect_timeout(2s).build());
//   net::Request request{.method = "POST", .url = base + "/v1/x", .body = R"({"a":1})"};
//   request.headers.push_back({"Content-Type", "application/json"});
//   request.timeout = 15s;                      // bounds connecting, sending and the whole body
//   auto sent = co_await client.send(std::move(request));
//   net::Response response = PARLINO_CO_TRY(std::move(sent));
//   auto body = co_await response.bytes();              // Result<std::string>
//
// A client owns a connection pool (kept-alive connections are reused by later requests of the same
// client, never by another client), driven on the threads of the runtime whose task sent first.
// Copies share the pool; it ends when the last copy and the last response of it are gone, or
// with that runtime (unfinished transfers fail; a later request starts a new pool).
// TLS verifies the peer against the system trust store and checks the host name.
//
// A request leaves at most once: when a kept-alive connection dies after the request went out and
// before any answer, the call fails with an HttpError of kind Request instead of sending the request
// again on a new connection.
//
// Cancellation: a task aborted while it awaits send() or a body chunk cancels the transfer;
// dropping a Response before its body has ended closes the exchange (and its connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io_error.h"
#include "core/task.h"

namespace parlino::net {

using Duration = std::chrono::steady_clock::duration;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Value of the first header of that name (case-insensitive); null when absent.
const std::string* find_header(const Headers& headers, std::string_view name);

// An error of the HTTP client. The chain below it may hold an IoError and a TlsError.
struct HttpError {
  enum class Kind {
    Builder,  // the client or the request could not be built (invalid header value, bad URL ...)
    Connect,  // no connection: refused, unreachable, TLS handshake or verification failed
    Request,  // the exchange failed after connecting, before the response headers
    Body,     // reading the response body failed
    Decode,   // the body could not be decoded (a content encoding that was not asked for)
  };
  Kind kind;
  bool timeout = false;  // the connect or request time-out expired
  std::string message;
  // The connection, or the request's channel, closed before the answer was complete.
  bool closed_early = false;

  bool is_connect() const { return kind == Kind::Connect; }
  bool is_body() const { return kind == Kind::Body; }
};
std::string display_text(const HttpError& e);

// The operating-system error under a transport failure.
using parlino::IoError;
using parlino::io_error_kind;

// A TLS failure under a transport failure (handshake, certificate verification).
struct TlsError {
  enum class Failure {
    ProtocolInvalid,       // an unexpected or malformed message, a handshake fault of the peer
    CertificateMissing,    // the server presented no certificate
    ProtocolIncompatible,  // no common protocol version, cipher suite or application protocol
    PeerAlert,             // the peer sent an alert
    CertificateExpired,
    CertificateNotYetValid,
    CertificateRevoked,
    CertificateUntrusted,     // issued by an unknown authority
    CertificateNameMismatch,  // not valid for the server's name
    CertificateInvalid,       // any other certificate problem
    ServerNameInvalid,        // the server name cannot be used for TLS
    Other,
  };
  std::string message;
  Failure failure = Failure::Other;
};
std::string display_text(const TlsError& e);
// The failure a certificate verification result (OpenSSL's X509_V_*) names; none for X509_V_OK.
std::optional<TlsError::Failure> verification_failure(long verify_result);

// Told about each new connection that a request opens, from before its host name is resolved; a
// request served on a pooled connection reports nothing. Called on a runtime thread, one call at
// a time per client.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void connect_started() = 0;
  // Established (TCP and TLS) or failed; not called when the attempt is abandoned (a time-out
  // during connecting, a cancelled request).
  virtual void connect_finished() = 0;
};

// One named part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
  std::string data;
};

inline constexpr std::string_view kContentTypeHeader = "Content-Type";
inline constexpr std::string_view kJsonContentType = "application/json";

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent after the client's default headers, in order
  std::optional<std::string> body;
  // Sent as multipart/form-data in place of `body`, with a random boundary and its content type;
  // quotes and line breaks in names are escaped.
  std::optional<std::vector<FormPart>> form;
  std::optional<Duration> timeout;  // none: unbounded
  std::shared_ptr<ConnectionObserver> connection_observer;

  void add_header(std::string_view name, std::string value) { headers.push_back({std::string(name), std::move(value)}); }
  // A JSON text as the body, labelled with its content type.
  void set_json_body(std::string json) {
    add_header(kContentTypeHeader, std::string(kJsonContentType));
    body = std::move(json);
  }
  void set_form(std::vector<FormPart> parts) { form = std::move(parts); }
};

// Fails with an HttpError of kind Builder when a header name or value cannot be sent.
[[nodiscard]] Result<void> check_request(const Request& request);

namespace detail {
struct ClientCore;
struct Exchange;
}  // namespace detail

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  const Headers& headers() const;
  const std::string* header(std::string_view name) const { return find_header(headers(), name); }

  // The next piece of the body; none once the body has ended. An HttpError of kind Body (with
  // `timeout` when the request's time-out expired) when reading fails.
  [[nodiscard]] rt::Task<Result<std::optional<std::string>>> chunk();
  // The rest of the body.
  [[nodiscard]] rt::Task<Result<std::string>> bytes();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<detail::Exchange> exchange);
  std::unique_ptr<detail::Exchange> exchange_;
};

class Client {
 public:
  // Completes once the response headers have arrived (or the exchange failed before them).
  [[nodiscard]] rt::Task<Result<Response>> send(Request request) const;

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

// The transport libraries' one-time set-up (the TLS library reads its configuration), which the
// first build() otherwise does; safe to call from any thread, any number of times.
void initialize_transport();

class ClientBuilder {
 public:
  // Sent on every request of the client, before the request's own headers.
  ClientBuilder& default_header(std::string name, std::string value);
  // Bound on establishing a new connection (name resolution, TCP and TLS together).
  ClientBuilder& connect_timeout(Duration limit);
  // Trusts the CA certificates of this PEM file in addition to the system trust store.
  ClientBuilder& add_root_certificates(std::filesystem::path pem_file);

  [[nodiscard]] Result<Client> build() const;

 private:
  Headers default_headers_;
  std::optional<Duration> connect_timeout_;
  std::vector<std::filesystem::path> extra_roots_;
};

}  // namespace parlino::net
