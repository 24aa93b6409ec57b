// What the voice bar, its bridge, the frame thread and the main thread share: the capsule's state
// under its one mutex, the window and the application, the action channel and the frame wake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/channel.h"
#include "keyboard/controller_port.h"
#include "platform/hotkey.h"
#include "shell/shell.h"
#include "voice_bar/actions.h"
#include "voice_bar/finish_cancel.h"
#include "voice_bar/window_state.h"

namespace parlino::voice_bar {

inline constexpr std::string_view kTarget = "parlino_client::voice_bar";
inline constexpr std::string_view kWindowLabel = "voice-bar";

// The event tap's record of a released shortcut press.
struct ReleasedPress {
  platform::hotkey::ShortcutKind kind = platform::hotkey::ShortcutKind::Voice;
  Instant pressed_at;
};

// What the bar reads from its surroundings; tests replace any of it.
struct Environment {
  // The frame clock.
  std::function<Instant()> now = [] { return rt::Clock::now(); };
  // Whether the bar runs its own frame thread; tests drive the cycles themselves.
  bool frame_thread = true;
  // The keyboard engine's record of that press when the tap saw it released; none otherwise.
  std::function<std::optional<ReleasedPress>(std::uint64_t token, Instant pressed_at)> released_press;
  // The account revision of the registered account manager; none without one.
  std::function<std::optional<std::uint64_t>()> account_revision;
  // The keyboard engine's port, through which the bar announces a recording's capsule; none: the
  // running engine's.
  std::shared_ptr<keyboard::ControllerPort> keyboard;
};

// Wakes the frame thread before its next tick.
class FrameWake {
 public:
  void notify() {
    {
      std::lock_guard lock(m_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // Ends an idle wait early without counting as a wake (a view changed: the ticks resume).
  void nudge() {
    {
      std::lock_guard lock(m_);
      nudged_ = true;
    }
    cv_.notify_all();
  }
  enum class Waited { Woken, Nudged, Elapsed };
  // Waits until woken or `bound` passed, or nudged when `nudgeable`; what ended it (and clears
  // both).
  Waited wait(std::chrono::milliseconds bound, bool nudgeable) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, bound, [&] { return woken_ || (nudgeable && nudged_); });
    const bool nudged = nudgeable && std::exchange(nudged_, false);
    nudged_ = false;
    if (std::exchange(woken_, false)) return Waited::Woken;
    return nudged ? Waited::Nudged : Waited::Elapsed;
  }
  bool take() {
    std::lock_guard lock(m_);
    return std::exchange(woken_, false);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool nudged_ = false;
};

struct Capsule {
  Capsule(shell::App a, shell::Window w, Environment e, rt::Sender<VoiceBarAction> s)
      : app(std::move(a)), window(std::move(w)), env(std::move(e)), actions(std::move(s)) {}

  shell::App app;
  shell::Window window;  // its calls run on the main thread only
  Environment env;
  std::mutex mutex;
  WindowState state;  // guarded by `mutex`
  rt::Sender<VoiceBarAction> actions;
  // The capsule's cancel of a finishing task (the finish input of the page's cancel).
  std::shared_ptr<VoiceFinishCancel> finish_cancel = std::make_shared<VoiceFinishCancel>();
  FrameWake wake;
  std::atomic<bool> stop{false};

  Instant now() const { return env.now(); }
};

}  // namespace parlino::voice_bar
