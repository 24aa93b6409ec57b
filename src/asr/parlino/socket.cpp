/*
 * Opens a WebSocket over plain TCP or TLS for a voice task, logs each phase, and then carries the
 * messages. connect_socket() runs the steps in order on one Connect object, where each step leaves
 * what the next one needs and a guard closes a half-open socket if the connect is abandoned. After
 * the upgrade a LiveSocket holds the stream: its operations run on one strand, a read loop fills
 * the channel that receive() drains, and each write answers through a one-shot channel.
 * WebSocketConnection closes the socket when it is destroyed. The counters in SocketIo are relaxed
 * atomics for diagnostics and order nothing else.
 */
#include "asr/parlino/socket.h"

#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "asr/parlino/failure.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/name_resolver.h"
#include "platform/root_store.h"
#include "core/time.h"

namespace parlino::asr::parlino {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using WsKind = net::WebSocketError::Kind;

namespace {

constexpr std::uint64_t kProbeIntervalMs = 5000;

}  // namespace

// The numbers must stay in step with ConnectionPhase, whose values Connect::checkpoint() casts to
// this type. A value without a case is logged under the default name.
std::string_view phase_name(std::uint8_t code) {
  switch (code) {
    case 1: return "dns_resolve";
    case 2: return "tcp_connect";
    case 3: return "tls_config";
    case 4: return "tls_handshake";
    case 5: return "websocket_upgrade";
    default: return "connect_handshake";
  }
}

// ---- SocketIo ----

SocketIo::SocketIo(std::string task, std::string recording, std::string connection, std::uint64_t epoch,
                   rt::Clock::time_point start)
    : task_id(std::move(task)),
      recording_id(std::move(recording)),
      client_connection_id(std::move(connection)),
      started(start),
      socket_epoch(epoch) {}

std::uint64_t SocketIo::elapsed_ms() const { return whole_ms(rt::Clock::now() - started); }

// A forced call skips the rate limit and leaves next_probe_ms as it is, so it does not delay the
// next regular probe.
void SocketIo::probe(bool force) {
  const std::uint64_t elapsed = elapsed_ms();
  if (!force) {
    std::uint64_t next = next_probe_ms.load(kRelaxed);
    if (elapsed < next) return;
    // Of several concurrent callers only the one whose exchange succeeds goes on to log; the
    // others find the value changed and return. With the next probe due at 5000, a call at 5200
    // moves it to 10200.
    if (!next_probe_ms.compare_exchange_strong(next, elapsed + kProbeIntervalMs, kRelaxed)) return;
  }
  ProbeSnapshot snapshot;
  log::info(kLogTarget, "ASR TCP kernel counters (distinct from application acknowledgement)",
            {{"operation", "tcp_probe"},
             {"task_id", task_id},
             {"recording_id", recording_id},
             {"client_connection_id", client_connection_id},
             {"socket_epoch", socket_epoch},
             {"elapsed_ms", elapsed},
             {"tcp_probe_available", snapshot.tcp_probe_available},
             {"tcp_probe_reason", snapshot.tcp_probe_reason},
             {"tcp_probe_error_code", snapshot.tcp_probe_error_code},
             {"tcp_probe_returned_bytes", snapshot.tcp_probe_returned_bytes},
             {"tcp_state", snapshot.tcp_state},
             {"tcp_bytes_acked_available", snapshot.tcp_bytes_acked_available},
             {"tcp_read_bytes", tcp_read_bytes.load(kRelaxed)},
             {"tcp_write_bytes", tcp_write_bytes.load(kRelaxed)}});
  // The mutex guards only the stored pair, which last_probe() copies as a whole. Logging is done
  // before the lock is taken, so readers do not wait for it.
  std::lock_guard lock(probe_mutex_);
  last_probe_.emplace(rt::Clock::now(), std::move(snapshot));
}

std::optional<std::pair<rt::Clock::time_point, ProbeSnapshot>> SocketIo::last_probe() const {
  std::lock_guard lock(probe_mutex_);
  return last_probe_;
}

// ---- the observed TCP stream ----

namespace {

// A TCP socket that counts its reads and writes into the attempt's SocketIo.
class ObservedTcpStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = ObservedTcpStream;

