// One WebSocket connection of a voice task: name resolution, TCP over each resolved address in
// turn, TLS against the system roots for `wss`, the WebSocket upgrade, and the bookkeeping that
// outlives the connect (the phase in progress, the socket's I/O counters, rate-limited probes).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "asr/parlino/protocol.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task.h"
#include "net/websocket_error.h"

namespace parlino::asr::parlino {

// The socket's counters and flags are read across threads without ordering other memory.
inline constexpr auto kRelaxed = std::memory_order_relaxed;

enum class ConnectionPhase : std::uint8_t {
  None = 0,
  DnsResolve = 1,
  TcpConnect = 2,
  TlsConfig = 3,
  TlsHandshake = 4,
  WebsocketUpgrade = 5,
};
// "dns_resolve" ... "websocket_upgrade"; "connect_handshake" for 0 and unknown codes.
std::string_view phase_name(std::uint8_t code);

struct ConnectionProgress {
  std::atomic<std::uint64_t> phase_started_ms{0};
  std::atomic<std::uint8_t> phase{0};
};

// What one socket probe reports. This platform reads no kernel counters.
struct ProbeSnapshot {
  bool tcp_probe_available = false;
  std::string tcp_probe_reason = "platform_not_supported";
  std::int32_t tcp_probe_error_code = 0;
  std::int32_t tcp_probe_returned_bytes = 0;
  std::int32_t tcp_state = 0;
  bool tcp_bytes_acked_available = false;
};

class SocketIo {
 public:
  SocketIo(std::string task_id, std::string recording_id, std::string client_connection_id, std::uint64_t socket_epoch,
           rt::Clock::time_point started = rt::Clock::now());

  const std::string task_id;
  const std::string recording_id;
  const std::string client_connection_id;
  const rt::Clock::time_point started;
  const std::uint64_t socket_epoch;

  std::atomic<std::uint64_t> next_probe_ms{0};
  std::atomic<std::uint64_t> tcp_read_bytes{0};
  std::atomic<std::uint64_t> tcp_write_bytes{0};
  std::atomic<std::uint64_t> read_polls{0};
  std::atomic<std::uint64_t> write_polls{0};
  std::atomic<std::uint64_t> read_pending{0};
  std::atomic<std::uint64_t> write_pending{0};
  std::atomic<std::uint64_t> read_errors{0};
  std::atomic<std::uint64_t> write_errors{0};
  std::atomic<std::uint64_t> read_eof{0};
  std::atomic<std::uint64_t> last_read_ms{0};
  std::atomic<std::uint64_t> last_write_ms{0};

  // Whole milliseconds since `started`.
  std::uint64_t elapsed_ms() const;
  // At most once per 5 s unless forced.
  void probe(bool force);
  std::optional<std::pair<rt::Clock::time_point, ProbeSnapshot>> last_probe() const;

 private:
  mutable std::mutex probe_mutex_;
  std::optional<std::pair<rt::Clock::time_point, ProbeSnapshot>> last_probe_;
};

// A message read from the service.
struct WsMessage {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;
  std::optional<std::uint16_t> close_code;  // Close: none when the frame carried no code
  std::string close_reason;
};

// A message for the service.
struct OutgoingMessage {
  enum class Kind : std::uint8_t { Text, Binary, Pong };
  Kind kind = Kind::Text;
  std::string payload;
};

namespace detail {
struct SocketCore;
}

// The write half of a connection: hands one message to the socket and yields its flush.
class WebSocketWriter {
 public:
  // Queues the message on the socket; the receiver yields the outcome once it is written.
  rt::OneshotReceiver<Result<void>> start_send(OutgoingMessage message) const;

 private:
  friend class WebSocketConnection;
  explicit WebSocketWriter(std::shared_ptr<detail::SocketCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SocketCore> core_;
};

// An upgraded WebSocket. The read half is a reader that queues every message (pings and pongs
// too; the WebSocket layer answers pings itself). One write at a time. Dropping the connection
// closes the socket; nothing sends a close frame.
class WebSocketConnection {
 public:
  WebSocketConnection(WebSocketConnection&&) noexcept;
  WebSocketConnection& operator=(WebSocketConnection&&) noexcept;
  ~WebSocketConnection();

  // The next message; an error (a WebSocketError) when reading failed; none after a close frame
  // or an error has been delivered. Cancel-safe.
  [[nodiscard]] rt::Task<std::optional<Result<WsMessage>>> receive();
  // A message already queued, without waiting.
  std::optional<Result<WsMessage>> poll_receive();
  // Sends one message and waits until it is written. A cancelled wait leaves the write running.
  [[nodiscard]] rt::Task<Result<void>> send(OutgoingMessage message);
  // A write half sharing this connection (it does not keep the socket open).
  WebSocketWriter writer() const { return WebSocketWriter(core_); }
  // The server's 101 answer.
  const net::UpgradeResponse& response() const;
  // Closes the socket now (the reader then ends with an error).
  void close();
  // Ends the sending direction after what was written, reads and drops what still arrives until
  // the service ends the connection or `limit` passes, then closes. A socket closed while the
  // service still answers is reset, and the service can lose what was last written to it.
  [[nodiscard]] rt::Task<void> close_after_peer(rt::Clock::duration limit);

 private:
  friend struct ConnectionObserver;
  explicit WebSocketConnection(std::shared_ptr<detail::SocketCore> core);
  std::shared_ptr<detail::SocketCore> core_;
};

// The identity of one connection attempt, for its records.
struct ConnectionObserver {
  std::string task_id;
  std::string recording_id;
  std::string client_connection_id;
  std::uint64_t socket_epoch = 0;

  // No time limit of its own: callers bound it. Fails with a WebSocketError.
  [[nodiscard]] rt::Task<Result<WebSocketConnection>> connect_socket(VoiceRequest request, std::shared_ptr<SocketIo> io,
                                                                     std::shared_ptr<ConnectionProgress> progress) const;
  void connection_checkpoint(const SocketIo& io, ConnectionProgress& progress, std::uint8_t phase,
                             std::string_view outcome, const Error* error) const;
};

}  // namespace parlino::asr::parlino
