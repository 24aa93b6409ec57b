// Dictations on the real Linux backends: the built application as a child process on the private
// desktop of e2e/linux_desktop.h, signed in through its gate, dictating into the GTK test program's
// focused entry.
#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/session_binding.h"
#include "devserver/dictionary_service.h"
#include "platform/linux/secret_store.h"
#include "support/sink_monitor.h"
#include "support/x11_selection_client.h"
#include "e2e/linux_desktop.h"

namespace parlino::e2e {
namespace {

using namespace linux_desktop;

class LinuxDictationTest : public LinuxDesktopTest {
 protected:
  // One dictation into the GTK editor's entry through the built application: the shortcut held
  // with auto-repeat on for at least 3 s while the speech plays, its release latching the
  // recording hands-free, the next press stopping it; with `tap`, the shortcut only tapped to start
  // it. With `managed`, openbox frames the windows and the editor's window is moved first. With
  // `german`, the desktop has a German layout, on which the shortcut's key (Right Alt) is AltGr:
  // after the dictation, AltGr+Q types "@" into the editor ten times.
  void dictate_into_the_editor(bool managed, bool german = false, bool tap = false) {
    std::string why_not;
    if (managed && !desktop->start_window_manager(why_not)) GTEST_SKIP() << why_not;
    if (german) {
      auto setxkbmap = testing::find_program("setxkbmap");
      if (!setxkbmap) GTEST_SKIP() << "setxkbmap is not installed";
      testing::ProcessOptions options;
      options.timeout_seconds = 30;
      auto layout = testing::run_process(*setxkbmap, {"-display", desktop->display(), "de"}, options);
      ASSERT_EQ(layout.exit_status, 0) << layout.standard_error;
    }
    ASSERT_TRUE(auto_repeat_on(desktop->display()));
    const KeyCode right_alt = keycode(desktop->display(), "RALT");
    const KeyCode key_q = keycode(desktop->display(), "AD01");
    const KeyCode key_a = keycode(desktop->display(), "AC01");
    ASSERT_NE(right_alt, 0);
    PipeFeeder feeder(pulse->pipe());
    auto app = start_application();
    ASSERT_TRUE(app);
    // Signed in by the poll: a link handed back would arrive as a second launch, which brings the
    // main window to the front at a moment of its own, possibly after the editor took the focus.
    sign_in_through_the_gate(*app, false);
    if (HasFatalFailure()) return;
    if (after_sign_in) after_sign_in(*app);
    if (HasFatalFailure()) return;

    // The editor comes up after the application's window, so it holds the focus; its entry is
    // emptied so that the pasted text is all it holds.
    auto editor = test::GtkTarget::start(*desktop, {}, why_not);
    ASSERT_TRUE(editor) << why_not;
    ASSERT_TRUE(editor->command("clear"));
    if (managed) {
      ASSERT_TRUE(editor->command("move 420 260"));
      ASSERT_TRUE(editor->command("front 1"));
    }
    ASSERT_TRUE(target_focused()) << "the entry is not the focused field over AT-SPI";

    // A held key repeats on this desktop as a keyboard's does.
    ASSERT_TRUE(keys(desktop->display(), {{key_a, true}}));
    const auto repeated = editor->await_entry_text(10s, 3);
    ASSERT_TRUE(keys(desktop->display(), {{key_a, false}}));
    ASSERT_TRUE(repeated) << "a held key did not repeat\n" << last_lines(app->log());
    EXPECT_EQ(*repeated, std::string(repeated->size(), 'a'));
    ASSERT_TRUE(editor->command("clear"));

    // What the default sink plays.
    env.set("PULSE_SERVER", pulse->server());
    test::SinkMonitor speakers("speakers");
    ASSERT_TRUE(speakers.recording());
    // Recording already, so that the start cue right after the press is heard.
    ASSERT_TRUE(speakers.wait_for(speakers.size() + test::SinkMonitor::kRate / 5));
    const auto before = app->log().size();
    const auto press_at = speakers.size();
    const auto pressed = Clock::now();
    if (tap) ASSERT_TRUE(keys(desktop->display(), {{right_alt, true}, {right_alt, false}}));
    else ASSERT_TRUE(keys(desktop->display(), {{right_alt, true}}));
    ASSERT_TRUE(app->wait_for_log("voice session capture started", 30s)) << last_lines(app->log());
    feeder.play(*speech);
    feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));  // 300 ms of silence after the speech
    ASSERT_TRUE(within(30s, [&] { return feeder.played() && (tap || Clock::now() - pressed >= 3s); }))
        << "the pipe source took no audio";
    if (!tap) {
      // Held and repeating, the key neither stopped nor began a recording again.
      EXPECT_EQ(occurrences(app->log(), "voice session capture started", before), 1u) << last_lines(app->log());
      for (const char* ended : {"recording stop requested", "recording cancellation requested"})
        EXPECT_EQ(occurrences(app->log(), ended, before), 0u) << ended << "\n" << last_lines(app->log());
      ASSERT_TRUE(keys(desktop->display(), {{right_alt, false}}));
    }
    ASSERT_TRUE(app->wait_for_log("starting hands-free recording", 30s)) << last_lines(app->log());
    if (while_recording) while_recording(*app);
    // The start cue is requested when the capsule shows the recording (while a held key is down). The
    // stop waits until the sink has played 400 ms more, more than a cue's length, so that the two
    // cues never meet.
    ASSERT_TRUE(app->wait_for_log("stage=start outcome=requested", 30s)) << last_lines(app->log());
    ASSERT_TRUE(speakers.wait_for(speakers.size() + test::SinkMonitor::kRate * 4 / 10));
    const auto stopped_at = speakers.size();
    ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "recording stop requested"))
        << last_lines(app->log());
    // The press's start cue played whole before the output was muted (a muted sink's monitor hears
    // nothing): its low tone, then its high one, between the press and the stop.
    {
      auto held = speakers.from(press_at);
      held.resize(stopped_at - press_at);
      std::string started;
      for (const auto tone : test::tone_windows(held, test::SinkMonitor::kRate, 660, 880))
        started += tone == test::Tone::High ? 'H' : 'L';
      EXPECT_NE(started.find("LLHH"), std::string::npos) << started << "\n" << lines_with(app->log(), "recording_cue");
    }

    // The editor answers when the paste arrives, so nothing polls it while the application reads
    // it. The development service cleans the transcript up.
    EXPECT_EQ(editor->await_entry_text(30s), kCleanText) << last_lines(app->log());
    if (after_paste) after_paste(*app);

    // The stop cue follows the end of the output muting, so it is heard: its high tone, then its low
    // one. A loaded machine may play it late, let its short stream run dry (which only leaves windows
    // out) and sound a late start cue (low, then high) next to it, so what counts is a high run ending
    // in a low one.
    std::string heard;
    EXPECT_TRUE(within(30s, [&] {
      heard.clear();
      for (const auto tone : test::tone_windows(speakers.from(stopped_at), test::SinkMonitor::kRate, 660, 880))
        heard += tone == test::Tone::High ? 'H' : 'L';
      return heard.find("HHLL") != std::string::npos;
    })) << heard << "\n" << speakers.size() - stopped_at << " samples recorded since the stop\n"
        << lines_with(app->log(), "recording_cue") << lines_with(app->log(), "recording sound")
        << lines_with(app->log(), "recording_audio_mute");

    // The keyboard's shortcut key is grabbed on the keyboard itself, which leaves the editor's window
    // active: the target is captured at the press, inside the grab.
    EXPECT_EQ(occurrences(app->log(), "recording target capture unavailable", before), 0u)
        << lines_with(app->log().substr(before), "recording target capture unavailable");

    std::vector<HistoryRow> rows;
    EXPECT_TRUE(within(30s, [&] {
      rows = history_rows(dir / "root");
      return !rows.empty() && rows.back().status != "processing";
    })) << rows.size() << " rows";
    if (!rows.empty()) {
      EXPECT_EQ(rows.back().status, "completed");
      EXPECT_EQ(rows.back().raw_text, kText);
      EXPECT_EQ(rows.back().clean_text, kCleanText);
    }

    if (german) {
      // AltGr+Q, typed with the shortcut's key, reaches the editor as "@" each time, once the
      // dictation is over (its paste verified); the warm-up each press began leaves no recording.
      EXPECT_TRUE(within(30s, [&] { return occurrences(app->log(), "operation=session_performance", before) == 1; }))
          << last_lines(app->log());
      ASSERT_TRUE(editor->command("clear"));
      std::string typed;
      for (int i = 0; i < 10; ++i) {
        typed += "@";
        ASSERT_TRUE(keys(desktop->display(), {{right_alt, true}, {key_q, true}, {key_q, false}, {right_alt, false}}));
        ASSERT_EQ(editor->await_entry_text(10s, typed.size()), typed) << "AltGr+Q " << i << "\n" << last_lines(app->log());
      }
      ASSERT_TRUE(editor->command("clear"));
    }

    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
    // Pasted once: nothing more arrived until the application ended.
    if (german) EXPECT_EQ(editor->await_entry_text(1s), std::nullopt);
    else EXPECT_EQ(editor->await_entry_text(1s), kCleanText);
    EXPECT_EQ(history_rows(dir / "root").size(), 1u);
    EXPECT_EQ(service->stop(SIGTERM), 0);
    EXPECT_NE(service->output().find("POST /v1/voice/permits 200"), std::string::npos) << service->output();
  }

  // A hands-free dictation whose finish cannot paste: into the editor stopped (SIGSTOP) before the
  // stopping press with `stopped`, else with the editor's button focused. The voice bar's result card
  // offers the text; its "Copy", pressed over AT-SPI, puts it on the clipboard, and the editor's
  // entry never receives it.
  void copy_from_the_result_card(bool stopped) {
    const KeyCode right_alt = keycode(desktop->display(), "RALT");
    ASSERT_NE(right_alt, 0);
    PipeFeeder feeder(pulse->pipe());
    auto app = start_application();
    ASSERT_TRUE(app);
    sign_in_through_the_gate(*app, false);
    if (HasFatalFailure()) return;
    std::string why_not;
    auto editor = test::GtkTarget::start(*desktop, {"--button"}, why_not);
    ASSERT_TRUE(editor) << why_not;
    ASSERT_TRUE(editor->command("clear"));
    if (!stopped) { ASSERT_TRUE(editor->command("focus button")); }
    ASSERT_TRUE(target_focused(stopped)) << "the editor's focus is not seen over AT-SPI";

    const auto before = app->log().size();
    ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "starting hands-free recording"))
        << last_lines(app->log());
    feeder.play(*speech);
    feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));
    ASSERT_TRUE(within(30s, [&] { return feeder.played(); })) << "the pipe source took no audio";
    if (stopped) { ASSERT_EQ(::kill(editor->pid(), SIGSTOP), 0); }
    ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "recording stop requested"))
        << last_lines(app->log());
    const bool offered =
        within(60s, [&] { return occurrences(app->log(), "\"error\":\"recognition_result\"", before) > 0; });
    const bool pressed =
        offered && desktop->press(app->pid(), test::AccessibilityDesktop::kPushButton, "Copy", 30s, why_not);
    if (stopped) ::kill(editor->pid(), SIGCONT);
    ASSERT_TRUE(offered) << last_lines(app->log());
    EXPECT_NE(app->log().find(stopped ? "error_kind=native_query_timeout_or_unavailable"
                                      : "finish-time target is not insertable",
                              before),
              std::string::npos)
        << lines_with(app->log(), "target");
    ASSERT_TRUE(pressed) << why_not << "\n" << last_lines(app->log());
    ASSERT_TRUE(app->wait_for_log("pending transcript copied", 30s)) << last_lines(app->log());
    auto clipboard = test::SelectionClient::open(desktop->display());
    ASSERT_TRUE(clipboard);
    EXPECT_EQ(clipboard->read("CLIPBOARD", "UTF8_STRING"), std::string(kCleanText));
    EXPECT_EQ(editor->await_entry_text(1s), std::nullopt);

    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
  }


  // When the screen is composited: never, from the start, only from after the sign-in, or only until then.
  enum class Compositor { Never, Throughout, StartedLater, StoppedLater };

  void capsule_on_the_desktop(Compositor compositor) {
    constexpr std::uint32_t kDesktopColour = 0x20c040;
    const auto display = desktop->display();
    ASSERT_TRUE(test::set_desktop_colour(display, kDesktopColour));
    std::string why_not;
    const bool at_start = compositor == Compositor::Throughout || compositor == Compositor::StoppedLater;
    if (compositor != Compositor::Never && !desktop->start_window_manager(why_not)) GTEST_SKIP() << why_not;
    if (at_start && !desktop->start_compositor(why_not)) GTEST_SKIP() << why_not;
    // A change of the screen's compositing while the program runs, its windows made (the capsule's
    // hidden, the dock's shown): the hidden capsule is made anew for it before it next shows.
    if (compositor == Compositor::StartedLater || compositor == Compositor::StoppedLater)
      after_sign_in = [&](testing::BackgroundProcess& app) {
        const auto before = app.log().size();
        if (compositor == Compositor::StartedLater) { ASSERT_TRUE(desktop->start_compositor(why_not)) << why_not; }
        else { ASSERT_TRUE(desktop->stop_compositor()); }
        ASSERT_TRUE(within(30s, [&] {
          return lines_with(app.log().substr(before), "view made anew").find("window=voice-bar") != std::string::npos;
        })) << "the capsule's view was not made anew\n" << last_lines(app.log());
        // The new view's page runs in the process the other pages share.
        std::size_t web_processes = 0;
        EXPECT_TRUE(within(10s, [&] {
          web_processes = 0;
          for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream comm(entry.path() / "comm"), stat(entry.path() / "stat");
            std::string name, line;
            if (!std::getline(comm, name) || name != "WebKitWebProces" || !std::getline(stat, line)) continue;
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            std::string state;
            pid_t parent = 0;
            if (rest >> state >> parent && parent == app.pid()) ++web_processes;
          }
          return web_processes == 1;
        })) << web_processes << " web processes";
        // The dock, shown throughout, shows its collapsed pill on the desktop (a thin one: a few colours).
        std::string dock;
        EXPECT_TRUE(within(10s, [&] {
          dock.clear();
          for (const auto& o : test::viewable_overlays(display)) {
            const auto shot = test::grab_screen(display, o.x, o.y, o.width, o.height);
            if (!shot) continue;
            const auto pill = test::pill_pixels(*shot, shot->width / 2, shot->height - 12, kDesktopColour);
            dock += fmt::format("{}x{}+{}+{}: ", o.width, o.height, o.x, o.y);
            if (!pill) {
              dock += "no pill; ";
              continue;
            }
            dock += fmt::format("pill {}x{}, {} colours, {:.3f} black, corners {}; ", pill->right - pill->left + 1,
                                pill->bottom - pill->top + 1, pill->colours, pill->black,
                                pill->corners_show_desktop ? "the desktop's" : "drawn");
            if (pill->corners_show_desktop && pill->colours >= 3 && pill->black < 0.02 && pill->left > 0 &&
                pill->right < shot->width - 1)
              return true;
          }
          return false;
        })) << "no dock with its pill on the desktop: " << dock;
      };
    std::optional<test::Overlay> capsule;
    std::string seen;
    while_recording = [&](testing::BackgroundProcess& app) {
      EXPECT_TRUE(within(10s, [&] {
        seen.clear();
        for (const auto& o : test::viewable_overlays(display)) {
          // The screen under the window around its pill's middle. (The top of the window may lie
          // over the main window.)
          const auto shot = test::grab_screen(display, o.x, o.y, o.width, o.height);
          if (!shot) continue;
          const auto pill = test::pill_pixels(*shot, shot->width / 2, shot->height - 17, kDesktopColour);
          seen += fmt::format("{}x{}+{}+{}: ", o.width, o.height, o.x, o.y);
          if (!pill) {
            seen += "no pill; ";
            continue;
          }
          seen += fmt::format("pill {}x{}, {} colours, {:.3f} black, corners {}; ", pill->right - pill->left + 1,
                              pill->bottom - pill->top + 1, pill->colours, pill->black,
                              pill->corners_show_desktop ? "the desktop's" : "drawn");
          if (pill->corners_show_desktop && pill->colours >= 8 && pill->black < 0.02 && pill->left > 0 &&
              pill->right < shot->width - 1)
            capsule = o;
        }
        return capsule.has_value();
      })) << "no capsule with its pill on the desktop while recording: " << seen << "\n" << last_lines(app.log());
    };
    after_paste = [&](testing::BackgroundProcess& app) {
      ASSERT_TRUE(capsule);
      EXPECT_TRUE(within(10s, [&] { return !test::window_viewable_id(display, capsule->id); }))
          << "the capsule stayed after the paste\n" << last_lines(app.log());
    };
    dictate_into_the_editor(false);
  }

  // Checks of a test of its own at moments of `dictate_into_the_editor`.
  std::function<void(testing::BackgroundProcess& app)> after_sign_in, while_recording, after_paste;
};

