// The keyboard tap of an X11 session: XInput 2 raw key events on the root window to listen,
// passive grabs of the shortcut keys on the master and on each keyboard device (and an active
// keyboard grab while a shortcut is recorded) to swallow, XTest to post, XKB key names to map key codes to physical codes and
// logind for the state of the session.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "platform/keyboard_tap.h"

namespace parlino::platform::linux_desktop {

inline constexpr std::string_view kNoDisplay = "no X11 display is available for global shortcuts";
inline constexpr std::string_view kWaylandSession =
    "global shortcuts need an X11 session; this Wayland session keeps other programs' keys private";
inline constexpr std::string_view kNoXInput = "the X server lacks XInput 2.2, which global shortcuts need";
inline constexpr std::string_view kNoXTest = "the X server lacks the XTEST extension, which global shortcuts need";
inline constexpr std::string_view kNoXkb = "the X server lacks the XKB extension, which global shortcuts need";
inline constexpr std::string_view kGrabTaken = "another program holds a shortcut key or the keyboard grab; retry global shortcuts";
inline constexpr std::string_view kConnectionLost = "the connection to the X server was lost; retry global shortcuts";

class X11Keyboard final : public KeyboardPlatform {
 public:
  X11Keyboard();
  ~X11Keyboard() override;

  std::optional<std::string> unavailable() override;
  Result<std::unique_ptr<KeyboardTap>> create_tap(Callback callback) override;
  bool key_state(std::uint32_t key_code) override;
  void post_marked(std::uint32_t key_code, bool down) override;
  bool trusted() override { return true; }
  Result<void> prompt_trust() override { return {}; }
  bool secure_input() override { return false; }
  bool session_active() override;
  std::optional<std::uint32_t> physical_code(std::uint32_t key_code) override;
  std::optional<std::uint32_t> key_code(std::uint32_t physical_code) override;
  std::vector<std::uint32_t> key_codes() override;
  bool right_alt_is_alt_gr() override;
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void stop_threads() override;

  struct Shared;

 private:
  class SessionWatch;
  std::shared_ptr<Shared> shared_;
  std::mutex session_watch_mutex_;
  bool session_watch_stopped_ = false;
  bool session_last_active_ = true;
  std::unique_ptr<SessionWatch> session_watch_;
};

}  // namespace parlino::platform::linux_desktop