  ObservedTcpStream(tcp::socket socket, std::shared_ptr<SocketIo> io) : socket_(std::move(socket)), io_(std::move(io)) {}
  ObservedTcpStream(ObservedTcpStream&&) = default;
  // A moved-from wrapper has a null io_, so the closing probe is logged once for the connection
  // and not once for each move.
  ~ObservedTcpStream() {
    if (io_) io_->probe(true);
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  // Returns the wrapper itself and not the socket. Asio's ssl::stream takes its lowest-layer type
  // from the stream beneath it, so the wrapper has to provide both the type and this accessor.
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  tcp::socket& socket() { return socket_; }
  void close() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          SocketIo& io = *io_;
          io.read_polls.fetch_add(1, kRelaxed);
          beast::error_code ec;
          // Zero bytes available means that the read will have to wait for the peer, which is what
          // read_pending counts.
          if (socket_.available(ec) == 0) io.read_pending.fetch_add(1, kRelaxed);
          const bool room = beast::buffer_bytes(b) > 0;
          // The completion is bound to the caller's own executor, with the socket's as the
          // fallback. Without this, wrapping the handler in a lambda would lose that association
          // and could run it off the strand.
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          // The lambda captures the counters and not `this`, so it does not depend on where the
          // wrapper lives when the read completes.
          socket_.async_read_some(
              b, asio::bind_executor(ex, [io = io_, room, h = std::move(handler)](beast::error_code e,
                                                                                  std::size_t n) mutable {
                if (e == asio::error::eof) {
                  // An end of file reported for a buffer without room is left out of the count.
                  if (room) io->read_eof.fetch_add(1, kRelaxed);
                  io->last_read_ms.store(io->elapsed_ms(), kRelaxed);
                } else if (e) {
                  io->read_errors.fetch_add(1, kRelaxed);
                } else {
                  io->tcp_read_bytes.fetch_add(n, kRelaxed);
                  io->last_read_ms.store(io->elapsed_ms(), kRelaxed);
                }
                // A real error forces a probe at once. Data and an orderly end of file only give
                // the rate-limited probe a chance to run.
                io->probe(e && e != asio::error::eof);
                std::move(h)(e, n);
              }));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          SocketIo& io = *io_;
          io.write_polls.fetch_add(1, kRelaxed);
          // Try at once; only a write that would block waits for the socket.
          beast::error_code ec;
          // In blocking mode the write_some() below could hold up the strand's thread, and
          // would_block would not be reported.
          socket_.non_blocking(true, ec);
          // A short write is allowed here: the composed write above this layer calls again with
          // what is left.
          const std::size_t n = socket_.write_some(b, ec);
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          // Shared by the immediate and the waiting path, so each write is counted exactly once,
          // when its outcome is known.
          auto finish = [io = io_](beast::error_code e, std::size_t written) {
            if (e) {
              io->write_errors.fetch_add(1, kRelaxed);
            } else {
              io->tcp_write_bytes.fetch_add(written, kRelaxed);
              io->last_write_ms.store(io->elapsed_ms(), kRelaxed);
            }
            io->probe(static_cast<bool>(e));
          };
          if (ec != asio::error::would_block && ec != asio::error::try_again) {
            finish(ec, n);
            // The handler is posted rather than called inline. Asio requires this of an initiating
            // function, and it keeps a run of immediate writes from nesting ever deeper on the
            // stack.
            asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            return;
          }
          io.write_pending.fetch_add(1, kRelaxed);
          socket_.async_write_some(
              b, asio::bind_executor(ex, [finish, h = std::move(handler)](beast::error_code e, std::size_t w) mutable {
                finish(e, w);
                std::move(h)(e, w);
              }));
        },
        token, buffers);
  }

 private:
  tcp::socket socket_;
  std::shared_ptr<SocketIo> io_;
};

// Beast finds this function and async_teardown() by argument-dependent lookup. They must stay in
// the namespace of the wrapper type, because Beast has no built-in handling for a custom stream.
void beast_close_socket(ObservedTcpStream& stream) { stream.close(); }

// Hands the closing steps to Beast's version for a TCP socket. It works on the wrapped socket
// directly, so bytes drained during teardown are missing from the counters.
template <class Handler>
void async_teardown(beast::role_type role, ObservedTcpStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
}

// ---- errors where they are reported ----

net::TlsError::Failure tls_failure_of(const beast::error_code& ec, long verify_result) {
  using F = net::TlsError::Failure;
  // The verification result is asked first because it says why a certificate was refused, while
  // the SSL error code only says that verification failed.
  if (const auto refused = net::verification_failure(verify_result)) return *refused;
  if (ec.category() != asio::error::get_ssl_category()) return F::Other;
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_UNEXPECTED_MESSAGE:
    case SSL_R_UNEXPECTED_RECORD:
    case SSL_R_BAD_PACKET_LENGTH:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_LENGTH_MISMATCH: return F::ProtocolInvalid;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_APPLICATION_PROTOCOL: return F::ProtocolIncompatible;
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_NO_CERTIFICATES_RETURNED: return F::CertificateMissing;
    case SSL_R_CERTIFICATE_VERIFY_FAILED: return F::CertificateInvalid;
    default: break;
  }
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  // OpenSSL reports an alert from the peer as this offset plus the alert number: with an offset of
  // 1000, alert 40 arrives as reason 1040. Local reasons are handled by the switch above.
  if (reason >= SSL_AD_REASON_OFFSET) return F::PeerAlert;
  return F::Other;
}

// Turns an error code from any layer into one WebSocketError. Specific codes are matched before
// whole categories, and whatever matches nothing is reported as a protocol error. `verify_result`
// matters only for errors of the SSL category.
Error ws_error(const beast::error_code& ec, long verify_result = X509_V_OK) {
  namespace we = websocket;
  if (ec == we::error::closed) return Error(net::WebSocketError::of(WsKind::ConnectionClosed, "Connection closed normally"));
  // Both codes also belong to the system category, so they must be caught before the category test
  // further down, which would report a local close as an I/O failure.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return Error(net::WebSocketError::of(WsKind::AlreadyClosed, "Trying to work with closed connection"));
  // These are the ways in which TCP, the HTTP parser and TLS report that the peer went away
  // without a proper close.
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated)
    return Error(net::WebSocketError::io_of_kind("unexpected_eof", "IO error: " + ec.message()));
  if (ec.category() == asio::error::get_ssl_category()) {
    auto e = net::WebSocketError::io_of_kind("invalid_data", "IO error: " + ec.message());
    e.tls = tls_failure_of(ec, verify_result);
    return Error(std::move(e));
  }
  if (ec == we::error::buffer_overflow || ec == we::error::message_too_big)
    return Error(net::WebSocketError::of(WsKind::Capacity, "Space limit exceeded: " + ec.message()));
  if (ec == we::error::bad_frame_payload)
    return Error(net::WebSocketError::of(WsKind::Utf8, "UTF-8 encoding error"));
  // Operating system errors keep their number, which connection_checkpoint() later logs as
  // os_error_code.
  if (ec.category() == beast::generic_category() || ec.category() == boost::system::system_category())
    return Error(net::WebSocketError::io(ec.value(), "IO error: " + ec.message()));
  return Error(net::WebSocketError::of(WsKind::Protocol, "WebSocket protocol error: " + ec.message()));
}

