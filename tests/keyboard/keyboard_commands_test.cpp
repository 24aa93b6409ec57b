// The keyboard commands as the pages invoke them, on a headless desktop.
#include <cstdlib>

#include "app/desktop_fixture.h"
#include "app/commands/keyboard_commands.h"
#include "core/log.h"
#include "net/forced_update.h"
#include "keyboard_fixture.h"

namespace parlino::test {
namespace {

using namespace keyboard;

// Runs page commands against a headless desktop and a simulated keyboard. The test holds the
// receiving end of the page event channel in place of the controller, so it can read what a
// command queued or drop the receiver to close the channel. No engine runs unless a test starts
// one.
class KeyboardCommandsTest : public app::test::DesktopTest {
 protected:
  void SetUp() override {
    app::test::DesktopTest::SetUp();
    (void)sim_foreground();
    sim = std::make_shared<platform::sim::SimKeyboard>();
    // The simulated keyboard is installed before the state reset and before a test can start an
    // engine, so an engine started later works on it.
    platform::install_keyboard_platform(sim);
    use_keyboard_platform(sim);
    reset_keyboard_state();
    start({"main", "settings", "assistant"});
    pages = std::make_shared<app::UiKeyboardState>();
    (void)app().manage(pages);
    // Takes the receiver out of the managed state; from here on, its lifetime decides whether the
    // channel is open.
    receiver.emplace(*pages->take_receiver());
    context::start_focus_monitor();
  }
  void TearDown() override {
    // The engine goes first, so it is not running while the shared keyboard state is reset and the
    // desktop is taken down.
    engine.reset();
    reset_keyboard_state();
    app::test::DesktopTest::TearDown();
  }

  // The native id is also the number used for the foreground window, which lets the tests compare
  // the two directly.
  std::uint64_t number(std::string_view label) { return app().window(label)->native_id().value(); }
  // Focus is set in two places, the shell's window event and the simulated foreground, and the
  // foreground change is waited for. A command invoked earlier could still see the previous
  // window.
  void bring_to_front(std::string_view label) {
    headless->window_event(label, shell::WindowEvent::focus(true));
    sim_foreground()->set_active_window(number(label));
    ASSERT_TRUE(eventually([&] { return context::foreground_window() == number(label); }));
  }
  // Turns each matching log entry into status/reason, in logging order, for example "queued/none".
  std::vector<std::string> logged_reasons(const log::Capture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.with_message("UI recording action submitted to the keyboard controller"))
      out.push_back(e.field("status")->to_string() + "/" + e.field("reason")->to_string());
    return out;
  }

