/*
 * Exercises the interface settings as one JSON object: ui_settings_snapshot reads it, and
 * update_ui_settings applies an object of changes and returns the new state. An update is all or
 * nothing, so tests compare snapshots and stored rows before and after a refusal. Lowering the
 * retention so far that rows would go takes two steps: history_retention_impact gives a preview
 * with a signature, and the update must send that signature back. Calls to outside services are
 * recorded in `cleanup_calls`. The last tests cover the translation targets and the separate
 * output_settings read, which can repair stored rows.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "history/customer_experience.h"
#include "history/output_settings.h"
#include "history/store.h"
#include "locale/message.h"
#include "support/history_fixture.h"

namespace parlino::history {
namespace {

using nlohmann::json;

// Opens one store per test and adds helpers that fill the history, count its rows and turn an
// update's outcome into text.
class UiSettingsTest : public test::HistoryTest {
 protected:
  UiSettingsTest() : store(open_store()) {}

  // Inserts `count` history rows with an audio file each in the recordings folder.
  std::vector<std::filesystem::path> add_entries(int count) {
    std::vector<std::filesystem::path> files;
    auto c = connect(store);
    // All rows share one created_at, so their insertion order is what makes session-0 the oldest.
    // Names count from 0 while row ids count from 1, so `id=1` in a later test is session-0.
    for (int i = 0; i < count; ++i) {
      auto file = store.recordings_dir() / fmt::format("{}.wav", i);
      // The temporary stream is closed at the end of this statement, so the file is complete on
      // disk before its row is added.
      std::ofstream(file) << "RIFF";
      auto stmt = c.prepare(
          "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id, audio_path) "
          "VALUES ('2024-01-01T00:00:00Z', 'r', 'c', 'app', 'clipboard', ?1, ?2)");
      EXPECT_TRUE(stmt.has_value());
      EXPECT_TRUE(stmt->bind_all(fmt::format("session-{}", i), file.string()).has_value());
      EXPECT_TRUE(stmt->run().has_value());
      // Each session also gets an owner row, which the retention test later expects to disappear
      // along with its history row.
      auto owner = c.prepare("INSERT INTO recording_owners (session_id, account) VALUES (?1, 'acct')");
      EXPECT_TRUE(owner.has_value() && owner->bind_all(fmt::format("session-{}", i)).has_value());
      EXPECT_TRUE(owner->run().has_value());
      files.push_back(file);
    }
    return files;
  }
  std::int64_t history_count() {
    auto c = connect(store);
    auto stmt = c.prepare("SELECT count(*) FROM history");
    EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false));
    return *stmt->int64(0);
  }
  // Returns `ok` for an accepted update, so a change that should have been refused shows up as a
  // text mismatch in the caller.
  std::string update_error(const json& changes) {
    auto r = store.update_ui_settings(changes);
    return r.has_value() ? "ok" : r.error().message();
  }

  HistoryStore store;
};

TEST_F(UiSettingsTest, SnapshotOfAnEmptyDatabase) {
  const auto s = *store.ui_settings_snapshot();
  // The exact size means that adding or removing a member of the settings object must be reflected
  // here.
  ASSERT_EQ(s.size(), 28u);
  EXPECT_EQ(s["appearance"], "system");
  EXPECT_EQ(s["appearance_palette"], "neutral");
  EXPECT_EQ(s["ui_language"], "system");
  EXPECT_EQ(s["update_mode"], "manual");
  EXPECT_EQ(s["transforms_default_id"], "builtin:polish");
  EXPECT_EQ(s["recording_sounds_volume"], 50);
  // Retention is reported as text, since it can also be `forever`, while the volume above is a
  // JSON number.
  EXPECT_EQ(s["retention"], "50");
  EXPECT_EQ(s["chat_retention"], "forever");
  EXPECT_EQ(s["microphone_device"], "");
  EXPECT_EQ(s["voice_hotkey"], "AltRight");
  EXPECT_EQ(s["assistant_hotkey"], "AltRight+Space");
  EXPECT_EQ(s["translation_hotkey"], "AltRight+ShiftRight");
  EXPECT_EQ(s["output_mode"], "smart_cleanup");
  EXPECT_EQ(s["translation_output_mode"], "cleanup_translate");
  // No target language is JSON null, unlike the microphone, where no choice is empty text.
  EXPECT_EQ(s["target_language"], nullptr);
  EXPECT_EQ(s["quick_dock_buttons"], json({"assistant", "voice", "translation"}));
  EXPECT_EQ(s["input_languages"], json::array());
  EXPECT_EQ(s["settings_revision"], 1);
  for (auto key : {"cleanup_context_enabled", "mute_other_audio_while_recording", "parlino_enabled",
                   "quick_dock_enabled", "recording_sounds_enabled", "transforms_enabled",
                   "translation_shortcut_cleanup_enabled", "voice_cleanup_enabled"})
    EXPECT_EQ(s[key], true) << key;
  // Members in ascending name order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
}

TEST_F(UiSettingsTest, UnusableStoredValuesReadAsDefaults) {
  // The plain INSERT works because a new store has no rows for these four keys. Each value is
  // close to a valid one but wrong in case or range.
  exec(store, "INSERT INTO settings VALUES ('appearance', 'Dark'), ('recording_sounds_volume', '300'), "
              "('ui_language', 'en-us'), ('update_mode', 'Automatic')");
  const auto s = *store.ui_settings_snapshot();
  EXPECT_EQ(s["appearance"], "system");
  EXPECT_EQ(s["recording_sounds_volume"], 50);
  EXPECT_EQ(s["ui_language"], "system");
  EXPECT_EQ(s["update_mode"], "manual");
}

TEST_F(UiSettingsTest, UpdateStoresAndReturnsTheNewObject) {
  // Values are normalized on the way in: surrounding spaces are trimmed and `JA` becomes `ja`. A
  // member with an unknown name is ignored and does not fail the update.
  auto s = store.update_ui_settings({{"appearance", "dark"},
                                     {"ui_language", "en-US"},
                                     {"recording_sounds_volume", 100},
                                     {"transforms_default_id", " custom:my-style_1 "},
                                     {"microphone_device", "  USB Mic  "},
                                     {"input_languages", {" fr"}},
                                     {"voice_hotkey", "ControlLeft+KeyM"},
                                     {"target_language", "JA"},
                                     {"cleanup_strength", "light"},
                                     {"unknown_member", 1}});
  ASSERT_TRUE(s.has_value()) << s.error().report();
  EXPECT_EQ((*s)["appearance"], "dark");
  EXPECT_EQ((*s)["ui_language"], "en-US");
  EXPECT_EQ((*s)["recording_sounds_volume"], 100);
  EXPECT_EQ((*s)["transforms_default_id"], "custom:my-style_1");
  EXPECT_EQ((*s)["microphone_device"], "USB Mic");
  EXPECT_EQ((*s)["input_languages"], json({"fr"}));
  // The single input_language follows from the list, and below the new target language has also
  // been added to the favorites, although neither was sent.
  EXPECT_EQ((*s)["input_language"], "fr");
  EXPECT_EQ((*s)["voice_hotkey"], "ControlLeft+KeyM");
  EXPECT_EQ((*s)["target_language"], "ja");
  EXPECT_EQ((*s)["target_language_favorites"], json({"ja"}));
  EXPECT_GT((*s)["settings_revision"].get<int>(), 1);
  EXPECT_EQ(setting(store, "recording_sounds_volume"), "100");

  // A blank transforms id deletes the stored row, which brings the default back. A microphone
  // value that is not a string is skipped without an error, so the earlier device stays.
  ASSERT_TRUE(store.update_ui_settings({{"transforms_default_id", "  "}, {"microphone_device", 5}}).has_value());
  EXPECT_EQ(setting(store, "transforms_default_id"), std::nullopt);
  EXPECT_EQ(setting(store, "microphone_device"), "USB Mic");
}

TEST_F(UiSettingsTest, InvalidMembersFailWithTheirMessages) {
  struct Case {
    json changes;
    std::string message;
  };
  // In each entry the outer braces are the Case, the next pair the JSON object and the innermost
  // one name with its value. 100.0 is refused because it is a JSON float, though equal to 100.
  // AltRight+Space clashes with the assistant's default shortcut. `fr` and `FR` are duplicates
  // once lowercased. A retention of 100001 is a readable number above the limit, while 4294967296
  // no longer fits 32 bits and gets the message about its form.
  const std::vector<Case> cases = {
      {{{"ui_language", "en-us"}}, "ui_language must be system or a supported locale"},
      {{{"ui_language", 5}}, "ui_language must be system or a supported locale"},
      {{{"appearance", 1}}, "appearance must be a string"},
      {{{"appearance", "Dark"}}, "invalid appearance"},
      {{{"update_mode", true}}, "update mode must be a string"},
      {{{"update_mode", "auto"}}, "invalid update mode"},
      {{{"recording_sounds_enabled", "yes"}}, "recording sounds enabled must be a boolean"},
      {{{"mute_other_audio_while_recording", 1}}, "recording mute setting must be a boolean"},
      {{{"recording_sounds_volume", 100.0}}, "recording sounds volume must be an integer from 0 to 100"},
      {{{"recording_sounds_volume", -1}}, "recording sounds volume must be an integer from 0 to 100"},
      {{{"recording_sounds_volume", 101}}, "recording sounds volume must be an integer from 0 to 100"},
      {{{"quick_dock_enabled", nullptr}}, "quick dock enabled must be a boolean"},
      {{{"cleanup_context_enabled", "true"}}, "cleanup context enabled must be a boolean"},
      {{{"transforms_enabled", 0}}, "transforms enabled must be a boolean"},
      {{{"transforms_default_id", 7}}, "transforms default id must be a string"},
      {{{"transforms_default_id", "a b"}}, "invalid transforms default id"},
      {{{"transforms_default_id", std::string(129, 'a')}}, "invalid transforms default id"},
      {{{"cleanup_strength", 1}}, "cleanup strength must be a string"},
      {{{"cleanup_strength", "extreme"}}, "invalid cleanup strength"},
      {{{"input_languages", "fr"}}, "input languages must be an array"},
      {{{"input_languages", {1}}}, "input language codes must be strings"},
      {{{"input_languages", {"fr", "it"}}}, "识别语言只能选择一种，或使用自动检测"},
      {{{"input_language", 3}}, "input language must be a string"},
      {{{"voice_hotkey", 5}}, "voice_hotkey must be a string"},
      {{{"assistant_hotkey", "  "}}, "assistant_hotkey is required"},
      {{{"voice_hotkey", "AltRight+Space"}}, "voice and Assistant shortcuts conflict"},
      {{{"output_mode", "raw"}}, "output_mode is not a writable setting"},
      {{{"voice_cleanup_enabled", "yes"}}, "voice_cleanup_enabled must be a boolean"},
      {{{"target_language_favorites", {"en", "fr", "de", "ja"}}}, "translation favorites are limited to 3"},
      {{{"target_language_favorites", {7}}}, "invalid translation favorite"},
      {{{"target_language_favorites", {"fr", "FR"}}}, "duplicate translation favorite"},
      {{{"target_language", 5}}, "invalid translation target language"},
      {{{"target_language", "xx"}}, "invalid translation target language"},
      {{{"retention", 100001}}, "history retention is out of range"},
      {{{"retention", 4294967296}}, "history retention must be a non-negative integer or forever"},
      {{{"retention", "Forever"}}, "history retention must be a non-negative integer or forever"},
      {{{"retention", -1}}, "history retention must be a non-negative integer or forever"},
  };
  // The snapshot includes settings_revision, so the comparison after the loop also shows that no
  // refused update moved the revision.
  const auto before = *store.ui_settings_snapshot();
  for (const auto& c : cases) {
    EXPECT_EQ(update_error(c.changes), c.message) << c.changes.dump();
  }
  EXPECT_EQ(*store.ui_settings_snapshot(), before);
}

TEST_F(UiSettingsTest, LaterInvalidMemberLeavesNoTraceOfEarlierOnes) {
  const auto before = *store.ui_settings_snapshot();
  // Every member before `cleanup_strength` is valid and written before the failure.
  EXPECT_EQ(update_error({{"appearance", "dark"},
                          {"update_mode", "automatic"},
                          {"recording_sounds_volume", 10},
                          {"quick_dock_enabled", false},
                          {"cleanup_strength", "extreme"}}),
            "invalid cleanup strength");
  EXPECT_EQ(*store.ui_settings_snapshot(), before);
  // The snapshot alone could not tell an absent row from a stored `system`, so the row itself is
  // checked.
  EXPECT_EQ(setting(store, "appearance"), std::nullopt);
  EXPECT_TRUE(cleanup_calls.configured.empty());
  // The whole settings object sent back is refused by the output settings.
  EXPECT_EQ(update_error(before), "output_mode is not a writable setting");
}

TEST_F(UiSettingsTest, RetentionChangeNeedsTheSignatureOfThePreview) {
  const auto files = add_entries(12);
  // With twelve entries and ten to keep, two rows and their two audio files would go.
  const auto preview = *store.history_retention_impact(10);
  EXPECT_EQ(preview["records"], 2);
  EXPECT_EQ(preview["recordings"], 2);

  // No signature is sent although rows would be lost, so the whole update is refused, including
  // the unrelated appearance change.
  auto refused = store.update_ui_settings({{"retention", 10}, {"appearance", "dark"}});
  ASSERT_FALSE(refused.has_value());
  // The refusal carries a message object with an id besides its text, so a caller can recognize it
  // without comparing English wording.
  const auto* message = refused.error().find<locale::LocalizedMessage>();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->id(), "native.customer.history_changed");
  EXPECT_EQ(history_count(), 12);
  EXPECT_EQ(setting(store, "history_retention"), std::nullopt);
  EXPECT_EQ(setting(store, "appearance"), std::nullopt);
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(f));

  // A change to a row outside the kept window after the preview invalidates its signature.
  exec(store, "UPDATE history SET clean_text='edited' WHERE id=1");
  auto stale = store.update_ui_settings({{"retention", 10}, {"retention_expected_signature", preview["signature"]}});
  ASSERT_FALSE(stale.has_value());
  ASSERT_NE(stale.error().find<locale::LocalizedMessage>(), nullptr);
  EXPECT_EQ(stale.error().message(), "Your history changed. Review the changes and try again.");
  // The preview has to be taken again because the edit changed the signature. The two refusals
  // removed nothing, so it still covers two of twelve rows.
  const auto fresh = *store.history_retention_impact(10);

  // With the current signature the two oldest rows go first, then their files.
  const auto before = cleanup_calls.invalidated.size();
  auto accepted = store.update_ui_settings({{"retention", 10}, {"retention_expected_signature", fresh["signature"]}});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().report();
  EXPECT_EQ((*accepted)["retention"], "10");
  EXPECT_EQ(history_count(), 10);
  EXPECT_FALSE(std::filesystem::exists(files[0]));
  EXPECT_FALSE(std::filesystem::exists(files[1]));
  EXPECT_TRUE(std::filesystem::exists(files[2]));
  // Both sessions are reported in a single call, oldest first, not in one call each.
  ASSERT_EQ(cleanup_calls.invalidated.size(), before + 1);
  EXPECT_EQ(cleanup_calls.invalidated.back(), (std::vector<std::string>{"session-0", "session-1"}));
  // Their recordings' owners go with them; the kept ones' stay.
  auto c = connect(store);
  // group_concat returns one row even when nothing matches, with NULL in it, so step succeeds in
  // either case and the value tells which owners are left.
  auto owners = c.prepare("SELECT group_concat(session_id) FROM recording_owners WHERE session_id IN "
                          "('session-0', 'session-1', 'session-2')");
  ASSERT_TRUE(owners.has_value() && owners->step().value_or(false));
  EXPECT_EQ(owners->optional_text(0).value_or(std::nullopt), "session-2");
}

TEST_F(UiSettingsTest, RetentionWithinTheWindowNeedsNoSignature) {
  // Three rows fit within a limit of ten, so no row would be removed and the update passes without
  // a signature. `forever` removes nothing either.
  add_entries(3);
  ASSERT_TRUE(store.update_ui_settings({{"retention", 10}}).has_value());
  EXPECT_EQ(setting(store, "history_retention"), "10");
  ASSERT_TRUE(store.update_ui_settings({{"retention", "forever"}}).has_value());
  EXPECT_EQ(setting(store, "history_retention"), "forever");
  EXPECT_EQ(history_count(), 3);
  // The preview applies the same upper limit as the update and reports it with the same message.
  EXPECT_EQ(store.history_retention_impact(100001).error().message(), "history retention is out of range");
}

TEST_F(UiSettingsTest, KeepNothingClearsPendingRecordingsAfterEveryUpdate) {
  int cleared = 0;
  // Starts from the usual fake services, which keep recording into `cleanup_calls`, and replaces
  // one callback with a counting one. It must be installed before the updates that are to reach
  // it.
  auto services = test::fake_history_services(&cleanup_calls);
  services.clear_pending_recordings_for_account = [&](const HistoryStore&,
                                                      std::optional<std::string_view> account) -> Result<void> {
    // No account is named in the request to clear pending recordings.
    EXPECT_EQ(account, std::nullopt);
    ++cleared;
    // The callback fails on purpose: both updates below must succeed all the same, with the
    // failure appearing as a logged warning.
    return fail("disk full");
  };
  external::install(services);
  // The capture has to exist before the updates run, or their warnings would not be collected.
  log::Capture capture;
  add_entries(2);
  // Keeping nothing removes both rows, so this change needs a signature as well.
  auto signature = (*store.history_retention_impact(0))["signature"];
  ASSERT_TRUE(store.update_ui_settings({{"retention", 0}, {"retention_expected_signature", signature}}).has_value());
  EXPECT_EQ(history_count(), 0);
  // This update does not mention retention, yet the clearing runs again because the stored
  // retention is still 0. That makes two calls and two warnings.
  ASSERT_TRUE(store.update_ui_settings({{"appearance", "light"}}).has_value());
  EXPECT_EQ(cleared, 2);
  auto warnings = capture.with_message("history maintenance");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].field("code")->to_string(), "local_cleanup_failed");
  EXPECT_EQ(warnings[0].field("phase")->to_string(), "pending_cleanup");
}

TEST_F(UiSettingsTest, CleanupContextSwitchFollowsTheCommit) {
  ASSERT_TRUE(store.update_ui_settings({{"cleanup_context_enabled", false}}).has_value());
  ASSERT_TRUE(store.update_ui_settings({{"appearance", "dark"}}).has_value());
  // One entry for two updates: the cleanup service is told about the switch when an update
  // contains it, and the appearance change adds no call.
  EXPECT_EQ(cleanup_calls.configured, std::vector<bool>{false});
}

TEST_F(UiSettingsTest, TranslationTargetsStayConsistent) {
  struct Step {
    json changes;
    json favorites;
    json target;
  };
  // The steps build on each other in one store. A new target joins the favorites while there is
  // room, so `fr` and then `de` give two. Replacing the list keeps `de` as target because it is
  // still a member. `fr` then cannot join a list of three, and the target becomes `ja`. Emptying
  // the list leaves no target at all.
  const std::vector<Step> steps = {
      {{{"target_language", "fr"}}, {"fr"}, "fr"},
      {{{"target_language", "de"}}, {"fr", "de"}, "de"},
      {{{"target_language_favorites", {"ja", "de", "en"}}}, {"ja", "de", "en"}, "de"},
      {{{"target_language", "fr"}}, {"ja", "de", "en"}, "ja"},  // full: falls back to the first
      {{{"target_language", "  "}}, {"ja", "de", "en"}, "ja"},
      {{{"target_language_favorites", json::array()}}, json::array(), nullptr},
  };
  for (const auto& step : steps) {
    auto s = store.update_ui_settings(step.changes);
    ASSERT_TRUE(s.has_value()) << s.error().report();
    EXPECT_EQ((*s)["target_language_favorites"], step.favorites) << step.changes.dump();
    EXPECT_EQ((*s)["target_language"], step.target) << step.changes.dump();
  }
  // Having no target means that the row is deleted, not that an empty value or null is stored.
  EXPECT_EQ(setting(store, "target_language"), std::nullopt);
}

TEST_F(UiSettingsTest, OutputSettingsReadRepairsOlderTargets) {
  // Plants a target with wrong case and a trailing space, and no favorites list. The read returns
  // `fr`, makes it the one favorite and stores that list, but leaves the target row as it was.
  exec(store, "INSERT INTO settings VALUES ('target_language', 'FR ')");
  auto s = *store.output_settings();
  EXPECT_EQ(s.target_language, "fr");
  EXPECT_EQ(s.target_language_favorites, std::vector<std::string>{"fr"});
  EXPECT_EQ(setting(store, "target_language_favorites"), R"(["fr"])");
  EXPECT_EQ(setting(store, "target_language"), "FR ");

  // Read from left to right: 5 is not a string, `xx` is not a supported language, `DE` repeats
  // `de`, and `pt-BR` comes after the limit of three is reached. The stored target is not in the
  // remaining list, so the first favorite takes its place.
  exec(store, R"(UPDATE settings SET value='[5,"xx","de","DE","ja","en","pt-BR"]' WHERE key='target_language_favorites')");
  s = *store.output_settings();
  EXPECT_EQ(s.target_language_favorites, (std::vector<std::string>{"de", "ja", "en"}));
  EXPECT_EQ(s.target_language, "de");

  // Unusable members are dropped, but a value that is not an array at all is an error and is not
  // repaired.
  exec(store, "UPDATE settings SET value='{}' WHERE key='target_language_favorites'");
  EXPECT_EQ(store.output_settings().error().message(), "translation favorites must be a JSON array");

  // UPDATE changes a row that exists and would do nothing otherwise, so this relies on
  // voice_cleanup_enabled already being stored. Its `false` is what turns the output mode to Raw,
  // and the empty list makes the read delete the target row.
  exec(store, "UPDATE settings SET value='false' WHERE key='voice_cleanup_enabled';"
              "UPDATE settings SET value='[]' WHERE key='target_language_favorites'");
  s = *store.output_settings();
  EXPECT_EQ(s.output_mode, output_mode::OutputMode::Raw);
  EXPECT_EQ(s.target_language, std::nullopt);
  EXPECT_EQ(setting(store, "target_language"), std::nullopt);
  // ordered_json keeps members in the order they were added, where the default json type sorts
  // them by name, so this text pins the order as well as the values.
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"output_mode":"raw","voice_cleanup_enabled":false,"translation_shortcut_cleanup_enabled":true,)"
            R"("translation_output_mode":"cleanup_translate","target_language":null,"target_language_favorites":[],)"
            R"("translation_hotkey":"AltRight+ShiftRight"})");
}

}  // namespace
}  // namespace parlino::history
