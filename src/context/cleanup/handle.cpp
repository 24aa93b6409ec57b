// The capture handle, the registry by recording id and the finish message's attachment decision.
#include <map>
#include <vector>

#include "context/cleanup/capture.h"
#include "context/cleanup/worker.h"
#include "core/log.h"
#include "platform/window_server.h"

namespace parlino::context::cleanup {
namespace {

constexpr std::string_view kLogTarget = "parlino_client::context::cleanup";

void write_row(CaptureStats& stats, std::string_view status, std::string_view stage, std::string_view code) {
  stats.status = status;
  stats.stage = stage;
  stats.error_code = code;
}

struct Registry {
  std::mutex m;
  std::map<std::string, std::vector<std::weak_ptr<CaptureInner>>, std::less<>> recordings;
};
std::atomic<Registry*> RECORDINGS{nullptr};

Registry& recordings() {
  static std::once_flag once;
  std::call_once(once, [] { RECORDINGS.store(new Registry()); });
  return *RECORDINGS.load();
}

void cancel_inner(CaptureInner& inner) {
  inner.cancelled.store(true);
  inner.frozen.store(true);
  std::lock_guard lock(inner.m);
  inner.state.context.reset();
  write_row(inner.state.stats, "cancelled", "cancelled", "cancelled");
}

std::uint64_t all_text_chars(const CleanupContextV1& r) {
  std::uint64_t n = r.text_chars();
  for (const auto* f : {&r.document.window_title, &r.document.page_title})
    if (*f) n += char_count((*f)->text);
  return n;
}

}  // namespace

bool CaptureInner::current() const { return ENABLED.load() && EPOCH.load() == epoch && !cancelled.load(); }

CleanupContextCapture CleanupContextCapture::empty(std::string_view status, bool frozen) {
  CaptureState state;
  state.stats.status = status;
  auto inner = std::make_shared<CaptureInner>(EPOCH.load(), std::move(state));
  inner->frozen.store(frozen);
  return CleanupContextCapture(std::move(inner));
}

CleanupContextCapture CleanupContextCapture::create(TargetContext target, std::string recording_id) {
  auto capture = empty("pending", false);
  capture.start(std::move(target), std::move(recording_id));
  return capture;
}

CleanupContextCapture CleanupContextCapture::from_snapshot(std::optional<CleanupContextV1> record) {
  auto capture = empty("history", true);
  std::lock_guard lock(capture.inner_->m);
  auto& state = capture.inner_->state;
  state.stats.stage = "history";
  state.stats.text_chars = record ? record->text_chars() : 0;
  if (record && record->validate()) state.context = std::move(record);
  return capture;
}

void CleanupContextCapture::start(TargetContext target, std::string recording_id) const {
  CaptureInner& inner = *inner_;
  const bool enabled = ENABLED.load();
  const bool same_epoch = EPOCH.load() == inner.epoch;
  const bool cancelled = inner.cancelled.load();
  if (!enabled || !same_epoch || cancelled || inner.frozen.load()) {
    std::lock_guard lock(inner.m);
    auto& stats = inner.state.stats;
    if (!enabled)
      write_row(stats, "disabled", "created", "disabled");
    else if (!same_epoch)
      write_row(stats, "invalidated", "created", "invalidated");
    else if (cancelled)
      write_row(stats, "cancelled", "created", "cancelled");
    else
      write_row(stats, "not_ready", "created", "source_sealed");
    return;
  }
  bool expected = false;
  if (!inner.started.compare_exchange_strong(expected, true)) return;
  if (static_cast<std::int32_t>(target.pid) == platform::process_table()->own_pid()) {
    std::lock_guard lock(inner.m);
    inner.state.stats.status = "self_window";
    return;
  }
  CaptureWorker& worker = CaptureWorker::instance();
  expected = false;
  if (!worker.busy().compare_exchange_strong(expected, true)) {
    std::lock_guard lock(inner.m);
    write_row(inner.state.stats, "busy", "worker", "worker_busy");
    return;
  }
  if (worker.try_send(CaptureRequest{std::move(target), std::move(recording_id), capture_now(), inner_})) return;
  worker.busy().store(false);
  std::lock_guard lock(inner.m);
  write_row(inner.state.stats, "worker_unavailable", "worker", "worker_channel");
}

void CleanupContextCapture::set_failure(std::string_view status, std::string_view error_code) const {
  std::lock_guard lock(inner_->m);
  write_row(inner_->state.stats, status, "input", error_code);
  inner_->state.stats.native_error_code.reset();
}

std::optional<CleanupContextV1> CleanupContextCapture::freeze() const {
  CaptureInner& inner = *inner_;
  std::lock_guard lock(inner.m);
  inner.frozen.store(true);
  auto& state = inner.state;
  if (!inner.current()) {
    state.context.reset();
    if (!ENABLED.load())
      write_row(state.stats, "disabled", "freeze", "disabled");
    else if (EPOCH.load() != inner.epoch)
      write_row(state.stats, "invalidated", "freeze", "invalidated");
    else
      write_row(state.stats, "cancelled", "freeze", "cancelled");
  }
  if (!state.context && state.stats.status == "pending") {
    state.stats.status = "not_ready";
    state.stats.error_code = "source_sealed";
  }
  return state.context;
}

std::optional<CleanupContextV1> CleanupContextCapture::frozen() const {
  if (!inner_->frozen.load() || !inner_->current()) return std::nullopt;
  std::lock_guard lock(inner_->m);
  return inner_->state.context;
}

void CleanupContextCapture::cancel() const { cancel_inner(*inner_); }

CaptureStats CleanupContextCapture::stats() const {
  std::lock_guard lock(inner_->m);
  return inner_->state.stats;
}

void CleanupContextCapture::bind_recording(const std::string& recording_id) const {
  if (recording_id.empty()) return;
  Registry& registry = recordings();
  std::lock_guard lock(registry.m);
  for (auto it = registry.recordings.begin(); it != registry.recordings.end();) {
    std::erase_if(it->second, [](const std::weak_ptr<CaptureInner>& w) { return w.expired(); });
    it = it->second.empty() ? registry.recordings.erase(it) : std::next(it);
  }
  auto& list = registry.recordings[recording_id];
  for (const auto& w : list)
    if (w.lock() == inner_) return;
  list.push_back(inner_);
}

void invalidate_cleanup_context_recordings(std::span<const std::string> recording_ids) {
  Registry* registry = RECORDINGS.load();
  if (!registry) return;
  std::vector<std::shared_ptr<CaptureInner>> captures;
  {
    std::lock_guard lock(registry->m);
    for (const auto& id : recording_ids) {
      auto it = registry->recordings.find(id);
      if (it == registry->recordings.end()) continue;
      for (const auto& w : it->second)
        if (auto inner = w.lock()) captures.push_back(std::move(inner));
      registry->recordings.erase(it);
    }
  }
  for (auto& inner : captures) cancel_inner(*inner);
}

Attachment decide_attachment(const AttachmentInput& in) {
  const bool supported = in.policy && in.policy->supported();
  Attachment out;
  if (in.purpose != "dictation" || !in.cleaning_mode) {
    out.reason = "mode_excluded";
  } else if (in.cancelled) {
    out.reason = "cancelled";
  } else if (in.ensure_revision && !in.ensure_revision()) {
    out.reason = "account_changed";
  } else if (!supported) {
    out.reason = "unsupported_policy";
  } else if (!in.capture) {
    out.reason = "no_capture";
  } else if (auto record = in.capture->frozen()) {
    out.context = CleanupContextV1::normalized_for_policy(std::move(*record), *in.policy);
    out.reason = out.context ? "available" : "unavailable";
  } else {
    const auto status = in.capture->stats().status;
    out.reason = status == "not_ready" || status == "pending" ? "not_frozen"
                 : status == "cancelled"                      ? "cancelled"
                                                              : "unavailable";
  }
  log::info(kLogTarget, "Cleanup context attachment frozen for voice task",
            {{"operation", "cleanup_context"},
             {"task_id", in.task_id},
             {"recording_id", in.recording_id},
             {"stage", "finish"},
             {"outcome", out.context ? "attached" : "omitted"},
             {"reason", out.reason},
             {"policy_supported", supported},
             {"context_available", out.context.has_value()},
             {"cleanup_context_version", in.policy ? in.policy->version : 0},
             {"cleanup_context_max_payload_bytes", in.policy ? std::min(in.policy->max_payload_bytes, kPayloadLimit) : 0},
             {"payload_bytes", out.context ? out.context->payload_bytes() : 0},
             {"text_chars", out.context ? all_text_chars(*out.context) : 0}});
  return out;
}

}  // namespace parlino::context::cleanup
