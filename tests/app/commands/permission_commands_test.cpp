// The permission commands and the platform status over simulated backends: the accessibility
// grant, the microphone authorizer and the process launcher; the settings panes by desktop with
// programs on a private search path.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/commands/delivery_commands.h"
#include "app/windows/native_ui.h"
#include "app/desktop_fixture.h"
#include "platform/audio.h"
#include "platform/desktop_settings.h"
#include "platform/sim/accessibility_grant.h"
#include "platform/sim/audio.h"
#include "platform/sim/key_poster.h"
#include "platform/sim/process_launcher.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::app {
namespace {

// Runs the commands on a desktop whose grant, launcher, key poster and microphone authorizer are
// all simulated, so a test can set what the system would say and then count prompts, requests and
// started programs. The settings programs are stub files in a private directory that the search
// path is narrowed to.
class PermissionCommandsTest : public test::DesktopTest {
 protected:
  // The simulated backends are declared further down but are initialized before this body runs.
  // They are installed for the whole process, hence the matching removals in the destructor.
  PermissionCommandsTest() {
    platform::install_accessibility_grant(grant);
    platform::install_process_launcher(launcher);
    platform::install_key_poster(poster);
    platform::audio::install_microphone_authorizer(microphone);
    // The files need to exist and be executable to be found on the path. Their content does not
    // matter, because the simulated launcher records a start instead of running it.
    for (const char* program : {"gnome-control-center", "systemsettings"}) {
      auto path = bin.write(program, "#!/bin/sh\n");
      ::chmod(path.c_str(), 0755);
    }
    // The path is replaced, not extended, so a settings program installed on the machine cannot
    // change a result.
    env.set("PATH", bin.path().string()).set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  }
  ~PermissionCommandsTest() override {
    platform::install_accessibility_grant(nullptr);
    platform::install_process_launcher(nullptr);
    platform::install_key_poster(nullptr);
    platform::audio::install_microphone_authorizer(nullptr);
  }
  // The voice-bar window is there as a caller that may read the status but may not ask for
  // permissions.
  void SetUp() override { start({"main", "settings", "voice-bar"}); }
  // The panes started so far: program name and arguments.
  std::vector<std::vector<std::string>> panes() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : launcher->started()) {
      std::vector<std::string> line{std::filesystem::path(s.command.program).filename().string()};
      line.insert(line.end(), s.command.args.begin(), s.command.args.end());
      // Checked on each call of panes(), so a test that looks at the panes also requires that they
      // were started detached.
      EXPECT_TRUE(s.detached);
      out.push_back(line);
    }
    return out;
  }

  parlino::test::TempDir bin;
  // Declared after bin and so destroyed before it: the directory still exists while the
  // environment is being put back.
  parlino::test::ScopedEnv env;
  std::shared_ptr<platform::sim::SimAccessibilityGrant> grant = std::make_shared<platform::sim::SimAccessibilityGrant>();
  std::shared_ptr<platform::sim::SimProcessLauncher> launcher = std::make_shared<platform::sim::SimProcessLauncher>();
  std::shared_ptr<platform::sim::SimKeyPoster> poster = std::make_shared<platform::sim::SimKeyPoster>();
  std::shared_ptr<platform::sim::SimMicrophoneAuthorizer> microphone = std::make_shared<platform::sim::SimMicrophoneAuthorizer>();
};

TEST(DesktopSettingsPanes, EachDesktopHasItsPanes) {
  using V = std::vector<std::string>;
  // No value means that there is no pane for the pair. The desktop may be a colon-separated list,
  // as in "ubuntu:GNOME", and case counts: "GNOME" has an accessibility pane, "gnome" has none.
  // Whether a program is installed plays no part at this level.
  const std::vector<std::tuple<std::string, std::string, std::optional<V>>> cases = {
      {"accessibility", "ubuntu:GNOME", V{"gnome-control-center", "universal-access"}},
      {"event_posting", "GNOME", V{"gnome-control-center", "universal-access"}},
      {"microphone", "GNOME", V{"gnome-control-center", "sound"}},
      {"accessibility", "KDE", V{"systemsettings", "kcm_access"}},
      {"microphone", "KDE", V{"systemsettings", "kcm_pulseaudio"}},
      {"accessibility", "XFCE", V{"xfce4-accessibility-settings"}},
      {"microphone", "XFCE", V{"pavucontrol", "--tab=4"}},
      {"input_monitoring", "GNOME", std::nullopt},
      {"microphone", "LXQt", std::nullopt},
      {"accessibility", "", std::nullopt},
      {"accessibility", "gnome", std::nullopt},
  };
  for (const auto& [permission, desktop, expected] : cases) {
    auto command = platform::DesktopSettings::pane_command(permission, desktop);
    // Left without a value when there is no command, so that "no pane" cannot be confused with an
    // empty command line.
    std::optional<V> got;
    if (command) {
      got = V{command->program};
      got->insert(got->end(), command->args.begin(), command->args.end());
    }
    EXPECT_EQ(got, expected) << permission << " on " << desktop;
  }
}

