// The keyboard commands of the pages: shortcut recording, page keys, the dictation button, the
// keyboard test window's actions and the shortcut-backend retry; and the pages' KeyboardEvent
// channel they send on.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "core/channel.h"
#include "keyboard/events.h"
#include "shell/dispatcher.h"

namespace parlino::app {

inline constexpr std::string_view kShortcutWindowNotAllowed = "shortcut_window_not_allowed";
inline constexpr std::string_view kUpdateRequiredId = "native.update.required.body";
inline constexpr std::string_view kInputLostFocusId = "native.app.the_input_lost_focus_click_the_microphone_again";
inline constexpr std::string_view kWindowNotFocused = "the requested macOS window is not focused";

// Managed state: the sending end of the pages' KeyboardEvent channel; its receiver waits here
// for the dictation controller.
class UiKeyboardState {
 public:
  UiKeyboardState() : UiKeyboardState(rt::channel<keyboard::KeyboardEvent>()) {}
  // False when the receiver is gone.
  bool send(keyboard::KeyboardEvent event) const { return sender_.send(event); }
  // The receiver, once.
  std::optional<rt::Receiver<keyboard::KeyboardEvent>> take_receiver();

 private:
  explicit UiKeyboardState(std::pair<rt::Sender<keyboard::KeyboardEvent>, rt::Receiver<keyboard::KeyboardEvent>> ends)
      : sender_(std::move(ends.first)), receiver_(std::move(ends.second)) {}

  rt::Sender<keyboard::KeyboardEvent> sender_;
  std::mutex m_;
  std::optional<rt::Receiver<keyboard::KeyboardEvent>> receiver_;
};

// One info record "UI recording action submitted to the keyboard controller".
void log_ui_keyboard_entry(keyboard::Instant at, std::string_view source, std::string_view action,
                           std::string_view status, std::string_view reason);

void register_keyboard_commands(shell::Dispatcher& dispatcher);

}  // namespace parlino::app
