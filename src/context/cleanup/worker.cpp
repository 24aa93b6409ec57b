// The module switch, the one capture worker ("parlino-cleanup-context") and the capture itself.
#include <condition_variable>
#include <tuple>

#include "context/capture.h"
#include "context/cleanup/capture.h"
#include "context/cleanup/worker.h"
#include "context/text.h"
#include "core/named_thread.h"
#include "core/utf8.h"

namespace parlino::context::cleanup {

// The one-slot hand-off from the posters to the worker thread.
struct CaptureChannel {
  std::mutex m;
  std::condition_variable ready;
  std::optional<CaptureRequest> slot;
  bool receiver_alive = true;
  bool stopping = false;
};

namespace {

std::atomic<CaptureClock> CLOCK{&std::chrono::steady_clock::now};

std::chrono::steady_clock::time_point now() { return CLOCK.load()(); }

std::atomic<CaptureWorker*> WORKER{nullptr};
std::once_flag WORKER_ONCE;

void worker_loop(std::shared_ptr<CaptureChannel> channel, std::shared_ptr<std::atomic<bool>> busy) {
  for (;;) {
    std::optional<CaptureRequest> request;
    {
      std::unique_lock lock(channel->m);
      channel->ready.wait(lock, [&] { return channel->slot.has_value() || channel->stopping; });
      if (channel->stopping) return;
      request = std::move(channel->slot);
      channel->slot.reset();
    }
    if (request->live()) capture_portable(*request);
    busy->store(false);
  }
}

void write_failure(CaptureInner& inner, std::string_view status, std::string_view stage, std::string_view code) {
  std::lock_guard lock(inner.m);
  inner.state.stats.status = status;
  inner.state.stats.stage = stage;
  inner.state.stats.error_code = code;
}

std::optional<TextFragment> present_fragment(std::string text) {
  if (utf8::is_blank(text)) return std::nullopt;
  return TextFragment{std::move(text), false, false};
}

// The byte offset of the character at `index` (the end when past it).
std::size_t byte_offset(std::string_view text, std::size_t index) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == index) return i;
  }
  return text.size();
}

}  // namespace

void set_capture_clock(CaptureClock clock) { CLOCK.store(clock ? clock : &std::chrono::steady_clock::now); }

CaptureWorker::CaptureWorker() : channel_(std::make_shared<CaptureChannel>()), busy_(std::make_shared<std::atomic<bool>>(false)) {
  try {
    thread_ = rt::spawn_named_thread("parlino-cleanup-context", [channel = channel_, busy = busy_] {
      worker_loop(channel, busy);
    });
  } catch (const std::system_error&) {
    // Every later post fails and reports "worker_unavailable".
    std::lock_guard lock(channel_->m);
    channel_->receiver_alive = false;
  }
}

CaptureWorker& CaptureWorker::instance() {
  std::call_once(WORKER_ONCE, [] { WORKER.store(new CaptureWorker()); });
  return *WORKER.load();
}

bool CaptureWorker::try_send(CaptureRequest request) {
  {
    std::lock_guard lock(channel_->m);
    if (!channel_->receiver_alive || channel_->slot) return false;
    channel_->slot = std::move(request);
  }
  channel_->ready.notify_one();
  return true;
}

void CaptureWorker::stop() {
  {
    std::lock_guard lock(channel_->m);
    channel_->stopping = true;
    channel_->receiver_alive = false;
    channel_->slot.reset();
  }
  channel_->ready.notify_all();
  if (thread_.joinable()) thread_.join();
}

void stop_capture_worker() {
  if (auto* worker = WORKER.load()) worker->stop();
}

bool worker_busy() {
  CaptureWorker* worker = WORKER.load();
  return worker && worker->busy().load();
}

namespace {
std::atomic<bool> g_cleanup_context_enabled{true};
std::atomic<std::uint64_t> g_cleanup_epoch{1};
}  // namespace

