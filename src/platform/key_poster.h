// Synthetic shortcuts posted to the focused application: paste and undo as four marked key events
// (modifier down, key down, key up, modifier up) that the program's own keyboard tap ignores.
// Backends choose the keys for the target (on X11: Control for Command, Control+Shift+V in a
// terminal, keys found by their XKB names for any layout).
#pragma once

#include <cstdint>
#include <memory>


namespace parlino::platform {

// The value every synthetic key event of the program carries.
inline constexpr std::uint32_t kSyntheticEventTag = 0x504C4E4F;

enum class SyntheticShortcut : std::uint8_t { Paste, Undo };

// Created events, posted at most once.
class KeySequence {
 public:
  virtual ~KeySequence() = default;
  virtual void post() = 0;
};

class KeyPoster {
 public:
  virtual ~KeyPoster() = default;
  // Whether the program may post events to other applications.
  virtual bool trusted() = 0;
  // Asks for that permission where the system asks the user; answers trust afterwards.
  virtual bool request_permission() = 0;
  // Whether a modifier (Shift, Control, Option/Alt, Command/Super, Function/AltGr; not Caps or Num
  // Lock) is down now.
  virtual bool modifier_is_down() = 0;
  // The events of the shortcut for the target window (its window-server number); null when they
  // cannot be created (the shortcut must not be sent to that window, or the system refused).
  virtual std::unique_ptr<KeySequence> create(SyntheticShortcut shortcut, std::uint64_t window_number) = 0;
};

// The installed key poster: the X11 one unless another one was installed.
std::shared_ptr<KeyPoster> key_poster();
void install_key_poster(std::shared_ptr<KeyPoster> poster);

}  // namespace parlino::platform
