/*
 * Serves scripted HTTP or HTTPS replies on the loopback address for client tests. The constructor
 * binds and listens, then starts one thread that runs the accept loop and a coroutine for each
 * connection. reply_for counts a request and picks its reply, from the queue first and else from
 * the handler. Test threads share the queue, handler and counters with it under one mutex and wait
 * on one condition variable for changes.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/status.hpp>

#include "core/error.h"
#include "support/http_server_impl.h"

namespace parlino::test {
namespace {

// Compares lengths first, which also bounds strncasecmp: a string_view need not end in a null
// character.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Builds the status line and headers, without the body. For Reply::json(200, "{}") with a plain
// body end that is "HTTP/1.1 200 OK", the Content-Type, "Content-Length: 2" and an empty line.
std::string head_of(const Reply& reply) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                 std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (reply.end == BodyEnd::Never || reply.end == BodyEnd::Chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += fmt::format("Content-Length: {}\r\n", reply.body.size());
  if (reply.close_connection) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Returns the first match, ignoring case, or null. The pointer is into this request's headers and
// is valid only as long as they are.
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

Reply HttpServer::Impl::reply_for(const RecordedRequest& request) {
  Handler h;
  {
    std::lock_guard lock(m);
    // Counted even when recording is off, so wait_for_requests works without stored requests.
    ++request_total;
    if (options.record) requests.push_back(request);
    changed.notify_all();
    if (!queue.empty()) {
      Reply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    // Copied under the lock and called without it, so a handler may itself use the server, for
    // instance to enqueue, and set_handler may replace it while it runs.
    h = handler;
    ++handler_calls;
  }
  // Takes the call off the count also when the handler throws; otherwise reset_handler would wait
  // forever.
  struct Ended {
    Impl& impl;
    ~Ended() {
      std::lock_guard lock(impl.m);
      --impl.handler_calls;
      impl.changed.notify_all();
    }
  } ended{*this};
  return h(request);
}

asio::awaitable<void> HttpServer::Impl::pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  // Suspends only this coroutine; the one server thread goes on serving the others.
  asio::steady_timer timer(*io, d);
  co_await timer.async_wait(use_awaitable);
}

void HttpServer::Impl::note_closed_by_client() {
  std::lock_guard lock(m);
  ++closed_by_client;
  changed.notify_all();
}

// Waits until the deadline and returns false, or returns true as soon as the client is found to
// have closed the connection.
asio::awaitable<bool> HttpServer::Impl::wait_unless_closed(tcp::socket& socket, asio::steady_timer::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(*io, deadline);
  beast::error_code timer_ec, wait_ec;
  auto first = co_await (timer.async_wait(asio::redirect_error(use_awaitable, timer_ec)) ||
                         socket.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, wait_ec)));
  if (first.index() == 0) co_return false;
  char byte;
  // MSG_PEEK leaves the byte for the next real read. 0 means the client closed in order, and an
  // error other than "would block" that the connection broke.
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    note_closed_by_client();
    co_return true;
  }
  // Unread bytes keep the socket readable, so waiting on it again would return at once; from here
  // only the timer counts. Its expiry is unchanged, so the deadline stays the same.
  co_await timer.async_wait(asio::redirect_error(use_awaitable, timer_ec));
  co_return false;
}

asio::awaitable<void> HttpServer::Impl::connection(tcp::socket socket, std::size_t id) {
  try {
    // Sends small writes at once, so that parts of a reply written separately are not held back to
    // be joined.
    socket.set_option(tcp::no_delay(true));
    if (tls) {
      co_await serve_tls(*this, std::move(socket), id);
    } else {
      co_await serve(socket, id);
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
  } catch (const std::exception&) {
    // A client that went away or failed the handshake: nothing to answer.
  }
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  if (plug) {
    co_await pause(options.accept_after);
    // The plug was the first to connect, so it is the first accepted. Taking it here keeps it out
    // of the connection count and away from the serving code.
    tcp::socket held = co_await acceptor->async_accept(use_awaitable);  // the plug itself
    plug.reset();
  }
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
    // Ends accepting only; connections already spawned go on.
    if (ec) co_return;
    std::size_t id;
    {
      std::lock_guard lock(m);
      id = ++connections;
    }
    asio::co_spawn(*io, connection(std::move(socket), id), asio::detached);
  }
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl& s = *impl_;
  if (s.options.tls) s.tls = make_tls_context(*s.options.tls);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), s.options.port);
  s.acceptor->open(endpoint.protocol());
  s.acceptor->set_option(tcp::acceptor::reuse_address(true));
  s.acceptor->bind(endpoint);
  // Read back after the bind, because with a requested port of 0 the system chooses one.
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
  // Started last, when the socket is listening, so a client can address the server as soon as the
  // constructor returns. The thread holds a bare pointer, which the join in the destructor makes
  // sound.
  s.thread = std::thread([impl = impl_.get()] { impl->io->run(); });
}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  s.io->stop();
  // From here on no other thread touches the state, so the rest needs no lock.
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

// Returns once no handler call is running, so the caller may then destroy what the old handler
// refers to. Must not be called from a handler: its own call would keep the count above zero.
// Queued replies stay.
void HttpServer::reset_handler() {
  std::unique_lock lock(impl_->m);
  impl_->handler = [](const RecordedRequest&) { return Reply::json(200, "{}"); };
  impl_->changed.wait(lock, [&] { return impl_->handler_calls == 0; });
}

// Returns a copy, which the test can read while the server goes on recording.
std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->request_total;
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->connections;
}

std::size_t HttpServer::closed_by_client_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->closed_by_client;
}

// The count is a total since the server started, not since this call: after 2 earlier closings,
// wait for 3 to see one more. Returns false when the limit passes first.
bool HttpServer::wait_for_closed_by_client(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->closed_by_client >= count; });
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->request_total >= count; });
}

// Binds a port and never listens on it, so connection attempts are refused while the open socket
// keeps the port from being given to others.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fatal("refusing port: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still 0, so the bind lets the system choose a free port, and getsockname then
  // writes the chosen one into address.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fatal("refusing port: bind");
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace parlino::test
