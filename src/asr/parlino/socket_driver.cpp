/*
 * Sends the last messages of a connection and, from a destructor, the request that abandons a
 * task. Both message senders follow SocketWriter's one-slot protocol: check pending(), submit,
 * then await completion(), which frees the slot. cancel_socket borrows the writer and leaves it
 * running, while send_result_saved owns it and shuts it down before returning. The destructor uses
 * no writer; it spawns its request on the current runtime.
 */
#include "asr/parlino/socket_driver.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "asr/parlino/failure.h"
#include "core/log.h"
#include "core/runtime.h"

namespace parlino::asr::parlino {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Waits for the confirmation until the receipt's deadline, then for a pending write, then sends. A
// confirmation that made the deadline is sent however late this task runs after it: the save was
// told it reached the sender.
// True when the message was written.
rt::Task<bool> deliver_result_saved(PendingResultReceipt& receipt, SocketWriter& writer,
                                    const SessionCancellation& cancellation,
                                    const std::function<Result<void>()>& ensure_account, PendingWrite identity) {
  // Built before the next line moves the receipt, and its ids with it, into the local that
  // await_message consumes.
  const std::string message = result_saved_message(receipt.result_id, receipt.task_id);
  PendingResultReceipt waiting = std::move(receipt);
  const bool confirmed = co_await std::move(waiting).await_message();
  if (!confirmed) co_return false;
  if (writer.pending()) {
    // submit refuses a second write while one is pending, so the earlier one is awaited first. No
    // completion, or one with an error, means the writer task has ended and nothing more can be
    // sent.
    auto done = co_await writer.completion();
    if (!done || done->error) co_return false;
  }
  // Checked after both waits, because a cancellation or account change can arrive while this
  // coroutine is suspended. Nothing suspends between these checks and submit.
  if (cancellation.is_cancelled()) co_return false;
  if (ensure_account && !ensure_account()) co_return false;
  OutgoingMessage text{OutgoingMessage::Kind::Text, message};
  if (!writer.submit(std::move(text), identity)) co_return false;
  auto done = co_await writer.completion();
  co_return done && !done->error;
}

}  // namespace

rt::Task<void> cancel_socket(const SessionContext& context, SocketWriter& writer, WritePosition position) {
  std::string_view outcome;
  if (writer.pending()) {
    // Another write may take up to kWriteTimeout, 5 s, far beyond the 200 ms allowed here, so it
    // is not waited for.
    outcome = "writer_busy";
  } else {
    // queued_offset fills end_sample and samples is 0, so with an offset of 3200 the writer logs
    // both start and end as 3200.
    const PendingWrite identity{context.generation, position.socket_epoch, position.local_epoch,
                                position.queued_offset, 0, false, WriteKind::Cancel};
    OutgoingMessage message{OutgoingMessage::Kind::Text, cancel_message()};
    if (!writer.submit(std::move(message), identity)) {
      outcome = "queue_failed";
    } else {
      // The result has three layers: empty outside when the 200 ms ran out, empty inside when the
      // completion channel closed, then the write's own error. After a deadline the write stays
      // pending, since completion() clears it only on receipt.
      auto done = co_await rt::timeout(kCancelFlushWait, writer.completion());
      if (!done) {
        outcome = "deadline";
      } else if (!*done) {
        outcome = "writer_closed";
      } else if ((*done)->error) {
        const Error& error = *(*done)->error;
        log::warn(kLogTarget, "Cancellation socket write failed; task cancel fallback remains responsible",
                  {{"operation", "asr_cancel_transport"},
                   {"task_id", context.task_id},
                   {"recording_id", context.recording_id},
                   {"client_connection_id", context.client_connection_id},
                   {"socket_epoch", position.socket_epoch},
                   {"local_epoch", position.local_epoch},
                   {"generation", context.generation.value_or(0)},
                   {"error_site", "write_cancel"},
                   {"error_class", error_class(error)},
                   {"transport_error", error_transport_kind(error)},
                   {"outcome", "failed"}});
        outcome = "write_failed";
      } else {
        outcome = "flushed";
      }
    }
  }
  log::info(kLogTarget, "Cancellation transport attempt completed",
            {{"operation", "asr_cancel_transport"},
             {"task_id", context.task_id},
             {"recording_id", context.recording_id},
             {"client_connection_id", context.client_connection_id},
             {"socket_epoch", position.socket_epoch},
             {"local_epoch", position.local_epoch},
             {"generation", context.generation.value_or(0)},
             {"outcome", outcome}});
}

rt::Task<bool> send_result_saved(PendingResultReceipt receipt, SocketWriter writer,
                                 std::shared_ptr<SessionCancellation> cancellation,
                                 std::function<Result<void>()> ensure_account, PendingWrite identity) {
  // The confirmation is bounded by the receipt's deadline; a confirmed message then has one more
  // window for the pending write and its own.
  const auto deadline = receipt.deadline + kResultSavedWindow;
  auto cancelled = cancellation->wait();
  // The delivery borrows receipt, writer and ensure_account from this coroutine's frame, so it
  // must finish or be dropped before this function returns.
  auto bounded = rt::timeout(deadline - rt::Clock::now(),
                             deliver_result_saved(receipt, writer, *cancellation, ensure_account, identity));
  bool written = false;
  if (!cancellation->is_cancelled()) {
    auto first = co_await (std::move(cancelled) || std::move(bounded));
    // Index 0 is the cancellation, index 1 the delivery. A timeout leaves `sent` without a value,
    // so only a delivery that itself returned true counts.
    if (auto* sent = std::get_if<1>(&first); sent && *sent) written = **sent;
  }
  // Reached after success, timeout and cancellation alike. It also empties the task handle,
  // without which the writer's destructor would log an aborted transport.
  co_await writer.shutdown();
  co_return written;
}

// Acts on a cancellation, a set exhausted flag or a failing account check. A null pointer or empty
// function counts as no reason, and the account is checked only when neither flag is set.
ActiveCancelOnDrop::~ActiveCancelOnDrop() {
  const bool cancelled = cancellation_ && cancellation_->is_cancelled();
  const bool exhausted = exhausted_ && exhausted_->load();
  if (!cancelled && !exhausted && (!ensure_account_ || ensure_account_())) return;
  auto cancel = std::exchange(cancel_, std::nullopt);
  if (!cancel) return;
  // A destructor cannot await, so the request runs as a task of its own. Without a current runtime
  // nothing is sent.
  rt::Runtime* runtime = rt::Runtime::try_current();
  if (!runtime) return;
  runtime->spawn(auth::PreparedVoiceCancel::send(std::move(*cancel)));
}

}  // namespace parlino::asr::parlino