// The gate's e-mail button opens the default browser, whose approval signs the application in; the
// approval's link, handed back through the application's scheme registration, reaches the running
// instance; and the session stored in the keyring signs the next start in.
TEST_F(LinuxDictationTest, TheGatesBrowserSignInReturnsByTheLinkAndOutlivesARestart) {
  {
    auto app = start_application();
    ASSERT_TRUE(app);
    sign_in_through_the_gate(*app, true);
    if (HasFatalFailure()) return;
    // The link reached the running instance (the poll may have completed the sign-in first).
    EXPECT_TRUE(app->wait_for_log("has_protocol=true", 30s)) << last_lines(app->log()) << browser_log();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
  }
  // The keyring holds the session and no pending browser sign-in.
  env.set("DBUS_SESSION_BUS_ADDRESS", desktop->session_bus());
  platform::linux_desktop::SecretServiceStore keyring_items;
  auto session_item = keyring_items.read("parlino.auth", auth::kSessionItem);
  ASSERT_TRUE(session_item) << session_item.error().report();
  EXPECT_TRUE(session_item->has_value());
  auto pending_item = keyring_items.read("parlino.auth", auth::kBrowserLoginItem);
  ASSERT_TRUE(pending_item) << pending_item.error().report();
  EXPECT_FALSE(pending_item->has_value());

  auto again = start_application("again.log");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->wait_for_log("session refresh finished", 30s)) << last_lines(again->log());
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(30s), 0) << last_lines(again->log());
}

