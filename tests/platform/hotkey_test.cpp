/*
 * Runs tables of shortcut texts and key codes through the hotkey functions and compares canonical
 * texts, display texts and error messages. A text is split into keys, each key is looked up by
 * name or number, and the whole combination is then checked against the shortcut rules. Physical
 * codes take the other way in, and a sweep checks that code, key and canonical text lead back to
 * one another. The last test puts the voice, Assistant and translation shortcuts together, where
 * conflicts between them count as well.
 */
#include <gtest/gtest.h>

#include "platform/hotkey.h"

namespace parlino::platform::hotkey {
namespace {

// The tests compare these messages in full, so any change of wording in the parser has to be
// repeated here.
constexpr std::string_view kUnsupported = "unsupported voice hotkey key";
constexpr std::string_view kFunctionRange = "only F1 through F24 are supported";
constexpr std::string_view kEmpty = "hotkey is empty";
constexpr std::string_view kTooMany = "hotkey supports at most three keys";
constexpr std::string_view kDuplicate = "hotkey contains a duplicate key";
constexpr std::string_view kPlainOnly = "letters, numbers and backtick alone cannot be a shortcut";
constexpr std::string_view kConsecutive = "consecutive letters or numbers cannot be a shortcut";
constexpr std::string_view kReserved = "this shortcut is reserved for a common system or editing action";

// Folds success and failure into one string, so that a single expected column covers both; the
// "error: " prefix keeps a message from passing as a canonical text.
std::string outcome(const Result<std::string>& result) { return result ? *result : "error: " + result.error().message(); }
std::string error(std::string_view message) { return "error: " + std::string(message); }

// Where a text breaks several rules, the expected message also fixes which check comes first.
// "AltRight+KeyA+KeyB+Bogus" has four keys, yet reports the unknown name and not the count.
TEST(VoiceHotkeyTest, NormalizesOrRejectsShortcutTexts) {
  struct Case {
    std::string_view text;
    std::string expected;  // canonical text, or "error: <message>"
  };
  // Rules apply to the key and not to its spelling: VirtualKey65 is KeyA and so a duplicate of it,
  // and VirtualKey13 alone is refused as Enter would be. Consecutive means neighbours in either
  // direction without wrapping, so KeyB+KeyA fails while Digit9+Digit0 passes. Left and right can
  // differ: MetaLeft+KeyM is reserved, MetaRight+KeyM is not. F0, F25 and F255 get the range
  // message, but F256 counts as an unknown key.
  const Case cases[] = {
      // Whitespace, empty pieces and the written order.
      {"AltRight", "AltRight"},
      {"  AltRight + Space  ", "AltRight+Space"},
      {"Space+AltRight", "Space+AltRight"},
      {"AltRight+", "AltRight"},
      {"\u3000AltRight\u00a0+\u2003Space", "AltRight+Space"},
      {"+", error(kEmpty)},
      {"", error(kEmpty)},
      {"   ", error(kEmpty)},
      // Key names are read before the count, and match letter case exactly.
      {"AltRight+KeyA+KeyC+KeyE", error(kTooMany)},
      {"AltRight+KeyA+KeyB+Bogus", error(kUnsupported)},
      {"keya", error(kUnsupported)},
      {"altright", error(kUnsupported)},
      {"AltRight+KeyAB", error(kUnsupported)},
      {"AltRight+Key1", error(kUnsupported)},
      {"AltRight+Digit", error(kUnsupported)},
      {"AltRight+DigitA", error(kUnsupported)},
      // Duplicates, also under another name.
      {"AltRight+AltRight", error(kDuplicate)},
      {"AltRight+KeyA+VirtualKey65", error(kDuplicate)},
      // Letters, digits and the backtick alone.
      {"KeyQ", error(kPlainOnly)},
      {"Digit7+KeyQ", error(kPlainOnly)},
      {"Backquote", error(kPlainOnly)},
      {"Backquote+Minus", "Backquote+Minus"},
      // Consecutive letters or digits, compared within their kind only.
      {"AltRight+KeyB+KeyA", error(kConsecutive)},
      {"AltRight+Digit8+Digit9", error(kConsecutive)},
      {"AltRight+KeyA+KeyC", "AltRight+KeyA+KeyC"},
      {"AltRight+KeyA+Digit1", "AltRight+KeyA+Digit1"},
      {"AltRight+Digit9+Digit0", "AltRight+Digit9+Digit0"},
      // Reserved combinations: single modifiers, Command as Control, Command or Control with Space.
      {"AltLeft", error(kReserved)},
      {"ShiftRight", error(kReserved)},
      {"MetaRight", error(kReserved)},
      {"MetaLeft+KeyC", error(kReserved)},
      {"MetaRight+KeyV", error(kReserved)},
      {"MetaLeft+Space", error(kReserved)},
      {"MetaRight+Tab", error(kReserved)},
      {"MetaLeft+Escape", error(kReserved)},
      {"ControlRight+Space", error(kReserved)},
      {"ControlLeft+ShiftLeft+Space", error(kReserved)},
      {"MetaLeft+KeyM", error(kReserved)},
      {"MetaRight+KeyM", "MetaRight+KeyM"},
      {"ShiftLeft+Tab+ControlLeft", error(kReserved)},
      {"ShiftRight+F10", error(kReserved)},
      {"AltLeft+ShiftLeft", error(kReserved)},
      {"AltRight+ShiftRight", "AltRight+ShiftRight"},
      // Function keys.
      {"F12", error(kReserved)},
      {"F13", "F13"},
      {"F0", error(kFunctionRange)},
      {"F25", error(kFunctionRange)},
      {"F255", error(kFunctionRange)},
      {"F256", error(kUnsupported)},
      {"F", error(kUnsupported)},
      {"Fx", error(kUnsupported)},
      {"AltRight+F05", "AltRight+F5"},
      // Virtual keys by number read back under their names.
      {"VirtualKey7", "VirtualKey7"},
      {"AltRight+VirtualKey13", "AltRight+Enter"},
      {"VirtualKey65+AltRight", "KeyA+AltRight"},
      {"VirtualKey165", "AltRight"},
      {"VirtualKey13", error(kReserved)},
      {"VirtualKey0", error(kUnsupported)},
      {"VirtualKey232", error(kUnsupported)},
      {"VirtualKey256", error(kUnsupported)},
      {"VirtualKey", error(kUnsupported)},
      {"AltRight+NumpadEnter", "AltRight+NumpadEnter"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text names the row that
  // failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(normalize_voice_hotkey(c.text)), c.expected) << c.text;
}

TEST(VoiceHotkeyTest, DisplayTexts) {
  struct Case {
    std::string_view text;
    std::string_view display;
  };
  // Keys are shown in the order written, joined by " + ". A key known only by its number falls
  // back to that number, as VirtualKey7 does with "Key 7".
  const Case cases[] = {
      {"AltRight", "Right Alt"},
      {"AltRight+Space", "Right Alt + Space"},
      {"VirtualKey7", "Key 7"},
      {"ControlLeft+NumpadDivide", "Left Ctrl + Numpad \u00f7"},
      {"AltRight+NumpadSubtract", "Right Alt + Numpad \u2212"},
      {"MetaRight+ArrowUp+KeyK", "Right Super + \u2191 + K"},
      {"ShiftRight+Backquote+Digit5", "Right Shift + ` + 5"},
      {"AltRight+F13", "Right Alt + F13"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(voice_hotkey_display(c.text)), c.display) << c.text;
  // Display applies the same rules as normalizing: a lone KeyQ gives the error, not "Q".
  EXPECT_EQ(outcome(voice_hotkey_display("KeyQ")), error(kPlainOnly));
}

TEST(VoiceHotkeyTest, EqualityIgnoresKeyOrder) {
  auto a = VoiceHotkey::parse("AltRight+Space");
  auto b = VoiceHotkey::parse("Space + AltRight");
  auto c = VoiceHotkey::parse("AltRight");
  // The values are dereferenced below, so a failed parse has to stop the test here.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // Equality ignores the order, but the order is still kept: `b` equals `a` and yet reads back
  // with Space first.
  EXPECT_EQ(MatchedHotkey(*b).canonical(), "Space+AltRight");
  // Slots beyond the last key stay empty, so a one-key shortcut has nothing in slot 1.
  EXPECT_FALSE(MatchedHotkey(*c).slots[1].has_value());
}

TEST(PhysicalCodeTest, KeysFromCodes) {
  struct Case {
    std::uint32_t code;
    std::optional<std::string_view> canonical;
    std::string_view display;
  };
  // The keypad's Enter is 269, which is 256 + 13, and so stays distinct from the main Enter at 13;
  // 256 itself is no key. F1 to F24 run from 112 to 135, and 136 is back to a numbered name. Codes
  // without a key, such as 0 and 232, give nullopt.
  const Case cases[] = {
      {269, "NumpadEnter", "Numpad Enter"}, {16, "VirtualKey16", "Key 16"}, {165, "AltRight", "Right Alt"},
      {91, "MetaLeft", "Left Super"},     {32, "Space", "Space"},         {65, "KeyA", "A"},
      {57, "Digit9", "9"},                  {112, "F1", "F1"},              {135, "F24", "F24"},
      {136, "VirtualKey136", "Key 136"},    {13, "Enter", "Enter"},         {226, "IntlBackslash", "\\"},
      {232, std::nullopt, ""},              {0, std::nullopt, ""},          {300, std::nullopt, ""},
      {256, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto key = HotkeyKey::from_physical_code(c.code);
    // Stops the test when only one side has a value, so that neither is dereferenced empty below.
    ASSERT_EQ(key.has_value(), c.canonical.has_value()) << c.code;
    if (!key) continue;
    EXPECT_EQ(key->canonical(), *c.canonical) << c.code;
    EXPECT_EQ(key->display(), c.display) << c.code;
  }
}

TEST(PhysicalCodeTest, CodesAndCanonicalTextsRoundTrip) {
  int keys = 0;
  // The sweep goes well past 269, the highest code expected to give a key, so that an unexpected
  // key above it would change the count.
  for (std::uint32_t code = 0; code < 512; ++code) {
    auto key = HotkeyKey::from_physical_code(code);
    if (!key) continue;
    ++keys;
    EXPECT_EQ(key->physical_code(), code);
    auto read = parse_key(key->canonical());
    ASSERT_TRUE(read.has_value()) << key->canonical() << ": " << read.error().message();
    // Two codes sharing one canonical text would fail here, because the text can read back as only
    // one of them.
    EXPECT_EQ(*read, *key) << key->canonical();
  }
  EXPECT_EQ(keys, 255);  // 1 to 255 without 232, plus the keypad's Enter
}

TEST(ParseHotkeysTest, ChecksTheThreeFamiliesTogether) {
  struct Case {
    std::string_view voice, assistant, translation;
    std::string_view error;  // empty: accepted
  };
  // Missing shortcuts are reported before any text is parsed: "Bogus" with a blank Assistant gives
  // the Assistant message. After that the voice text is judged first, so KeyQ's error wins over
  // the Assistant's "Bogus". Conflict means the same set of keys, whatever the order or spacing;
  // AltRight beside AltRight+Space is accepted although one contains the other.
  const Case cases[] = {
      {"AltRight", "AltRight+Space", "", ""},
      {"AltRight", "AltRight+Space", "AltRight+ShiftRight", ""},
      {"AltRight+Space", "Space+AltRight", "", "voice and Assistant shortcuts conflict"},
      {"AltRight", "AltRight+Space", " AltRight ", "voice and translation shortcuts conflict"},
      {"AltRight", "AltRight+Space", "Space+AltRight", "Assistant and translation shortcuts conflict"},
      {"  ", "", "", "a voice shortcut is required"},
      {"Bogus", " ", "", "an Assistant shortcut is required"},
      {"AltRight", "Bogus", "", kUnsupported},
      {"KeyQ", "Bogus", "", kPlainOnly},
      {"AltRight", "AltRight+Space", "F12", kReserved},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hotkeys(c.voice, c.assistant, c.translation);
    // Both functions get the same input and must agree on acceptance and on the message, so a rule
    // added to one has to hold for the other.
    auto validated = validate_hotkeys(c.voice, c.assistant, c.translation);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.voice << " / " << c.assistant << ": " << parsed.error().message();
      EXPECT_TRUE(validated.has_value());
      // Translation is the one optional shortcut: an empty text is accepted and leaves it without
      // a value.
      EXPECT_EQ(parsed->translation.has_value(), !c.translation.empty());
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.voice << " / " << c.assistant << " / " << c.translation;
      EXPECT_EQ(parsed.error().message(), c.error);
      ASSERT_FALSE(validated.has_value());
      EXPECT_EQ(validated.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace parlino::platform::hotkey
