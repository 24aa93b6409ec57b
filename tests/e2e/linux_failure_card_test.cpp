// Failures a person causes before a dictation can start, on the real Linux backends (the private
// desktop of e2e/linux_desktop.h): the shortcut pressed with no microphone or signed out ends in
// the voice bar's card, as its page reports it, with nothing recorded and nothing pasted.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "e2e/linux_desktop.h"

// The shortcut's key code.
#include <X11/Xlib.h>

namespace parlino::e2e {
namespace {

using namespace linux_desktop;

class LinuxFailureCardTest : public LinuxDesktopTest {
 protected:
  // With the GTK editor's entry focused, taps the shortcut (Right Alt) and expects the voice bar's
  // page to report the card of `error` shown; no recording starts and the entry stays empty.
  void shortcut_shows_card(testing::BackgroundProcess& app, std::string_view error) {
    const KeyCode right_alt = keycode(desktop->display(), "RALT");
    ASSERT_NE(right_alt, 0);
    std::string why_not;
    auto editor = test::GtkTarget::start(*desktop, {}, why_not);
    ASSERT_TRUE(editor) << why_not;
    ASSERT_TRUE(editor->command("clear"));
    ASSERT_TRUE(target_focused()) << "the entry is not the focused field over AT-SPI";

    const auto before = app.log().size();
    const std::string shown = "\"error\":\"" + std::string(error) + "\"";
    const auto card_shown = [&] {
      return lines_with(app.log().substr(before), "event=card_shown").find(shown) != std::string::npos;
    };
    ASSERT_TRUE(shortcut(app, {{right_alt, true}, {right_alt, false}}, "event=card_shown")) << last_lines(app.log());
    EXPECT_TRUE(within(30s, card_shown)) << lines_with(app.log().substr(before), "Voice Bar")
                                         << last_lines(app.log());
    const auto since = app.log().substr(before);
    EXPECT_EQ(occurrences(since, "voice session capture started"), 0u) << last_lines(app.log());
    EXPECT_EQ(occurrences(since, "starting hands-free recording"), 0u) << last_lines(app.log());
    EXPECT_EQ(editor->await_entry_text(1s), std::nullopt);
    EXPECT_TRUE(history_rows(dir / "root").empty());
  }
};

// The sound server has no source but the monitors of its sinks (what the computer plays): the
// shortcut records nothing and shows the no-microphone card.
TEST_F(LinuxFailureCardTest, WithOnlyAMonitorSourceTheShortcutRecordsNothingAndShowsTheNoMicrophoneCard) {
  for (const char* module : {"module-pipe-source", "module-null-source"}) {
    const auto unloaded = pulse->pactl({"unload-module", module});
    ASSERT_EQ(unloaded.exit_status, 0) << module << ": " << unloaded.standard_error;
  }
  const auto sources = pulse->pactl({"list", "short", "sources"});
  ASSERT_EQ(sources.exit_status, 0) << sources.standard_error;
  std::istringstream listed(sources.standard_output);
  std::size_t monitors = 0;
  for (std::string line; std::getline(listed, line);) {
    ASSERT_NE(line.find(".monitor"), std::string::npos) << "a source that is no monitor: " << line;
    ++monitors;
  }
  ASSERT_GT(monitors, 0u);

  auto app = start_application();
  ASSERT_TRUE(app);
  sign_in_through_the_gate(*app, false);
  if (HasFatalFailure()) return;
  shortcut_shows_card(*app, "microphone_unavailable");

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
}

// With no sign-in stored, the shortcut shows the sign-in card.
TEST_F(LinuxFailureCardTest, SignedOutTheShortcutShowsTheSignInCard) {
  auto app = start_application();
  ASSERT_TRUE(app);
  shortcut_shows_card(*app, "sign_in_required");

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(30s), 0) << last_lines(app->log());
  EXPECT_EQ(service->stop(SIGTERM), 0);
  EXPECT_EQ(service->output().find("POST /v1/voice/permits"), std::string::npos) << service->output();
}

}  // namespace
}  // namespace parlino::e2e
