#include "platform/hotkey.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/shortcut_detect.h"

namespace parlino::platform::hotkey {
namespace {

using Kind = HotkeyKey::Kind;

constexpr std::string_view kUnsupportedKey = "unsupported voice hotkey key";
constexpr std::string_view kFunctionRange = "only F1 through F24 are supported";
constexpr std::string_view kEmpty = "hotkey is empty";
constexpr std::string_view kTooManyKeys = "hotkey supports at most three keys";
constexpr std::string_view kDuplicateKey = "hotkey contains a duplicate key";
constexpr std::string_view kPlainKeysOnly = "letters, numbers and backtick alone cannot be a shortcut";
constexpr std::string_view kConsecutive = "consecutive letters or numbers cannot be a shortcut";
constexpr std::string_view kReserved = "this shortcut is reserved for a common system or editing action";
constexpr std::string_view kVoiceRequired = "a voice shortcut is required";
constexpr std::string_view kAssistantRequired = "an Assistant shortcut is required";
constexpr std::string_view kConflict = "{} and {} shortcuts conflict";
constexpr std::string_view kVoiceLabel = "voice";
constexpr std::string_view kAssistantLabel = "Assistant";
constexpr std::string_view kTranslationLabel = "translation";

constexpr std::uint32_t kNumpadEnterCode = 269;
constexpr std::uint32_t kNoKeyCode = 232;
constexpr std::uint16_t kBackquoteCode = 192;
constexpr std::uint32_t kFunctionCodeOffset = 111;

struct PlainKey {
  Kind kind;
  std::string_view name;
  std::string_view display;
  std::uint32_t code;
};

constexpr PlainKey kPlainKeys[] = {
    {Kind::ControlLeft, "ControlLeft", "Left Ctrl", 162},   {Kind::ControlRight, "ControlRight", "Right Ctrl", 163},
    {Kind::ShiftLeft, "ShiftLeft", "Left Shift", 160},      {Kind::ShiftRight, "ShiftRight", "Right Shift", 161},
    {Kind::AltLeft, "AltLeft", "Left Alt", 164},         {Kind::AltRight, "AltRight", "Right Alt", 165},
    {Kind::MetaLeft, "MetaLeft", "Left Super", 91},       {Kind::MetaRight, "MetaRight", "Right Super", 92},
    {Kind::Space, "Space", "Space", 32},
};

struct NamedKey {
  std::string_view name;
  std::uint16_t code;
  std::string_view display;
};

// The named virtual keys: code name (canonical text), physical code, display text.
constexpr NamedKey kNamedKeys[] = {
    {"Backspace", 8, "Backspace"},
    {"Tab", 9, "Tab"},
    {"Clear", 12, "Clear"},
    {"Enter", 13, "Enter"},
    {"NumpadEnter", kNumpadEnterCode, "Numpad Enter"},
    {"Pause", 19, "Pause"},
    {"CapsLock", 20, "Caps Lock"},
    {"Escape", 27, "Esc"},
    {"PageUp", 33, "Page Up"},
    {"PageDown", 34, "Page Down"},
    {"End", 35, "End"},
    {"Home", 36, "Home"},
    {"ArrowLeft", 37, "\u2190"},
    {"ArrowUp", 38, "\u2191"},
    {"ArrowRight", 39, "\u2192"},
    {"ArrowDown", 40, "\u2193"},
    {"PrintScreen", 44, "Print Screen"},
    {"Insert", 45, "Insert"},
    {"Delete", 46, "Delete"},
    {"ContextMenu", 93, "Menu"},
    {"Sleep", 95, "Sleep"},
    {"Numpad0", 96, "Numpad 0"},
    {"Numpad1", 97, "Numpad 1"},
    {"Numpad2", 98, "Numpad 2"},
    {"Numpad3", 99, "Numpad 3"},
    {"Numpad4", 100, "Numpad 4"},
    {"Numpad5", 101, "Numpad 5"},
    {"Numpad6", 102, "Numpad 6"},
    {"Numpad7", 103, "Numpad 7"},
    {"Numpad8", 104, "Numpad 8"},
    {"Numpad9", 105, "Numpad 9"},
    {"NumpadMultiply", 106, "Numpad \u00d7"},
    {"NumpadAdd", 107, "Numpad +"},
    {"NumpadComma", 108, "Numpad ,"},
    {"NumpadSubtract", 109, "Numpad \u2212"},
    {"NumpadDecimal", 110, "Numpad ."},
    {"NumpadDivide", 111, "Numpad \u00f7"},
    {"NumLock", 144, "Num Lock"},
    {"ScrollLock", 145, "Scroll Lock"},
    {"NumpadEqual", 146, "Numpad ="},
    {"BrowserBack", 166, "Browser Back"},
    {"BrowserForward", 167, "Browser Forward"},
    {"BrowserRefresh", 168, "Browser Refresh"},
    {"BrowserStop", 169, "Browser Stop"},
    {"BrowserSearch", 170, "Browser Search"},
    {"BrowserFavorites", 171, "Browser Favorites"},
    {"BrowserHome", 172, "Browser Home"},
    {"AudioVolumeMute", 173, "Volume Mute"},
    {"AudioVolumeDown", 174, "Volume Down"},
    {"AudioVolumeUp", 175, "Volume Up"},
    {"MediaTrackNext", 176, "Next Track"},
    {"MediaTrackPrevious", 177, "Previous Track"},
    {"MediaStop", 178, "Media Stop"},
    {"MediaPlayPause", 179, "Play / Pause"},
    {"LaunchMail", 180, "Mail"},
    {"MediaSelect", 181, "Media"},
    {"LaunchApp1", 182, "App 1"},
    {"LaunchApp2", 183, "App 2"},
    {"Semicolon", 186, ";"},
    {"Equal", 187, "="},
    {"Comma", 188, ","},
    {"Minus", 189, "-"},
    {"Period", 190, "."},
    {"Slash", 191, "/"},
    {"Backquote", kBackquoteCode, "`"},
    {"BracketLeft", 219, "["},
    {"Backslash", 220, "\\"},
    {"BracketRight", 221, "]"},
    {"Quote", 222, "'"},
    {"IntlBackslash", 226, "\\"},
};

// Combinations kept for common system and editing actions, each in sorted form.
constexpr std::string_view kReservedCombinations[] = {
    "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft", "MetaLeft", "MetaRight", "ControlLeft+KeyC",
    "ControlRight+KeyC", "ControlLeft+KeyV", "ControlRight+KeyV", "ControlLeft+KeyX", "ControlRight+KeyX",
    "ControlLeft+KeyA", "ControlRight+KeyA", "ControlLeft+KeyS", "ControlRight+KeyS", "ControlLeft+KeyZ",
    "ControlRight+KeyZ", "ControlLeft+KeyY", "ControlRight+KeyY", "ControlLeft+KeyW", "ControlRight+KeyW",
    "ControlLeft+KeyQ", "ControlRight+KeyQ", "ControlLeft+KeyR", "ControlRight+KeyR", "ControlLeft+KeyN",
    "ControlRight+KeyN", "ControlLeft+KeyO", "ControlRight+KeyO", "ControlLeft+KeyF", "ControlRight+KeyF",
    "ControlLeft+KeyG", "ControlRight+KeyG", "ControlLeft+Tab", "ControlRight+Tab", "ControlLeft+ShiftLeft+Tab",
    "ControlRight+ShiftRight+Tab", "AltLeft+Tab", "AltRight+Tab", "AltLeft+F4", "AltRight+F4",
    "AltLeft+ShiftLeft+Tab", "AltRight+ShiftRight+Tab", "AltLeft+PrintScreen", "AltRight+PrintScreen",
    "AltLeft+ShiftLeft", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "Escape",
    "Enter", "Delete", "Backspace", "Tab", "Space", "CapsLock", "Pause", "Home", "End", "PageUp", "PageDown",
    "PrintScreen", "ScrollLock", "NumLock", "KeyD+MetaLeft", "KeyE+MetaLeft", "KeyL+MetaLeft", "KeyR+MetaLeft",
    "KeyS+MetaLeft", "KeyI+MetaLeft", "KeyX+MetaLeft", "MetaLeft+Tab", "KeyM+MetaLeft", "KeyM+MetaLeft+ShiftLeft",
    "ArrowLeft+MetaLeft", "ArrowRight+MetaLeft", "ArrowUp+MetaLeft", "ArrowDown+MetaLeft", "KeyS+MetaLeft+ShiftLeft",
    "KeyV+MetaLeft", "KeyP+MetaLeft", "KeyK+MetaLeft", "KeyG+MetaLeft", "KeyH+MetaLeft", "ControlLeft+KeyD+MetaLeft",
    "ControlLeft+F4+MetaLeft", "ArrowLeft+ControlLeft+MetaLeft", "ArrowRight+ControlLeft+MetaLeft",
    "ArrowLeft+MetaLeft+ShiftLeft", "ArrowRight+MetaLeft+ShiftLeft", "Digit1+MetaLeft", "Digit2+MetaLeft",
    "Digit3+MetaLeft", "Digit4+MetaLeft", "Digit5+MetaLeft", "Digit6+MetaLeft", "Digit7+MetaLeft", "Digit8+MetaLeft",
    "Digit9+MetaLeft", "Digit0+MetaLeft", "ControlLeft+Escape+ShiftLeft", "ControlRight+Escape+ShiftRight",
    "ControlLeft+KeyN+ShiftLeft", "ControlRight+KeyN+ShiftRight", "ControlLeft+KeyT+ShiftLeft",
    "ControlRight+KeyT+ShiftRight", "ControlLeft+Delete+ShiftLeft", "ControlRight+Delete+ShiftRight",
    "ControlLeft+KeyR+ShiftLeft", "ControlRight+KeyR+ShiftRight", "AltLeft+ControlLeft+Delete",
    "AltRight+ControlRight+Delete", "ControlLeft+KeyH", "ControlRight+KeyH", "ControlLeft+KeyP", "ControlRight+KeyP",
    "ControlLeft+KeyB", "ControlRight+KeyB", "ControlLeft+KeyI", "ControlRight+KeyI", "ControlLeft+KeyU",
    "ControlRight+KeyU", "ControlLeft+KeyK", "ControlRight+KeyK", "ControlLeft+KeyL", "ControlRight+KeyL",
    "ControlLeft+KeyT", "ControlRight+KeyT", "ControlLeft+KeyD", "ControlRight+KeyD", "ControlLeft+KeyJ",
    "ControlRight+KeyJ", "ControlLeft+KeyE", "ControlRight+KeyE", "ControlLeft+F5", "ControlRight+F5",
    "ControlLeft+NumpadAdd", "ControlRight+NumpadAdd", "ControlLeft+NumpadSubtract", "ControlRight+NumpadSubtract",
    "ControlLeft+Digit0", "ControlRight+Digit0", "ControlLeft+Home", "ControlRight+Home", "ControlLeft+End",
    "ControlRight+End", "ControlLeft+PageUp", "ControlRight+PageUp", "ControlLeft+PageDown", "ControlRight+PageDown",
    "F10+ShiftLeft", "F10+ShiftRight",
};

const PlainKey* find_plain(Kind kind) {
  auto it = std::ranges::find(kPlainKeys, kind, &PlainKey::kind);
  return it == std::end(kPlainKeys) ? nullptr : &*it;
}

const NamedKey* find_named(std::uint16_t code) {
  auto it = std::ranges::find(kNamedKeys, code, &NamedKey::code);
  return it == std::end(kNamedKeys) ? nullptr : &*it;
}

// A run of decimal digits (leading zeros allowed) as a number, capped just above `max`; none
// for an empty text or a non-digit.
std::optional<std::uint32_t> bounded_decimal(std::string_view digits, std::uint32_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + static_cast<std::uint32_t>(c - '0'), max + 1);
  }
  return value;
}

