/*
 * Checks the commands from which the page reads its state: the main state with its paging and
 * change tag, the dock's shortcut labels, the language, the fixed maintenance answer, the jump to
 * the productivity section and the Alt key log. Most tests start the desktop, alter the database
 * or the shared desktop state behind the commands' back, and compare what the next call answers.
 * The main state needs the account service, so those tests register it after the start, and a test
 * that wants a signed-in user stores the session before that.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/windows/language_shell.h"
#include "app/commands/ui_state_commands.h"
#include "core/log.h"
#include "locale/locale.h"
#include "app/desktop_fixture.h"

namespace parlino::app {
namespace {

using nlohmann::json;

class UiStateCommandsTest : public test::DesktopTest {
 protected:
  // Starts the desktop with the account service registered (signed out unless a session is stored).
  void start_signed_out() {
    // The name describes the default. A session stored beforehand is picked up, and the desktop is
    // then signed in.
    start({"main"});
    register_account();
  }
};

TEST_F(UiStateCommandsTest, StateRefusesALimitOutsideOneTo200) {
  start_signed_out();
  // The values just outside the range are refused here, and the outermost allowed ones, 1 and 200,
  // are accepted below.
  for (std::uint32_t limit : {0u, 201u}) {
    const auto answer = invoke("ui_state", {{"limit", limit}, {"offset", 0}});
    EXPECT_FALSE(answer.ok) << limit;
    // The same body comes back when the account service is missing, so the page cannot tell the
    // two causes apart.
    EXPECT_EQ(answer.value, (json{{"id", "native.app.action_failed"}, {"values", json::object()}})) << limit;
  }
  for (std::uint32_t limit : {1u, 200u}) {
    const auto answer = invoke("ui_state", {{"limit", limit}, {"offset", 0}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["page"]["limit"], limit);
  }
}

TEST_F(UiStateCommandsTest, StateReportsPendingSettings) {
  start_signed_out();
  // Puts the key straight into the pending set, as if its side effect had failed, without going
  // through an update.
  desktop->pending_settings.insert("quick_dock_enabled");
  const auto answer = invoke("ui_state", {{"limit", 20}, {"offset", 0}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // The flag appears twice, beside the settings and inside them, and both must agree.
  EXPECT_EQ(answer.value["settings_applied"], false);
  EXPECT_EQ(answer.value["settings"]["settings_applied"], false);
}

TEST_F(UiStateCommandsTest, StateCarriesTheBrandWithItsLinks) {
  start_signed_out();
  // One link is filled and one is empty. The empty one must reach the page as an empty string and
  // not be left out.
  desktop->brand_links = {{"terms_url", "https://example.test/terms"}, {"help_url", ""}};
  const auto answer = invoke("ui_state", {{"limit", 20}, {"offset", 0}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["brand"], (json{{"display_name", "Parlino"},
                                         {"product_id", "parlino"},
                                         {"terms_url", "https://example.test/terms"},
                                         {"help_url", ""}}));
}

TEST_F(UiStateCommandsTest, StateShowsTheSignedInAccountsHistoryOnly) {
  store_signed_in_session();
  start_signed_out();
  // The account key for the stored session: the server's address, a colon and 64 times the letter
  // a. History rows count as the user's own when their session is recorded under this key.
  const std::string mine = server.base_url() + ":" + std::string(64, 'a');
  // The history row does not name its owner; recording_owners links the session to an account.
  // Session s2 goes to another account here, and s1 is given to the signed-in one in the next
  // statement.
  exec(*store, R"sql(
    INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status,
                         duration_ms, error_code, source)
    VALUES (1, '2024-03-01T10:00:00Z', 'mine', 'Mine.', 'Notes', 'clipboard', 's1', 'completed', 10, '', 'speech'),
           (2, '2024-03-01T11:00:00Z', 'other', 'Other.', 'Notes', 'clipboard', 's2', 'completed', 10, '', 'speech');
    INSERT INTO recording_owners (session_id, account) VALUES ('s2', 'someone else');
  )sql");
  exec(*store, "INSERT INTO recording_owners (session_id, account) VALUES ('s1', '" + mine + "')");
  const auto answer = invoke("ui_state", {{"limit", 20}, {"offset", 0}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // The limit of 20 leaves room for both rows, so the missing one was removed by its owner and not
  // by paging.
  ASSERT_EQ(answer.value["history"].size(), 1u);
  EXPECT_EQ(answer.value["history"][0]["id"], 1);
}

// A poll that names the tag of the state it holds is answered "unchanged" until anything in the
// state changes, whoever changed it; a tag the state does not have brings the whole state.
TEST_F(UiStateCommandsTest, StateNamedByItsTagIsAnsweredUnchangedUntilItChanges) {
  store_signed_in_session();
  start_signed_out();
  const std::string mine = server.base_url() + ":" + std::string(64, 'a');
  const auto first = invoke("ui_state", {{"limit", 20}, {"offset", 0}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_TRUE(first.value["state_tag"].is_string());
  const std::string tag = first.value["state_tag"];
  // With the right tag the answer shrinks to two fields, and the state itself is not sent.
  json unchanged = invoke("ui_state", {{"limit", 20}, {"offset", 0}, {"knownTag", tag}}).value;
  EXPECT_EQ(unchanged, (json{{"unchanged", true}, {"state_tag", tag}}));
  EXPECT_EQ(invoke("ui_state", {{"limit", 20}, {"offset", 0}}).value["state_tag"], tag) << "the tag is the state's";

  // The limit is part of what the tag covers, so the tag of a page of 20 does not match a page of
  // 19.
  const auto other_page = invoke("ui_state", {{"limit", 19}, {"offset", 0}, {"knownTag", tag}});
  EXPECT_EQ(other_page.value["page"]["limit"], 19) << "another page is another state";
  EXPECT_NE(other_page.value["state_tag"], tag);
  // An unknown tag is not an error; it simply brings the full state.
  EXPECT_TRUE(invoke("ui_state", {{"limit", 20}, {"offset", 0}, {"knownTag", "0"}}).value.contains("settings"));

  // Two of the changes write directly to the database and two alter the desktop's memory. None of
  // them goes through a command, so the tag has to follow the content and cannot depend on a
  // command announcing the change.
  const std::vector<std::function<void()>> changes = {
      [&] {
        exec(*store, R"sql(
          INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status,
                               duration_ms, error_code, source)
          VALUES (1, '2024-03-01T10:00:00Z', 'new', 'New.', 'Notes', 'clipboard', 's1', 'completed', 10, '', 'speech'))sql");
        exec(*store, "INSERT INTO recording_owners (session_id, account) VALUES ('s1', '" + mine + "')");
      },
      [&] { exec(*store, "INSERT OR REPLACE INTO settings(key, value) VALUES ('recording_sounds_volume', '35')"); },
      [&] { desktop->pending_settings.insert("quick_dock_enabled"); },
      [&] { desktop->brand_links = {{"terms_url", "https://example.test/terms"}}; },
  };
  // Moves on with each change, so a step is compared with the state just before it and not with
  // the first one.
  std::string known = tag;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    const auto answer = invoke("ui_state", {{"limit", 20}, {"offset", 0}, {"knownTag", known}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_FALSE(answer.value.contains("unchanged")) << i;
    EXPECT_TRUE(answer.value.contains("settings")) << i;
    ASSERT_NE(answer.value["state_tag"], known) << i;
    known = answer.value["state_tag"];
    // A full state has no "unchanged" key, so the default of false makes this check fail instead
    // of throwing.
    EXPECT_EQ(invoke("ui_state", {{"limit", 20}, {"offset", 0}, {"knownTag", known}}).value.value("unchanged", false), true) << i;
  }
}

TEST_F(UiStateCommandsTest, StateNeedsTheAccountService) {
  // The account service is left unregistered on purpose, which alone makes the request fail.
  start({"main"});
  const auto answer = invoke("ui_state", {{"limit", 20}, {"offset", 0}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, (json{{"id", "native.app.action_failed"}, {"values", json::object()}}));
}

TEST_F(UiStateCommandsTest, QuickDockLabels) {
  start({"main"});
  // The snapshot reads the stored settings, while quick_dock_shortcut_payload below works on a
  // settings object handed to it, so the odd cases need no database.
  const auto stored = quick_dock_shortcuts_snapshot(*desktop);
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_TRUE((*stored)["voice"].is_string());
  EXPECT_TRUE((*stored)["assistant"].is_string());
  EXPECT_TRUE((*stored)["translation"].is_string());
  EXPECT_EQ((*stored)["translation_hotkey_valid"], true);
  EXPECT_EQ((*stored)["settings_applied"], true);

  json settings = *stored;
  // An empty translation shortcut is allowed: its label becomes null and it is marked as not
  // valid, but the payload as a whole succeeds.
  settings["translation_hotkey"] = "";
  const auto without = quick_dock_shortcut_payload(settings);
  ASSERT_TRUE(without) << without.error().report();
  EXPECT_TRUE((*without)["translation"].is_null());
  EXPECT_EQ((*without)["translation_hotkey_valid"], false);

  // The voice shortcut, in contrast, is required. Without its key no payload is made and the error
  // names that shortcut.
  auto missing = quick_dock_shortcut_payload(json{{"assistant_hotkey", "AltRight+Space"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kVoiceShortcutUnavailable);
}

TEST_F(UiStateCommandsTest, LanguageStateFollowsAPreferenceStoredBehindTheInterface) {
  start({"main"});
  // Starts from the system preference, so that reading the stored German one is a real change and
  // produces an event.
  locale::initialize(locale::UiLanguagePreference::system());
  exec(*store, "INSERT OR REPLACE INTO settings(key, value) VALUES ('ui_language', 'de-DE')");
  // A request that looks like a plain read also applies what it finds: the running preference
  // changes and one language event goes out.
  const auto answer = invoke("ui_language_state", json::object());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["preference"], "de-DE");
  EXPECT_EQ(answer.value["resolvedLocale"], "de-DE");
  EXPECT_EQ(locale::current_preference().text(), "de-DE") << "the stored preference is applied";
  EXPECT_EQ(events_named("parlino:language-changed").size(), 1u);
  // The locale is shared by the whole process, so the system preference is put back for the tests
  // that follow.
  locale::initialize(locale::UiLanguagePreference::system());
}

TEST_F(UiStateCommandsTest, NewWebViewsStartWithTheStoredLanguage) {
  start({"main"});
  // The result is a function, not a text. The same one is called three times below and gives a
  // different script once the stored value has changed, so the preference cannot be fixed when the
  // function is made.
  const auto script = language_plugin_script(*store);
  const auto system = locale::state(locale::UiLanguagePreference::system());
  EXPECT_EQ(script(), locale::bootstrap_script(system));
  // Read again for every new web view; a value no longer understood counts as the system's.
  exec(*store, "INSERT OR REPLACE INTO settings(key, value) VALUES ('ui_language', 'de-DE')");
  EXPECT_EQ(script(), locale::bootstrap_script(locale::state(*locale::UiLanguagePreference::parse("de-DE"))));
  exec(*store, "INSERT OR REPLACE INTO settings(key, value) VALUES ('ui_language', 'xx-unknown')");
  EXPECT_EQ(script(), locale::bootstrap_script(system));
}

TEST_F(UiStateCommandsTest, MaintenanceStateIsFixed) {
  start({"main"});
  const auto answer = invoke("app_maintenance_state", json::object());
  ASSERT_TRUE(answer.ok);
  // The complete answer is compared, so adding, removing or renaming a field fails here.
  EXPECT_EQ(answer.value, json::parse(R"({
    "updateTrustAvailable": false,
    "updateComponents": [{"component": "app", "stageAvailable": false, "applyAvailable": false,
                          "rollbackAvailable": false, "blockedReason": "manual_install_required"}],
    "updates": [],
    "diagnostics": [],
    "diagnosticSummary": {"recentRecords": 0, "healthy": 0, "degraded": 0, "blocked": 0},
    "diagnosticsLocalOnly": true,
    "diagnosticsAvailable": false,
    "diagnosticsUnavailableReason": "maintenance_service_not_initialized"
  })"));
}

TEST_F(UiStateCommandsTest, ProductivityManagerOpensOnlyAllowedSections) {
  start({"main", "quick-dock"});
  // "snippets" is not an accepted section, and the refusal must come before any navigation event.
  const auto refused = invoke("productivity_open_manager", {{"section", "snippets"}}, "quick-dock");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(events_named(kNavigateProductivityEvent).empty());

  (void)headless->app().window("main")->hide();
  // Main was hidden just before, so the checks below show that the command brings it back and
  // focuses it, although the request came from the dock.
  const auto opened = invoke("productivity_open_manager", {{"section", "style"}}, "quick-dock");
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  headless->pump();
  EXPECT_TRUE(headless->record("main")->visible);
  EXPECT_TRUE(headless->record("main")->focused);
  const auto navigate = events_named(kNavigateProductivityEvent);
  ASSERT_EQ(navigate.size(), 1u);
  // The event goes to the window that has to navigate, not to the one that asked.
  EXPECT_EQ(navigate[0].target, "main");
  EXPECT_EQ(navigate[0].payload, "style");
}

TEST_F(UiStateCommandsTest, AltKeyDiagnosticLogsOnlyAltKeysOfTheMainWindow) {
  start({"main", "voice-bar"});
  log::Capture capture("info");
  // Carries a key name and an additional field that must not reach the log, and leaves out several
  // flags to show their defaults.
  const json alt{{"code", "AltRight"}, {"key", "Dead"}, {"location", 2}, {"alt", true}, {"secret", "x"}};
  (void)invoke("ui_alt_key_diagnostic", {{"event", alt}, {"phase", "down"}, {"paired", true}}, "voice-bar");
  (void)invoke("ui_alt_key_diagnostic", {{"event", {{"code", "KeyA"}, {"key", "a"}}}, {"phase", "down"}, {"paired", false}});
  // The first call has an Alt key but comes from the wrong window; the second comes from the
  // default window but has an ordinary key. Neither is logged.
  EXPECT_TRUE(capture.with_message("WebView Alt key event").empty());

  (void)invoke("ui_alt_key_diagnostic", {{"event", alt}, {"phase", "down"}, {"paired", true}});
  const auto logged = capture.with_message("WebView Alt key event");
  ASSERT_EQ(logged.size(), 1u);
  const json record = json::parse(logged[0].field("event")->to_string());
  // The record is built from a fixed set of fields: the key "Dead" is written as "other", the
  // additional field is gone, and flags absent from the event, such as repeat and ctrl, are
  // written as false.
  EXPECT_EQ(record, (json{{"phase", "down"}, {"code", "AltRight"}, {"key", "other"}, {"location", 2},
                          {"repeat", false}, {"ctrl", false}, {"alt", true}, {"shift", false}, {"meta", false},
                          {"is_composing", false}}));
}

}  // namespace
}  // namespace parlino::app