Error url_error(std::string message) { return Error(net::WebSocketError::of(WsKind::Url, "URL error: " + std::move(message))); }

// Checks length and characters label by label. "a..b" and ".a" fail because a dot meets an empty
// label, while "a.b." passes because the last label is not tested after the loop. Underscores are
// accepted along with letters, digits and hyphens.
bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Counts the character while testing it, so the 64th character of a label fails.
    if (!ok || ++label > 63) return false;
  }
  return true;
}

std::string hex_lower(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0x0f becomes "0f".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string_view tls_version_name(int version) {
  switch (version) {
    case TLS1_VERSION: return "TLSv1_0";
    case TLS1_1_VERSION: return "TLSv1_1";
    case TLS1_2_VERSION: return "TLSv1_2";
    case TLS1_3_VERSION: return "TLSv1_3";
    default: return "unknown";
  }
}

// Runs an asynchronous operation on the strand and waits for its completion without cancelling it.
// A cancelled wait leaves the operation running, so its completion handler must own everything the
// operation touches (the stream, the buffers it reads into).
template <class Value, class Start>
rt::Task<Value> on_strand(const Strand& strand, Start start) {
  auto [tx, rx] = rt::oneshot<Value>();
  // The operation is started on the strand because an Asio socket must not be used from two
  // threads at once, and a close may be posted there at the same time.
  asio::post(strand, [start = std::move(start), tx = std::move(tx)]() mutable {
    start([tx = std::move(tx)](Value v) mutable { tx.send(std::move(v)); });
  });
  auto value = co_await rx.recv();
  // An empty value means that the sender was destroyed without being called. No outcome exists to
  // return, so this is treated as a broken program and not as a network error.
  if (!value) fatal("socket operation ended without completing");
  co_return std::move(*value);
}

}  // namespace

// ---- the live connection ----

namespace detail {

// The part of a connection that does not depend on the stream type, so its users need not know
// whether TLS lies beneath. `inbound` is the sending end that the read loop fills and resets when
// it ends, and `receiver` is the end that WebSocketConnection reads. Both are empty until
// start_reading().
struct SocketCore : std::enable_shared_from_this<SocketCore> {
  explicit SocketCore(Strand s) : strand(std::move(s)) {}
  virtual ~SocketCore() = default;

  virtual void start_reading() = 0;
  virtual void write(OutgoingMessage message, rt::OneshotSender<Result<void>> reply) = 0;
  virtual void close_now() = 0;
  virtual void shutdown_send() = 0;

  void close() {
    // The posted closure owns a reference, so the object lasts until the close has run even if the
    // caller was its last owner.
    asio::post(strand, [self = shared_from_this()] { self->close_now(); });
  }

  Strand strand;
  net::UpgradeResponse response;
  std::optional<rt::Sender<Result<WsMessage>>> inbound;
  std::optional<rt::Receiver<Result<WsMessage>>> receiver;
};

}  // namespace detail

namespace {

// One connection over either stream type. Each pending operation captures a shared pointer to the
// object, so it outlives its own handlers. As the read loop always has such an operation pending,
// dropping outside references does not end it; closing the socket does.
template <class Next>
struct LiveSocket final : detail::SocketCore {
  template <class... Args>
  LiveSocket(Strand s, std::shared_ptr<ssl::context> c, Args&&... args)
      : SocketCore(std::move(s)), context(std::move(c)), ws(std::forward<Args>(args)...) {}

  auto self() { return std::static_pointer_cast<LiveSocket>(shared_from_this()); }

  void start_reading() override {
    // The channel is created before anything is posted, so receive() finds it as soon as the
    // connect returns, even if the strand has not run yet.
    auto [tx, rx] = rt::channel<Result<WsMessage>>();
    inbound.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    asio::post(strand, [me = self()] {
      // Beast invokes this callback only while a read is in progress, which read_next() sees to.
      // The pointer is weak because the stream stores the callback: a strong one would form a
      // cycle and the object would never be freed.
      me->ws.control_callback([weak = std::weak_ptr(me)](websocket::frame_type kind, beast::string_view payload) {
        auto s = weak.lock();
        // Close frames are skipped here because read_next() reports them together with their code
        // and reason.
        if (!s || !s->inbound || kind == websocket::frame_type::close) return;
        s->inbound->send(WsMessage{kind == websocket::frame_type::ping ? WsMessage::Kind::Ping : WsMessage::Kind::Pong,
                                   std::string(payload), std::nullopt, {}});
      });
      me->read_next();
    });
  }

