/*
 * Turns a running speech task into one completion, or stops it. finish waits for the task under a
 * limit computed from the feedback snapshot, and falls back to that snapshot's text when the wait
 * or the task fails. cancel and the destructor both go through stop_network, which takes the task
 * out of the handle. An empty task_ therefore means that nothing is left to stop, and the later
 * calls do nothing.
 */
#include "asr/session_handle.h"

#include <cmath>
#include <limits>

#include "core/time.h"

namespace parlino::asr {
namespace {

using diagnostics::Milestone;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Rounds up to whole seconds: 2.1 gives 3, while NaN, zero and negative values give 0.
std::uint64_t ceil_count(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  const double up = std::ceil(seconds);
  // The literal rounds to 2^64 as a double, so the test catches each value that does not fit;
  // converting one of those to an integer would be undefined.
  return up >= 18446744073709551615.0 ? kMax : static_cast<std::uint64_t>(up);
}

// Every link of the chain, joined by ": ".
std::string chain_text(const Error& error) {
  std::string out;
  for (const auto& link : error.links()) {
    if (!out.empty()) out += ": ";
    out += link.text();
  }
  return out;
}

// The task is taken by value so that the coroutine owns it across the sleep, after the handle may
// be gone. The delay lets the task react to the cancellation before it is aborted.
rt::Task<void> abort_later(SessionTask task) {
  co_await rt::sleep(kStopNetworkGrace);
  task.abort();
}

}  // namespace

// Example: 160001 samples round up to 11 s and double to 22; with a cleanup time-out of 2.5 s the
// limit is 22 + 30 + 3 = 55 s. No samples and no cleanup time give 15 + 30 = 45 s.
rt::Clock::duration finish_timeout(std::uint64_t samples, double cleanup_timeout_seconds) {
  const std::uint64_t audio_seconds = samples / 16000 + (samples % 16000 != 0 ? 1 : 0);
  const std::uint64_t doubled = audio_seconds > kMax / 2 ? kMax : audio_seconds * 2;
  // Small doubled values are even, so below 16 means at most 14, and this equals max(doubled, 15).
  const std::uint64_t base = doubled < 16 ? 15 : doubled;
  // Service numbers become durations through the saturating conversion, so the sum cannot overflow.
  return std::chrono::duration_cast<rt::Clock::duration>(service_duration_secs(base) + std::chrono::seconds(30) +
                                                         service_duration_secs(ceil_count(cleanup_timeout_seconds)));
}

AsrSessionHandle::AsrSessionHandle(diagnostics::SharedSessionMetrics metrics, AsrFeedback feedback,
                                   std::optional<SessionTask> task, std::shared_ptr<SessionCancellation> cancellation,
                                   std::shared_ptr<SharedFinishTarget> finish_target)
    : metrics_(std::move(metrics)),
      feedback_(std::move(feedback)),
      task_(std::move(task)),
      cancellation_(std::move(cancellation)),
      finish_target_(std::move(finish_target)) {}

// A moved-from optional still holds a value, so the source's task_ is emptied explicitly;
// otherwise its destructor would cancel the session that the new handle now owns. The other
// members are copied and stay usable in the source.
AsrSessionHandle::AsrSessionHandle(AsrSessionHandle&& o) noexcept
    : metrics_(o.metrics_),
      feedback_(o.feedback_),
      task_(std::exchange(o.task_, std::nullopt)),
      cancellation_(o.cancellation_),
      finish_target_(o.finish_target_) {}

AsrSessionHandle::~AsrSessionHandle() { stop_network(); }

// The limit is fixed from the snapshot before the wait, so audio counted later does not extend it.
// The outer result tells whether the join itself worked in time, the inner one whether the task
// succeeded.
rt::Task<AsrCompletion> AsrSessionHandle::finish(AsrSessionHandle handle, rt::Clock::duration minimum) {
  const auto [samples, cleanup] = handle.feedback_.snapshot()->with(
      [](const TranscriptSnapshot& s) { return std::pair{s.audio_samples, s.cleanup_timeout_seconds}; });
  const rt::Clock::duration limit = std::max(minimum, finish_timeout(samples, cleanup));
  if (!handle.task_) fatal("ASR task exists until finish");
  auto joined = co_await rt::timeout(limit, handle.task_->join());
  handle.metrics_.mark(Milestone::AsrWaitEnd, rt::Clock::now());
  // Used only after the wait, so a failed completion carries the text that had arrived by then.
  const auto& snapshot = *handle.feedback_.snapshot();
  if (!joined) {
    if (joined.error().find<rt::Elapsed>()) {
      handle.task_->abort();
      handle.metrics_.label("asr_status", "timeout");
      co_return completion_from_snapshot(snapshot, std::string(kFinalizationTimedOut), VoiceFailure::Timeout);
    }
    handle.metrics_.label("asr_status", "failed");
    co_return completion_from_snapshot(snapshot, joined.error().message(), VoiceFailure::Unknown);
  }
  if (!*joined) {
    handle.metrics_.label("asr_status", "failed");
    const VoiceFailure kind = failure::from_error(joined->error(), VoiceFailure::Unknown);
    co_return completion_from_snapshot(snapshot, chain_text(joined->error()), kind);
  }
  handle.metrics_.label("asr_status", "completed");
  // Emptied so that the handle's destructor finds no task and does not set the cancellation for a
  // session that completed.
  handle.task_.reset();
  const bool reconnected = handle.was_reconnected();
  co_return AsrCompletion::from_transcript(std::move(**joined), reconnected);
}

// The task check comes first because stop_network empties task_: a cancel after stop_network
// records neither the status nor the end of the wait.
void AsrSessionHandle::cancel() {
  if (!task_) return;
  stop_network();
  metrics_.label("asr_status", "cancelled");
  metrics_.mark(Milestone::AsrWaitEnd, rt::Clock::now());
}

void AsrSessionHandle::stop_network() {
  if (!task_) return;
  SessionTask task = std::move(*task_);
  task_.reset();
  // The grace period makes sense only if the task was told to stop and a runtime exists to run the
  // delayed abort. Without either, control falls through to the immediate abort.
  if (cancellation_) {
    cancellation_->cancel();
    if (rt::Runtime::try_current()) {
      rt::spawn(abort_later(std::move(task)));
      return;
    }
  }
  task.abort();
}

bool AsrSessionHandle::select_finish_target(std::string_view language) {
  if (!finish_target_) return false;
  std::lock_guard lock(finish_target_->m);
  auto& state = finish_target_->value.state;
  if (std::holds_alternative<FinishTarget::Fixed>(state)) return false;
  // A deferred target stays deferred and only takes the language; any other unfixed state becomes
  // Selected. A repeated call replaces the earlier language.
  if (auto* deferred = std::get_if<FinishTarget::Deferred>(&state)) {
    deferred->language = std::string(language);
    return true;
  }
  state = FinishTarget::Selected{std::string(language)};
  return true;
}

bool AsrSessionHandle::was_reconnected() const {
  return feedback_.snapshot()->with([](const TranscriptSnapshot& s) { return s.reconnected; });
}

}  // namespace parlino::asr