// A browser that never hands the link back: the application's poll finds the approval.
TEST_F(LinuxDictationTest, WithTheLinkNotHandedBackThePollSignsIn) {
  auto app = start_application();
  ASSERT_TRUE(app);
  sign_in_through_the_gate(*app, false);
  if (HasFatalFailure()) return;
  EXPECT_NE(app->log().find("transport=poll"), std::string::npos) << last_lines(app->log());
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
}

// A held shortcut's release latches the recording hands-free; the next press stops it.
TEST_F(LinuxDictationTest, SpeechUntilTheShortcutsNextPressIsPastedIntoTheFocusedEntry) {
  dictate_into_the_editor(false);
}

// The same under a window manager, whose frame makes the accessible window larger than the client.
TEST_F(LinuxDictationTest, AfterATapTheStartAndStopCuesAreHeardWholeAndTheSpeechIsPasted) {
  dictate_into_the_editor(false, false, true);
}

TEST_F(LinuxDictationTest, UnderAWindowManagerTheSpeechIsPastedIntoTheMovedFramedEntry) {
  dictate_into_the_editor(true);
}

// On a German layout the shortcut's key is AltGr: the characters typed with it reach the focused
// window, and the same key still dictates.
TEST_F(LinuxDictationTest, OnAGermanLayoutAltGrTypesItsCharactersAndTheShortcutStillDictates) {
  dictate_into_the_editor(true, true);
}