  void read_next() {
    // Beast allows one outstanding read, and all reads share one buffer. The next read therefore
    // starts only from this handler, after the message has been copied out.
    ws.async_read(buffer, [me = self()](beast::error_code ec, std::size_t) {
      if (!me->inbound) return;
      if (ec == websocket::error::closed) {
        const auto& reason = me->ws.reason();
        WsMessage close{WsMessage::Kind::Close, {}, std::nullopt, std::string(reason.reason.data(), reason.reason.size())};
        // A close frame may carry no code; close_code then stays empty instead of holding a
        // made-up number.
        if (reason.code != websocket::close_code::none) close.close_code = static_cast<std::uint16_t>(reason.code);
        me->inbound->send(std::move(close));
        // Dropping the sender marks the end of the stream for the receiver. No further read is
        // started on this path, so the loop's reference to the object goes away as well.
        me->inbound.reset();
        return;
      }
      if (ec) {
        me->inbound->send(fail(ws_error(ec)));
        me->inbound.reset();
        return;
      }
      // got_text() describes the message just read, so it has to be asked before the next read
      // begins.
      me->inbound->send(WsMessage{me->ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                                  beast::buffers_to_string(me->buffer.data()), std::nullopt, {}});
      // Without this the next message would be appended to the one already delivered.
      me->buffer.consume(me->buffer.size());
      me->read_next();
    });
  }

  void write(OutgoingMessage message, rt::OneshotSender<Result<void>> reply) override {
    asio::post(strand, [me = self(), m = std::move(message), reply = std::move(reply)]() mutable {
      // Beast does not copy the bytes it sends. The completion handler shares ownership of this
      // string, which keeps it in place until the write has ended.
      auto payload = std::make_shared<std::string>(std::move(m.payload));
      // The trailing pack lets one handler serve both calls: async_pong() passes only an error,
      // async_write() also a byte count.
      auto done = [me, payload, reply = std::move(reply)](beast::error_code ec, auto&&...) mutable {
        reply.send(ec ? Result<void>(fail(ws_error(ec))) : Result<void>());
      };
      if (m.kind == OutgoingMessage::Kind::Pong) {
        // A WebSocket control frame holds at most 125 bytes, so a longer payload is cut to that
        // size.
        me->ws.async_pong(websocket::ping_data(payload->substr(0, websocket::ping_data::static_capacity)),
                          std::move(done));
        return;
      }
      // Text or binary is a setting of the stream and not an argument of the write, so it is set
      // anew for each message.
      me->ws.text(m.kind == OutgoingMessage::Kind::Text);
      me->ws.async_write(asio::buffer(*payload), std::move(done));
    });
  }

  // Closes the TCP socket directly, with no close frame and no TLS shutdown. Pending operations
  // then complete with an error and release their references. It must run on the strand, which is
  // why close() posts it.
  void close_now() override { beast::get_lowest_layer(ws).close(); }

