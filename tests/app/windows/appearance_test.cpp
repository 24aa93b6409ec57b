/*
 * Checks how a stored or passed appearance preference becomes a dark or light result, and how that
 * result reaches the theme and background of each window. The fixture tests start windows on the
 * headless shell, apply a preference, pump the loop and then read the window records. The last
 * test replaces that shell with a small backend whose job queue is never run, so a theme query
 * that depended on the queue could not get its answer.
 */
#include <gtest/gtest.h>

#include <deque>

#include "app/windows/appearance.h"
#include "app/desktop_fixture.h"

namespace parlino::app {
namespace {

using nlohmann::json;
using shell::Rgba;
using shell::Theme;

class AppearanceTest : public test::DesktopTest {};

const std::vector<std::string> kAllWindows{"main",          "forced-update", "voice-bar",        "quick-dock",
                                           "answer-card",   "rewrite-toast", "dictionary-notice", "test-keyboard"};

TEST_F(AppearanceTest, PreferenceSetsThemesAndBackgrounds) {
  struct Case {
    std::string appearance;
    bool dark;
    Rgba base;
  };
  for (const Case& c : {Case{"dark", true, {20, 20, 20, 255}}, Case{"light", false, {243, 243, 243, 255}}}) {
    SCOPED_TRACE(c.appearance);
    start(kAllWindows);
    EXPECT_EQ(apply_appearance(app(), json{{"appearance", c.appearance}}), c.dark);
    // The records are read only after the pump, so changes that were posted to the main loop have
    // been carried out by then.
    headless->pump();
    for (const auto& label : kAllWindows) {
      SCOPED_TRACE(label);
      const auto record = headless->record(label);
      // Floating windows must stay fully transparent in both themes, so only their theme tells the
      // cases apart. In the dark case "main" expects {20, 20, 20, 255}, while "voice-bar" expects
      // {0, 0, 0, 0}.
      const bool floating = label != "main" && label != "forced-update";
      EXPECT_EQ(record->background, (floating ? Rgba{0, 0, 0, 0} : c.base));
      EXPECT_EQ(record->theme, c.dark ? Theme::Dark : Theme::Light);
    }
  }
}

TEST_F(AppearanceTest, SystemPreferenceFollowsTheMainWindow) {
  start({"main", "voice-bar"});
  headless->set_system_theme(Theme::Dark);
  EXPECT_TRUE(apply_appearance(app(), json{{"appearance", "system"}}));
  headless->pump();
  EXPECT_EQ(headless->record("main")->theme, std::nullopt) << "follows the system";
  // The window's own theme stays unset, but a background needs a concrete colour, so it takes the
  // dark one that the system theme resolved to.
  EXPECT_EQ(headless->record("main")->background, (Rgba{20, 20, 20, 255}));
  EXPECT_TRUE(apply_appearance(app(), json::object())) << "a missing preference follows the system";
}

TEST_F(AppearanceTest, SystemPreferenceWithoutAMainWindowIsLight) {
  start({"voice-bar"});
  headless->set_system_theme(Theme::Dark);
  // The system theme is dark here, yet the result is false: with no main window to ask, the query
  // falls back to light.
  EXPECT_FALSE(resolved_theme(app(), "system"));
}

TEST_F(AppearanceTest, ThemeStateAnswersTheRecordOfTheStoredSettings) {
  start({"main"});
  // The row goes straight into the store and apply_appearance is not called, so "dark" in the
  // answer can only come from the stored settings.
  exec(*store, "INSERT INTO settings(key, value) VALUES ('appearance', 'dark')");
  const auto answer = invoke("ui_theme_state", json::object());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, (json{{"palette", "neutral"}, {"preference", "dark"}, {"resolved", "dark"}}));
  EXPECT_FALSE(headless->record("main")->background.has_value()) << "nothing is applied";
  // Preferences that were never stored are answered as null and not left out, while "resolved"
  // comes from the bool argument: false gives "light".
  EXPECT_EQ(theme_payload(json::object(), false), (json{{"palette", nullptr}, {"preference", nullptr}, {"resolved", "light"}}));
}

// An application whose event loop is busy: posted jobs wait in a queue that nobody runs, and the
// caller is the main thread. Asking the main window's theme must not wait for the queue.
class BusyWindow final : public shell::WindowBackend {
 public:
  // The queue is borrowed: it must outlive this window, because queue_on_main writes through the
  // pointer.
  BusyWindow(std::string label, std::deque<shell::Job>* queue) : label_(std::move(label)), queue_(queue) {}
  const std::string& label() const override { return label_; }
  std::string url() const override { return {}; }
  Result<void> show() override { return {}; }
  Result<void> hide() override { return {}; }
  Result<void> focus() override { return {}; }
  Result<void> minimize() override { return {}; }
  Result<void> unminimize() override { return {}; }
  Result<void> close() override { return {}; }
  Result<void> destroy() override { return {}; }
  Result<void> set_title(std::string_view) override { return {}; }
  Result<bool> is_visible() const override { return true; }
  Result<bool> is_focused() const override { return false; }
  Result<std::uint64_t> native_id() const override { return std::uint64_t{1}; }
  // Dark is chosen because light is what the query falls back to without a window, so a true
  // result proves that this method was asked.
  Result<Theme> theme() const override { return Theme::Dark; }
  Result<void> set_theme(std::optional<Theme>) override { return {}; }
  Result<void> set_background_color(Rgba) override { return {}; }
  Result<void> navigate(std::string_view) override { return {}; }
  Result<void> eval(std::string) override { return {}; }
  // Reports success although the job will not run, so a caller that waited for the job would wait
  // until its own time limit.
  bool queue_on_main(shell::Job job) override {
    queue_->push_back(std::move(job));
    return true;
  }

 private:
  std::string label_;
  std::deque<shell::Job>* queue_;
};

class BusyApp final : public shell::AppBackend {
 public:
  bool is_main_thread() const override { return true; }
  bool post(shell::Job job) override {
    queue.push_back(std::move(job));
    return true;
  }
  std::optional<shell::Window> window(std::string_view label) const override {
    if (label != "main") return std::nullopt;
    return shell::Window(main);
  }
  std::vector<shell::Window> windows() const override { return {shell::Window(main)}; }
  Result<shell::Window> create_window(shell::WindowOptions) override { return fail("not here"); }
  Result<void> emit(std::string_view, const shell::Json&, std::optional<std::string>) override { return {}; }
  void exit(int) override {}
  void reply_termination(bool) override {}

  // Declared before main, whose initializer takes its address. Members are destroyed in reverse
  // order, so the queue is still there when this object gives up its window.
  std::deque<shell::Job> queue;
  std::shared_ptr<BusyWindow> main = std::make_shared<BusyWindow>("main", &queue);
};

TEST(ThemeQuery, OnTheMainThreadAsksTheWindowDirectly) {
  auto backend = std::make_shared<BusyApp>();
  const shell::App app(backend);
  EXPECT_TRUE(resolved_theme(app, "system")) << "answered by the window, not by a wait that runs out";
  // Both post and queue_on_main add to this one queue, so its being empty shows that neither route
  // was used.
  EXPECT_TRUE(backend->queue.empty());
}

}  // namespace
}  // namespace parlino::app
