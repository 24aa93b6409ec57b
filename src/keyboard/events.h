// The shortcut messages of the keyboard engine and the records they carry. Plain values without
// heap data: they are copied freely between the tap thread, the pages' commands and the
// dictation controller.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "context/foreground.h"
#include "platform/hotkey.h"

namespace parlino::keyboard {

// Monotonic instants of the engine (keyboard::now, state.h).
using Instant = std::chrono::steady_clock::time_point;

// Where a key input or a press came from: the event tap, or one of the program's web views.
struct Origin {
  enum class Kind : std::uint8_t { None, Native, WebView };
  Kind kind = Kind::None;
  std::uint64_t window = 0;  // the web view's window number

  static Origin native() { return {Kind::Native, 0}; }
  static Origin webview(std::uint64_t window) { return {Kind::WebView, window}; }
  bool operator==(const Origin&) const = default;
};

using context::FocusedElement;
using platform::hotkey::HotkeyKey;
using platform::hotkey::MatchedHotkey;
using platform::hotkey::ShortcutKind;

// The family decision of one recorded press.
struct ShortcutDecision {
  bool extension = false;
  std::uint64_t superseded_press_id = 0;
  Origin origin;
  std::optional<FocusedElement> focused;
  Instant at{};
  Instant started_at{};
  MatchedHotkey keys;
  std::uint64_t family_id = 0;
  std::uint64_t press_id = 0;
  bool queued = false;
  ShortcutKind kind = ShortcutKind::Voice;
};

struct Resolved {
  ShortcutDecision decision;
};
struct Pressed {
  ShortcutKind kind;
  std::uint64_t family_id;
  std::uint64_t press_id;
  MatchedHotkey keys;
  Instant at;
  Instant started_at;
  bool extension;
  std::uint64_t superseded_press_id;
  Origin origin;
  std::optional<FocusedElement> focused;
};
struct Released {
  ShortcutKind kind;
  bool synthetic;  // the engine ended the press without a key-up
  std::uint64_t family_id;
  std::uint64_t press_id;
  MatchedHotkey keys;
  Instant at;
  Instant started_at;
};
struct WebViewPressCancelled {
  std::uint64_t window;
};
struct DictationClick {
  std::uint64_t window;
  std::uint64_t element;
  Instant at;
};
struct QuickDockClick {
  std::uint8_t action;  // 0 dictation, 1 translation, 2 assistant
  Instant at;
};
struct VoiceDown {
  Instant at;
};
struct VoiceUp {
  Instant at;
};
struct AssistantDown {
  Instant at;
};
struct EscapePressed {
  Instant at;
};
struct EnterPressed {
  bool shift;
  Instant at;
};
struct ChordConflict {
  Instant at;
};
struct BindingHold {
  ShortcutKind kind;
  std::array<std::optional<HotkeyKey>, 3> binding;
  std::array<std::optional<HotkeyKey>, 3> held;
  Instant at;
};

using KeyboardEvent = std::variant<Resolved, Pressed, Released, WebViewPressCancelled, DictationClick, QuickDockClick,
                                   VoiceDown, VoiceUp, AssistantDown, EscapePressed, EnterPressed, ChordConflict,
                                   BindingHold>;

// The physical codes below 512 that are held down.
using HeldKeys = std::bitset<512>;

// One key input to shortcut processing.
struct ShortcutInput {
  Origin origin;
  Instant at{};
  std::uint64_t foreground = 0;  // foreground window when the input was built; 0 none
  std::optional<FocusedElement> focused;
  std::uint32_t code = 0;  // physical code, below 512
  bool down = false;
  bool repeat = false;
  // The keys held when a deferred input happened: it is matched against them, not against the
  // keys held when it is processed. None for an input processed at once.
  std::optional<HeldKeys> held;
};

}  // namespace parlino::keyboard
