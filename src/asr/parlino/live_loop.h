// The live connection loop: one upgraded connection from its start message to the accepted final
// or a failure. It streams the replay buffer under the service's acknowledgement window, sends the
// finish once capture has ended, pings every 5 s, answers pings, applies every server event, and
// watches the cancellation, the budget, the ready time-out and the acknowledgement stall.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "asr/parlino/generations.h"
#include "asr/parlino/session_budget.h"
#include "asr/parlino/session_context.h"
#include "asr/parlino/socket.h"
#include "asr/parlino/socket_writer.h"
#include "asr/parlino/transport_metrics.h"
#include "failure/diagnostics.h"

namespace parlino::asr::parlino {

inline constexpr auto kReadyTimeout = std::chrono::seconds(10);
inline constexpr auto kAckStall = std::chrono::seconds(15);
inline constexpr auto kPingInterval = std::chrono::seconds(5);
inline constexpr auto kPeriodicReport = std::chrono::seconds(5);
inline constexpr auto kLoopTick = std::chrono::milliseconds(100);
inline constexpr std::uint64_t kDefaultWindow = 16000;
inline constexpr std::uint64_t kMaxWindow = 256000;
inline constexpr std::uint64_t kEarlyAudioCap = 32000;

// The per-connection transport record: positions, flags, timers and counters.
struct TransportState {
  std::uint64_t queued_offset = 0;
  std::uint64_t flushed_offset = 0;
  std::uint64_t acknowledged_samples = 0;
  std::uint64_t max_inflight_samples = kDefaultWindow;
  std::uint64_t local_submitted_end_sample = 0;
  std::uint64_t local_flushed_end_sample = 0;
  bool ready = false;
  bool start_flushed = false;
  bool finish_queued = false;
  bool finish_flushed = false;
  bool awaiting_ready = true;
  bool capture_eof_logged = false;
  bool first_ack_logged = false;  // in this local epoch
  std::uint64_t local_epoch = 0;
  std::string transport_phase = "connect_handshake";
  std::string last_incoming_kind = "none";
  std::string last_server_event = "none";
  rt::Clock::time_point created = rt::Clock::now();
  rt::Clock::time_point ready_timer = created;
  rt::Clock::time_point ack_timer = created;
  rt::Clock::time_point ping_timer = created;
  rt::Clock::time_point periodic_timer = created;
  std::optional<rt::Clock::time_point> last_incoming_at;
  std::optional<rt::Clock::time_point> last_ping_flushed_at;
  std::optional<rt::Clock::time_point> last_pong_at;
  std::optional<std::string> deferred_pong;
  std::uint64_t audio_completions_since_yield = 0;
  std::uint64_t text_frames = 0, binary_frames = 0, ping_frames = 0, pong_frames = 0, close_frames = 0;
  std::uint64_t json_pongs = 0, flushed_pings = 0;
  // Audio of this connection across its local epochs.
  std::uint64_t socket_queued_samples = 0, socket_flushed_samples = 0;
  std::uint64_t socket_frames_queued = 0, socket_frames_flushed = 0;
  // Writes: the one submitted and not yet taken back, the latest completion, and this local
  // epoch's first, last submitted and last flushed audio.
  std::optional<PendingWrite> pending_write;
  std::optional<rt::Clock::time_point> pending_write_at;
  std::optional<PendingWrite> completed_write;
  std::optional<PendingWrite> first_audio;
  std::optional<PendingWrite> last_submitted_audio;
  std::optional<PendingWrite> last_flushed_audio;
  std::optional<std::uint16_t> close_code;
  // The latest remote failure's code, or the reason of a close frame.
  DiagnosticToken server_code;
  DiagnosticToken provider_error_code;
  DiagnosticToken provider_error_class;
  DiagnosticToken server_failure_stage;
  std::optional<ServerAudioProgress> server_progress;
  std::optional<rt::Clock::time_point> server_progress_at;
  net::FailureDiagnostic remote_failure;
  std::optional<PendingResultReceipt> pending_result_receipt;
  std::shared_ptr<WriterProgress> writer_progress = std::make_shared<WriterProgress>();
  // The connection's I/O record; a fresh one until the attempt or the driver gives the connection's.
  std::shared_ptr<SocketIo> socket = std::make_shared<SocketIo>("", "", "", 0, created);
  TransportMetrics metrics;

  // Submits through the writer and notes the pending write; a refusal carries the site "writer_submit".
  [[nodiscard]] Result<void> submit(SocketWriter& writer, OutgoingMessage message, PendingWrite identity);
  // The writer gave the pending write back.
  void complete_write(const PendingWrite& identity);
  // Records the service's failure details of a "recovering" or "failed" event.
  void note_remote_failure(const nlohmann::json& payload, std::string_view task_id);
};

// The transport log at a named checkpoint: a writer-and-socket record, then a connection-progress
// record (WARN with the failure when `error` is given).
void log_transport(const SessionContext& context, const TransportState& record, const SessionBudget& budget,
                   std::string_view checkpoint, const Error* error);

// Ends the record's transport epoch: reports it, keeps the task's longest acknowledgement gap,
// clears the epoch's counters and audio records and starts the next epoch.
void reset_transport_epoch(SessionContext& context, TransportState& record, std::uint64_t socket_epoch);

// Messages already read from the socket, the claim a resumed connection starts from, and whether
// the start was already written.
struct ConnectionPrelude {
  std::optional<recovery_progress::RecoveryProgress> claim;
  std::deque<Result<WsMessage>> buffered;
  bool start_submitted = false;
};

// What the run loop shares with one connection.
struct AttemptShare {
  bool progressed = false;                            // the task's acknowledged audio moved forward
  std::optional<rt::Clock::duration> retry_delay;     // set by "recovering"
};

[[nodiscard]] rt::Task<Result<AsrTranscript>> drive_connection(SessionContext& context, SocketWriter& writer,
                                                               WebSocketConnection& connection, ConnectionPrelude prelude,
                                                               const AsrLease& permit, const SessionBudget& budget,
                                                               std::uint64_t socket_epoch, AttemptShare& share,
                                                               TransportState& record);


// One upgraded connection: starts its writer, runs the live loop, then hands the writer to the
// result-saved sender when a receipt is pending, or shuts it down.
[[nodiscard]] rt::Task<Result<AsrTranscript>> drive_socket(SessionContext& context, const AsrLease& permit,
                                                           const SessionBudget& budget, AttemptShare& share,
                                                           TransportState& record, std::uint64_t socket_epoch,
                                                           WebSocketConnection connection, ConnectionPrelude prelude);

}  // namespace parlino::asr::parlino
