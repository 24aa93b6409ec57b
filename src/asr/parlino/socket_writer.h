// The one writer of a connection: a task of its own that performs the connection's writes one at a
// time, each bounded by 5 s, media writes cut off at the task's send cut-off. Its owner submits
// without waiting and reads each write's completion from a channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "asr/feedback.h"
#include "asr/parlino/socket.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/runtime.h"

namespace parlino::asr::parlino {

inline constexpr auto kWriteTimeout = std::chrono::seconds(5);

enum class WriteKind : std::uint8_t { Start, Audio, Finish, Ping, Pong, Cancel, ResultSaved };
std::string_view write_kind_name(WriteKind kind);

struct PendingWrite {
  std::optional<std::uint32_t> generation;
  std::uint64_t socket_epoch = 0;
  std::uint64_t local_epoch = 0;
  std::uint64_t end_sample = 0;
  std::uint64_t samples = 0;
  bool sealed_after_audio = false;
  WriteKind kind = WriteKind::Start;
  bool operator==(const PendingWrite&) const = default;
};

struct WriteCompletion {
  PendingWrite identity;
  rt::Clock::duration elapsed{};
  std::optional<Error> error;
};

enum class WriterStage : std::uint8_t { Idle, WriterReceived, SinkFeed, SinkQueued, SinkFlush, FlushCompleted };
std::string_view writer_stage_name(std::uint8_t stage);

struct WriterProgress {
  std::atomic<std::uint64_t> writer_received_frames{0}, writer_received_bytes{0};
  std::atomic<std::uint64_t> sink_queued_frames{0}, sink_queued_bytes{0};
  std::atomic<std::uint64_t> local_flushed_frames{0}, local_flushed_bytes{0};
  std::atomic<std::uint64_t> queue_wait_ms{0};
  std::atomic<std::uint64_t> binary_writer_received_frames{0}, binary_writer_received_bytes{0};
  std::atomic<std::uint64_t> binary_sink_queued_frames{0}, binary_sink_queued_bytes{0};
  std::atomic<std::uint64_t> binary_local_flushed_frames{0}, binary_local_flushed_bytes{0};
  std::atomic<std::uint8_t> writer_stage{0};
};

// The ids a writer logs with.
struct WriterIdentity {
  std::string task_id;
  std::string recording_id;
  std::string client_connection_id;
};

class SocketWriter {
 public:
  static SocketWriter start(WebSocketWriter sink, WriterIdentity identity, AsrFeedback feedback,
                            std::uint64_t socket_epoch, std::shared_ptr<WriterProgress> progress);
  SocketWriter(SocketWriter&&) noexcept = default;
  SocketWriter& operator=(SocketWriter&&) = delete;
  ~SocketWriter();

  // Never waits: ServiceError while a write is pending, ConnectionLost once the writer has ended.
  [[nodiscard]] Result<void> submit(OutgoingMessage message, PendingWrite identity);
  // The next completion (the pending write is given back); none once the writer has ended.
  [[nodiscard]] rt::Task<std::optional<WriteCompletion>> completion();
  std::optional<WriteCompletion> poll_completion();
  const std::optional<PendingWrite>& pending() const { return pending_; }
  // Aborts the writer task and waits for it to end; clears the pending write.
  rt::Task<void> shutdown();

 private:
  SocketWriter() = default;
  WriterIdentity identity_;
  std::optional<PendingWrite> pending_;
  std::optional<rt::Sender<std::pair<OutgoingMessage, std::pair<PendingWrite, rt::Clock::time_point>>>> requests_;
  std::optional<rt::Receiver<WriteCompletion>> completions_;
  rt::JoinHandle<void> task_;
  std::uint64_t socket_epoch_ = 0;
};

}  // namespace parlino::asr::parlino
