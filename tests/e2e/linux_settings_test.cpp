// The settings panel of the built application on the private Linux desktop of e2e/linux_desktop.h,
// under openbox: the Shortcuts tab records a shortcut from the keyboard device and the next
// dictation starts from it; the microphone picker follows the sound server's sources; the spoken
// language reaches the speech service's start; the recording sounds' preview is heard at the chosen
// volume; the quick dock turned off from its menu comes back from the Appearance tab. The page is
// driven over AT-SPI as its user would, and the keys are pressed on the server's keyboard device.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "support/sink_monitor.h"
#include "e2e/linux_desktop.h"

// Last: Xlib's macros would break the headers above; it also keeps this source out of unity batches.
#include <X11/Xlib.h>

namespace parlino::e2e {
namespace {

using namespace linux_desktop;
using Desktop = test::AccessibilityDesktop;
// A switch (a checkbox of the role "switch") is a toggle button over AT-SPI.
constexpr std::uint32_t kSwitch = Desktop::kToggleButton;

class LinuxSettingsTest : public LinuxDesktopTest {
 protected:
  LinuxSettingsTest() { service_flags = {"--language", "en", "--language", "de"}; }

  // Starts openbox and the application, signed in through its gate, with the settings open.
  void start_signed_in() {
    std::string why_not;
    if (!desktop->start_window_manager(why_not)) GTEST_SKIP() << why_not;
    app = start_application();
    ASSERT_TRUE(app);
    sign_in_through_the_gate(*app, false);
    if (HasFatalFailure()) return;
    press({Desktop::kPushButton}, "Settings");
  }

  // Presses the page's element named `name` of the first of `roles` that has one.
  void press(std::initializer_list<std::uint32_t> roles, std::string_view name) {
    std::string why_not;
    for (const auto role : roles)
      if (desktop->press(app->pid(), role, name, roles.size() == 1 ? 60s : 20s, why_not)) return;
    FAIL() << "could not press \"" << name << "\": " << why_not << "\n" << last_lines(app->log());
  }

  // Whether some text of the page holds `needle` within `bound`.
  bool shows(std::string_view needle, std::chrono::milliseconds bound = 30s) {
    std::string why_not;
    return desktop->read_text(app->pid(), needle, bound, why_not).has_value();
  }
  // Whether the page has an element of the role named `name` (with the checked state `checked`,
  // when given) within 30 s.
  bool holds(std::uint32_t role, std::string_view name, std::optional<bool> checked = std::nullopt) {
    std::string why_not;
    return desktop->holds(app->pid(), role, name, 30s, why_not, checked);
  }

  // The stored setting `key`, or none.
  std::optional<std::string> setting(std::string_view key) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir / "root", error), end; it != end; it.increment(error)) {
      if (error || it->path().filename() != "history.db") continue;
      auto connection = sqlite::Connection::open(it->path());
      if (!connection) return std::nullopt;
      auto query = connection->prepare("SELECT value FROM settings WHERE key = ?1");
      if (!query || !query->bind(1, key)) return std::nullopt;
      if (!query->step().value_or(false)) return std::nullopt;
      return std::string(query->text(0).value());
    }
    return std::nullopt;
  }
  bool setting_becomes(std::string_view key, std::string_view value) {
    return within(30s, [&] { return setting(key) == std::string(value); });
  }

  // The names of the sound server's sources that some stream records from.
  std::set<std::string> recorded_sources() {
    std::map<std::string, std::string> names;  // by index
    std::istringstream sources(pulse->pactl({"list", "short", "sources"}).standard_output);
    for (std::string index, name, rest; sources >> index >> name && std::getline(sources, rest);) names[index] = name;
    std::set<std::string> recorded;
    std::istringstream outputs(pulse->pactl({"list", "short", "source-outputs"}).standard_output);
    for (std::string index, source, rest; outputs >> index >> source && std::getline(outputs, rest);)
      if (names.contains(source)) recorded.insert(names[source]);
    return recorded;
  }

  std::unique_ptr<testing::BackgroundProcess> app;
};

