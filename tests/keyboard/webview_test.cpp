// Keys of the program's own web views, the onboarding routing and the diagnostics records.
#include "core/log.h"
#include "keyboard/diagnostics.h"
#include "keyboard/internal/flags.h"
#include "keyboard_fixture.h"

namespace parlino::test {
namespace {

using namespace keyboard;
// Serves as both the foreground window and the page's window; kMain + 1 and 999 below stand for
// windows that are not focused.
constexpr std::uint64_t kMain = 5151;

// Starts each test with kMain in the foreground, as seen by the focus monitor and not merely as
// set in the simulation.
class WebviewTest : public KeyboardTest {
 protected:
  void SetUp() override {
    // Goes first, because the base class sets the active window to 0.
    KeyboardTest::SetUp();
    sim_foreground()->set_active_window(kMain);
    ASSERT_TRUE(eventually([] { return context::foreground_window() == kMain; }));
  }
};

TEST_F(WebviewTest, PageKeysDriveShortcutsOnlyWhileTheTapIsStopped) {
  // Trust is taken away before the start so that the tap cannot run. For the same reason
  // start_engine is used: start_ready would wait for a working tap.
  sim->set_trusted(false);
  start_engine();
  KeyboardEngine::webview_focus_changed(kMain, true);
  EXPECT_FALSE(KeyboardEngine::webview_dom_key(kMain + 1, "AltRight", true, false).value());  // not focused
  // Key names are case-sensitive. An unknown name is an error, unlike a key from an unfocused
  // window, which is a plain false.
  auto error = KeyboardEngine::webview_dom_key(kMain, "altright", true, false);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), std::string(kUnsupportedWebviewKey));

  EXPECT_TRUE(KeyboardEngine::webview_dom_key(kMain, "AltRight", true, false).value());
  auto pressed = std::get<Pressed>(events_until(1).at(0));
  // The press remembers the page it came from, which ties it to that window's loss of focus below.
  EXPECT_EQ(pressed.origin, Origin::webview(kMain));

  // Losing the focus forgets the page's keys and cancels its press.
  KeyboardEngine::webview_focus_changed(kMain, false);
  // 165 is AltRight, which the page reported as down and never as up. Left set, it would count as
  // held from then on.
  EXPECT_FALSE(hook_flags().physical_keys[165].load());
  auto got = events_until(1);
  // Other events may come before the cancellation, so the checks look at the last one.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::get<WebViewPressCancelled>(got.back()).window, kMain);
  EXPECT_FALSE(KeyboardEngine::is_shortcut_press_valid(pressed.press_id, pressed.family_id));

  // A window that was not the focused one clears nothing but still reports.
  KeyboardEngine::webview_focus_changed(kMain, true);
  // Set directly, as if A were held, so that a wrong clearing shows without any key event.
  hook_flags().physical_keys[65].store(true);
  KeyboardEngine::webview_focus_changed(999, false);
  EXPECT_TRUE(hook_flags().physical_keys[65].load());
  EXPECT_EQ(std::get<WebViewPressCancelled>(events_until(1).back()).window, 999u);
  // The test set this key by hand, so no key-up will clear it.
  hook_flags().physical_keys[65].store(false);

  // Trusted again, the tap starts: on the retry, or already from the supervisor's own pass.
  sim->set_trusted(true);
  (void)KeyboardEngine::retry_global_without_prompt();
  ASSERT_TRUE(eventually([] { return KeyboardEngine::global_status().first; }));
  // With the tap running it sees the key itself, so the page's report is declined even from the
  // focused window.
  EXPECT_FALSE(KeyboardEngine::webview_dom_key(kMain, "AltRight", true, false).value());
}

TEST_F(WebviewTest, OnboardingKeysAndTheTemporaryTranslationShortcut) {
  start_ready();
  EXPECT_FALSE(KeyboardEngine::onboarding_dom_key(kMain, "KeyT", true, false).value());  // not the onboarding window
  KeyboardEngine::set_onboarding_window(kMain, true);
  // Marks when the onboarding routing last changed. Naming the same window again is no change and
  // has to keep the mark, or keys typed in between would count as stale.
  auto stamp = hook_flags().onboarding_transition_at_ns.load();
  EXPECT_NE(stamp, 0u);
  KeyboardEngine::set_onboarding_window(kMain, true);
  EXPECT_EQ(hook_flags().onboarding_transition_at_ns.load(), stamp);

  // Both spellings are read as a key, the plus sign included, so the answer is false and not an
  // error. The minus sign below makes the name invalid.
  for (auto text : {"VirtualKey232", "VirtualKey+232"})
    EXPECT_FALSE(KeyboardEngine::onboarding_dom_key(kMain, text, true, false).value());
  auto minus = KeyboardEngine::onboarding_dom_key(kMain, "VirtualKey-232", true, false);
  ASSERT_FALSE(minus);
  EXPECT_EQ(minus.error().message(), std::string(kUnsupportedOnboardingKey));

  // AltRight is already the voice shortcut, so it cannot be the translation shortcut as well.
  auto conflict = KeyboardEngine::set_onboarding_translation_hotkey("AltRight");
  EXPECT_FALSE(conflict);
  ASSERT_TRUE(KeyboardEngine::set_onboarding_translation_hotkey("ControlRight+KeyM"));
  auto after_set = hook_flags().onboarding_transition_at_ns.load();
  ASSERT_TRUE(KeyboardEngine::set_onboarding_translation_hotkey("ControlRight+KeyM"));
  // Setting the same shortcut again is no change either and leaves the mark alone.
  EXPECT_EQ(hook_flags().onboarding_transition_at_ns.load(), after_set);
  EXPECT_EQ(KeyboardEngine::configured_translation_hotkey_display(), "Right Ctrl + M");

  KeyboardEngine::set_hotkey_enabled(false);
  // ControlRight alone completes no shortcut. KeyM completes ControlRight+KeyM, and it does so
  // with the shortcuts switched off and the tap running, because the key comes from the onboarding
  // window.
  EXPECT_FALSE(KeyboardEngine::onboarding_dom_key(kMain, "ControlRight", true, false).value());
  EXPECT_TRUE(KeyboardEngine::onboarding_dom_key(kMain, "KeyM", true, false).value());
  auto got = events_until(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::get<Pressed>(got[0]).kind, ShortcutKind::Translation);
  (void)KeyboardEngine::onboarding_dom_key(kMain, "KeyM", false, false);
  (void)KeyboardEngine::onboarding_dom_key(kMain, "ControlRight", false, false);

  // A key is stale when it is older than the last change of the routing. The changes above were
  // made moments ago, so a time one second back lies before them.
  EXPECT_TRUE(KeyboardEngine::onboarding_event_stale(sim->now() - std::chrono::seconds(1)));
  EXPECT_FALSE(KeyboardEngine::onboarding_event_stale(sim->now() + std::chrono::seconds(1)));
  KeyboardEngine::set_onboarding_window(std::nullopt, false);
  // Without an onboarding window the temporary shortcut no longer applies, not even to the window
  // that had it.
  EXPECT_FALSE(onboarding_translation_hotkeys(kMain));
}