TEST_F(PermissionCommandsTest, TheStatusIsCompleteWithItsKeysInOrder) {
  grant->set_trusted(true);
  // Asked from the voice-bar window, which the permission commands refuse in the next test:
  // reading the status is not limited in that way.
  auto answer = invoke("desktop_platform_status", shell::Json::object(), "voice-bar");
  ASSERT_TRUE(answer.ok);
  const shell::Json& s = answer.value;
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  // The loop above shows the order in which the object is iterated; this also pins the start of
  // the written text.
  EXPECT_TRUE(s.dump().starts_with(R"({"audio_suppression":)")) << "written in ascending key order";
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_suppression", "credential_storage", "dom_shortcuts", "global_shortcuts",
                                            "microphone_authorization", "permissions", "platform", "session", "shortcuts",
                                            "updates"}));
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["permissions"]["accessibility"], (shell::Json{{"supported", true}, {"authorized", true}}));
  // An unsupported permission answers null, not false, so the page can tell "cannot be granted
  // here" from "not granted yet".
  EXPECT_EQ(s["permissions"]["input_monitoring"], (shell::Json{{"supported", false}, {"authorized", nullptr}}));
  EXPECT_EQ(s["permissions"]["event_posting"], (shell::Json{{"supported", true}, {"authorized", true}}));
  EXPECT_EQ(s["dom_shortcuts"], true);
  EXPECT_EQ(s["credential_storage"], nullptr) << "no account session registered";
  EXPECT_EQ(s["updates"]["mode"], "website_macos_updater");
  EXPECT_EQ(s["audio_suppression"]["recovery_pending"], false);
}

TEST_F(PermissionCommandsTest, OnlyTheMainAndSettingsWindowsMayAsk) {
  const std::vector<std::pair<std::string, shell::Json>> commands = {
      {"desktop_open_permission_settings", {{"permission", "microphone"}}},
      {"desktop_request_accessibility_permission", shell::Json::object()},
      {"desktop_repair_accessibility_permission", shell::Json::object()},
      {"desktop_request_microphone_permission", shell::Json::object()},
      {"desktop_open_onboarding_permission", {{"permission", "accessibility"}}},
      {"onboarding_permissions_state", shell::Json::object()},
  };
  for (const auto& [command, args] : commands) {
    auto refused = invoke(command, args, "voice-bar");
    EXPECT_FALSE(refused.ok) << command;
    EXPECT_EQ(refused.value, "permission_window_not_allowed") << command;
  }
  // The refusal has to come before any effect: no prompt was shown, no microphone request was made
  // and no program was started.
  EXPECT_EQ(grant->prompts(), 0);
  EXPECT_EQ(microphone->requests(), 0);
  EXPECT_TRUE(launcher->started().empty());
  // Completing the onboarding is stricter: even the settings window is refused, and the answer
  // ends with the label of the window that asked.
  auto complete = invoke("onboarding_permissions_complete", shell::Json::object(), "settings");
  EXPECT_EQ(complete.value, "permission_window_not_allowed:settings");
  EXPECT_EQ(store->onboarding_permissions_done(), false);
}