  std::shared_ptr<platform::sim::SimKeyboard> sim;
  std::shared_ptr<app::UiKeyboardState> pages;
  std::optional<rt::Receiver<KeyboardEvent>> receiver;
  std::unique_ptr<KeyboardEngine> engine;
};

TEST_F(KeyboardCommandsTest, WindowsThatMayNotSendAreRefused) {
  // Refusal takes two forms. Key events and retries fail with an error, while the capture commands
  // succeed and answer false or null.
  auto key = invoke("desktop_key_event", {{"code", "AltRight"}, {"down", true}, {"repeat", false}}, "assistant");
  EXPECT_FALSE(key.ok);
  EXPECT_EQ(key.value, "shortcut_window_not_allowed");
  auto retry = invoke("desktop_retry_shortcuts", shell::Json::object(), "assistant");
  EXPECT_FALSE(retry.ok);
  EXPECT_EQ(retry.value, "shortcut_window_not_allowed");
  auto capture = invoke("set_hotkey_capture_mode", {{"active", true}}, "assistant");
  ASSERT_TRUE(capture.ok);
  EXPECT_EQ(capture.value, false);
  auto report = invoke("hotkey_capture_key_event",
                       {{"captureId", 1}, {"code", "KeyK"}, {"down", true}, {"repeat", false}}, "assistant");
  ASSERT_TRUE(report.ok);
  EXPECT_TRUE(report.value.is_null());
}

TEST_F(KeyboardCommandsTest, PageKeysReachProcessingWhileTheTapIsStopped) {
  // Without trust the tap does not run, yet start still returns an engine, and that engine can
  // take keys from the page.
  sim->set_trusted(false);
  auto started = KeyboardEngine::start();
  ASSERT_TRUE(started);
  engine = std::move(*started);
  bring_to_front("main");
  // The engine is told that the page has focus, in addition to the window being in front, before
  // page keys are sent.
  KeyboardEngine::webview_focus_changed(number("main"), true);
  // Key codes are matched exactly: "keyA" is refused as unsupported.
  auto wrong = invoke("desktop_key_event", {{"code", "keyA"}, {"down", true}, {"repeat", false}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value, std::string(kUnsupportedWebviewKey));
  auto taken = invoke("desktop_key_event", {{"code", "AltRight"}, {"down", true}, {"repeat", false}});
  ASSERT_TRUE(taken.ok);
  // True means that the key was taken for a shortcut; AltRight is the default voice key. Its
  // release is taken as well.
  EXPECT_EQ(taken.value, true);
  EXPECT_EQ(invoke("desktop_key_event", {{"code", "AltRight"}, {"down", false}, {"repeat", false}}).value, true);
  auto retry = invoke("desktop_retry_shortcuts", shell::Json::object(), "settings");
  ASSERT_TRUE(retry.ok);
  EXPECT_EQ(retry.value, true);
}

TEST_F(KeyboardCommandsTest, CaptureCommandsWorkForTheSettingsWindow) {
  bring_to_front("settings");
  auto on = invoke("set_hotkey_capture_mode", {{"active", true}, {"captureId", 5}}, "settings");
  ASSERT_TRUE(on.ok);
  EXPECT_EQ(on.value, true);
  // No engine was started in this test, so the page's own report drives the capture and is
  // answered with a token.
  auto token = invoke("hotkey_capture_key_event",
                      {{"captureId", 5}, {"code", "KeyK"}, {"down", true}, {"repeat", false}}, "settings");
  ASSERT_TRUE(token.ok);
  ASSERT_TRUE(token.value.is_number_unsigned());
  auto up = invoke("hotkey_capture_key_event",
                   {{"captureId", 5}, {"code", "KeyK"}, {"down", false}, {"repeat", false}, {"pressToken", token.value}},
                   "settings");
  // The release must hand back the token from the press, and getting the same token in return
  // confirms that the pair matched.
  EXPECT_EQ(up.value, token.value);
  EXPECT_EQ(invoke("set_hotkey_capture_mode", {{"active", false}, {"captureId", 5}}, "settings").value, true);
}

TEST_F(KeyboardCommandsTest, TestActionsSendTheirEvents) {
  log::Capture logs;
  // Both action names lead to the same VoiceDown event.
  for (auto action : {"right-alt-down", "voice-shortcut-down"}) {
    ASSERT_TRUE(invoke("test_keyboard_action", {{"action", action}}).ok);
    auto event = receiver->try_recv();
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::holds_alternative<VoiceDown>(*event));
  }
  ASSERT_TRUE(invoke("test_keyboard_action", {{"action", "enter-down"}}).ok);
  EXPECT_FALSE(std::get<EnterPressed>(*receiver->try_recv()).shift);
  // Action names are case sensitive, so this one fails and nothing is queued.
  auto rejected = invoke("test_keyboard_action", {{"action", "Enter-down"}});
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.value["id"], "native.app.action_failed") << rejected.value.dump();
  EXPECT_FALSE(receiver->try_recv());
  // Three accepted actions and one rejected action leave just two entries, so not every test
  // action writes this log line.
  EXPECT_EQ(logged_reasons(logs), (std::vector<std::string>{"queued/none", "queued/none"}));