Result<HotkeyKey> unsupported() { return fail(std::string(kUnsupportedKey)); }

// The canonical texts sorted by byte value and joined by "+".
std::string sorted_form(std::vector<std::string> texts) {
  std::ranges::sort(texts);
  return fmt::format("{}", fmt::join(texts, "+"));
}

bool is_reserved_form(const std::string& form) {
  return std::ranges::find(kReservedCombinations, std::string_view(form)) != std::end(kReservedCombinations);
}

bool is_platform_reserved(std::span<const HotkeyKey> keys) {
  std::vector<std::string> texts;
  for (const auto& key : keys) texts.push_back(key.canonical());
  auto has = [&](std::string_view name) { return std::ranges::find(texts, name) != texts.end(); };

  if (has("MetaLeft") || has("MetaRight")) {
    auto as_control = texts;
    for (auto& text : as_control) {
      if (text == "MetaLeft") text = "ControlLeft";
      if (text == "MetaRight") text = "ControlRight";
    }
    if (is_reserved_form(sorted_form(std::move(as_control)))) return true;
    if (has("Space") || has("Backspace") || has("Tab") || has("Escape") || has("Delete")) return true;
  }
  if (has("Space") && (has("ControlLeft") || has("ControlRight"))) return true;
  return is_reserved_form(sorted_form(std::move(texts)));
}

