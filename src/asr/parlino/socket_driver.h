// What frames one connection's life beyond the live loop: the best-effort cancel message, the
// detached sender of `result_saved`, and the guard that sends the task-abandon request when a
// task ends by cancellation, an ingress stall or an account change.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "asr/parlino/session_context.h"
#include "asr/parlino/socket_writer.h"
#include "asr/transcript.h"
#include "auth/voice_cancel.h"

namespace parlino::asr::parlino {

inline constexpr auto kCancelFlushWait = std::chrono::milliseconds(200);

// The connection positions a cancel write is stamped with.
struct WritePosition {
  std::uint64_t socket_epoch = 0;
  std::uint64_t local_epoch = 0;
  std::uint64_t queued_offset = 0;
};

// Sends {"type":"cancel"} unless a write is pending and waits at most 200 ms for it; never fails.
rt::Task<void> cancel_socket(const SessionContext& context, SocketWriter& writer, WritePosition position);

inline constexpr auto kCloseAfterResultSaved = std::chrono::seconds(2);

// Sends `result_saved` once the history save confirms the result before the receipt's deadline;
// ends quietly otherwise. Always shuts the writer down. True when the message was written.
rt::Task<bool> send_result_saved(PendingResultReceipt receipt, SocketWriter writer,
                                 std::shared_ptr<SessionCancellation> cancellation,
                                 std::function<Result<void>()> ensure_account, PendingWrite identity);

class ActiveCancelOnDrop {
 public:
  ActiveCancelOnDrop(std::optional<auth::PreparedVoiceCancel> cancel, std::function<Result<void>()> ensure_account,
                     std::shared_ptr<SessionCancellation> cancellation, std::shared_ptr<std::atomic<bool>> exhausted)
      : cancel_(std::move(cancel)),
        ensure_account_(std::move(ensure_account)),
        cancellation_(std::move(cancellation)),
        exhausted_(std::move(exhausted)) {}
  ActiveCancelOnDrop(const ActiveCancelOnDrop&) = delete;
  ActiveCancelOnDrop& operator=(const ActiveCancelOnDrop&) = delete;
  ~ActiveCancelOnDrop();

 private:
  std::optional<auth::PreparedVoiceCancel> cancel_;
  std::function<Result<void>()> ensure_account_;
  std::shared_ptr<SessionCancellation> cancellation_;
  std::shared_ptr<std::atomic<bool>> exhausted_;
};

}  // namespace parlino::asr::parlino