TEST_F(LinuxSettingsTest, AShortcutRecordedInTheShortcutsTabStartsTheNextDictationAndResetBringsRightAltBack) {
  const KeyCode right_alt = keycode(desktop->display(), "RALT");
  const KeyCode space = keycode(desktop->display(), "SPCE");
  const KeyCode f13 = keycode(desktop->display(), "FK13");
  ASSERT_NE(right_alt, 0);
  ASSERT_NE(f13, 0);
  PipeFeeder feeder(pulse->pipe());
  start_signed_in();
  if (HasFatalFailure() || IsSkipped()) return;

  // Right Alt+Space is the assistant's: refused with the rule's words, the voice shortcut kept.
  press({Desktop::kPushButton}, "Voice input: Right Alt. Click to change.");
  ASSERT_TRUE(shows("Press a new shortcut")) << last_lines(app->log());
  ASSERT_TRUE(keys(desktop->display(), {{right_alt, true}, {space, true}}));
  EXPECT_TRUE(shows("Release the keys to save", 10s)) << "no capture report reached the page";
  ASSERT_TRUE(keys(desktop->display(), {{space, false}, {right_alt, false}}));
  EXPECT_TRUE(shows("This shortcut is already used for Quick assistant. Try another."))
      << lines_with(app->log(), "keyboard") << lines_with(app->log(), "voice session");
  EXPECT_EQ(setting("voice_hotkey").value_or("AltRight"), "AltRight");

  // F13 from the keyboard becomes the voice shortcut.
  press({Desktop::kPushButton}, "Voice input: Right Alt. Click to change.");
  ASSERT_TRUE(shows("Press a new shortcut")) << last_lines(app->log());
  ASSERT_TRUE(keys(desktop->display(), {{f13, true}, {f13, false}}));
  ASSERT_TRUE(setting_becomes("voice_hotkey", "F13")) << setting("voice_hotkey").value_or("(none)") << "\n"
                                                     << last_lines(app->log());
  // The row names the new key; a capture started and cancelled there changes nothing.
  press({Desktop::kPushButton}, "Voice input: F13. Click to change.");
  press({Desktop::kPushButton}, "Voice input: Cancel");
  EXPECT_EQ(setting("voice_hotkey"), "F13");

  // The next dictation starts from F13 and is pasted into the editor; Right Alt alone starts none.
  std::string why_not;
  auto editor = test::GtkTarget::start(*desktop, {}, why_not);
  ASSERT_TRUE(editor) << why_not;
  ASSERT_TRUE(editor->command("clear"));
  ASSERT_TRUE(editor->command("front 1"));
  ASSERT_TRUE(target_focused()) << "the entry is not the focused field over AT-SPI";
  const auto before = app->log().size();
  ASSERT_TRUE(keys(desktop->display(), {{right_alt, true}, {right_alt, false}}));
  ASSERT_TRUE(shortcut(*app, {{f13, true}, {f13, false}}, "voice session capture started")) << last_lines(app->log());
  feeder.play(*speech);
  feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));
  ASSERT_TRUE(within(30s, [&] { return feeder.played(); }));
  ASSERT_TRUE(shortcut(*app, {{f13, true}, {f13, false}}, "recording stop requested")) << last_lines(app->log());
  EXPECT_EQ(editor->await_entry_text(30s), kCleanText) << last_lines(app->log());
  // A session started by Right Alt would have been stopped by the first F13, the second one starting another.
  EXPECT_EQ(occurrences(app->log(), "voice session capture started", before), 1u) << last_lines(app->log());

  // Reset puts Right Alt back.
  press({Desktop::kPushButton}, "Voice input: Reset");
  EXPECT_TRUE(setting_becomes("voice_hotkey", "AltRight")) << last_lines(app->log());
}

TEST_F(LinuxSettingsTest, ThePickerListsTheSoundServersSourcesRecordsFromTheChosenOneAndShowsItUnplugged) {
  const fs::path second_pipe = dir / "second.pipe";
  auto loaded = pulse->pactl({"load-module", "module-pipe-source", "source_name=second", "file=" + second_pipe.string(),
                              "format=s16le", "rate=16000", "channels=1", "source_properties=device.description=Second"});
  ASSERT_EQ(loaded.exit_status, 0) << loaded.standard_error;
  std::string module = loaded.standard_output;
  module.erase(std::remove_if(module.begin(), module.end(), [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); }),
               module.end());
  PipeFeeder second(second_pipe);
  start_signed_in();
  if (HasFatalFailure() || IsSkipped()) return;

  press({Desktop::kPushButton}, "Voice & translation");
  press({Desktop::kPushButton}, "Microphone: System default microphone");
  for (const char* name : {"Pipe", "Quiet", "Second"}) EXPECT_TRUE(holds(Desktop::kPushButton, name)) << name;
  press({Desktop::kPushButton}, "Second");
  ASSERT_TRUE(setting_becomes("microphone_device", "Second")) << last_lines(app->log());

  // The test records from the chosen source alone, and its meter moves with speech into it.
  press({Desktop::kPushButton, Desktop::kToggleButton}, "Test microphone");
  ASSERT_TRUE(shows("Listening")) << last_lines(app->log());
  EXPECT_TRUE(within(30s, [&] { return recorded_sources() == std::set<std::string>{"second"}; }))
      << "recorded sources: " << fmt::format("{}", fmt::join(recorded_sources(), ", "));
  second.play(*speech);
  EXPECT_TRUE(shows("Sound detected. Your microphone works.")) << last_lines(app->log());

  // Unplugged, the chosen source stays chosen and is shown as not connected once the list is read again.
  auto unloaded = pulse->pactl({"unload-module", module});
  ASSERT_EQ(unloaded.exit_status, 0) << unloaded.standard_error;
  press({Desktop::kPushButton}, "Microphone: Second");
  EXPECT_TRUE(holds(Desktop::kPushButton, "Microphone: Second (not connected)")) << last_lines(app->log());
  EXPECT_EQ(setting("microphone_device"), "Second");
}

