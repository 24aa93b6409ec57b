/*
 * Checks the order in which shortcut bindings are walked and how the held keys belonging to a
 * shortcut are picked out. Bindings are read through iter(), which yields assistant, voice and
 * then translation entries. The detection functions take shortcut text and key names as plain
 * strings, so no simulated keyboard or engine is needed.
 */
#include <gtest/gtest.h>

#include "keyboard/hotkey_bindings.h"
#include "platform/shortcut_detect.h"

namespace parlino {
namespace {

TEST(HotkeyBindingsTest, DefaultsListAssistantChordBeforeTheVoiceKeyItContains) {
  keyboard::HotkeyBindings bindings;
  auto entries = bindings.iter();
  // The empty translation list adds no entry, which leaves two.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, platform::hotkey::ShortcutKind::Assistant);
  EXPECT_EQ(platform::hotkey::MatchedHotkey(entries[0].second).canonical(), "AltRight+Space");
  EXPECT_EQ(entries[1].first, platform::hotkey::ShortcutKind::Voice);
  EXPECT_EQ(platform::hotkey::MatchedHotkey(entries[1].second).canonical(), "AltRight");
  EXPECT_TRUE(bindings.translation.empty());
}

TEST(HotkeyBindingsTest, IteratesAssistantThenVoiceThenTranslation) {
  auto parse = [](std::string_view text) { return *platform::hotkey::VoiceHotkey::parse(text); };
  keyboard::HotkeyBindings bindings({parse("F13")}, {parse("F14")}, {parse("F15")});
  std::vector<platform::hotkey::ShortcutKind> kinds;
  for (const auto& [kind, shortcut] : bindings.iter()) kinds.push_back(kind);
  EXPECT_EQ(kinds, (std::vector{platform::hotkey::ShortcutKind::Assistant, platform::hotkey::ShortcutKind::Voice,
                                platform::hotkey::ShortcutKind::Translation}));
}

TEST(ShortcutDetectTest, HeldKeysThatBelongToTheShortcutInHeldOrder) {
  const std::vector<std::string> held{"ShiftLeft", "Space", "AltRight"};
  // The result follows the held order, so Space comes before AltRight although the shortcut names
  // them the other way round.
  EXPECT_EQ(platform::shortcut_detect::visible_held_members("AltRight+Space", held),
            (std::vector<std::string>{"Space", "AltRight"}));
  // Blanks are trimmed and the empty part after the plus is dropped.
  EXPECT_EQ(platform::shortcut_detect::visible_held_members(" AltRight + ", held),
            (std::vector<std::string>{"AltRight"}));
  EXPECT_TRUE(platform::shortcut_detect::visible_held_members("  ", held).empty());
  EXPECT_EQ(platform::shortcut_detect::configured_members(" AltRight ++ Space "),
            (std::vector<std::string>{"AltRight", "Space"}));
}

}  // namespace
}  // namespace parlino