TEST_F(KeyboardTest, InputRecordsOnlyForShortcutKeysWithTheirRoles) {
  start_ready();
  log::Capture logs;
  // Space alone belongs to no press: no record. With AltRight held it is the Assistant's.
  (void)sim->key(mac::kA, true);
  (void)sim->key(mac::kA, false);
  (void)sim->key(mac::kSpace, true);
  (void)sim->key(mac::kSpace, false);
  (void)sim->key(mac::kRightOption, true);
  (void)sim->key(mac::kSpace, true);
  (void)sim->key(mac::kSpace, false);
  (void)sim->key(mac::kRightOption, false);
  // Four records are due: Right Option down, Space down, Space up and Right Option up. They are
  // written by another thread, hence the wait.
  ASSERT_TRUE(eventually([&] { return logs.with_message("configured shortcut input checkpoint").size() >= 4; }));
  // Leaves time for records that should not exist, such as one for A, to turn up before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& e : logs.with_message("configured shortcut input checkpoint")) {
    auto vk = e.field("keyboard_vk")->to_string();
    auto role = e.field("keyboard_role")->to_string();
    EXPECT_NE(vk, "65");
    // A key-up that ends a press is labelled with the press's family instead.
    if (vk == "165" && e.field("keyboard_action")->to_string() == "down") {
      EXPECT_EQ(role, "voice");
    }
    // Just the second tap of Space may show up here. The first, typed with no press held, leaves
    // no record that could carry another role.
    if (vk == "32") {
      EXPECT_EQ(role, "assistant");
    }
  }
}

TEST_F(KeyboardTest, AFullQueueCountsTheDroppedRecordsAndReportsThemOnce) {
  start_ready();
  // 36 characters is the length of a UUID in text form, so this waits until the diagnostics have
  // their context.
  ASSERT_TRUE(eventually([] { return diagnostic_context_text().size() == 36; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the start's records are written
  log::Capture logs;
  // With the worker paused nothing leaves the queue. It takes 128 of the 165 records and the other
  // 37 are dropped and counted.
  pause_diagnostic_worker(true);
  for (int i = 0; i < 128 + 37; ++i) queue_settings_diagnostic("bindings_applied");
  pause_diagnostic_worker(false);
  ASSERT_TRUE(eventually([&] { return logs.with_message("shortcut settings checkpoint").size() == 128; }));
  auto omitted = logs.with_message("shortcut diagnostic events omitted");
  // All 37 dropped records are summed up in a single record instead of one each.
  ASSERT_EQ(omitted.size(), 1u);
  EXPECT_EQ(omitted[0].field("keyboard_dropped")->to_string(), "37");
}

TEST(DiagnosticIds, EventIdsAreStableVersionFourAndContextsRebindOnChange) {
  auto at = std::chrono::steady_clock::now();
  // The id is derived from the time, so the same time gives the same id and repeated records can
  // be matched.
  auto id = diagnostic_event_id(at);
  EXPECT_EQ(id, diagnostic_event_id(at));
  // The upper half of byte 6 holds a UUID's version.
  EXPECT_EQ(id.bytes()[6] >> 4, 4);
  start_shortcut_diagnostics();
  log::Capture logs;
  set_diagnostic_account("account-a", 2);
  auto first = diagnostic_context_text();
  // The same account with the same number changes nothing and keeps the context. A new number
  // alone, as below, is enough to replace it.
  set_diagnostic_account("account-a", 2);
  EXPECT_EQ(diagnostic_context_text(), first);
  set_diagnostic_account("account-a", 4);
  EXPECT_NE(diagnostic_context_text(), first);
  ASSERT_TRUE(eventually([&] { return logs.with_message("shortcut settings checkpoint").size() >= 2; }));
  // Two records are due, for the two calls that changed something. The pause gives a wrong third
  // one, from the repeated call, time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(logs.with_message("shortcut settings checkpoint").size(), 2u);
}

}  // namespace
}  // namespace parlino::test