// True when two of the sorted payloads follow each other (A and B, 8 and 9).
bool has_consecutive(std::vector<std::uint16_t> values) {
  std::ranges::sort(values);
  return std::ranges::adjacent_find(values, [](auto a, auto b) { return b - a == 1; }) != values.end();
}

std::string conflict(std::string_view earlier, std::string_view later) {
  return fmt::format(fmt::runtime(kConflict), earlier, later);
}

}  // namespace

std::optional<HotkeyKey> HotkeyKey::from_physical_code(std::uint32_t code) {
  for (const auto& key : kPlainKeys)
    if (key.code == code) return plain(key.kind);
  if (code >= 'A' && code <= 'Z') return letter(static_cast<char>(code));
  if (code >= '0' && code <= '9') return digit(static_cast<char>(code));
  if (code >= 1 + kFunctionCodeOffset && code <= 24 + kFunctionCodeOffset)
    return function(static_cast<std::uint8_t>(code - kFunctionCodeOffset));
  if (code == kNumpadEnterCode) return virtual_key(kNumpadEnterCode);
  if (code == 0 || code == kNoKeyCode || code > 255) return std::nullopt;
  return virtual_key(static_cast<std::uint16_t>(code));
}

std::uint32_t HotkeyKey::physical_code() const {
  switch (kind_) {
    case Kind::Letter:
    case Kind::Digit:
    case Kind::VirtualKey:
      return payload_;
    case Kind::Function:
      return payload_ + kFunctionCodeOffset;
    default:
      return find_plain(kind_)->code;
  }
}