// A dictation the user corrects in the editor: XTest retypes the first letter of a word and presses
// Return. The application's watch sends the correction, the development service learns the word as
// an active auto-learned term, and the notice window "Parlino Dictionary" shows it; the notice's
// Undo, pressed over AT-SPI, moves the term to the deleted ones.
TEST_F(LinuxDictationTest, ACorrectionTypedAfterADictationIsLearnedAndAnnounced) {
  const KeyCode right_alt = keycode(desktop->display(), "RALT");
  const KeyCode backspace = keycode(desktop->display(), "BKSP");
  const KeyCode enter = keycode(desktop->display(), "RTRN");
  const KeyCode shift = keycode(desktop->display(), "LFSH");
  const KeyCode key_l = keycode(desktop->display(), "AC09");
  ASSERT_NE(right_alt, 0);
  const auto monitor = testing::find_program("dbus-monitor");
  if (!monitor) GTEST_SKIP() << "dbus-monitor is not installed";
  PipeFeeder feeder(pulse->pipe());
  // Signed in through the gate in this run: the main window reads the new account's dictionary
  // settings, which open the learning gate, without a restart.
  auto app = start_application();
  ASSERT_TRUE(app);
  sign_in_through_the_gate(*app, false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(within(kStartBound, [&] {
    service->read_pending(std::size_t{1} << 22);
    return service->output().find("GET /v1/dictionary/settings/current 200") != std::string::npos;
  })) << service->output();
  std::string why_not;
  auto editor = test::GtkTarget::start(*desktop, {}, why_not);
  ASSERT_TRUE(editor) << why_not;
  ASSERT_TRUE(editor->command("clear"));
  ASSERT_TRUE(target_focused()) << "the entry is not the focused field over AT-SPI";

  // The reads of a field's text over the accessibility bus, as a bus monitor sees them.
  testing::BackgroundProcess text_reads(
      "/bin/sh",
      {"-c", "exec \"$0\" --address \"$1\" \"$2\" 1>&2", *monitor, desktop->accessibility_bus(),
       "type='method_call',interface='org.a11y.atspi.Text',member='GetText'"},
      {}, dir / "text-reads.log");
  ASSERT_TRUE(text_reads.started());

  // One dictation, corrected: "linux" becomes "Linux" (the caret after its "l", BackSpace, then "L")
  // and Return sends it. Each accessibility call of the application is bounded tightly, so on a
  // loaded machine a late answer can end the delivery's proof or the watch early, as it would for
  // a user; the user then dictates again. Answers why this round learned nothing, or none.
  const std::string corrected = "Hello from the Linux desktop.";
  std::size_t before = 0;
  bool recorded = false;  // the round before started a recording
  const auto learned_from_a_dictation = [&]() -> std::optional<std::string> {
    // The capsule of the dictation before, if any, has gone.
    if (recorded && !within(30s, [&] { return app->log().find("capsule timing summary", before) != std::string::npos; }))
      return "the capsule of the dictation before stayed";
    before = app->log().size();
    recorded = false;
    const auto since = [&] { return app->log().substr(before); };
    if (!editor->command("clear")) return "the editor did not answer";
    if (!shortcut(*app, {{right_alt, true}, {right_alt, false}}, "starting hands-free recording"))
      return "no recording started";
    recorded = true;
    feeder.play(*speech);
    feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));
    if (!within(30s, [&] { return feeder.played(); })) return "the pipe source took no audio";
    if (!shortcut(*app, {{right_alt, true}, {right_alt, false}}, "recording stop requested"))
      return "the recording did not stop";
    // The user corrects once the application has read the paste back, which starts the watch.
    if (!within(30s, [&] { return since().find("insert verification completed") != std::string::npos; }))
      return "no paste: " + lines_with(since(), "delivery");
    if (since().find("insert_verify=found") == std::string::npos) return lines_with(since(), "insert_verify");
    if (editor->await_entry_text(10s) != kCleanText) return "the entry does not hold the dictation";
    // The watch binds the entry, reads it once it has settled, then again at every poll (250 ms):
    // five more reads (the monitor may lag the last of the read-back's), and the text it compares
    // against holds the dictation.
    const auto reads = occurrences(text_reads.log(), "member=GetText");
    const auto stopped = [&] { return since().find("dictionary learning skipped") != std::string::npos; };
    if (!within(30s, [&] { return stopped() || occurrences(text_reads.log(), "member=GetText") >= reads + 5; }))
      return "the watch did not read the entry";
    if (stopped()) return lines_with(since(), "dictionary learning skipped");

    if (!editor->command("caret 16")) return "the editor did not answer";
    if (!keys(desktop->display(), {{backspace, true}, {backspace, false}})) return "no XTest";
    if (!keys(desktop->display(), {{shift, true}, {key_l, true}, {key_l, false}, {shift, false}})) return "no XTest";
    if (editor->await_entry_text(10s, corrected.size()) != corrected) return "the correction was not typed";
    if (!keys(desktop->display(), {{enter, true}, {enter, false}})) return "no XTest";
    if (!within(60s, [&] { return stopped() || since().find("dictionary learning finished") != std::string::npos; }))
      return "the learning did not end: " + lines_with(since(), "dictionary");
    if (stopped()) return lines_with(since(), "dictionary learning skipped");
    return std::nullopt;
  };
  std::string rounds;
  for (int round = 0; round < 5; ++round) {
    const auto why = learned_from_a_dictation();
    if (!why) break;
    rounds += "round " + std::to_string(round + 1) + ": " + *why + "\n";
  }
  ASSERT_EQ(occurrences(app->log().substr(before), "dictionary learning finished"), 1u) << rounds << last_lines(app->log());
  const auto observed = lines_with(app->log().substr(before), "dictionary edit candidate observed");
  EXPECT_NE(observed.find("trigger_type=press_enter"), std::string::npos) << observed;

  // The service's zones hold the word as an active, auto-learned term.
  const auto zones = [&] {
    auto saved = devserver::DictionaryService::create(dir / "dictionary.json");
    if (!saved) return nlohmann::json();
    test::RecordedRequest get;
    get.method = "GET";
    get.target = "/v1/dictionary/zones";
    auto answer = (*saved)->answer(get, std::string(kEmail));
    return answer ? nlohmann::json::parse(answer->body) : nlohmann::json();
  };
  const auto after_learning = zones();
  nlohmann::json learned;
  for (const auto& entry : after_learning["zones"]["hot"]["entries"])
    if (entry["term"] == "Linux") learned = entry;
  ASSERT_TRUE(learned.is_object()) << after_learning.dump();
  EXPECT_EQ(learned["activation_kind"], "auto_learned");

  // The notice's window comes up over the desktop with its page. The pointer rests on it, as a
  // reading user's would, which holds its countdown.
  ASSERT_TRUE(within(30s, [&] { return test::window_viewable(desktop->display(), "Parlino Dictionary"); }))
      << lines_with(app->log().substr(before), "notice") << last_lines(app->log());
  const auto notice = test::window_geometry(desktop->display(), "Parlino Dictionary");
  ASSERT_TRUE(notice);
  ASSERT_TRUE(test::move_pointer(desktop->display(), notice->x + notice->width / 2, notice->y + notice->height / 2));
  // Painted: the card draws its title, the term and its Undo button over the transparent window.
  std::size_t colours = 0;
  EXPECT_TRUE(within(30s, [&] {
    const auto shot = test::grab_window(desktop->display(), "Parlino Dictionary");
    if (!shot) return false;
    std::vector<std::uint32_t> seen(shot->pixels);
    std::sort(seen.begin(), seen.end());
    colours = static_cast<std::size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
    return colours >= 50;
  })) << colours << " colours in the notice window";
  ASSERT_TRUE(desktop->press(app->pid(), test::AccessibilityDesktop::kPushButton, "Undo", 30s, why_not))
      << why_not << "\n" << last_lines(app->log());
  nlohmann::json deleted;
  EXPECT_TRUE(within(30s, [&] {
    deleted = zones()["negative"]["entries"];
    return deleted.is_array() && deleted.size() == 1;
  })) << zones().dump() << "\n" << last_lines(app->log());
  if (deleted.size() == 1) { EXPECT_EQ(deleted[0]["term"], "Linux"); }

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
  EXPECT_EQ(service->stop(SIGTERM), 0);
  EXPECT_NE(service->output().find("POST /v1/dictionary/learning 200"), std::string::npos) << service->output();
}