TEST_F(PermissionCommandsTest, PanesOpenByNameAndDesktop) {
  EXPECT_TRUE(invoke("desktop_open_permission_settings", {{"permission", "event_posting"}}, "settings").ok);
  EXPECT_EQ(panes(), (std::vector<std::vector<std::string>>{{"gnome-control-center", "universal-access"}}));
  // Three different reasons with one answer: names are case-sensitive, input monitoring has no
  // pane on this desktop, and "camera" is not a known permission.
  for (std::string permission : {"Microphone", "input_monitoring", "camera"})
    EXPECT_EQ(invoke("desktop_open_permission_settings", {{"permission", permission}}).value, "permission_settings_unavailable")
        << permission;
  // XFCE does have a microphone pane, pavucontrol, but that program is missing from the private
  // path. A known command that cannot be found is answered like a missing pane.
  env.set("XDG_CURRENT_DESKTOP", "XFCE");  // its programs are not installed here
  EXPECT_EQ(invoke("desktop_open_permission_settings", {{"permission", "microphone"}}).value, "permission_settings_unavailable");
  EXPECT_EQ(invoke("desktop_open_onboarding_permission", {{"permission", "input_monitoring"}}).value,
            "permission_settings_unavailable");
  // Still the single start from the beginning of the test, so none of the refusals launched
  // anything.
  EXPECT_EQ(launcher->started().size(), 1u);
}

TEST_F(PermissionCommandsTest, AccessibilityIsAskedForOnlyWhenNotTrusted) {
  // Dismissed prompt: not authorised.
  auto dismissed = invoke("desktop_request_accessibility_permission", shell::Json::object());
  // A dismissed prompt is not an error: the command succeeds and the status it returns says that
  // access is not authorized.
  ASSERT_TRUE(dismissed.ok) << dismissed.value;
  EXPECT_EQ(dismissed.value["permissions"]["accessibility"]["authorized"], false);
  EXPECT_EQ(grant->prompts(), 1);
  // Granted by the prompt; once trusted no further prompt.
  grant->grant_on_prompt(true);
  EXPECT_EQ(invoke("desktop_request_accessibility_permission", shell::Json::object(), "settings").value["permissions"]["accessibility"]["authorized"], true);
  EXPECT_EQ(invoke("desktop_request_accessibility_permission", shell::Json::object()).value["permissions"]["accessibility"]["authorized"], true);
  // Three requests but two prompts: one dismissed, one granted, and none for the third because
  // access was trusted by then.
  EXPECT_EQ(grant->prompts(), 2);
  auto emitted = events_named(kPlatformStatusEvent);
  // One status event for each of the three requests, including the one that showed no prompt.
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].target, std::nullopt);
  // The onboarding's button asks, opens the pane and publishes again.
  const auto before = events_named(kPlatformStatusEvent).size();
  // Access is already trusted at this point, and the pane is opened all the same.
  EXPECT_TRUE(invoke("desktop_open_onboarding_permission", {{"permission", "accessibility"}}).ok);
  EXPECT_EQ(events_named(kPlatformStatusEvent).size(), before + 2);
  EXPECT_EQ(panes().back(), (std::vector<std::string>{"gnome-control-center", "universal-access"}));
  // This desktop keeps no grant to reset.
  EXPECT_EQ(invoke("desktop_repair_accessibility_permission", shell::Json::object()).value,
            "accessibility_repair_tccutil_unavailable");
}

TEST_F(PermissionCommandsTest, TheMicrophonePaneOpensWhenAccessWasRefusedOrIsGranted) {
  // The status numbers used in this test are 2 for denied, 3 for granted and 0 for not yet
  // determined.
  microphone->set_status(2);  // denied
  auto denied = invoke("desktop_request_microphone_permission", shell::Json::object());
  ASSERT_TRUE(denied.ok) << denied.value;
  EXPECT_EQ(denied.value["microphone_authorization"], "denied");
  EXPECT_EQ(microphone->requests(), 0) << "no system prompt";
  // After a refusal the request opens the sound pane itself, where the user can change the
  // decision.
  EXPECT_EQ(panes(), (std::vector<std::vector<std::string>>{{"gnome-control-center", "sound"}}));
  microphone->set_status(3);
  EXPECT_TRUE(invoke("desktop_open_onboarding_permission", {{"permission", "microphone"}}).ok);
  // The count runs on through the test: one pane from the denied request and one from the
  // onboarding button. It stays at two in the last step, where the number of requests goes from
  // zero to one instead.
  EXPECT_EQ(panes().size(), 2u);
  microphone->set_status(0);  // not determined: the system asks, no pane
  EXPECT_TRUE(invoke("desktop_open_onboarding_permission", {{"permission", "microphone"}}).ok);
  EXPECT_EQ(panes().size(), 2u);
  EXPECT_EQ(microphone->requests(), 1);
}

}  // namespace
}  // namespace parlino::app
