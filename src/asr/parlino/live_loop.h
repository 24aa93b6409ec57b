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
#include "failure_diagnostics.h"

namespace parlino::asr::parlino {

inline constexpr auto kReadyTimeout = std::chrono::seconds(10);
inline constexpr auto kAckStall = std::chrono::seconds(15);
inline constexpr auto kPingInterval = std::chrono::seconds(5);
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
  std::uint64_t local_epoch = 1;
  std::string transport_phase = "connecting";
  std::string last_incoming_kind = "none";
  std::string last_server_event = "none";
  rt::Clock::time_point ready_timer = rt::Clock::now();
  rt::Clock::time_point ack_timer = ready_timer;
  rt::Clock::time_point ping_timer = ready_timer;
  std::optional<std::string> deferred_pong;
  std::uint64_t audio_completions_since_yield = 0;
  std::uint64_t text_frames = 0, binary_frames = 0, ping_frames = 0, pong_frames = 0, close_frames = 0;
  std::uint64_t json_pongs = 0, flushed_pings = 0;
  std::optional<std::uint16_t> close_code;
  // The latest remote failure's code, or the reason of a close frame.
  DiagnosticToken server_code;
  DiagnosticToken provider_error_code;
  DiagnosticToken provider_error_class;
  DiagnosticToken server_failure_stage;
  std::optional<ServerAudioProgress> server_progress;
  failure_diagnostics::FailureDiagnostic remote_failure;
  std::optional<PendingResultReceipt> pending_result_receipt;
  std::shared_ptr<WriterProgress> writer_progress = std::make_shared<WriterProgress>();
  std::shared_ptr<SocketIo> socket;  // the connection's I/O record; none before a connect
  rt::Clock::time_point created = ready_timer;
  rt::Clock::time_point periodic_timer = ready_timer;
  TransportMetrics metrics;

  // Submits through the writer; a refusal carries the site "writer_submit".
  [[nodiscard]] Result<void> submit(SocketWriter& writer, OutgoingMessage message, PendingWrite identity) const;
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
