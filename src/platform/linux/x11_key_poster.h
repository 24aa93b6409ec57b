// Paste and undo shortcuts on X11: XTest through the keyboard engine's marked post (so the tap
// ignores them), Control for Command, keys found by XKB key name for any layout, Control+Shift+V
// in a terminal (found by the WM_CLASS of the target's top-level window), which never gets the
// undo shortcut (Control+Z would stop its foreground job). Modifiers read from XKB state and the
// key map.
#pragma once

#include <mutex>
#include <string_view>

#include <X11/Xlib.h>

#include "platform/key_poster.h"

namespace parlino::platform::linux_desktop {

// Whether a WM_CLASS name or class names a terminal emulator (ASCII case ignored).
bool is_terminal_class(std::string_view name);

class X11KeyPoster final : public KeyPoster {
 public:
  ~X11KeyPoster() override;
  bool trusted() override { return true; }
  bool request_permission() override { return true; }
  bool modifier_is_down() override;
  std::unique_ptr<KeySequence> create(SyntheticShortcut shortcut, std::uint64_t window_number) override;

 private:
  Display* display_locked();
  bool terminal_window(Display* d, unsigned long window);
  std::mutex m_;
  Display* d_ = nullptr;
  bool tried_ = false;
};

}  // namespace parlino::platform::linux_desktop