  // Queued behind every write already started on the strand, so the FIN follows their bytes.
  void shutdown_send() override {
    asio::post(strand, [me = self()] {
      beast::error_code ignored;
      beast::get_lowest_layer(me->ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // Declared before `ws` and therefore destroyed after it. It is null for a plain connection.
  std::shared_ptr<ssl::context> context;  // outlives the stream
  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
};

using PlainSocket = LiveSocket<ObservedTcpStream>;
using TlsSocket = LiveSocket<ssl::stream<ObservedTcpStream>>;

// Closes whatever socket a connect holds when the connect is abandoned.
struct CloseOnDrop {
  // The guard holds the raw socket while TCP connects and the core once a live socket exists. Each
  // is reset when it passes to its next owner, so on success the destructor finds nothing to
  // close.
  std::shared_ptr<detail::SocketCore> core;
  std::shared_ptr<tcp::socket> socket;
  Strand strand;
  // The connect may be dropped on another thread while an operation is running, so the close is
  // posted to the strand instead of being done here.
  ~CloseOnDrop() {
    if (core) core->close();
    if (socket)
      asio::post(strand, [s = socket] {
        beast::error_code ignored;
        s->close(ignored);
      });
  }
};

}  // namespace

WebSocketConnection::WebSocketConnection(std::shared_ptr<detail::SocketCore> core) : core_(std::move(core)) {}
WebSocketConnection::WebSocketConnection(WebSocketConnection&&) noexcept = default;
// The old connection is closed explicitly. Replacing core_ alone would drop only one reference,
// and the read loop would keep the old socket open.
WebSocketConnection& WebSocketConnection::operator=(WebSocketConnection&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}
// A moved-from connection has a null core_, so its destructor closes nothing.
WebSocketConnection::~WebSocketConnection() { close(); }

void WebSocketConnection::close() {
  if (!core_) return;
  core_->close();
}

// Needs a connection that has not been moved from. An empty result means that the read loop has
// ended and no message is left.
rt::Task<std::optional<Result<WsMessage>>> WebSocketConnection::receive() {
  auto value = co_await core_->receiver->recv();
  co_return value;
}

std::optional<Result<WsMessage>> WebSocketConnection::poll_receive() { return core_->receiver->try_recv(); }

rt::Task<void> WebSocketConnection::close_after_peer(rt::Clock::duration limit) {
  if (!core_ || !core_->receiver) co_return;
  // Only the sending half is shut down, so what the peer still has to say can be read until it
  // closes its side.
  core_->shutdown_send();
  // The core is passed by value into the coroutine, so the wait holds its own reference to the
  // socket.
  auto drain = [](std::shared_ptr<detail::SocketCore> core) -> rt::Task<void> {
    for (;;) {
      auto next = co_await core->receiver->recv();
      // Stops at the end of the channel, at a read error or at the peer's close message. Other
      // messages are read and discarded.
      if (!next || !*next || (*next)->kind == WsMessage::Kind::Close) co_return;
    }
  };
  (void)co_await rt::timeout(limit, drain(core_));
  // Runs whether the peer closed in time or the limit ran out, so the socket does not stay half
  // open.
  close();
}

rt::Task<Result<void>> WebSocketConnection::send(OutgoingMessage message) {
  auto [tx, rx] = rt::oneshot<Result<void>>();
  core_->write(std::move(message), std::move(tx));
  auto result = co_await rx.recv();
  // Without a reply the write was dropped before it completed, so the caller gets the same error
  // as for a closed connection.
  if (!result) co_return fail(net::WebSocketError::of(WsKind::AlreadyClosed, "Trying to work with closed connection"));
  co_return std::move(*result);
}

// Queues the write and returns at once, so the caller can watch other things while it runs. The
// write goes ahead whether or not the receiver is kept.
rt::OneshotReceiver<Result<void>> WebSocketWriter::start_send(OutgoingMessage message) const {
  auto [tx, rx] = rt::oneshot<Result<void>>();
  core_->write(std::move(message), std::move(tx));
  // `rx` is a structured binding, which a return statement does not move by itself.
  return std::move(rx);
}

const net::UpgradeResponse& WebSocketConnection::response() const { return core_->response; }

// ---- connect ----

void ConnectionObserver::connection_checkpoint(const SocketIo& io, ConnectionProgress& progress, std::uint8_t phase,
                                               std::string_view outcome, const Error* error) const {
  const std::uint64_t elapsed = io.elapsed_ms();
  // Only "started" records the phase and its start time; the other outcomes measure from that
  // point. With "started" at 120 ms, a "success" at 165 ms logs a phase of 45 ms. A phase without
  // its own "started" would be measured from the one before.
  if (outcome == "started") {
    progress.phase.store(phase, kRelaxed);
    progress.phase_started_ms.store(elapsed, kRelaxed);
  }
  const std::uint64_t started = progress.phase_started_ms.load(kRelaxed);
  const net::WebSocketError* ws = error ? error->find<net::WebSocketError>() : nullptr;
  // Zero stands for no system error, so the log says separately whether the number means anything.
  const bool os_available = ws && ws->kind == WsKind::Io && ws->os_error != 0;
  const std::uint16_t status = ws && ws->kind == WsKind::Http && ws->response ? ws->response->status : 0;
  log::info(kLogTarget, "ASR connection phase boundary",
            {{"operation", "asr_connection_phase"},
             {"task_id", task_id},
             {"recording_id", recording_id},
             {"diagnostic_id", client_connection_id},
             {"client_connection_id", client_connection_id},
             {"socket_epoch", socket_epoch},
             {"attempt", socket_epoch},
             {"transport_phase", phase_name(phase)},
             {"outcome", outcome},
             {"phase_elapsed_ms", elapsed > started ? elapsed - started : 0},
             {"elapsed_ms", elapsed},
             {"transport_error", error ? error_transport_kind(*error) : std::string_view("none")},
             {"os_error_available", os_available},
             {"os_error_code", os_available ? ws->os_error : 0},
             {"status", status},
             {"tcp_read_bytes", io.tcp_read_bytes.load(kRelaxed)},
             {"tcp_write_bytes", io.tcp_write_bytes.load(kRelaxed)}});
}

namespace {

// One connect of a voice task: what its steps find, and the steps in the connection's order.
struct Connect {
  // Held by reference, so the observer must stay alive until connect_socket() has finished.
  const ConnectionObserver& observer;
  VoiceRequest request;
  std::shared_ptr<SocketIo> io;
  std::shared_ptr<ConnectionProgress> progress;
  // The target.
  std::string host, scheme, target, host_header;
  std::uint16_t port = 0;
  bool tls = false, is_ip = false, v6_literal = false;
  std::vector<platform::ResolvedAddress> addresses;
  // The connection so far; the guard closes it when the connect is abandoned.
  std::optional<Strand> strand;
  // Optional because the guard needs the strand, which exists only from connect_tcp() on.
  std::optional<CloseOnDrop> guard;
  // Holds the connected stream between connect_tcp() and the creation of the live socket, which
  // moves it out.
  std::optional<ObservedTcpStream> observed;

  void checkpoint(ConnectionPhase phase, std::string_view outcome, const Error* error = nullptr) const {
    observer.connection_checkpoint(*io, *progress, static_cast<std::uint8_t>(phase), outcome, error);
  }
  std::vector<log::Field> phase_fields(std::string_view phase) const {
    return {{"operation", "asr_connection_phase"},   {"task_id", observer.task_id},
            {"recording_id", observer.recording_id}, {"client_connection_id", observer.client_connection_id},
            {"socket_epoch", observer.socket_epoch}, {"transport_phase", phase}};
  }

  // 1. The URL's host, port and request target.
  Result<void> read_target() {
    auto uri = boost::urls::parse_uri(request.url);
    if (!uri) return fail(url_error(uri.error().message()));
    if (!uri->has_authority() || uri->encoded_host().empty()) return fail(url_error("empty host name"));
    v6_literal = uri->host_type() == boost::urls::host_type::ipv6;
    // host_address() returns an IPv6 literal without the brackets it has in a URL, as the address
    // parser expects. host_header keeps them.
    host = v6_literal ? uri->host_address() : uri->host();
    scheme = std::string(uri->scheme());
    if (uri->has_port()) {
      port = uri->port_number();
    } else if (scheme == "ws") {
      port = 80;
    } else if (scheme == "wss") {
      port = 443;
    } else {
      return fail(url_error("unsupported URL scheme"));
    }
    tls = scheme == "wss";
    target = std::string(uri->encoded_path());
    // An HTTP request target cannot be empty. A URL with the query x=1 and no path gives "/?x=1".
    if (target.empty()) target = "/";
    if (uri->has_query()) target += "?" + std::string(uri->encoded_query());
    is_ip = v6_literal || uri->host_type() == boost::urls::host_type::ipv4;
    // Taken from the URL as written, so the port appears in the header only if the URL names one.
    host_header = std::string(uri->encoded_host_and_port());
    log::info(kLogTarget, "ASR connection target metadata",
              {{"operation", "asr_connection_phase"},
               {"task_id", observer.task_id},
               {"recording_id", observer.recording_id},
               {"client_connection_id", observer.client_connection_id},
               {"socket_epoch", observer.socket_epoch},
               {"endpoint_scheme", scheme},
               {"endpoint_port", port},
               {"proxy_mode", "direct_tcp"}});
    return {};
  }

  // 3. The addresses: the literal one, or the resolver's on the blocking pool.
  rt::Task<Result<void>> resolve() {
    checkpoint(ConnectionPhase::DnsResolve, "started");
    // A literal address needs no lookup but still passes both checkpoints, so the log shows the
    // same phases for every successful connect.
    if (is_ip) {
      addresses.push_back({host, v6_literal, port});
    } else {
      // The lambda copies the resolver, host and port because a lookup on the blocking pool can go
      // on after the connect, and this object with it, is gone.
      auto lookup = [resolver = platform::name_resolver(), host = host, port = port] {
        return resolver->resolve(host, port);
      };
      auto resolved = co_await rt::spawn_blocking(lookup);
      if (!resolved) {
        const IoError* os = resolved.error().find<IoError>();
        // When the resolver's error carries no system code the number is 0, which the checkpoint
        // logs as not available.
        Error e(net::WebSocketError::io(os ? os->os_error : 0, "IO error: " + resolved.error().message()));
        checkpoint(ConnectionPhase::DnsResolve, "failed", &e);
        co_return fail(std::move(e));
      }
      addresses = std::move(*resolved);
    }
    checkpoint(ConnectionPhase::DnsResolve, "success");
    std::size_t v4 = 0;
    for (const auto& a : addresses) v4 += a.v6 ? 0 : 1;
    auto fields = phase_fields("dns_resolve");
    fields.insert(
        fields.end(),
        {{"address_count", addresses.size()}, {"address_v4_count", v4}, {"address_v6_count", addresses.size() - v4}});
    log::emit(log::Level::Info, kLogTarget, "ASR resolved address families", std::move(fields));
    co_return Result<void>();
  }

  // 4. TCP, one address after another; the first that connects is kept.
  rt::Task<Result<void>> connect_tcp() {
    checkpoint(ConnectionPhase::TcpConnect, "started");
    auto executor = co_await asio::this_coro::executor;
    // From here on the strand serializes what is done to the socket, including a close that the
    // guard posts from another thread.
    strand.emplace(asio::make_strand(asio::any_io_executor(executor)));
    guard.emplace(nullptr, nullptr, *strand);
    // Returned as it is when the address list is empty; otherwise each failed attempt replaces it,
    // so the caller sees the error of the last address.
    Error pending(net::WebSocketError::io_of_kind("invalid_input", "IO error: no resolved address"));
    std::shared_ptr<tcp::socket> socket;
    for (std::size_t index = 0; index < addresses.size() && !socket; ++index) {
      const auto& address = addresses[index];
      const auto attempt_started = rt::Clock::now();
      auto candidate = std::make_shared<tcp::socket>(*strand);
      // The guard takes the candidate before its connect starts, so abandoning the wait closes
      // this socket and ends the attempt.
      guard->socket = candidate;
      beast::error_code parse_error;
      const tcp::endpoint endpoint(asio::ip::make_address(address.ip, parse_error), address.port);
      auto start_connect = [candidate, endpoint](auto done) {
        // The handler holds the candidate too, so the socket outlives its own connect even if the
        // coroutine is gone.
        candidate->async_connect(endpoint,
                                 [candidate, done = std::move(done)](beast::error_code e) mutable { done(e); });
      };
      auto ec = co_await on_strand<beast::error_code>(*strand, start_connect);
      // An address that could not be parsed counts as failed whatever the connect reported, and
      // the loop moves on to the next one.
      if (parse_error) ec = parse_error;
      Error attempt_error = ec ? ws_error(ec) : Error("none");
      const net::WebSocketError* failed = ec ? attempt_error.find<net::WebSocketError>() : nullptr;
      auto fields = phase_fields("tcp_connect");
      fields.insert(fields.end(),
                    {{"progress_event", "address_attempt"},
                     {"address_index", index},
                     {"address_family", address.v6 ? "ipv6" : "ipv4"},
                     {"phase_elapsed_ms", whole_ms(rt::Clock::now() - attempt_started)},
                     {"outcome", ec ? "failed" : "success"},
                     {"transport_error", ec ? error_transport_kind(attempt_error) : std::string_view("none")},
                     {"os_error_code", failed ? failed->os_error : 0}});
      log::emit(log::Level::Info, kLogTarget, "ASR TCP address attempt completed", std::move(fields));
      if (ec)
        pending = std::move(attempt_error);
      else
        socket = std::move(candidate);
    }
    if (!socket) {
      checkpoint(ConnectionPhase::TcpConnect, "failed", &pending);
      co_return fail(std::move(pending));
    }
    checkpoint(ConnectionPhase::TcpConnect, "success");
    // Released before the socket is moved into the wrapper, since the guard would otherwise be
    // left holding an emptied object.
    guard->socket.reset();
    // Small messages (the end of the audio, result_saved) go out at once instead of waiting for the
    // acknowledgement of the frame before them.
    beast::error_code no_delay_error;
    socket->set_option(tcp::no_delay(true), no_delay_error);
    observed.emplace(std::move(*socket), io);
    co_return Result<void>();
  }

  // 5. The TLS client: the system's roots, the peer's name or address to verify, the SNI.
  Result<std::shared_ptr<TlsSocket>> configure_tls() {
    checkpoint(ConnectionPhase::TlsConfig, "started");
    const platform::RootCertificates roots = platform::root_store()->load();
    auto fields = phase_fields("tls_config");
    fields.insert(fields.end(),
                  {{"native_root_certificates", roots.certificates_der.size()}, {"native_root_errors", roots.errors}});
    log::emit(log::Level::Info, kLogTarget, "ASR native TLS trust store loaded", std::move(fields));
    // Without roots no certificate could be verified, so this ends here with a clear cause instead
    // of failing in the handshake.
    if (roots.certificates_der.empty()) {
      Error e(net::WebSocketError::io_of_kind("not_found", "IO error: no native root CA certificates found"));
      checkpoint(ConnectionPhase::TlsConfig, "failed", &e);
      return fail(std::move(e));
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    for (const auto& der : roots.certificates_der) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
      // A root that cannot be parsed is skipped, so a single bad entry in the system's store does
      // not prevent the connection.
      if (X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()))) {
        X509_STORE_add_cert(store, cert);
        // The store takes its own reference to the certificate, so this one has to be released.
        X509_free(cert);
      }
    }
    // Failed parses leave entries in OpenSSL's per-thread error queue, where a later TLS call on
    // this thread could take them for its own failure.
    ERR_clear_error();
    context->set_verify_mode(ssl::verify_peer);
    if (!is_ip && !valid_dns_name(host)) {
      auto e = net::WebSocketError::of(WsKind::Tls, "TLS error: invalid DNS name");
      e.tls = net::TlsError::Failure::ServerNameInvalid;
      return fail(std::move(e));
    }
    auto live = std::make_shared<TlsSocket>(*strand, context, std::move(*observed), *context);
    // The stream has now moved into the live socket, so the guard has to hold that one for the
    // handshake and the upgrade.
    guard->core = live;
    SSL* native = live->ws.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    // Names are matched against subjectAltName only: a certificate without one is not valid for
    // its subject's common name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // An address is compared with the certificate's IP entries and sent without SNI, which carries
    // DNS names only. A name is used for both the check and SNI. This must be set before the
    // handshake, which does the verifying.
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      SSL_set_tlsext_host_name(native, host.c_str());
    }
    checkpoint(ConnectionPhase::TlsConfig, "success");
    return live;
  }

  // 5. The TLS handshake.
  rt::Task<Result<void>> tls_handshake(std::shared_ptr<TlsSocket> live) {
    checkpoint(ConnectionPhase::TlsHandshake, "started");
    auto start_tls = [live](auto done) {
      live->ws.next_layer().async_handshake(ssl::stream_base::client,
                                            [live, done = std::move(done)](beast::error_code e) mutable { done(e); });
    };
    auto tls_ec = co_await on_strand<beast::error_code>(*strand, start_tls);
    if (tls_ec) {
      SSL* native = live->ws.next_layer().native_handle();
      Error e = ws_error(tls_ec, SSL_get_verify_result(native));
      // ws_error() fills in the TLS cause only for codes of the SSL category. A peer that simply
      // disconnects during the handshake gives another category, so the cause is added here and a
      // handshake failure always carries one.
      if (!e.find<net::WebSocketError>()->tls) {
        auto& ws = const_cast<net::WebSocketError&>(*e.find<net::WebSocketError>());
        ws.tls = tls_failure_of(tls_ec, SSL_get_verify_result(native));
      }
      checkpoint(ConnectionPhase::TlsHandshake, "failed", &e);
      co_return fail(std::move(e));
    }
    checkpoint(ConnectionPhase::TlsHandshake, "success");
    co_return Result<void>();
  }

  // 6. What the authenticated peer agreed: version, cipher suite, protocol, certificate.
  void log_peer(TlsSocket& live) const {
    SSL* native = live.ws.next_layer().native_handle();
    auto fields = phase_fields("tls_handshake");
    fields.push_back({"tls_protocol_version", tls_version_name(SSL_version(native))});
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(native))
      if (const char* name = SSL_CIPHER_standard_name(cipher)) fields.push_back({"tls_cipher_suite", name});
    const unsigned char* alpn = nullptr;
    unsigned alpn_length = 0;
    SSL_get0_alpn_selected(native, &alpn, &alpn_length);
    // The pointer stays null when no protocol was agreed; the empty view then logs "none".
    const std::string_view protocol(reinterpret_cast<const char*>(alpn), alpn ? alpn_length : 0);
    fields.push_back({"tls_alpn", protocol.empty()         ? "none"
                                  : protocol == "h2"       ? "h2"
                                  : protocol == "http/1.1" ? "http1"
                                                           : "other"});
    // This call returns a reference of its own, which is freed below. The SHA-256 digest has 32
    // bytes and is logged as 64 hex characters.
    if (X509* peer = SSL_get1_peer_certificate(native)) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned length = 0;
      if (X509_digest(peer, EVP_sha256(), digest, &length) == 1)
        fields.push_back({"tls_peer_certificate_sha256", hex_lower(digest, length)});
      X509_free(peer);
    }
    log::emit(log::Level::Info, kLogTarget, "ASR authenticated TLS peer metadata", std::move(fields));
  }

