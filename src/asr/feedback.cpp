/*
 * Keeps the state a speech task shares with its controller behind const methods that reach one
 * shared block, so copies of the feedback see the same values. The seal instant lives in a watch
 * channel that send_deadline can await, while the status flags sit under status_mutex.
 * Cancellation and the finish language are separate small objects with their own synchronisation.
 */
#include "asr/feedback.h"

#include "core/runtime.h"
#include "core/utf8.h"

namespace parlino::asr {

namespace {
std::pair<rt::WatchSender<std::optional<rt::Clock::time_point>>, rt::WatchReceiver<std::optional<rt::Clock::time_point>>>
make_seal() {
  return rt::watch<std::optional<rt::Clock::time_point>>(std::nullopt);
}
}  // namespace

AsrFeedback::Shared::Shared(std::shared_ptr<SharedSnapshot> s) : seal(make_seal().first), snapshot(std::move(s)) {}

AsrFeedback::AsrFeedback(std::shared_ptr<SharedSnapshot> snapshot)
    : shared_(std::make_shared<Shared>(std::move(snapshot))) {}

void AsrFeedback::seal_at(rt::Clock::time_point at) const {
  shared_->seal.send_if_modified([at](std::optional<rt::Clock::time_point>& seal) {
    // Returning false leaves the first instant in place and wakes no watcher, so a second seal
    // cannot move the cut-off.
    if (seal) return false;
    seal = at;
    return true;
  });
}

std::optional<rt::Clock::time_point> AsrFeedback::sealed_at() const { return shared_->seal.borrow(); }

rt::Task<void> AsrFeedback::send_deadline() const {
  auto receiver = shared_->seal.subscribe();
  for (;;) {
    // Reading also marks the value as seen, so changed() below waits for a later publish. Sealed
    // at 100 s, this resolves at 130 s, or at once if that has passed.
    if (auto seal = receiver.borrow_and_update()) {
      const auto deadline = *seal + kSendCutoff;
      if (rt::Clock::now() < deadline) co_await rt::sleep_until(deadline);
      co_return;
    }
    co_await receiver.changed();
  }
}

bool AsrFeedback::can_send() const {
  const auto seal = sealed_at();
  // Unsealed feedback can always send; exactly 30 s after the seal the answer is already false.
  return !seal || rt::Clock::now() < *seal + kSendCutoff;
}

std::optional<VoiceFailure> AsrFeedback::recovering() const {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status.recovering;
}
void AsrFeedback::set_recovering(std::optional<VoiceFailure> kind) const {
  std::lock_guard lock(shared_->status_mutex);
  shared_->status.recovering = kind;
}
bool AsrFeedback::awaiting_result() const {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status.awaiting_result;
}
void AsrFeedback::set_awaiting_result(bool value) const {
  std::lock_guard lock(shared_->status_mutex);
  shared_->status.awaiting_result = value;
}
bool AsrFeedback::has_complete_raw() const {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status.complete_raw;
}
void AsrFeedback::set_complete_raw(bool value) const {
  std::lock_guard lock(shared_->status_mutex);
  shared_->status.complete_raw = value;
}
std::optional<std::string> AsrFeedback::complete_raw() const {
  std::lock_guard lock(shared_->status_mutex);
  if (!shared_->status.complete_raw) return std::nullopt;
  // Takes the snapshot's mutex while status_mutex is held. Code needing both must keep this order
  // or risk a deadlock.
  return shared_->snapshot->with([](const TranscriptSnapshot& s) -> std::optional<std::string> {
    if (utf8::trim_whitespace(s.raw_text).empty()) return std::nullopt;
    return s.raw_text;
  });
}
AsrPhase AsrFeedback::failure_phase() const {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status.phase;
}
void AsrFeedback::set_phase(AsrPhase phase) const {
  std::lock_guard lock(shared_->status_mutex);
  shared_->status.phase = phase;
}

rt::Task<void> SessionCancellation::wait() {
  for (;;) {
    // The flag is tested again after each wake-up, and cancel() sets it before notifying, so a
    // wake-up without cancellation just waits again.
    if (cancelled_.load()) co_return;
    co_await signal_.wait();
  }
}

std::optional<std::string> SharedFinishTarget::finish_language() const {
  std::lock_guard lock(m);
  // A Selected language is not returned here, and a Deferred choice may itself hold none.
  if (const auto* deferred = std::get_if<FinishTarget::Deferred>(&value.state)) return deferred->language;
  return std::nullopt;
}

}  // namespace parlino::asr