// An editor that cannot answer the finish's accessibility reads within their 500 ms budget (here it
// is stopped, as a loaded machine can leave it) gets nothing pasted: the text is offered on the voice
// bar's result card, whose copy action puts it on the clipboard.
TEST_F(LinuxDictationTest, AnEditorTooSlowForTheFinishsReadsLeavesTheTextOnTheResultCardsCopy) {
  copy_from_the_result_card(true);
}

// With a button focused there is no field to paste into: the result card offers the text.
TEST_F(LinuxDictationTest, WithNoFocusedFieldTheResultCardsCopyPutsTheTextOnTheClipboard) {
  copy_from_the_result_card(false);
}

// The service killed while a dictation records: the stopping press ends in the voice bar's failure
// card (the page reports it shown), never in silence, and nothing is pasted.
TEST_F(LinuxDictationTest, TheServiceKilledMidDictationEndsInAFailureCard) {
  const KeyCode right_alt = keycode(desktop->display(), "RALT");
  ASSERT_NE(right_alt, 0);
  PipeFeeder feeder(pulse->pipe());
  auto app = start_application();
  ASSERT_TRUE(app);
  sign_in_through_the_gate(*app, false);
  if (HasFatalFailure()) return;
  std::string why_not;
  auto editor = test::GtkTarget::start(*desktop, {}, why_not);
  ASSERT_TRUE(editor) << why_not;
  ASSERT_TRUE(editor->command("clear"));
  ASSERT_TRUE(target_focused()) << "the entry is not the focused field over AT-SPI";

  const auto before = app->log().size();
  ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "starting hands-free recording"))
      << last_lines(app->log());
  feeder.play(*speech);
  ASSERT_TRUE(within(30s, [&] { return feeder.played(); })) << "the pipe source took no audio";
  service->stop(SIGKILL);
  ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "recording stop requested"))
      << last_lines(app->log());
  // The finish runs out of time on the dead connection.
  EXPECT_TRUE(within(60s, [&] {
    return occurrences(app->log(), "event=card_shown detail={\"mode\":\"error\",\"error\":\"voice_finish_timeout\"",
                       before) > 0;
  })) << lines_with(app->log(), "card");
  EXPECT_EQ(editor->await_entry_text(1s), std::nullopt);

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
}

