// The global keyboard tap: sees the key events of the login session before the applications do,
// hands each one to a callback that passes or swallows it, and posts the program's own key events
// with a marker the tap recognises. Keys are named by platform key codes (below 256); the
// platform maps them to physical codes (the Windows virtual-key numbering of platform/hotkey.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace parlino::platform {

// Modifier flag bits of key events: one device bit per side modifier and a class bit per class.
namespace tap_flags {
inline constexpr std::uint64_t kControlLeft = 0x01, kShiftLeft = 0x02, kShiftRight = 0x04, kMetaLeft = 0x08,
                               kMetaRight = 0x10, kAltLeft = 0x20, kAltRight = 0x40, kControlRight = 0x2000;
inline constexpr std::uint64_t kShift = 0x20000, kControl = 0x40000, kAlt = 0x80000, kMeta = 0x100000;
}  // namespace tap_flags

struct TapMediaKey {
  std::uint16_t type = 0;  // 0 sound up, 1 sound down, 7 mute, 16 play/pause, 17 next, 18 previous
  bool down = false;
  bool repeat = false;
};

struct TapEvent {
  enum class Type : std::uint8_t { KeyDown, KeyUp, FlagsChanged, SystemDefined, Pointer, Other, DisabledByTimeout,
                                   DisabledByUserInput };
  Type type = Type::Other;
  std::uint32_t key_code = 0;  // platform key code of a key event
  std::uint64_t flags = 0;     // modifier flags; the callback may rewrite them on a passed event
  bool autorepeat = false;
  bool marked = false;  // posted by this program (post_marked)
  std::optional<TapMediaKey> media;  // SystemDefined: the media key it carries
};

enum class TapVerdict : std::uint8_t { Pass, Swallow };

// One installed tap. Used only on the thread that created it.
class KeyboardTap {
 public:
  virtual ~KeyboardTap() = default;
  // Delivers events to the callback for up to `slice`.
  virtual void run_slice(std::chrono::nanoseconds slice) = 0;
  // Sleeps, without a bound, until an event waits or `wake` was called since the last wait; a
  // backend that cannot sleep so returns at once.
  virtual void wait_for_input() = 0;
  // Ends the current or the next `wait_for_input`; callable from any thread.
  virtual void wake() = 0;
  // Enables the tap; answers whether it is enabled afterwards.
  virtual bool enable() = 0;
  virtual bool enabled() = 0;
  // None while the tap works; otherwise why it stopped for good (the caller rebuilds it).
  virtual std::optional<std::string> broken() = 0;
  // The keys whose events may be swallowed (platform codes), and whether every key may be
  // (shortcut recording). Backends that can hide any key ignore it.
  virtual void set_swallowable(std::span<const std::uint32_t> key_codes, bool all_keys) = 0;
};

class KeyboardPlatform {
 public:
  using Callback = std::function<TapVerdict(TapEvent&)>;
  virtual ~KeyboardPlatform() = default;

  // Why no tap can be installed at all (no display, say); checked before anything else.
  virtual std::optional<std::string> unavailable() = 0;
  // Installs and enables a tap delivering to `callback`; the error's text is the failure reason.
  virtual Result<std::unique_ptr<KeyboardTap>> create_tap(Callback callback) = 0;
  // Whether the key is down now, as the system sees it.
  virtual bool key_state(std::uint32_t key_code) = 0;
  // Posts a marked press or release of the key; nothing when it cannot be posted.
  virtual void post_marked(std::uint32_t key_code, bool down) = 0;
  // The permission to watch the keyboard, and the prompt asking for it.
  virtual bool trusted() = 0;
  virtual Result<void> prompt_trust() = 0;
  virtual bool secure_input() = 0;
  virtual bool session_active() = 0;
  virtual std::optional<std::uint32_t> physical_code(std::uint32_t key_code) = 0;
  virtual std::optional<std::uint32_t> key_code(std::uint32_t physical_code) = 0;
  // Every platform code that has a physical code.
  virtual std::vector<std::uint32_t> key_codes() = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Whether the keyboard layout makes the right Alt key AltGr (the third level's shift, as German
  // layouts do), as of now.
  virtual bool right_alt_is_alt_gr() { return false; }
  // Stops and joins the threads the platform runs for itself; afterwards its calls answer from
  // what those threads last saw and start none again.
  virtual void stop_threads() {}
};

// The installed keyboard platform: the X11 backend unless another one was installed.
std::shared_ptr<KeyboardPlatform> keyboard_platform();
void install_keyboard_platform(std::shared_ptr<KeyboardPlatform> platform);

}  // namespace parlino::platform
