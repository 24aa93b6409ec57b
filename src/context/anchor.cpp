#include "context/anchor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/named_thread.h"

namespace parlino::context {
namespace {

constexpr std::string_view kCaretChanged = "caret changed during observation";

// One-shot reply of one request; the caller may have gone when it is sent.
struct Reply {
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  std::optional<VoiceInsertionAnchor> anchor;
};

struct VoiceAnchorRequest {
  TargetContext target;
  Instant deadline;
  std::shared_ptr<Reply> reply;
};

// The request channel: one waiting request beside the one being read.
struct Requests {
  std::mutex m;
  std::condition_variable cv;
  std::optional<VoiceAnchorRequest> waiting;
  bool reader_started = false;
  bool stopping = false;
  std::thread reader_thread;
};

Requests& requests() {
  static auto* r = new Requests;  // never destroyed: callers may come after the reader stopped
  return *r;
}

void reader() {
  auto& r = requests();
  for (;;) {
    VoiceAnchorRequest request;
    {
      std::unique_lock lock(r.m);
      r.cv.wait(lock, [&] { return r.waiting.has_value() || r.stopping; });
      if (r.stopping) return;
      request = std::move(*r.waiting);
      r.waiting.reset();
    }
    auto anchor = read_voice_insertion_anchor(request.target, request.deadline);
    std::lock_guard lock(request.reply->m);
    request.reply->answered = true;
    if (anchor) request.reply->anchor = *anchor;
    request.reply->cv.notify_all();
  }
}

}  // namespace

std::optional<VoiceInsertionAnchor> observe_voice_insertion_anchor(const TargetContext& target) {
  auto started = std::chrono::steady_clock::now();
  auto deadline = now() + kAnchorWait;
  auto& r = requests();
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard lock(r.m);
    if (r.stopping) return std::nullopt;
    if (!r.reader_started) {
      r.reader_started = true;
      try {
        r.reader_thread = rt::spawn_named_thread("parlino-voice-caret", reader);
      } catch (const std::system_error&) {
      }
    }
    if (r.waiting) return std::nullopt;
    r.waiting = VoiceAnchorRequest{target, deadline, reply};
  }
  r.cv.notify_one();
  std::unique_lock lock(reply->m);
  if (!reply->cv.wait_until(lock, started + kAnchorWait, [&] { return reply->answered; })) return std::nullopt;
  if (now() >= deadline) return std::nullopt;
  return reply->anchor;
}

void stop_voice_caret_reader() {
  auto& r = requests();
  std::thread thread;
  {
    std::lock_guard lock(r.m);
    r.stopping = true;
    r.waiting.reset();
    thread = std::move(r.reader_thread);
  }
  r.cv.notify_all();
  if (thread.joinable()) thread.join();
}

Result<VoiceInsertionAnchor> read_voice_insertion_anchor(const TargetContext& target, Instant deadline) {
  Query q(deadline, {});
  ax::ReadPlan plan("anchor");
  PARLINO_TRY(require_trusted());
  PARLINO_TRY(q.check());
  auto binding = PARLINO_TRY(registry().bound(target));
  if (!PARLINO_TRY(same_focused_inner(q, target, identity_token(target))))
    return fail("original editor no longer has focus");
  if (!binding.editor) return fail("missing original editor");
  PARLINO_TRY(ensure_safe_ancestry(q, binding.editor, binding.window, binding.pid));
  // The length and the caret, read together twice: the two readings must agree.
  static constexpr std::string_view kFingerprint[] = {"AXNumberOfCharacters", kSelectionAttributes[0],
                                                      kSelectionAttributes[1]};
  auto first = PARLINO_TRY(q.optionals(binding.editor, kFingerprint));
  auto count_value = PARLINO_TRY(required(std::move(first[0]), kFingerprint[0]));
  auto count = PARLINO_TRY(number(count_value));
  auto range = PARLINO_TRY(selected_ax_range(std::move(first[1]), std::move(first[2])));
  if (!range) return fail("original caret is unavailable");
  if (range->location > count || range->length != 0) return fail("a single collapsed caret is required");
  auto second = PARLINO_TRY(q.optionals(binding.editor, kFingerprint));
  auto again = PARLINO_TRY(selected_ax_range(std::move(second[1]), std::move(second[2])));
  if (!again || again->location != range->location || again->length != 0) return fail(kCaretChanged);
  auto count_again = PARLINO_TRY(required(std::move(second[0]), kFingerprint[0]));
  if (PARLINO_TRY(number(count_again)) != count) return fail(kCaretChanged);
  if (!PARLINO_TRY(same_focused_target(q, binding))) return fail(kCaretChanged);
  PARLINO_TRY(q.check());
  return VoiceInsertionAnchor{static_cast<std::uint64_t>(range->location), 0, target.window_number,
                              static_cast<std::int32_t>(target.pid), target.binding_id, count};
}

std::optional<VoiceInsertionAnchor> ContextEngine::observe_voice_insertion_anchor(const TargetContext& target) {
  return context::observe_voice_insertion_anchor(target);
}

}  // namespace parlino::context
