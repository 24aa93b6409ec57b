/*
 * Checks that switching the language stores the new state, then refreshes the web view windows,
 * the registered surfaces and finally the pages, even when some of these fail. The fake shell and
 * the surface callbacks append to one shared list, so a test can compare the order across both
 * kinds of target. Surface registrations and the current language belong to the process, so the
 * fixture sets up its callbacks before each test and undoes both afterwards. The script tests
 * compare the text handed to pages, including the revision.
 */
#include "locale/language_switch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "language_fixture.h"

namespace parlino::locale {
namespace {

using fixture::tag;

// Each call is recorded before its failure is returned, so an attempt on a failing window still
// shows up in the list. With failing_window left empty, the named windows used here all succeed.
class RecordingShell final : public LanguageShell {
 public:
  std::vector<std::string> windows;
  std::vector<std::string> calls;
  std::string failing_window;

  std::vector<std::string> web_view_windows() override { return windows; }
  Result<void> set_window_title(std::string_view label, std::string_view title) override {
    calls.push_back(fmt::format("title {} {}", label, title));
    if (label == failing_window) return fail("window is gone");
    return {};
  }
  Result<void> evaluate_script(std::string_view label, std::string_view script) override {
    calls.push_back(fmt::format("script {} {}", label, script));
    if (label == failing_window) return fail("web view is gone");
    return {};
  }
  Result<void> emit_to_all_pages(std::string_view event, std::string_view payload) override {
    calls.push_back(fmt::format("emit {} {}", event, payload));
    // Failing on each call means that the tests using apply also show that a failed emit doesn't
    // spoil its result.
    return fail("no pages");
  }
};

class LanguageSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registration order differs on purpose from the refresh order expected below, so a
    // refresh in registration order would fail the test. Each callback holds a pointer to the
    // fixture and its own copy of the name.
    for (auto [surface, name] :
         {std::pair{LanguageSurface::DesktopUpdates, "mac-updates"}, std::pair{LanguageSurface::Tray, "tray"},
          std::pair{LanguageSurface::VoiceBar, "voice-bar"}, std::pair{LanguageSurface::AppMenu, "menu"}})
      register_language_surface(surface, [this, name = std::string(name)] { shell.calls.push_back(name); });
  }
  void TearDown() override {
    // The callbacks point into this fixture object and must be gone before it is destroyed, or a
    // later refresh would call into a dead object.
    for (auto s : {LanguageSurface::Tray, LanguageSurface::AppMenu, LanguageSurface::SettingsWindow,
                   LanguageSurface::VoiceBar, LanguageSurface::OnlineUpdates, LanguageSurface::DesktopUpdates})
      unregister_language_surface(s);
    fixture::use_language("en-US");
  }
  RecordingShell shell;
};

TEST(BootstrapScript, SystemEnglishFirstRevision) {
  // The state is assigned first because the second statement reads the locale back from it. The
  // lang attribute is set only if the document already has a root element.
  EXPECT_EQ(bootstrap_script(LanguageState{UiLanguagePreference::system(), "en-US", 1}),
            R"(window.__PARLINO_LANGUAGE_STATE__ = {"preference":"system","resolvedLocale":"en-US","revision":1}; )"
            R"(if (document.documentElement) document.documentElement.lang = )"
            R"(window.__PARLINO_LANGUAGE_STATE__.resolvedLocale;)");
}

TEST_F(LanguageSwitch, ApplyRefreshesEverySurfaceInOrderAndSkipsFailures) {
  fixture::use_language("en-US");
  shell.windows = {"main", "quick-dock", "forced-update"};
  shell.failing_window = "quick-dock";
  const auto applied = apply(shell, tag("de-DE"));
  EXPECT_EQ(applied.resolved_locale, "de-DE");
  EXPECT_EQ(current_locale(), "de-DE");
  const auto script = bootstrap_script(applied);
  // "main" has no window title and gets only the script. The failed title of quick-dock stops
  // neither its script nor the windows after it. The titles are German already, so the new
  // language must be stored before the windows are refreshed.
  const std::vector<std::string> expected = {
      "script main " + script,
      "title quick-dock Parlino Schnellleiste",
      "script quick-dock " + script,
      "title forced-update Update erforderlich",
      "script forced-update " + script,
      "tray",
      "menu",
      "voice-bar",
      "mac-updates",
      "emit parlino:language-changed " + to_json_text(applied),
  };
  EXPECT_EQ(shell.calls, expected);
}

TEST_F(LanguageSwitch, ApplyWithTheSameOutcomeStillRefreshesWithTheSameRevision) {
  shell.windows = {"main"};
  const auto first = apply(shell, tag("zh-CN"));
  shell.calls.clear();
  const auto second = apply(shell, tag("zh-CN"));
  EXPECT_EQ(second, first);
  // One script for "main", four surfaces and one emit make six calls. An unchanged outcome keeps
  // the revision but skips no refresh.
  EXPECT_EQ(shell.calls.size(), 6u);
  EXPECT_EQ(shell.calls.back(), "emit parlino:language-changed " + to_json_text(first));
}

TEST_F(LanguageSwitch, PluginScriptFollowsTheSavedPreference) {
  fixture::simulate_preferred_languages({"fi-FI"});
  const auto current = initialize(tag("en-US"));
  LanguagePlugin saved_tag([] { return Result<UiLanguagePreference>(tag("pl-PL")); });
  EXPECT_EQ(saved_tag.name(), "interface-language");
  // The script shows the saved pl-PL, not the current en-US, and carries the stored revision
  // without raising it.
  EXPECT_EQ(saved_tag.initialization_script(), bootstrap_script(LanguageState{tag("pl-PL"), "pl-PL", current.revision}));
  // An unreadable preference counts as system; nothing is stored either way.
  LanguagePlugin unreadable([]() -> Result<UiLanguagePreference> { return fail("database is locked"); });
  EXPECT_EQ(unreadable.initialization_script(),
            bootstrap_script(LanguageState{UiLanguagePreference::system(), "fi-FI", current.revision}));
  EXPECT_EQ(current_locale(), "en-US");
}

}  // namespace
}  // namespace parlino::locale
