// The backend supervisor and the event-tap thread: installs the tap of the keyboard platform,
// turns its events into key inputs, applies the decisions, hides swallowed modifiers from passed
// events, watches the tap's health between 0.1 s slices and repairs lost releases.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keyboard/state.h"
#include "keyboard/stop_signal.h"

namespace parlino::keyboard {

inline constexpr std::string_view kAccessibilityRequired =
    "macOS Accessibility permission is required for global shortcuts; enable Parlino in System Settings and retry";
inline constexpr std::string_view kAccessibilityRevoked =
    "macOS Accessibility permission was revoked; enable Parlino in System Settings and retry";
inline constexpr std::string_view kHookAlreadyRunning = "a keyboard hook is already running";
inline constexpr std::string_view kExitedDuringRegistration = "native keyboard exited during registration";
inline constexpr std::string_view kThreadFailed = "native keyboard thread failed; retry global shortcuts";
inline constexpr std::string_view kSourceEnded = "native keyboard event source ended; retry global shortcuts";
inline constexpr std::string_view kCallbackFailed = "macOS keyboard callback failed; retry global shortcuts";
inline constexpr std::string_view kTapStorm = "macOS keyboard event tap disabled repeatedly; rebuilding listener";
inline constexpr std::string_view kReenableFailed = "macOS could not re-enable the keyboard event tap";
inline constexpr std::string_view kSecureInput =
    "macOS Secure Input is active; global shortcuts resume when secure input ends";
inline constexpr std::string_view kSessionInactive =
    "macOS desktop session is inactive; global shortcuts resume after returning to this session";

// A start result: ok (none) or a failure text. The receiver sees "closed" when the sender goes
// without a result.
class StartResult {
 public:
  struct Slot;
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender();
    // False when the receiver is gone.
    bool send(std::optional<std::string> failure);

   private:
    std::shared_ptr<Slot> slot_;
  };
  enum class Outcome { Ok, Failed, Closed, TimedOut };
  struct Answer {
    Outcome outcome;
    std::string failure;
  };
  StartResult();
  ~StartResult();
  Sender sender() { return Sender(slot_); }
  Answer wait(std::optional<std::chrono::milliseconds> limit);

 private:
  std::shared_ptr<Slot> slot_;
};

void run_backend(EventSender events, StartResult::Sender start, std::shared_ptr<StopSignal> shutdown);
// Wakes the running tap, which sleeps while no key is held, to look again at the stop, the
// shortcuts and the shortcut recording: every change of those calls it.
void wake_tap();
// Records whether a shortcut recording takes every key, and wakes the tap to grab or free them.
void set_capture_active(bool active);

// The reason no tap can serve the installed shortcuts, if any.
std::optional<std::string> bindings_error();
// Appends `at` and drops entries older than 10 s; true at three or more.
bool record_tap_disable_storm(std::deque<Instant>& history, Instant at);
// A flags-changed event's state of the key.
bool modifier_down(std::uint32_t physical_code, std::uint64_t flags, bool system_state);

}  // namespace parlino::keyboard