// The development service restarted between two dictations (its accounts kept in its state file,
// its permits forgotten): the permit the application fetched ahead from the old service is refused
// by the new one, and the second dictation still lands.
TEST_F(LinuxDictationTest, AfterTheServiceRestartsTheNextDictationStillLands) {
  const KeyCode right_alt = keycode(desktop->display(), "RALT");
  ASSERT_NE(right_alt, 0);
  // The service again with a state file, on the port the application will be given.
  std::vector<std::string> flags{"--scripted", "--transcript", std::string(kText), "--email", std::string(kEmail),
                                 "--password", std::string(kPassword), "--state", (dir / "service.json").string(),
                                 "--port", service->base_url().substr(service->base_url().rfind(':') + 1)};
  ASSERT_EQ(service->stop(SIGTERM), 0);
  std::string why_not;
  service = devserver::test_support::DevServerProcess::start(flags, why_not);
  ASSERT_TRUE(service) << why_not;
  PipeFeeder feeder(pulse->pipe());
  auto app = start_application();
  ASSERT_TRUE(app);
  sign_in_through_the_gate(*app, false);
  if (HasFatalFailure()) return;
  auto editor = test::GtkTarget::start(*desktop, {}, why_not);
  ASSERT_TRUE(editor) << why_not;
  ASSERT_TRUE(target_focused()) << "the entry is not the focused field over AT-SPI";
  const auto permits_issued = [&] {
    service->read_pending(1 << 20);
    return occurrences(service->output(), "POST /v1/voice/permits 200", 0);
  };
  const auto dictate = [&] {
    ASSERT_TRUE(editor->command("clear"));
    ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "starting hands-free recording"))
        << last_lines(app->log());
    feeder.play(*speech);
    feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));
    ASSERT_TRUE(within(30s, [&] { return feeder.played(); })) << "the pipe source took no audio";
    ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "recording stop requested"))
        << last_lines(app->log());
    EXPECT_EQ(editor->await_entry_text(60s), kCleanText) << last_lines(app->log());
  };
  dictate();
  if (HasFatalFailure()) return;
  // The dictation took the permit fetched ahead; the next one is fetched ahead from this service.
  ASSERT_TRUE(within(30s, [&] { return permits_issued() >= 2; })) << service->output();

  ASSERT_EQ(service->stop(SIGTERM), 0);
  service = devserver::test_support::DevServerProcess::start(flags, why_not);
  ASSERT_TRUE(service) << why_not;
  const auto before = app->log().size();
  dictate();
  if (HasFatalFailure()) return;
  EXPECT_NE(app->log().find("Voice permit refused by the speech service", before), std::string::npos)
      << "the dictation did not meet the old service's permit";
  std::vector<HistoryRow> rows;
  EXPECT_TRUE(within(30s, [&] {
    rows = history_rows(dir / "root");
    return rows.size() == 2 && rows.back().status != "processing";
  })) << rows.size() << " rows";
  if (rows.size() == 2) {
    EXPECT_EQ(rows.back().status, "completed");
    EXPECT_EQ(rows.back().clean_text, kCleanText);
  }
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
}

