#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <strings.h>
#include <thread>

#include "core/error.h"

namespace parlino::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string head_of(const Reply& reply) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                 std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (reply.end == BodyEnd::Never)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += fmt::format("Content-Length: {}\r\n", reply.body.size());
  if (reply.close_connection) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return &v;
  return nullptr;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) values.push_back(v);
  return values;
}

Reply Reply::json(std::uint16_t status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

struct HttpServer::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}

  ServerOptions options;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  std::uint16_t port = 0;
  std::optional<asio::ssl::context> ssl;
  std::optional<tcp::socket> plug;  // keeps the listen queue full while accepts are held back
  std::thread thread;

  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::deque<Reply> queue;
  Handler handler = [](const RecordedRequest&) { return Reply::json(200, "{}"); };
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t closed_by_client = 0;

  void note_closed_by_client() {
    std::lock_guard lock(m);
    ++closed_by_client;
    changed.notify_all();
  }

  Reply reply_for(const RecordedRequest& request) {
    Handler h;
    {
      std::lock_guard lock(m);
      requests.push_back(request);
      changed.notify_all();
      if (!queue.empty()) {
        Reply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      h = handler;
    }
    return h(request);
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(*io, d);
    co_await timer.async_wait(use_awaitable);
  }

  // Waits until `deadline` or until the client closed the connection (true). While the server
  // holds a reply back, a client sends nothing, so a readable socket means its end of the stream;
  // data that arrives all the same (a TLS alert) ends the watch, not the wait.
  asio::awaitable<bool> wait_unless_closed(tcp::socket& socket, asio::steady_timer::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(*io, deadline);
    beast::error_code timer_ec, wait_ec;
    auto first = co_await (timer.async_wait(asio::redirect_error(use_awaitable, timer_ec)) ||
                           socket.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, wait_ec)));
    if (first.index() == 0) co_return false;
    char byte;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      note_closed_by_client();
      co_return true;
    }
    co_await timer.async_wait(asio::redirect_error(use_awaitable, timer_ec));
    co_return false;
  }

  static tcp::socket& socket_of(tcp::socket& s) { return s; }
  static tcp::socket& socket_of(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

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

  asio::awaitable<void> connection(tcp::socket socket, std::size_t id) {
    try {
      socket.set_option(tcp::no_delay(true));
      if (ssl) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
        co_await serve(stream, id);
        beast::error_code ignored;
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
      } else {
        co_await serve(socket, id);
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
      }
    } catch (const std::exception&) {
      // A client that went away or failed the handshake: nothing to answer.
    }
  }

  asio::awaitable<void> accept_loop() {
    if (plug) {
      co_await pause(options.accept_after);
      tcp::socket held = co_await acceptor->async_accept(use_awaitable);  // the plug itself
      plug.reset();
    }
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      std::size_t id;
      {
        std::lock_guard lock(m);
        id = ++connections;
      }
      asio::co_spawn(*io, connection(std::move(socket), id), asio::detached);
    }
  }
};

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl& s = *impl_;
  if (s.options.tls) {
    s.ssl.emplace(asio::ssl::context::tls_server);
    s.ssl->use_certificate_chain(asio::buffer(s.options.tls->certificate_pem));
    s.ssl->use_private_key(asio::buffer(s.options.tls->private_key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor->open(endpoint.protocol());
  s.acceptor->set_option(tcp::acceptor::reuse_address(true));
  s.acceptor->bind(endpoint);
  s.port = s.acceptor->local_endpoint().port();
  if (s.options.accept_after.count() > 0) {
    // A backlog of 0 holds one completed connection; the plug takes that place, so the kernel
    // drops further connection requests until the plug is accepted.
    s.acceptor->listen(0);
    s.plug.emplace(*s.io);
    s.plug->connect(s.acceptor->local_endpoint());
  } else {
    s.acceptor->listen(asio::socket_base::max_listen_connections);
  }
  asio::co_spawn(*s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([impl = impl_.get()] { impl->io->run(); });
}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  s.io->stop();
  s.thread.join();
  s.plug.reset();
  s.acceptor.reset();
  // Destroying the context destroys the suspended connection coroutines, closing their sockets,
  // while everything they refer to is still alive.
  s.io.reset();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", port());
}

void HttpServer::enqueue(Reply reply) {
  std::lock_guard lock(impl_->m);
  impl_->queue.push_back(std::move(reply));
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests.size();
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->connections;
}

std::size_t HttpServer::closed_by_client_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->closed_by_client;
}

bool HttpServer::wait_for_closed_by_client(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->closed_by_client >= count; });
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fatal("refusing port: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fatal("refusing port: bind");
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace parlino::test
