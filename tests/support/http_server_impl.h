// The test HTTP server's state and its connection loop, shared by the plain and the TLS halves
// (split so that the two instantiations of the Beast loop compile in parallel).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "support/http_server.h"

namespace parlino::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// The status line and headers of a reply, framing included.
std::string head_of(const Reply& reply);

// The TLS server context (defined with the TLS half).
struct TlsContext;
std::shared_ptr<TlsContext> make_tls_context(const TlsIdentity& identity);

struct HttpServer::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}

  ServerOptions options;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  std::uint16_t port = 0;
  std::shared_ptr<TlsContext> tls;  // set when serving HTTPS
  std::optional<tcp::socket> plug;  // keeps the listen queue full while accepts are held back
  std::thread thread;

  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::deque<Reply> queue;
  Handler handler = [](const RecordedRequest&) { return Reply::json(200, "{}"); };
  std::size_t handler_calls = 0;  // calls of a handler still running
  std::vector<RecordedRequest> requests;  // with `options.record`
  std::size_t request_total = 0;
  std::size_t connections = 0;
  std::size_t closed_by_client = 0;

  void note_closed_by_client();

  Reply reply_for(const RecordedRequest& request);

  asio::awaitable<void> pause(std::chrono::milliseconds d);

  // Waits until `deadline` or until the client closed the connection (true). While the server
  // holds a reply back, a client sends nothing, so a readable socket means its end of the stream;
  // data that arrives all the same (a TLS alert) ends the watch, not the wait.
  asio::awaitable<bool> wait_unless_closed(tcp::socket& socket, asio::steady_timer::time_point deadline);

  // The TCP socket under a plain or a TLS stream.
  template <class Stream>
  static tcp::socket& socket_of(Stream& stream) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream;
    } else {
      return stream.next_layer();
    }
  }

  // A delay of a reply; true when the client closed the connection meanwhile.
  template <class Stream>
  asio::awaitable<bool> delay(Stream& stream, std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return false;
    co_return co_await wait_unless_closed(socket_of(stream), asio::steady_timer::clock_type::now() + d);
  }

  // Writes the reply; false when the client closed the connection before it was written.
  template <class Stream>
  asio::awaitable<bool> write_reply(Stream& stream, const Reply& reply) {
    if (co_await delay(stream, reply.delay_before_headers)) co_return false;
    co_await asio::async_write(stream, asio::buffer(head_of(reply)), use_awaitable);
    if (co_await delay(stream, reply.delay_before_body)) co_return false;
    switch (reply.end) {
      case BodyEnd::Complete:
        co_await asio::async_write(stream, asio::buffer(reply.body), use_awaitable);
        break;
      case BodyEnd::Cut:
        co_await asio::async_write(stream, asio::buffer(reply.body.data(), reply.body.size() / 2), use_awaitable);
        break;
      case BodyEnd::Chunked: {
        if (!reply.body.empty()) {
          const std::string size = fmt::format("{:x}\r\n", reply.body.size());
          co_await asio::async_write(stream, asio::buffer(size), use_awaitable);
          co_await asio::async_write(stream, asio::buffer(reply.body), use_awaitable);
          co_await asio::async_write(stream, asio::buffer(std::string_view("\r\n")), use_awaitable);
        }
        for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
          const auto& [pause, text] = reply.chunks[i];
          if (co_await delay(stream, pause)) co_return false;
          if (text.empty()) continue;
          if (reply.before_chunk) reply.before_chunk(i);
          std::string chunk = fmt::format("{:x}\r\n{}\r\n", text.size(), text);
          co_await asio::async_write(stream, asio::buffer(chunk), use_awaitable);
        }
        co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), use_awaitable);
        break;
      }
      case BodyEnd::Never: {
        if (!reply.body.empty()) {
          std::string chunk = fmt::format("{:x}\r\n{}\r\n", reply.body.size(), reply.body);
          co_await asio::async_write(stream, asio::buffer(chunk), use_awaitable);
        }
        co_await wait_unless_closed(socket_of(stream), asio::steady_timer::time_point::max());
        co_return false;
      }
    }
    co_return true;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t connection) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      beast::error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        const bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                               ec != http::error::end_of_stream;
        if (!malformed) note_closed_by_client();
        co_return;
      }
      const auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message.base())
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = message.body();
      request.connection = connection;
      const bool keep_alive = message.keep_alive();
      Reply reply = reply_for(request);
      if (reply.drop || !co_await write_reply(stream, reply)) co_return;
      if (reply.end == BodyEnd::Cut || reply.close_connection || !keep_alive) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket, std::size_t id);
  asio::awaitable<void> accept_loop();
};

// Serves one accepted connection over TLS.
asio::awaitable<void> serve_tls(HttpServer::Impl& server, tcp::socket socket, std::size_t id);

}  // namespace parlino::test
