// Shortcut keys and shortcuts: the key vocabulary (web keyboard-event code names), reading and
// validating shortcut texts, the canonical and display forms, and the physical key codes by which
// the keyboard engine tracks held keys. Pure values and functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::platform::hotkey {

// One key. Physical codes follow the Windows virtual-key numbering, plus 269 for the keypad's
// Enter; they stay below 512.
class HotkeyKey {
 public:
  enum class Kind : std::uint8_t {
    ControlLeft, ControlRight, ShiftLeft, ShiftRight, AltLeft, AltRight, MetaLeft, MetaRight, Space,
    Letter,      // payload 'A'..'Z'
    Digit,       // payload '0'..'9'
    Function,    // payload 1..24
    VirtualKey,  // payload: the physical code
  };

  // A key without payload (the modifiers and Space).
  static constexpr HotkeyKey plain(Kind kind) { return HotkeyKey(kind, 0); }
  static constexpr HotkeyKey letter(char c) { return HotkeyKey(Kind::Letter, static_cast<std::uint8_t>(c)); }
  static constexpr HotkeyKey digit(char c) { return HotkeyKey(Kind::Digit, static_cast<std::uint8_t>(c)); }
  static constexpr HotkeyKey function(std::uint8_t n) { return HotkeyKey(Kind::Function, n); }
  static constexpr HotkeyKey virtual_key(std::uint16_t code) { return HotkeyKey(Kind::VirtualKey, code); }

  // None for 0, 232 and codes above 255 other than 269.
  static std::optional<HotkeyKey> from_physical_code(std::uint32_t code);

  Kind kind() const { return kind_; }
  std::uint16_t payload() const { return payload_; }
  std::uint32_t physical_code() const;
  std::string canonical() const;  // "AltRight", "KeyA", "F5", "Enter", "VirtualKey7"
  std::string display() const;    // "Right Alt", "A", "F5", "Enter", "Key 7"

  bool operator==(const HotkeyKey&) const = default;

 private:
  constexpr HotkeyKey(Kind kind, std::uint16_t payload) : kind_(kind), payload_(payload) {}
  Kind kind_;
  std::uint16_t payload_;
};

// Reads one key name, letter case included ("KeyA", "Digit1", "F5", "VirtualKey65", "Enter").
[[nodiscard]] Result<HotkeyKey> parse_key(std::string_view name);

// A validated shortcut of one to three distinct keys, in the order written. Equality ignores the
// order: AltRight+Space equals Space+AltRight.
class VoiceHotkey {
 public:
  [[nodiscard]] static Result<VoiceHotkey> parse(std::string_view text);

  std::span<const HotkeyKey> keys() const { return std::span(keys_).first(size_); }
  bool operator==(const VoiceHotkey& other) const;

 private:
  VoiceHotkey() = default;
  std::array<HotkeyKey, 3> keys_{HotkeyKey::plain({}), HotkeyKey::plain({}), HotkeyKey::plain({})};
  std::uint8_t size_ = 0;
};

// A shortcut as three fixed slots (first, second, third key), without heap storage.
struct MatchedHotkey {
  explicit MatchedHotkey(const VoiceHotkey& hotkey);

  std::string display() const;    // occupied slots joined by " + "
  std::string canonical() const;  // occupied slots joined by "+"

  std::array<std::optional<HotkeyKey>, 3> slots;
};

enum class ShortcutKind { Voice, Translation, Assistant, Transforms };
std::string_view shortcut_kind_name(ShortcutKind kind);  // "voice", "translation", "assistant", "transforms"

// The display text of a shortcut text ("Right Alt + Space"), or its reading error.
[[nodiscard]] Result<std::string> voice_hotkey_display(std::string_view text);
// The shortcuts a new profile starts with.
inline constexpr std::string_view kDefaultVoiceHotkey = "AltRight";
inline constexpr std::string_view kDefaultAssistantHotkey = "AltRight+Space";

// The canonical text of a shortcut text ("AltRight+Space"): the stored form of every shortcut.
[[nodiscard]] Result<std::string> normalize_voice_hotkey(std::string_view text);

struct ParsedHotkeys {
  VoiceHotkey voice;
  VoiceHotkey assistant;
  std::optional<VoiceHotkey> translation;  // none for a blank translation text
};

// The three families read together; blank voice or Assistant texts and equal shortcuts fail.
[[nodiscard]] Result<ParsedHotkeys> parse_hotkeys(std::string_view voice, std::string_view assistant,
                                                  std::string_view translation);
[[nodiscard]] Result<void> validate_hotkeys(std::string_view voice, std::string_view assistant,
                                            std::string_view translation);

}  // namespace parlino::platform::hotkey