  // The WebSocket upgrade with the request's headers; a whole answer other than 101 is a refusal.
  template <class Live>
  rt::Task<Result<void>> upgrade(std::shared_ptr<Live> live) {
    checkpoint(ConnectionPhase::WebsocketUpgrade, "started");
    // Beast's handshake and idle timeouts and its keep-alive pings are turned off. The upgrade has
    // no time limit of its own here, so the caller has to bound the wait.
    live->ws.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // The stream stores the decorator, so the headers are copied into it rather than referenced
    // from a connect that may be gone.
    live->ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      // set() replaces a field of the same name: of repeated names the last one wins, and a
      // User-Agent is sent only if the request lists one.
      for (const auto& h : headers) req.set(h.name, h.value);
    }));
    auto response = std::make_shared<websocket::response_type>();
    // An abandoned connect leaves the upgrade running until the close reaches it, and the answer
    // is written when the read completes: the completion holds the stream and the answer.
    auto start_upgrade = [live, response, host_header = host_header, target = target](auto done) {
      live->ws.async_handshake(*response, host_header, target,
                               [live, response, done = std::move(done)](beast::error_code e) mutable { done(e); });
    };
    auto ec = co_await on_strand<beast::error_code>(live->strand, start_upgrade);
    net::UpgradeResponse answer;
    // The answer is copied before the error is examined, because a refusal has to carry its
    // status, headers and body.
    answer.status = static_cast<std::uint16_t>(response->result_int());
    for (const auto& field : *response)
      answer.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    if (!response->body().empty()) answer.body = response->body();
    if (ec) {
      Error e = ws_error(ec);
      // A connection lost inside the answer is an I/O failure, whatever part of a status line came
      // before.
      if (ec == websocket::error::upgrade_declined) {
        auto rejected = net::WebSocketError::of(WsKind::Http, fmt::format("HTTP error: {}", answer.status));
        rejected.response = std::move(answer);
        e = Error(std::move(rejected));
      }
      checkpoint(ConnectionPhase::WebsocketUpgrade, "failed", &e);
      co_return fail(std::move(e));
    }
    checkpoint(ConnectionPhase::WebsocketUpgrade, "success");
    live->response = std::move(answer);
    co_return Result<void>();
  }

  // The upgrade, then the socket reading: from here the connection owns it.
  template <class Live>
  rt::Task<Result<void>> open(std::shared_ptr<Live> live) {
    auto upgraded = co_await upgrade(live);
    PARLINO_CO_TRY(std::move(upgraded));
    // The connection is established, so the guard lets go. If it still held the core, the end of
    // the connect would close a working socket.
    guard->core.reset();
    live->start_reading();
    co_return Result<void>();
  }
};

}  // namespace