TEST_F(LinuxSettingsTest, TheChosenSpokenLanguageReachesTheSpeechStartAndTheSoundsPreviewIsHeardAtItsVolume) {
  PipeFeeder feeder(pulse->pipe());
  start_signed_in();
  if (HasFatalFailure() || IsSkipped()) return;
  press({Desktop::kPushButton}, "Voice & translation");

  // The service offers English and German; German is chosen.
  EXPECT_TRUE(holds(Desktop::kToggleButton, "English", false));
  press({Desktop::kToggleButton}, "German");
  ASSERT_TRUE(setting_becomes("input_languages", "[\"de\"]")) << setting("input_languages").value_or("(none)");

  // The preview, recorded from the default sink: loud at 100, quieter at 30.
  env.set("PULSE_SERVER", pulse->server());
  test::SinkMonitor speakers("speakers");
  ASSERT_TRUE(speakers.recording());
  const auto loudest = [&](int volume) {
    const auto from = speakers.size();
    std::string why_not;
    EXPECT_TRUE(desktop->set_value(app->pid(), Desktop::kSlider, "Sound volume", volume, 30s, why_not)) << why_not;
    EXPECT_TRUE(setting_becomes("recording_sounds_volume", std::to_string(volume)));
    EXPECT_TRUE(speakers.wait_for(from + test::SinkMonitor::kRate * 3));
    float peak = 0;
    for (float s : speakers.from(from)) peak = std::max(peak, std::abs(s));
    return peak;
  };
  const float full = loudest(100);
  const float low = loudest(30);
  EXPECT_GT(full, 0.05f) << "no preview was heard at volume 100\n" << lines_with(app->log(), "recording sound");
  EXPECT_GT(low, 0.01f) << "no preview was heard at volume 30";
  EXPECT_LT(low, full * 0.5f) << "the volume did not change the preview's level: " << low << " against " << full;

  // A dictation: its start names German.
  std::string why_not;
  auto editor = test::GtkTarget::start(*desktop, {}, why_not);
  ASSERT_TRUE(editor) << why_not;
  ASSERT_TRUE(editor->command("clear"));
  ASSERT_TRUE(editor->command("front 1"));
  ASSERT_TRUE(target_focused());
  const KeyCode right_alt = keycode(desktop->display(), "RALT");
  ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "voice session capture started")) << last_lines(app->log());
  feeder.play(*speech);
  ASSERT_TRUE(within(30s, [&] { return feeder.played(); }));
  ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "recording stop requested")) << last_lines(app->log());
  EXPECT_TRUE(within(30s, [&] {
    service->read_pending(1 << 20);
    return service->output().find("languages [\"de\"]") != std::string::npos;
  }))
      << lines_with(service->output(), "start of task");
}

TEST_F(LinuxSettingsTest, AQuickDockTurnedOffFromItsMenuIsTurnedOnAgainFromTheAppearanceTab) {
  start_signed_in();
  if (HasFatalFailure() || IsSkipped()) return;
  press({Desktop::kPushButton}, "Quick Dock menu");
  press({Desktop::kPushButton}, "Turn off Quick Dock");
  ASSERT_TRUE(setting_becomes("quick_dock_enabled", "false")) << last_lines(app->log());
  press({Desktop::kPushButton}, "Appearance & app");
  // The switch follows the dock's own change before it is turned on.
  ASSERT_TRUE(holds(kSwitch, "Show the quick dock", false)) << last_lines(app->log());
  press({kSwitch}, "Show the quick dock");
  EXPECT_TRUE(setting_becomes("quick_dock_enabled", "true")) << last_lines(app->log());
  EXPECT_TRUE(holds(kSwitch, "Show the quick dock", true));
  // The dock is back: its buttons can be pressed again.
  press({Desktop::kPushButton}, "Quick Dock menu");
}

}  // namespace
}  // namespace parlino::e2e
