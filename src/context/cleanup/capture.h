// The per-recording cleanup-context capture: the handle shared by everyone who reads the context,
// the one worker thread that reads the target field while the user speaks, the module switch and
// the registry that lets history deletion cancel handles by recording id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/cleanup/record.h"
#include "context/cleanup_epoch.h"
#include "context/target.h"
#include "core/bound_scale.h"
#include "core/error.h"

namespace parlino::context::cleanup {

// The user setting `cleanup_context_enabled` (set by `configure_cleanup_context`); `cleanup_epoch()`
// (cleanup_epoch.h) counts its changes.
bool cleanup_context_enabled();

// A capture must be stored within this time of its request, queue time included.
inline constexpr std::chrono::milliseconds kCaptureBudget = rt::peer_bound(std::chrono::milliseconds{450});
inline constexpr std::size_t kCaptureTextLimit = 10000;

// The monotonic clock of the liveness test; tests install their own.
using CaptureClock = std::chrono::steady_clock::time_point (*)();
void set_capture_clock(CaptureClock clock);

// Applies the setting: a change advances cleanup_epoch() (invalidating every handle); true starts the worker.
void configure_cleanup_context(bool enabled);
// The application's exit: ends the capture worker's thread once its capture is over and joins it.
void stop_capture_worker();

struct CaptureStats {
  std::string_view status;
  std::string_view stage = "created";
  std::string_view error_code = "none";
  std::string_view input_status = "unknown";
  std::optional<std::int32_t> native_error_code;  // no platform here sets one
  std::uint64_t elapsed_ms = 0;
  std::uint64_t nodes = 0;
  std::uint64_t calls = 0;
  std::uint64_t text_chars = 0;
  bool truncated = false;
  bool operator==(const CaptureStats&) const = default;
};

struct CaptureState {
  std::optional<CleanupContextV1> context;
  CaptureStats stats;
};

struct CaptureInner {
  const std::uint64_t epoch;
  std::mutex m;
  CaptureState state;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> frozen{false};
  std::atomic<bool> started{false};

  CaptureInner(std::uint64_t epoch, CaptureState state) : epoch(epoch), state(std::move(state)) {}
  // enabled, the same cleanup_epoch(), not cancelled.
  bool current() const;
};

class CleanupContextCapture {
 public:
  static CleanupContextCapture empty(std::string_view status, bool frozen);
  // `empty` as "pending", then `start`.
  static CleanupContextCapture create(TargetContext target, std::string recording_id);
  // A frozen handle of the current epoch holding the stored record when it validates.
  static CleanupContextCapture from_snapshot(std::optional<CleanupContextV1> record);

  // Asks the worker for the one capture of this handle; never waits for it.
  void start(TargetContext target, std::string recording_id) const;
  void set_failure(std::string_view status, std::string_view error_code) const;
  // Ends the capture for good; the context captured so far.
  std::optional<CleanupContextV1> freeze() const;
  // The context, only while frozen and current.
  std::optional<CleanupContextV1> frozen() const;
  void cancel() const;
  CaptureStats stats() const;
  // Registers a weak reference under the recording id.
  void bind_recording(const std::string& recording_id) const;

  const std::shared_ptr<CaptureInner>& inner() const { return inner_; }

 private:
  explicit CleanupContextCapture(std::shared_ptr<CaptureInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<CaptureInner> inner_;
};

// Cancels every live handle bound to these recordings.
void invalidate_cleanup_context_recordings(std::span<const std::string> recording_ids);

// ---- the worker ----

struct CaptureRequest {
  TargetContext target;
  std::string recording_id;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<CaptureInner> capture;

  bool live() const;
};

// True from a request's acceptance until the worker has finished with it.
bool worker_busy();
// Runs one capture and writes its outcome into the request's capture state.
void capture_portable(const CaptureRequest& request);

// ---- the finish message's attachment ----

struct AttachmentInput {
  std::string_view purpose;    // "dictation" for dictation tasks
  bool cleaning_mode = false;  // smart_cleanup or cleanup_translate
  bool cancelled = false;
  std::function<Result<void>()> ensure_revision;  // the permit manager's check at the task's revision
  std::optional<CleanupContextPolicy> policy;
  const CleanupContextCapture* capture = nullptr;
  std::string_view task_id;
  std::string_view recording_id;
};

struct Attachment {
  std::optional<CleanupContextV1> context;
  std::string_view reason;
};

// Decides, logs and returns the context a voice task's finish message carries.
Attachment decide_attachment(const AttachmentInput& in);

}  // namespace parlino::context::cleanup