std::string HotkeyKey::canonical() const {
  switch (kind_) {
    case Kind::Letter:
      return fmt::format("Key{}", static_cast<char>(payload_));
    case Kind::Digit:
      return fmt::format("Digit{}", static_cast<char>(payload_));
    case Kind::Function:
      return fmt::format("F{}", payload_);
    case Kind::VirtualKey:
      if (const auto* named = find_named(payload_)) return std::string(named->name);
      return fmt::format("VirtualKey{}", payload_);
    default:
      return std::string(find_plain(kind_)->name);
  }
}

std::string HotkeyKey::display() const {
  switch (kind_) {
    case Kind::Letter:
    case Kind::Digit:
      return std::string(1, static_cast<char>(payload_));
    case Kind::Function:
      return canonical();
    case Kind::VirtualKey:
      if (const auto* named = find_named(payload_)) return std::string(named->display);
      return fmt::format("Key {}", payload_);
    default:
      return std::string(find_plain(kind_)->display);
  }
}

Result<HotkeyKey> parse_key(std::string_view name) {
  if (name.starts_with("Key")) {
    if (name.size() == 4 && name[3] >= 'A' && name[3] <= 'Z') return HotkeyKey::letter(name[3]);
    return unsupported();
  }
  if (name.starts_with("Digit")) {
    if (name.size() == 6 && name[5] >= '0' && name[5] <= '9') return HotkeyKey::digit(name[5]);
    return unsupported();
  }
  for (const auto& key : kPlainKeys)
    if (key.name == name) return HotkeyKey::plain(key.kind);
  if (name.starts_with("F")) {
    auto number = bounded_decimal(name.substr(1), 255);
    if (!number || *number > 255) return unsupported();
    if (*number == 0 || *number > 24) return fail(std::string(kFunctionRange));
    return HotkeyKey::function(static_cast<std::uint8_t>(*number));
  }
  if (name.starts_with("VirtualKey")) {
    auto number = bounded_decimal(name.substr(std::string_view("VirtualKey").size()), 255);
    if (!number || *number == 0 || *number > 255 || *number == kNoKeyCode) return unsupported();
    return *HotkeyKey::from_physical_code(*number);
  }
  auto named = std::ranges::find(kNamedKeys, name, &NamedKey::name);
  if (named == std::end(kNamedKeys)) return unsupported();
  return HotkeyKey::virtual_key(named->code);
}

