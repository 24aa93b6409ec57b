/*
 * Links a final result to the confirmation that it was saved, and builds completions for success
 * and failure. result_receipt creates two halves joined by a one-shot channel: confirm_saved sends
 * on one, await_message waits on the other until a deadline set at creation. A completion made
 * from a transcript takes over the receipt and is marked final, while one made from a snapshot has
 * neither.
 */
#include "asr/transcript.h"

#include "core/runtime.h"

namespace parlino::asr {

// The sender moves into a local first, so each call uses up the receipt: after a wrong or
// unparsable id, the right one can no longer be confirmed.
bool SavedResultReceipt::confirm_saved(std::string_view stored_id) && {
  auto sender = std::move(sender_);
  const auto id = Uuid::parse_any(stored_id);
  if (!id || *id != result_id_) return false;  // the sender is dropped: the receiver sees it closed
  return sender.send(std::monostate{});
}

rt::Task<bool> PendingResultReceipt::await_message() && {
  auto rx = std::move(receiver);
  // The deadline is absolute, so time spent before this call counts: starting 200 ms after
  // creation leaves 300 ms of the 500 ms window.
  auto confirmed = co_await rt::timeout(deadline - rt::Clock::now(), rx.recv());
  // An empty value means that the channel closed without a confirmation.
  if (confirmed) co_return confirmed->has_value();
  // The deadline is decided under the channel's lock: a confirmation that got in first counts (its
  // confirm_saved returned true), a later one is refused (false).
  co_return rx.close().has_value();
}

Result<std::pair<SavedResultReceipt, PendingResultReceipt>> result_receipt(std::string_view task_id,
                                                                           std::string_view result_id) {
  const auto task = Uuid::parse_any(task_id);
  if (!task) return fail("invalid voice task id");
  const auto result = Uuid::parse_any(result_id);
  if (!result) return fail("invalid voice result id");
  // The ids are compared as parsed values, not as text; the pending half keeps both strings as
  // they were given.
  if (*task != *result) return fail(kResultIdentityMismatch);
  auto [tx, rx] = rt::oneshot<std::monostate>();
  return std::pair{SavedResultReceipt(*result, std::move(tx)),
                   PendingResultReceipt{std::string(task_id), std::string(result_id),
                                        rt::Clock::now() + kResultSavedWindow, std::move(rx)}};
}

AsrCompletion AsrCompletion::from_transcript(AsrTranscript t, bool reconnected) {
  return AsrCompletion{.receipt = std::move(t.receipt),
                       .final_text = std::move(t.final_text),
                       .text = std::move(t.text),
                       .raw_text = std::move(t.raw_text),
                       .message = std::nullopt,
                       .from_final = true,
                       .reconnected = reconnected,
                       .cleaned = t.cleaned,
                       .cleanup_expected = t.cleanup_expected,
                       .failure = std::nullopt};
}

// The fields are copied inside one access to the snapshot, so they belong to the same state. The
// receipt stays empty and from_final stays false.
AsrCompletion completion_from_snapshot(const SharedSnapshot& snapshot, std::optional<std::string> message,
                                       failure::VoiceFailure failure) {
  AsrCompletion c = snapshot.with([](const TranscriptSnapshot& s) {
    AsrCompletion out;
    out.final_text = s.final_text;
    out.text = s.text;
    out.raw_text = s.raw_text;
    out.reconnected = s.reconnected;
    out.cleaned = s.cleaned;
    out.cleanup_expected = s.cleanup_expected;
    return out;
  });
  c.message = std::move(message);
  c.failure = failure;
  return c;
}

}  // namespace parlino::asr