  receiver.reset();  // the controller is gone
  EXPECT_FALSE(invoke("test_keyboard_action", {{"action", "assistant"}}).ok);
  // With the receiver dropped, sending fails, and both the caller and the log are told.
  EXPECT_EQ(logged_reasons(logs).back(), "failed/channel_closed");
}

TEST_F(KeyboardCommandsTest, DictationStartChecksAccountSourceAndFocus) {
  // The account is registered without a stored session, so it counts as signed out.
  register_account();
  log::Capture logs;
  auto signed_out = invoke("ui_dictation_start", shell::Json::object(), "assistant");
  EXPECT_FALSE(signed_out.ok);
  // Each start logs its arrival and then its outcome. The assistant window would be refused as a
  // source too, but the account check comes first and supplies the reason.
  EXPECT_EQ(logged_reasons(logs), (std::vector<std::string>{"received/none", "rejected/signed_out"}));
}

TEST_F(KeyboardCommandsTest, DictationStartFromTheFocusedMainWindowQueuesAClick) {
  store_signed_in_session();
  register_account();
  // With a verified session the account check passes, so the source and focus checks can be
  // reached.
  app().state<auth::SessionManager>()->set_session_verified(true);
  log::Capture logs;
  // The same window that was refused as signed out is now refused for being the wrong source.
  auto source = invoke("ui_dictation_start", shell::Json::object(), "assistant");
  EXPECT_FALSE(source.ok);
  EXPECT_EQ(source.value["id"], "native.app.action_failed") << source.value.dump();
  // The main window is an accepted source, but it has not been brought to the front yet, so no
  // context is available.
  auto unfocused = invoke("ui_dictation_start", shell::Json::object(), "main");
  EXPECT_FALSE(unfocused.ok);
  bring_to_front("main");
  auto queued = invoke("ui_dictation_start", shell::Json::object(), "main");
  ASSERT_TRUE(queued.ok) << queued.value.dump();
  auto click = receiver->try_recv();
  ASSERT_TRUE(click);
  // The queued click carries the native id of the window it came from.
  EXPECT_EQ(std::get<DictationClick>(*click).window, number("main"));
  auto reasons = logged_reasons(logs);
  // Three starts with two entries each make six; the outcomes sit at the odd positions 1, 3 and 5.
  ASSERT_EQ(reasons.size(), 6u);
  EXPECT_EQ(reasons[1], "rejected/source_rejected");
  EXPECT_EQ(reasons[3], "rejected/context_unavailable");
  EXPECT_EQ(reasons[5], "queued/none");

  receiver.reset();  // the controller is gone
  auto closed = invoke("ui_dictation_start", shell::Json::object(), "main");
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.value["id"], "native.app.action_failed") << closed.value.dump();
  // A closed channel is logged as rejected for a dictation start, whereas a test action logs it as
  // failed.
  EXPECT_EQ(logged_reasons(logs).back(), "rejected/channel_closed");
}

TEST_F(KeyboardCommandsTest, DictationStartIsRefusedOnceAnUpgradeIsRequired) {
  // The upgrade gate stays engaged for the rest of a process: the check runs in a child of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child first meets every other condition for a start, namely account, source and focus, so
  // the upgrade requirement is what causes the refusal. It exits with 0 if the error id, the last
  // logged reason and the empty channel all match. Leaving through _Exit skips static destructors
  // and exit handlers, so they cannot change the result.
  EXPECT_EXIT(
      {
        store_signed_in_session();
        register_account();
        app().state<auth::SessionManager>()->set_session_verified(true);
        bring_to_front("main");
        net::forced_update::observe(net::client_contract::UpgradeRequirement{"9.0.0", "stable"});
        log::Capture logs;
        auto refused = invoke("ui_dictation_start", shell::Json::object(), "main");
        const bool as_expected = !refused.ok && refused.value["id"] == app::kUpdateRequiredId &&
                                 logged_reasons(logs).back() == "rejected/client_upgrade_required" &&
                                 !receiver->try_recv();
        std::_Exit(as_expected ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace parlino::test
