// The rewrite of the text selected in another application: one rewrite request through the
// writing toolkit, the selection re-proved, the result pasted through the delivery engine, and
// the outcome reported by the rewrite toast, the small card of the capsule slot that offers Undo.
// One service per process, registered as managed state of the shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/session_manager.h"
#include "context/target.h"
#include "core/channel.h"
#include "core/error.h"
#include "productivity_service/service.h"
#include "shell/shell.h"

namespace parlino::transforms {

inline constexpr std::string_view kTarget = "parlino_client::transforms";

// Plain error texts of the service; commands answer them as the generic UiError.
inline constexpr std::string_view kAccountChanged = "transforms.account_changed";
inline constexpr std::string_view kUnknownTransform = "transforms.unknown_transform";
inline constexpr std::string_view kStaleSession = "transforms.stale_session";
inline constexpr std::string_view kUndoFailed = "transforms.undo_failed";
inline constexpr std::string_view kWrongWindow = "transforms.wrong_window";

// Catalogue ids of the toast's messages.
inline constexpr std::string_view kNoSelection = "rewriteToast.noSelection";
inline constexpr std::string_view kTooLong = "rewriteToast.tooLong";
inline constexpr std::string_view kSelectionChanged = "rewriteToast.selectionChanged";
inline constexpr std::string_view kRewriteFailed = "rewriteToast.failed";

inline constexpr std::string_view kBuiltinPrefix = "builtin:";
inline constexpr std::size_t kMaxSelectionChars = 20000;

inline constexpr std::string_view kToastLabel = "rewrite-toast";
inline constexpr int kToastWidth = 280;
inline constexpr int kToastHeight = 144;
inline constexpr std::chrono::milliseconds kNoticeDuration{2400};
inline constexpr std::chrono::milliseconds kDoneDuration{5000};
inline constexpr std::chrono::milliseconds kCollapseDelay{620};  // collapse → window hidden
inline constexpr std::chrono::milliseconds kHandoffBound{1500};  // processing capsule ended at the latest
// How long a window operation waits for the shell's main thread.
inline constexpr std::chrono::seconds kShellBound{2};
inline constexpr std::string_view kShellSilent = "the desktop shell did not answer the window request";

// Events to the toast page.
inline constexpr std::string_view kToastEvent = "parlino:rewrite-toast";
inline constexpr std::string_view kSuspendEvent = "parlino:rewrite-toast-suspend";
inline constexpr std::string_view kResumeEvent = "parlino:rewrite-toast-resume";
inline constexpr std::string_view kCollapseEvent = "parlino:rewrite-toast-collapse";
// To every window: a practice rewrite was undone.
inline constexpr std::string_view kPracticeUndoEvent = "parlino:onboarding-rewrite-undo";

enum class ToastKind { Done, Notice };

// Guards the voice bar's rewrite-processing capsule of one session: an armed guard that goes ends
// that capsule. Handing it to the toast moves the duty there.
class RewriteCapsule {
 public:
  RewriteCapsule(shell::App app, std::uint64_t session_id) : app_(std::move(app)), session_id_(session_id) {}
  RewriteCapsule(RewriteCapsule&& o) noexcept
      : app_(o.app_), session_id_(o.session_id_), armed_(std::exchange(o.armed_, false)) {}
  RewriteCapsule& operator=(RewriteCapsule&&) = delete;
  ~RewriteCapsule();

  std::uint64_t session_id() const { return session_id_; }
  void disarm() { armed_ = false; }

 private:
  shell::App app_;
  std::uint64_t session_id_;
  bool armed_ = true;
};

struct Inner;
class TransformsService;
void cancel_in_flight(const shell::App& app);
rt::Task<void> watch_session_notice(rt::WatchReceiver<bool> notice, std::weak_ptr<Inner> weak);

class TransformsService {
 public:
  // Starts the watcher of the session notice: every change invalidates.
  static TransformsService create(shell::App app, std::shared_ptr<productivity_service::ToolkitPort> toolkit,
                                  auth::SessionManager session);

  // Without an id the shortcut is only logged as ignored.
  [[nodiscard]] Result<void> open_from_selection(std::optional<std::string> transform_id);
  // Blocking: call it on the blocking pool.
  [[nodiscard]] Result<void> open_with_transform(std::string_view transform_id);
  [[nodiscard]] Result<std::string> custom_prompt(std::string_view transform_id, std::uint64_t revision);
  void invalidate();
  void clear_undo();
  [[nodiscard]] Result<void> undo(std::uint64_t session_id);

  std::uint64_t begin_practice_processing();
  void end_practice_processing(std::uint64_t session_id);
  [[nodiscard]] Result<void> present_practice_success(std::string previous, std::uint64_t session_id);
  [[nodiscard]] Result<void> present_assistant_insert(const context::TargetContext& target);

  // The toast.
  [[nodiscard]] Result<shell::Window> toast_window();
  [[nodiscard]] Result<void> show_toast(std::uint64_t session_id, ToastKind kind, std::optional<std::string_view> message_id,
                                        std::chrono::milliseconds duration, std::optional<RewriteCapsule> capsule);
  // Without a session: whatever the slot holds.
  void release_slot(std::optional<std::uint64_t> session_id);
  void press_down();
  void lift();
  // The page's countdown ended or the user closed the toast.
  void expire(std::uint64_t session_id);

  std::uint64_t generation() const;

 private:
  friend void cancel_in_flight(const shell::App& app);
  friend rt::Task<void> watch_session_notice(rt::WatchReceiver<bool> notice, std::weak_ptr<Inner> weak);
  explicit TransformsService(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The calls of the voice bar; each does nothing while no service is registered.
void press_down(const shell::App& app);
void lift(const shell::App& app);
// The voice bar's rewrite processing ended for exactly that session, when the bar is registered.
void end_rewrite_processing(const shell::App& app, std::uint64_t session_id);

}  // namespace parlino::transforms