// The microphone unplugged while a dictation records (its source module unloaded): the recording
// stops there and is finished, not cancelled; the speech so far is recognised and kept in history
// with its audio, and the voice bar says the microphone went away.
TEST_F(LinuxDictationTest, AMicrophoneUnpluggedWhileRecordingKeepsTheSpeechSoFar) {
  // The feeder's writes meet a FIFO nobody reads once the source is gone.
  struct IgnorePipe {
    void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { std::signal(SIGPIPE, previous); }
  } ignore_pipe;
  const KeyCode right_alt = keycode(desktop->display(), "RALT");
  ASSERT_NE(right_alt, 0);
  PipeFeeder feeder(pulse->pipe());
  auto app = start_application();
  ASSERT_TRUE(app);
  sign_in_through_the_gate(*app, false);
  if (HasFatalFailure()) return;
  std::string why_not;
  auto editor = test::GtkTarget::start(*desktop, {}, why_not);
  ASSERT_TRUE(editor) << why_not;
  ASSERT_TRUE(editor->command("clear"));
  ASSERT_TRUE(target_focused()) << "the entry is not the focused field over AT-SPI";

  const auto before = app->log().size();
  ASSERT_TRUE(shortcut(*app, {{right_alt, true}, {right_alt, false}}, "starting hands-free recording"))
      << last_lines(app->log());
  feeder.play(*speech);
  ASSERT_TRUE(within(30s, [&] { return feeder.played(); })) << "the pipe source took no audio";
  const auto unloaded = pulse->pactl({"unload-module", "module-pipe-source"});
  ASSERT_EQ(unloaded.exit_status, 0) << unloaded.standard_error;
  EXPECT_TRUE(within(30s, [&] {
    return lines_with(app->log().substr(before), "event=card_shown").find("\"error\":\"microphone_unavailable\"") !=
           std::string::npos;
  })) << lines_with(app->log().substr(before), "card") << last_lines(app->log());
  const auto since = app->log().substr(before);
  EXPECT_EQ(occurrences(since, "recording stop requested"), 1u) << last_lines(app->log());
  EXPECT_EQ(occurrences(since, "recording cancellation requested"), 0u) << last_lines(app->log());
  std::vector<HistoryRow> rows;
  EXPECT_TRUE(within(30s, [&] {
    rows = history_rows(dir / "root");
    return rows.size() == 1 && rows.back().status != "processing";
  })) << rows.size() << " rows";
  if (rows.size() == 1) {
    EXPECT_EQ(rows.back().raw_text, kText);
  }
  EXPECT_EQ(editor->await_entry_text(1s), std::nullopt);

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
}

