// The learned-term notice's runtime: the NoticeState behind its mutex, the queueing gate, the
// validation run against the service, the 250 ms timer and its step on the main thread, and the
// page's ready and dismiss calls. The timer ticks only while the notice has something to do. The window itself (building, placing, showing) is the caller's,
// handed in as a NoticeWindowPort. Registered as managed state twice: as the NoticeRuntime the
// other modules call and as itself for the window's commands.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "core/runtime.h"
#include "core/wake_signal.h"
#include "dictionary_notice/notice_state.h"
#include "shell/shell.h"

namespace parlino::dictionary {
class DictionaryClient;
}

namespace parlino::dictionary_notice {

inline constexpr std::string_view kTarget = "parlino_client::dictionary_notice";
inline constexpr std::chrono::milliseconds kTickInterval{250};
// Typing this recently holds the notice back.
inline constexpr std::chrono::milliseconds kInputQuiet{1200};

inline constexpr std::string_view kSuspendEvent = "dictionary-notice-suspend";
inline constexpr std::string_view kResumeEvent = "dictionary-notice-resume";
inline constexpr std::string_view kNoticeEvent = "dictionary-learning-notice";

// The window side, on the main thread unless noted.
struct NoticeWindowPort {
  // Suspend, Reset, Resume and Show.
  std::function<void(const NoticeEffect&)> render;
  // Any thread: builds the window off the main thread unless it exists or is being built.
  std::function<void()> request_window;
  // A voice session runs, or the capsule slot is taken by the voice bar or a rewrite toast.
  std::function<bool()> capsule_busy;
};

// Whether the timer has steps to hand over: set when an entry is queued, cleared by a step that
// finds no window and nothing queued or current (such a step does nothing). While it is clear the
// timer sleeps on `wake` instead of ticking.
struct TimerGate {
  std::atomic<bool> active{false};
  rt::WakeSignal wake;

  void open() {
    active.store(true);
    wake.notify();
  }
};

class NoticeService final : public NoticeRuntime, public std::enable_shared_from_this<NoticeService> {
 public:
  NoticeService(shell::App app, NoticeWindowPort port);

  // Registers the service (a second registration is dropped) and starts its timer.
  static void create(const shell::App& app, NoticeWindowPort port);

  // ---- NoticeRuntime ----
  void press_down() override;
  void reset() override;
  [[nodiscard]] Result<std::uint64_t> check_action(const ActionCheck& check, std::uint64_t current_revision) override;
  void queue(std::string account_id, std::uint64_t account_revision, nlohmann::json entry) override;

  // ---- main thread ----
  void tick(bool input_recent);
  void apply_effect(NoticeEffect effect);
  void set_ready();
  // Ends the current notice if `notice_id` still names it, running `order_out` under the lock.
  [[nodiscard]] Result<void> dismiss(std::string_view notice_id, const std::function<Result<void>()>& order_out);
  // A validation's outcome, applied only while the state still belongs to the captured account,
  // revision and ticket.
  void finish_validation(const nlohmann::json& payload, bool valid, std::uint64_t ticket,
                         const std::optional<std::string>& captured_account, std::uint64_t captured_revision);

  // A new window's page has not reported yet.
  void window_created();
  // Set while a window build is under way; true when this call took it.
  bool begin_window_build() { return !creating_.exchange(true); }
  void end_window_build() { creating_.store(false); }

  NoticeState snapshot() const;
  const std::shared_ptr<TimerGate>& timer_gate() const { return gate_; }

 private:
  std::shared_ptr<dictionary::DictionaryClient> client() const;
  rt::Task<void> validate(nlohmann::json payload, std::uint64_t ticket);

  shell::App app_;
  NoticeWindowPort port_;
  mutable std::mutex mutex_;
  NoticeState state_;
  std::atomic<bool> creating_{false};
  std::shared_ptr<TimerGate> gate_ = std::make_shared<TimerGate>();
};

// The asynchronous part of a validation: the gates, the GET of the entry at the captured revision
// and the comparison. Discards any request error as "invalid".
rt::Task<bool> validate_notice_entry(std::shared_ptr<dictionary::DictionaryClient> client, nlohmann::json payload,
                                     std::optional<std::string> captured_account, std::uint64_t captured_revision);

// The timer: while `gate` is active, every 250 ms of runtime time, hands one step over with
// whether the keyboard saw manual input in the last 1.2 s, without waiting for it. Input made
// while the gate was closed counts as made at the first step after it opens. Ends when `hand_off` is refused (false).
rt::Task<void> notice_timer(std::function<bool(bool input_recent)> hand_off, std::shared_ptr<TimerGate> gate);

}  // namespace parlino::dictionary_notice