rt::Task<Result<WebSocketConnection>> ConnectionObserver::connect_socket(
    VoiceRequest request, std::shared_ptr<SocketIo> io, std::shared_ptr<ConnectionProgress> progress) const {
  // Everything the steps share lives in this object. When a step fails, returning its error
  // destroys the object, and its guard then closes whatever was open.
  Connect connect{*this, std::move(request), std::move(io), std::move(progress)};
  PARLINO_CO_TRY(connect.read_target());
  auto resolved = co_await connect.resolve();
  PARLINO_CO_TRY(std::move(resolved));
  auto connected = co_await connect.connect_tcp();
  PARLINO_CO_TRY(std::move(connected));
  if (!connect.tls) {
    auto live = std::make_shared<PlainSocket>(*connect.strand, nullptr, std::move(*connect.observed));
    // Set before the first wait on the live socket, so abandoning the upgrade closes it.
    connect.guard->core = live;
    auto opened = co_await connect.open(live);
    PARLINO_CO_TRY(std::move(opened));
    co_return WebSocketConnection(live);
  }
  auto live = PARLINO_CO_TRY(connect.configure_tls());
  auto secured = co_await connect.tls_handshake(live);
  PARLINO_CO_TRY(std::move(secured));
  // Placed between handshake and upgrade, so the peer's details are logged even when the upgrade
  // is refused.
  connect.log_peer(*live);
  auto opened = co_await connect.open(live);
  PARLINO_CO_TRY(std::move(opened));
  co_return WebSocketConnection(live);
}

}  // namespace parlino::asr::parlino