// A spoken question by the assistant shortcut (Right Alt with Space): the development service's
// answer is a reply, which the answer card shows; its text is read from the card's web content
// over AT-SPI, as a screen reader would.
TEST_F(LinuxDictationTest, ASpokenQuestionsReplyIsReadFromTheAnswerCardOverAtSpi) {
  const KeyCode right_alt = keycode(desktop->display(), "RALT");
  const KeyCode space = keycode(desktop->display(), "SPCE");
  ASSERT_NE(right_alt, 0);
  ASSERT_NE(space, 0);
  PipeFeeder feeder(pulse->pipe());
  auto app = start_application();
  ASSERT_TRUE(app);
  sign_in_through_the_gate(*app, false);
  if (HasFatalFailure()) return;
  std::string why_not;
  auto editor = test::GtkTarget::start(*desktop, {}, why_not);
  ASSERT_TRUE(editor) << why_not;
  ASSERT_TRUE(editor->command("clear"));
  // A chord typed while the application's own page still has the focus is that page's press,
  // given up once the focus has moved on.
  ASSERT_TRUE(target_focused()) << "the entry is not the focused field over AT-SPI";

  const auto before = app->log().size();
  const auto chord = [&](std::string_view handled) {
    return shortcut(*app, {{right_alt, true}, {space, true}, {space, false}, {right_alt, false}}, handled);
  };
  ASSERT_TRUE(chord("starting hands-free recording")) << last_lines(app->log());
  feeder.play(*speech);
  feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));
  ASSERT_TRUE(within(30s, [&] { return feeder.played(); })) << "the pipe source took no audio";
  ASSERT_TRUE(chord("recording stop requested")) << last_lines(app->log());

  ASSERT_TRUE(within(60s, [&] { return occurrences(app->log(), "assistant operation", before) == 1; }))
      << last_lines(app->log());
  EXPECT_NE(app->log().find("status=completed", before), std::string::npos) << last_lines(app->log());
  // The development service echoes the question after "You asked: ".
  const auto read = desktop->read_text(app->pid(), "You asked: ", 60s, why_not);
  ASSERT_TRUE(read) << why_not << "\n" << last_lines(app->log());
  std::string lower = *read;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find(kText), std::string::npos) << *read;
  // A reply is shown, never pasted.
  EXPECT_EQ(editor->await_entry_text(1s), std::nullopt);

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
  EXPECT_EQ(service->stop(SIGTERM), 0);
  EXPECT_NE(service->output().find("POST /v1/assistant/respond 200"), std::string::npos) << service->output();
}

// The capsule floats over the desktop while recording: a window that refuses the focus at the
// bottom of the screen, showing the pill at its bottom centre (its own colours, many of them and
// next to no black, the desktop at its rounded corners and beside it); the paste done, that window
// is unmapped. Without a window manager and compositor, and under openbox with picom.
TEST_F(LinuxDictationTest, TheCapsuleShowsItsPillWhileRecordingAndGoesAfterThePaste) {
  capsule_on_the_desktop(Compositor::Never);
}

TEST_F(LinuxDictationTest, UnderACompositorTheCapsuleShowsItsPillWhileRecordingAndGoesAfterThePaste) {
  capsule_on_the_desktop(Compositor::Throughout);
}

// The same with picom started, or stopped, once the program is up.
TEST_F(LinuxDictationTest, UnderACompositorStartedLaterTheCapsuleShowsItsPillWhileRecording) {
  capsule_on_the_desktop(Compositor::StartedLater);
}

TEST_F(LinuxDictationTest, WithTheCompositorStoppedLaterTheCapsuleShowsItsPillWhileRecording) {
  capsule_on_the_desktop(Compositor::StoppedLater);
}

}  // namespace
}  // namespace parlino::e2e
