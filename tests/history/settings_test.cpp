/*
 * Checks how settings kept as text rows are read, validated and written, through both the
 * HistoryStore getters and the functions that take a connection. Tests plant raw text with `put`,
 * which goes past the checks of the typed setters, and then look at what a reader makes of it.
 * Most readers here answer unusable text with a default, while history retention and a malformed
 * language list are reported as errors. Some reads also write: the input language list is stored
 * back in reduced form.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/hotkeys.h"
#include "history/settings.h"
#include "history/store.h"
#include "support/history_fixture.h"

namespace parlino::history {
namespace {

// GoogleTest builds a new fixture object for each test, so each one opens its own store. The base
// class is constructed before `store`, which is why open_store can be used in the initializer.
class SettingsTest : public test::HistoryTest {
 protected:
  SettingsTest() : store(open_store()) {}
  // Replaces any earlier value of the key, over a connection of its own. A failed assertion here
  // returns from this helper alone; the calling test carries on.
  void put(std::string_view key, std::string_view value) {
    auto c = connect(store);
    ASSERT_TRUE(set_setting(c, key, value).has_value());
  }
  HistoryStore store;
};

TEST_F(SettingsTest, AbsentKeysReadAsDefaults) {
  // A newly opened store is not empty: voice_hotkey has a stored value in
  // UpdateHotkeyValidatesAndStores before any update succeeds. Clearing the table makes each key
  // below truly absent.
  exec(store, "DELETE FROM settings");
  EXPECT_EQ(*store.ui_language(), std::nullopt);
  EXPECT_EQ(*store.update_mode(), "manual");
  EXPECT_EQ(*store.microphone_device(), std::nullopt);
  EXPECT_EQ(*store.quick_dock_enabled(), true);
  EXPECT_EQ(*store.recording_sounds_volume(), 50);
  EXPECT_EQ(*store.capsule_finish_hint_seen(), false);
  EXPECT_EQ(*store.onboarding_permissions_done(), false);
  EXPECT_EQ(*store.voice_hotkey(), "AltRight");
  EXPECT_EQ(*store.assistant_hotkey(), "AltRight+Space");
  EXPECT_EQ(*store.input_languages(), std::vector<std::string>{});
  EXPECT_EQ(*store.quick_dock_buttons(), (std::vector<std::string>{"assistant", "voice", "translation"}));
  auto c = connect(store);
  // An absent retention means 50 entries. Text that is present but not a number is an error
  // instead, as HistoryRetentionParsing shows.
  EXPECT_EQ(*read_retention(c), Retention(RetentionCount{50}));
}

TEST_F(SettingsTest, StoredValuesParseOrFallBackToDefaults) {
  // `read` is a callable that returns text, so getters with different result types fit in one
  // table.
  struct Case {
    std::string_view key;
    std::string_view stored;
    std::function<std::string()> read;
    std::string expected;
  };
  // These adapters turn a failed read into the word `error`, so a getter that fails where it
  // should fall back shows up as a plain mismatch.
  auto text = [](auto r) { return r.has_value() ? std::string(*r) : "error"; };
  auto optional = [](Result<std::optional<std::string>> r) { return r.has_value() ? r->value_or("none") : "error"; };
  auto flag = [](Result<bool> r) { return r.has_value() ? std::string(*r ? "true" : "false") : "error"; };
  auto volume = [this] {
    auto v = store.recording_sounds_volume();
    return v.has_value() ? std::to_string(*v) : "error";
  };
  // Matching is exact in case: `en-us`, `Automatic`, `False` and `TRUE` all give the default of
  // their key, which is true for the dock and false for the hint. A volume out of range gives the
  // default of 50 and is not clamped, so 101 does not become 100, nor does 256 wrap round to 0.
  const std::vector<Case> cases = {
      {"ui_language", "en-us", [&] { return optional(store.ui_language()); }, "none"},
      {"ui_language", "system", [&] { return optional(store.ui_language()); }, "none"},
      {"ui_language", "ja-JP", [&] { return optional(store.ui_language()); }, "ja-JP"},
      {"update_mode", "Automatic", [&] { return text(store.update_mode()); }, "manual"},
      {"update_mode", "automatic", [&] { return text(store.update_mode()); }, "automatic"},
      {"recording_sounds_volume", "+7", volume, "7"},
      {"recording_sounds_volume", "100", volume, "100"},
      {"recording_sounds_volume", "101", volume, "50"},
      {"recording_sounds_volume", "256", volume, "50"},
      {"recording_sounds_volume", "abc", volume, "50"},
      {"quick_dock_enabled", "False", [&] { return flag(store.quick_dock_enabled()); }, "true"},
      {"quick_dock_enabled", "false", [&] { return flag(store.quick_dock_enabled()); }, "false"},
      {"capsule_finish_hint_seen", "TRUE", [&] { return flag(store.capsule_finish_hint_seen()); }, "false"},
      {"microphone_device", "", [&] { return optional(store.microphone_device()); }, "none"},
      {"microphone_device", "USB Mic", [&] { return optional(store.microphone_device()); }, "USB Mic"},
      {"voice_hotkey", "", [&] { return text(store.voice_hotkey()); }, "AltRight"},
      {"voice_hotkey", "Alt-Right!", [&] { return text(store.voice_hotkey()); }, "AltRight"},
      {"history_retention", "0", [&] { return flag(store.voice_history_disabled()); }, "true"},
      {"history_retention", "12", [&] { return flag(store.voice_history_disabled()); }, "false"},
  };
  for (const auto& c : cases) {
    // The cases share one store, and each write replaces what the previous case left under the
    // same key.
    put(c.key, c.stored);
    EXPECT_EQ(c.read(), c.expected) << c.key << "=" << c.stored;
  }
  // Reading never rewrites an unusable stored shortcut.
  EXPECT_EQ(setting(store, "voice_hotkey"), "Alt-Right!");
}

TEST_F(SettingsTest, SettersStoreBooleanText) {
  ASSERT_TRUE(store.set_quick_dock_enabled(false).has_value());
  ASSERT_TRUE(store.set_capsule_finish_hint_seen(true).has_value());
  ASSERT_TRUE(store.set_onboarding_permissions_done(true).has_value());
  // This call stores the given word unchanged, and its key, autostart_default_seeded, differs from
  // the method's name.
  ASSERT_TRUE(store.mark_autostart_default_seed("applied").has_value());
  EXPECT_EQ(setting(store, "quick_dock_enabled"), "false");
  EXPECT_EQ(setting(store, "capsule_finish_hint_seen"), "true");
  EXPECT_EQ(setting(store, "onboarding_permissions_done"), "true");
  EXPECT_EQ(setting(store, "autostart_default_seeded"), "applied");
}

TEST_F(SettingsTest, HistoryRetentionParsing) {
  struct Case {
    std::string_view stored;
    std::optional<Retention> expected;  // none: the not-a-number error
  };
  // 4294967295 is the largest 32-bit unsigned value, and one more is an error rather than a wrap
  // to 0. A leading plus is accepted; a minus, a space, trailing letters and a capital F are not.
  // Empty text is an error too, unlike an absent key.
  const std::vector<Case> cases = {
      {"forever", Retention(RetentionForever{})},
      {"0", Retention(RetentionCount{0})},
      {"+12", Retention(RetentionCount{12})},
      {"4294967295", Retention(RetentionCount{4294967295u})},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"Forever", std::nullopt},
  };
  for (const auto& c : cases) {
    put("history_retention", c.stored);
    auto conn = connect(store);
    auto r = read_retention(conn);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.stored;
      EXPECT_EQ(*r, *c.expected) << c.stored;
    } else {
      ASSERT_FALSE(r.has_value()) << c.stored;
      EXPECT_EQ(r.error().message(), "saved history retention is not a number") << c.stored;
    }
  }
}

TEST_F(SettingsTest, InputLanguagesAreReducedToOneCode) {
  // Reading keeps the first code and writes it back to both keys, the list as `["en"]` and the
  // single value as `en`.
  put("input_languages", R"(["en","fr"])");
  EXPECT_EQ(*store.input_languages(), std::vector<std::string>{"en"});
  EXPECT_EQ(setting(store, "input_languages"), R"(["en"])");
  EXPECT_EQ(setting(store, "input_language"), "en");

  // This is valid JSON of the wrong shape, and it is reported instead of being replaced by an
  // empty list.
  put("input_languages", R"({"en":1})");
  auto bad = store.input_languages();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "saved input languages are not a JSON array");

  // With both keys gone, the reads below have just the single input_language to go by. A blank
  // value or an invalid code gives an empty list, not an error, and the blank one leaves
  // input_languages unwritten.
  exec(store, "DELETE FROM settings WHERE key IN ('input_languages', 'input_language')");
  put("input_language", "  ");
  EXPECT_EQ(*store.input_languages(), std::vector<std::string>{});
  EXPECT_EQ(setting(store, "input_languages"), std::nullopt);
  put("input_language", "de");
  EXPECT_EQ(*store.input_languages(), std::vector<std::string>{"de"});
  put("input_language", "not a code!");
  EXPECT_EQ(*store.input_languages(), std::vector<std::string>{});
}

TEST_F(SettingsTest, FixedValueChecks) {
  EXPECT_TRUE(validate_quick_dock_buttons(default_quick_dock_buttons()).has_value());
  // The same three names in another order are refused, so the check covers the order as well as
  // the members.
  const std::vector<std::string> reordered = {"voice", "assistant", "translation"};
  auto refused = validate_quick_dock_buttons(reordered);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "quick dock buttons are fixed");
  EXPECT_FALSE(validate_quick_dock_buttons({}).has_value());
  EXPECT_TRUE(is_known_cleanup_mode("smart_cleanup"));
  EXPECT_TRUE(is_known_cleanup_mode("light"));
  EXPECT_FALSE(is_known_cleanup_mode("Raw"));
  EXPECT_FALSE(is_known_cleanup_mode(""));
}

TEST_F(SettingsTest, UpdateHotkeyValidatesAndStores) {
  auto c = connect(store);
  // The translation shortcut may be blank. It is stored as empty text and reads back empty,
  // whereas an empty voice_hotkey reads as its default.
  ASSERT_TRUE(update_hotkey(c, {{"translation_hotkey", "  "}}, kTranslationHotkey).has_value());
  EXPECT_EQ(*get_setting(c, "translation_hotkey"), "");
  EXPECT_EQ(*read_hotkey(c, kTranslationHotkey), "");

  auto blank = update_hotkey(c, {{"assistant_hotkey", "  "}}, kAssistantHotkey);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "assistant_hotkey is required");
  auto number = update_hotkey(c, {{"voice_hotkey", 5}}, kVoiceHotkey);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message(), "voice_hotkey must be a string");
  // None of the refused updates touches the stored value, which is still the one the store began
  // with.
  EXPECT_FALSE(update_hotkey(c, {{"voice_hotkey", "Not-A-Key"}}, kVoiceHotkey).has_value());
  EXPECT_EQ(*get_setting(c, "voice_hotkey"), "AltRight");

  // The shortcut is stored in normalized form: spaces are dropped and VirtualKey77 becomes KeyM,
  // 77 being the code of the letter M.
  ASSERT_TRUE(update_hotkey(c, {{"voice_hotkey", " ControlLeft + VirtualKey77 "}}, kVoiceHotkey).has_value());
  EXPECT_EQ(*get_setting(c, "voice_hotkey"), "ControlLeft+KeyM");
  // An object without the key counts as no change and succeeds.
  ASSERT_TRUE(update_hotkey(c, nlohmann::json::object(), kVoiceHotkey).has_value());
  EXPECT_EQ(*get_setting(c, "voice_hotkey"), "ControlLeft+KeyM");
}

}  // namespace
}  // namespace parlino::history