std::uint64_t cleanup_epoch() { return g_cleanup_epoch.load(); }
void advance_cleanup_epoch() { g_cleanup_epoch.fetch_add(1); }

bool cleanup_context_enabled() { return g_cleanup_context_enabled.load(); }

void configure_cleanup_context(bool enabled) {
  if (g_cleanup_context_enabled.exchange(enabled) != enabled) advance_cleanup_epoch();
  if (enabled) CaptureWorker::instance();
}

bool CaptureRequest::live() const {
  return cleanup_context_enabled() && cleanup_epoch() == capture->epoch && !capture->cancelled.load() && !capture->frozen.load() &&
         now() - started < kCaptureBudget;
}

void capture_portable(const CaptureRequest& request) {
  CaptureInner& inner = *request.capture;
  if (revalidate(request.target).verdict != TargetRevalidation::Valid)
    return write_failure(inner, "target_changed", "anchor", "native_target_changed");
  auto keep_going = std::make_shared<const std::function<bool()>>([&request] { return request.live(); });
  auto snapshot = capture_cleanup_text(request.target, kCaptureTextLimit, keep_going);
  if (!snapshot) return write_failure(inner, "provider_error", "input", "accessibility_unavailable");
  if (!request.live()) return;

  const std::string& text = snapshot->text;
  std::size_t start = 0, end = 0;
  if (snapshot->selection) {
    std::tie(start, end) = *snapshot->selection;
  } else if (snapshot->caret) {
    start = end = *snapshot->caret;
  } else {
    return write_failure(inner, "unavailable", "input", "caret_unavailable");
  }
  if (start > end || end > char_count(text)) return write_failure(inner, "unavailable", "input", "caret_unavailable");

  const bool metadata_only = !snapshot->editable && text.empty();
  auto proof = metadata_only ? same_focused_cleanup_identity(request.target, snapshot->identity)
                             : same_focused_text_identity(request.target, snapshot->identity);
  if (ContextEngine::revalidate_selection_target(request.target) != TargetRevalidation::Valid || !proof || !*proof)
    return write_failure(inner, "target_changed", "input", "focus_changed");

  CleanupContextV1 record;
  const std::size_t start_byte = byte_offset(text, start), end_byte = byte_offset(text, end);
  record.input.before = present_fragment(text.substr(0, start_byte));
  record.input.selected = present_fragment(text.substr(start_byte, end_byte - start_byte));
  record.input.after = present_fragment(text.substr(end_byte));
  const auto& document = snapshot->document;
  if (document.window_title) record.document.window_title = present_fragment(*document.window_title);
  if (document.page_title) record.document.page_title = present_fragment(*document.page_title);
  record.document.url = document.url;
  for (std::size_t i = 0; i < document.nearby.size() && i < kNearbyEntries; ++i)
    if (auto f = present_fragment(document.nearby[i])) record.nearby_text.push_back({NearbyTextSource::VisibleWindow, *f});

  auto normalized = CleanupContextV1::normalized_for_policy(std::move(record), kBuiltInPolicy);
  if (!normalized) return write_failure(inner, "empty", "input", "no_context");

  std::lock_guard lock(inner.m);
  if (!request.live()) return;
  auto& stats = inner.state.stats;
  stats.status = "partial";
  stats.stage = snapshot->editable ? "input" : "document";
  stats.error_code = "none";
  stats.input_status = snapshot->editable ? "ready" : "not_editable";
  stats.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now() - request.started).count());
  stats.nodes = 1;
  stats.calls = 1;
  stats.text_chars = normalized->text_chars();
  stats.truncated = (normalized->input.before && normalized->input.before->head_truncated) ||
                    (normalized->input.after && normalized->input.after->tail_truncated);
  inner.state.context = std::move(normalized);
}

std::chrono::steady_clock::time_point capture_now() { return now(); }

}  // namespace parlino::context::cleanup
