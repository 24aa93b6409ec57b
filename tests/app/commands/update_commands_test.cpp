// The update commands and the forced-update gate through the dispatcher of a headless desktop.
// The gate is process-wide and never released, so its whole life runs in one test, in order.
#include <gtest/gtest.h>

#include <thread>

#include "app/desktop_fixture.h"
#include "app/shell_events.h"
#include "net/forced_update.h"
#include "locale/locale.h"
#include "updates/desktop/updater.h"

namespace parlino::app {
namespace {

using updates::desktop::DesktopHooks;
using updates::desktop::DesktopSettings;
using updates::desktop::DesktopUpdates;

class UpdateCommandsTest : public test::DesktopTest {
 protected:
  // An updater whose build has no usable key: every check ends "unavailable", so an install
  // request finds nothing to install.
  std::shared_ptr<DesktopUpdates> register_updater() {
    DesktopSettings settings;
    settings.host = updates::desktop::UpdateHost{"127.0.0.1", server.port()};
    settings.keyring = [] { return updates::update_host::PinnedUpdateKeyring{}; };
    DesktopHooks hooks;
    shell::App a = app();
    hooks.emit = [a](std::string_view event, nlohmann::json payload) { (void)a.emit(event, payload); };
    hooks.update_failed = [a] { net::forced_update::report_update_failure(a); };
    hooks.message_text = [](std::string_view id) { return locale::format(id); };
    auto updates = DesktopUpdates::make(std::move(settings), std::move(hooks)).value();
    EXPECT_TRUE(app().manage(updates));
    return updates;
  }
};

TEST_F(UpdateCommandsTest, UpdaterStateAndTheManualInstallCommands) {
  start();
  // Without an updater the offer is hidden and the updater's own commands fail.
  EXPECT_EQ(invoke("in_app_update_state", shell::Json::object()).value, shell::Json({{"state", "hidden"}}));
  EXPECT_FALSE(invoke("app_update_state", shell::Json::object()).ok);

  register_updater();
  (void)locale::initialize(*locale::UiLanguagePreference::parse("en-US"));
  auto state = invoke("app_update_state", shell::Json::object());
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value, shell::Json::parse(R"({"message_descriptor":{"id":"native.update.not_checked","values":{}},)"
                                            R"("phase":"idle","message":"Not checked for updates yet.",)"
                                            R"("version":null,"mode":"manual"})"));
  EXPECT_EQ(invoke("in_app_update_state", shell::Json::object()).value, shell::Json({{"state", "hidden"}}));
  EXPECT_TRUE(invoke("in_app_update_defer", shell::Json::object()).ok);

  const shell::Json stage = {{"request",
                              {{"component", "app"},
                               {"manifestJson", "{}"},
                               {"keyId", "k"},
                               {"signatureHex", std::string(128, 'a')},
                               {"artifactPath", "/tmp/x"}}}};
  auto staged = invoke("app_update_stage", stage);
  EXPECT_FALSE(staged.ok);
  EXPECT_EQ(staged.value, "manual_install_required");
  auto incomplete = stage;
  incomplete["request"].erase("signatureHex");
  auto refused = invoke("app_update_stage", incomplete);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("signatureHex"), std::string::npos) << refused.value;
  auto applied = invoke("app_update_apply", {{"request", {{"auditKey", "update:app:1:0123456789abcdef"}}}});
  EXPECT_EQ(applied.value, "manual_install_required");
}

TEST_F(UpdateCommandsTest, TheGateFromEngagingToAFailedInstallAndItsRetry) {
  start({"main", "settings", "voice-bar", "quick-dock"});
  int flips = 0;
  bool shortcuts_on = true;
  net::forced_update::install_shortcut_switch([&] {
    if (std::exchange(shortcuts_on, false)) ++flips;
  });

  // Not engaged: the install answers the idle state and starts nothing.
  auto idle = invoke("forced_update_install", shell::Json::object());
  EXPECT_EQ(idle.value.dump(),
            R"({"blocked":false,"busy":false,"channel":"","message_id":"native.update.required.body",)"
            R"("min_version":"","phase":"idle","store":false})");
  EXPECT_FALSE(headless->record(net::forced_update::kWindowLabel));

  // A 426 answer with a blank body engages the gate from its headers; later requirements only
  // fill empty fields.
  net::forced_update::note_http(426, "3.1.0", std::nullopt, " \n");
  net::forced_update::record({"9.9.9", "beta"});
  auto engaged = invoke("forced_update_state", shell::Json::object()).value;
  EXPECT_EQ(engaged["blocked"], true);
  EXPECT_EQ(engaged["min_version"], "3.1.0");
  EXPECT_EQ(engaged["channel"], "beta");

  // Presenting twice creates one window, hides the others and switches the shortcuts off once.
  net::forced_update::present_with_focus(app());
  net::forced_update::present_with_focus(app());
  headless->pump();
  auto window = headless->record(net::forced_update::kWindowLabel);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->options.size.width, 440);
  EXPECT_EQ(window->options.size.height, 300);
  EXPECT_TRUE(window->options.center);
  EXPECT_FALSE(window->options.resizable || window->options.minimizable || window->options.maximizable ||
               window->options.closable || window->options.decorations);
  EXPECT_TRUE(window->options.always_on_top);
  EXPECT_EQ(window->options.url, "/forced-update.html");
  for (std::string_view label : {"main", "settings", "voice-bar", "quick-dock"})
    EXPECT_FALSE(headless->record(label)->visible) << label;
  EXPECT_EQ(flips, 1);
  EXPECT_GE(events_named(net::forced_update::kUpgradeRequiredEvent).size(), 2u);

  // A close request is refused.
  auto gate_window = app().window(net::forced_update::kWindowLabel);
  ASSERT_TRUE(gate_window);
  shell::WindowEvent close(shell::WindowEvent::Kind::CloseRequested);
  shell::App handle = app();
  on_window_event(handle, *gate_window, close);
  EXPECT_TRUE(close.close_prevented());

  // The install without an updater fails at once; with one whose install request fails, the
  // gate turns from "working" to "failed", and the next click works again.
  auto failed = invoke("forced_update_install", shell::Json::object()).value;
  EXPECT_EQ(failed["phase"], "error");
  EXPECT_EQ(failed["message_id"], "native.update.required.failed");
  register_updater();
  const auto seen = events_named(net::forced_update::kUpgradeRequiredEvent).size();
  auto answer = invoke("forced_update_install", shell::Json::object()).value;
  EXPECT_TRUE(answer["phase"] == "working" || answer["phase"] == "error") << answer;
  // The install request fails on the runtime, not on the main thread: wait on the gate itself.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (net::forced_update::snapshot().phase != net::forced_update::Phase::Error &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(net::forced_update::snapshot().phase, net::forced_update::Phase::Error);
  auto after = events_named(net::forced_update::kUpgradeRequiredEvent);
  ASSERT_GE(after.size(), seen + 2);
  EXPECT_EQ(after[seen + 1].payload["phase"], "working");  // after the re-presentation of install
  EXPECT_EQ(after[seen + 1].payload["busy"], true);
  EXPECT_EQ(after.back().payload["phase"], "error");
  EXPECT_EQ(after.back().payload["message_id"], "native.update.required.failed");
}

}  // namespace
}  // namespace parlino::app
