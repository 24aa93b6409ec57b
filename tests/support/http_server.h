// An in-process HTTP/1.1 server on 127.0.0.1 for tests, plain or over TLS, that answers each request
// with a scripted reply and records every request it receives.
//
//   test::HttpServer server;                                   // listens on an ephemeral port
//   server.enqueue(test::Reply::json(401, R"({"detail":"expired"})"));
//   server.enqueue(test::Reply::json(200, R"({"ok":true})"));  // replies are used in order...
//   server.set_handler([](const test::RecordedRequest& r) {    // ...then the handler answers
//     return test::Reply::json(200, "{}");
//   });
//   ... client sends to server.base_url() + "/v1/x" ...
//   auto requests = server.requests();                          // method, target, headers, body
//
// Connections are kept alive (HTTP/1.1 keep-alive) unless a reply says otherwise, so tests can
// count how many connections a client opened and how many it closed. The server runs on its own thread; every method is
// thread-safe. Delays are real time. The destructor stops the server and closes every connection,
// also those held open by a reply whose body never ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_tls.h"

namespace parlino::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  HeaderList headers;  // in the order received, names as sent
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, 2 for the next ...

  // Value of the first header of that name (case-insensitive); null when absent.
  const std::string* header(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

// How the body of a reply ends.
enum class BodyEnd {
  Complete,  // Content-Length and the whole body
  Cut,       // Content-Length of the whole body, half of it sent, then the connection is closed
  Never,     // chunked; the body is sent as a first chunk, then nothing more until the server stops
  Chunked,   // chunked, without a declared length; the whole body, then the last chunk
};

struct Reply {
  std::uint16_t status = 200;
  HeaderList headers;  // sent in this order, after the status line (framing headers are added)
  std::string body;
  std::chrono::milliseconds delay_before_headers{0};
  std::chrono::milliseconds delay_before_body{0};
  BodyEnd end = BodyEnd::Complete;
  bool close_connection = false;  // "Connection: close" and close after the reply
  bool drop = false;              // close the connection after reading the request, answering nothing
  // Chunked: further chunks after the body, each sent after its pause.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
  // Called with a chunk's index just before it is written.
  std::function<void(std::size_t)> before_chunk;

  static Reply json(std::uint16_t status, std::string body);
  Reply& header(std::string name, std::string value);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct ServerOptions {
  std::optional<TlsIdentity> tls;  // serve HTTPS with this identity
  // TCP connections do not complete until this long after the server started: the listen queue
  // is kept full, so a client's connect stays pending (as against a host that does not answer).
  std::chrono::milliseconds accept_after{0};
  // Keep every request for `requests()`; without it only their count is kept, so a long-running
  // server stays small.
  bool record = true;
  std::uint16_t port = 0;  // the loopback port to listen on; 0: any free one
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;

  // Replies used once each, in order, before the handler is asked.
  void enqueue(Reply reply);
  // Answers requests when no enqueued reply is left; the default answers 200 with "{}".
  void set_handler(Handler handler);
  // Back to the default handler, returning once no call of an earlier one is still running: a
  // fixture whose handler reads its members calls it before they go.
  void reset_handler();

  std::vector<RecordedRequest> requests() const;  // with `record`
  std::size_t request_count() const;
  // Number of TCP connections accepted so far.
  std::size_t connection_count() const;
  // Waits (real time) until at least `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Connections that the client closed, also while a reply was delayed or its body unfinished.
  std::size_t closed_by_client_count() const;
  // Waits (real time) until the client closed at least `count` connections; false on time-out.
  bool wait_for_closed_by_client(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;  // support/http_server_impl.h

 private:
  std::shared_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that refuses connections (bound, never listening) for as long as it lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }
  std::string base_url() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace parlino::test
