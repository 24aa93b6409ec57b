// Failures a person causes before a dictation can start, on the real Linux backends (the private
// desktop of e2e/linux_desktop.h): the shortcut pressed with no microphone or signed out ends in
// the voice bar's card, as its page reports it, with nothing recorded and nothing pasted; the
// no-microphone card's button, clicked with the real pointer, opens the Voice settings.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/linux_desktop.h"
#include "support/x11_client.h"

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
  std::string why_not;
  if (!desktop->start_window_manager(why_not)) GTEST_SKIP() << why_not;

  auto app = start_application();
  ASSERT_TRUE(app);
  sign_in_through_the_gate(*app, false);
  if (HasFatalFailure()) return;
  shortcut_shows_card(*app, "microphone_unavailable");
  if (HasFatalFailure()) return;

  // The card's white action button, pressed on its label with the real pointer and held while the
  // capsule's frames keep coming, opens the main window's Voice settings.
  const auto display = desktop->display();
  std::optional<std::pair<int, int>> label;
  // What the last look found, for the failure's message.
  std::string seen = "no overlay";
  // The white run through the card's action row (below its texts) and the white run up and down its
  // left edge, found at the same place twice (the card has stopped moving in).
  const auto find_label = [&] {
    std::optional<test::Overlay> bar;
    const auto overlays = test::viewable_overlays(display);
    for (const auto& o : overlays)
      if (!bar || o.width * o.height > bar->width * bar->height) bar = o;
    if (!bar) return false;
    seen = fmt::format("{} overlays, the largest {}x{} at ({}, {})", overlays.size(), bar->width, bar->height, bar->x,
                       bar->y);
    const auto drawn = test::window_shape(display, bar->id, test::ShapeKind::Bounding);
    if (!drawn || drawn->empty()) return false;
    int left = bar->width, right = 0, bottom = 0;
    for (const auto& r : *drawn) {
      left = std::min(left, r.x);
      right = std::max(right, r.x + r.width);
      bottom = std::max(bottom, r.y + r.height);
    }
    seen += fmt::format(", drawn from x {} to {}, down to y {}", left, right, bottom);
    const int row = bottom - 22;
    const auto shot = test::grab_screen(display, bar->x + left, bar->y + row, right - left, 1);
    if (!shot) return false;
    int first = -1, last = -1;
    for (int x = 0; x < shot->width; ++x)
      if (shot->at(x, 0) == 0xffffff) {
        if (first < 0) first = x;
        last = x;
      }
    if (first < 0)
      seen += fmt::format(", no white on the action row (#{:06x} at its middle)", shot->at(shot->width / 2, 0));
    else
      seen += fmt::format(", white on the action row from x {} to {}", first, last);
    if (last - first < 40) return false;
    const auto column = test::grab_screen(display, bar->x + left + first + 2, bar->y, 1, bottom);
    if (!column) return false;
    int top = row, end = row;
    while (top > 0 && column->at(0, top - 1) == 0xffffff) --top;
    while (end + 1 < bottom && column->at(0, end + 1) == 0xffffff) ++end;
    seen += fmt::format(", and up its left edge from y {} to {}", top, end);
    if (end - top < 10) return false;
    const std::pair<int, int> found{bar->x + left + (first + last) / 2, bar->y + (top + end) / 2};
    const bool settled = label == found;
    label = found;
    return settled;
  };
  ASSERT_TRUE(within(10s, find_label)) << "no white button on the card's action row: " << seen;
  const auto before = app->log().size();
  ASSERT_TRUE(test::move_pointer(display, label->first, label->second));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(test::press_pointer(display, true));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(test::press_pointer(display, false));
  EXPECT_TRUE(within(10s, [&] {
    return lines_with(app->log().substr(before), "Voice Bar destination acknowledged").find("outcome=destination_opened") !=
           std::string::npos;
  })) << lines_with(app->log().substr(before), "Voice Bar") << last_lines(app->log());
  EXPECT_NE(lines_with(app->log().substr(before), "Voice Bar destination dispatched").find("navigate-voice-settings"),
            std::string::npos);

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