Result<VoiceHotkey> VoiceHotkey::parse(std::string_view text) {
  std::vector<HotkeyKey> keys;
  for (const auto& piece : platform::shortcut_detect::configured_members(text))
    keys.push_back(PARLINO_TRY(parse_key(piece)));
  if (keys.empty()) return fail(std::string(kEmpty));
  if (keys.size() > 3) return fail(std::string(kTooManyKeys));
  for (auto it = keys.begin(); it != keys.end(); ++it)
    if (std::find(keys.begin(), it, *it) != it) return fail(std::string(kDuplicateKey));

  std::vector<std::uint16_t> letters;
  std::vector<std::uint16_t> digits;
  bool plain_only = true;
  for (const auto& key : keys) {
    if (key.kind() == Kind::Letter)
      letters.push_back(key.payload());
    else if (key.kind() == Kind::Digit)
      digits.push_back(key.payload());
    else if (key != HotkeyKey::virtual_key(kBackquoteCode))
      plain_only = false;
  }
  if (plain_only) return fail(std::string(kPlainKeysOnly));
  if (has_consecutive(std::move(letters)) || has_consecutive(std::move(digits)))
    return fail(std::string(kConsecutive));
  if (is_platform_reserved(keys)) return fail(std::string(kReserved));

  VoiceHotkey hotkey;
  std::ranges::copy(keys, hotkey.keys_.begin());
  hotkey.size_ = static_cast<std::uint8_t>(keys.size());
  return hotkey;
}

bool VoiceHotkey::operator==(const VoiceHotkey& other) const {
  auto sorted_texts = [](std::span<const HotkeyKey> keys) {
    std::vector<std::string> texts;
    for (const auto& key : keys) texts.push_back(key.canonical());
    std::ranges::sort(texts);
    return texts;
  };
  return sorted_texts(keys()) == sorted_texts(other.keys());
}

MatchedHotkey::MatchedHotkey(const VoiceHotkey& hotkey) {
  auto keys = hotkey.keys();
  for (std::size_t i = 0; i < slots.size() && i < keys.size(); ++i) slots[i] = keys[i];
}

std::string MatchedHotkey::display() const {
  std::vector<std::string> texts;
  for (const auto& slot : slots)
    if (slot) texts.push_back(slot->display());
  return fmt::format("{}", fmt::join(texts, " + "));
}

std::string MatchedHotkey::canonical() const {
  std::vector<std::string> texts;
  for (const auto& slot : slots)
    if (slot) texts.push_back(slot->canonical());
  return fmt::format("{}", fmt::join(texts, "+"));
}

std::string_view shortcut_kind_name(ShortcutKind kind) {
  switch (kind) {
    case ShortcutKind::Voice: return "voice";
    case ShortcutKind::Translation: return "translation";
    case ShortcutKind::Assistant: return "assistant";
    case ShortcutKind::Transforms: return "transforms";
  }
  return "voice";
}

Result<std::string> voice_hotkey_display(std::string_view text) {
  return MatchedHotkey(PARLINO_TRY(VoiceHotkey::parse(text))).display();
}

Result<std::string> normalize_voice_hotkey(std::string_view text) {
  return MatchedHotkey(PARLINO_TRY(VoiceHotkey::parse(text))).canonical();
}

Result<ParsedHotkeys> parse_hotkeys(std::string_view voice_text, std::string_view assistant_text,
                                    std::string_view translation_text) {
  if (utf8::trim_whitespace(voice_text).empty()) return fail(std::string(kVoiceRequired));
  if (utf8::trim_whitespace(assistant_text).empty()) return fail(std::string(kAssistantRequired));
  auto voice = PARLINO_TRY(VoiceHotkey::parse(voice_text));
  auto assistant = PARLINO_TRY(VoiceHotkey::parse(assistant_text));
  std::optional<VoiceHotkey> translation;
  if (!utf8::trim_whitespace(translation_text).empty())
    translation = PARLINO_TRY(VoiceHotkey::parse(translation_text));

  if (assistant == voice) return fail(conflict(kVoiceLabel, kAssistantLabel));
  if (translation && *translation == voice) return fail(conflict(kVoiceLabel, kTranslationLabel));
  if (translation && *translation == assistant) return fail(conflict(kAssistantLabel, kTranslationLabel));
  return ParsedHotkeys{std::move(voice), std::move(assistant), std::move(translation)};
}

Result<void> validate_hotkeys(std::string_view voice, std::string_view assistant, std::string_view translation) {
  PARLINO_TRY(parse_hotkeys(voice, assistant, translation));
  return {};
}

}  // namespace parlino::platform::hotkey
