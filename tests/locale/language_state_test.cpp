/*
 * Checks the path from a language tag or saved preference to a supported locale, and how the
 * process-wide language state gets its revision. The pure steps are called directly with tables of
 * inputs, while the other tests go through state, which only computes, or initialize, which also
 * stores. What initialize stores outlives a test, so later tests compare revisions with one they
 * read themselves rather than with fixed numbers. The single check that needs an untouched state
 * runs in a child process. Simulated preferred languages replace the desktop's list, so results
 * don't depend on the machine.
 */
#include <limits>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "language_fixture.h"
#include "locale/locale.h"
#include "locale/state_rule.h"
#include "platform/linux/preferred_languages.h"

namespace parlino::locale {
namespace {

using fixture::tag;

// Matching ignores case, outer spaces, the underscore form and a charset suffix: "  de_AT  " gives
// de-DE. Where a language has two variants the region decides, so pt-AO gives pt-PT but plain pt
// gives pt-BR. An explicit script outranks the region: zh-HK gives zh-TW, zh-Hans-HK gives zh-CN.
// No match is an empty optional, not en-US, which lets a caller go on to the next language in a
// list.
TEST(MatchLocale, PreferredLanguageIdentifiers) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"fr-CA", "fr-FR"},       {"en-GB", "en-US"},       {"en_GB.UTF-8", "en-US"},  {"EN-us", "en-US"},
      {"  de_AT  ", "de-DE"},   {"pt", "pt-BR"},          {"pt-AO", "pt-PT"},        {"pt-PT", "pt-PT"},
      {"pt-BR", "pt-BR"},       {"pt-Latn-MZ", "pt-PT"},  {"no-NO", "nb-NO"},        {"nb", "nb-NO"},
      {"tl", "fil-PH"},         {"fil", "fil-PH"},        {"zh-Hant-HK", "zh-TW"},   {"zh-HK", "zh-TW"},
      {"zh-MO", "zh-TW"},       {"zh-Hans-HK", "zh-CN"},  {"zh", "zh-CN"},           {"zh-SG", "zh-CN"},
      {"zh_TW.Big5", "zh-TW"},  {"sk-SK", "sk-SK"},       {"ar-EG", "ar-SA"},        {"ms", "ms-MY"},
      {"yue-Hant-HK", {}},      {"he-IL", {}},            {"", {}},                  {"C", {}},
      {"POSIX", {}},            {"english", {}},          {"e", {}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(match_locale(input), expected) << '"' << input << '"';
}

TEST(UiLanguagePreference, ParsesSystemAndExactTagsOnly) {
  EXPECT_TRUE(UiLanguagePreference::parse("system")->is_system());
  EXPECT_EQ(UiLanguagePreference::parse("en-US")->text(), "en-US");
  EXPECT_EQ(UiLanguagePreference::parse("fil-PH")->text(), "fil-PH");
  // match_locale turns "EN-us" into en-US, but parse neither folds case, trims, nor maps a bare
  // language to a region. A saved preference has to be spelled exactly.
  for (std::string_view bad : {"System", "en-us", "en", " en-US", "en-US ", "", "zh-Hans"})
    EXPECT_EQ(UiLanguagePreference::parse(bad), std::nullopt) << '"' << bad << '"';
}

TEST(LanguageState, SystemPreferenceTakesTheFirstMatchingLanguage) {
  // The first two entries match no supported locale, so the third wins, and de-DE is never
  // reached. The returned pointer shares the installed list, so a later set changes what state
  // sees.
  auto languages = fixture::simulate_preferred_languages({"yue-Hant-HK", "he-IL", "ja-JP", "de-DE"});
  EXPECT_EQ(state(UiLanguagePreference::system()).resolved_locale, "ja-JP");
  // A list without a match and an empty list both end in en-US.
  languages->set({"he-IL", "yue"});
  EXPECT_EQ(state(UiLanguagePreference::system()).resolved_locale, "en-US");
  languages->set({});
  EXPECT_EQ(state(UiLanguagePreference::system()).resolved_locale, "en-US");
  // A chosen tag ignores the desktop's languages.
  languages->set({"ja-JP"});
  EXPECT_EQ(state(tag("ko-KR")).resolved_locale, "ko-KR");
}

TEST(LanguageState, StateStoresNothing) {
  fixture::simulate_preferred_languages({"fr-FR"});
  const auto before = initialize(tag("it-IT"));
  // The computed state carries the stored revision unchanged, although its locale, fr-FR, differs
  // from the stored it-IT.
  const auto computed = state(UiLanguagePreference::system());
  EXPECT_EQ(computed.resolved_locale, "fr-FR");
  EXPECT_EQ(computed.revision, before.revision);
  EXPECT_EQ(current_locale(), "it-IT");
  EXPECT_EQ(current_preference(), tag("it-IT"));
}

TEST(LanguageState, RevisionRule) {
  using detail::next_stored_state;
  // Both states hold system and en-US, so only revision 0 can tell that nothing has been stored
  // yet.
  const LanguageState fresh;
  const LanguageState en{UiLanguagePreference::system(), "en-US", 0};
  // The first store always counts as a change, even with an equal outcome.
  const auto first = next_stored_state(fresh, en);
  EXPECT_EQ(first.revision, 1u);
  // The revision inside the candidate state is ignored: en carries 0, and the result keeps the 1
  // of the previous state.
  EXPECT_EQ(next_stored_state(first, en).revision, 1u);
  // Same resolved locale but another preference, or another locale: a change.
  EXPECT_EQ(next_stored_state(first, LanguageState{tag("en-US"), "en-US", 0}).revision, 2u);
  EXPECT_EQ(next_stored_state(first, LanguageState{UiLanguagePreference::system(), "de-DE", 0}).revision, 2u);
  // At the largest value the revision stays put even for a real change. Wrapping to 0 would make
  // the state look as if it had never been stored.
  const LanguageState top{tag("de-DE"), "de-DE", std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(next_stored_state(top, LanguageState{tag("fr-FR"), "fr-FR", 0}).revision,
            std::numeric_limits<std::uint64_t>::max());
}

TEST(LanguageState, InitializeKeepsTheRevisionUntilTheOutcomeChanges) {
  auto languages = fixture::simulate_preferred_languages({"de-DE"});
  // The value of this revision depends on what ran earlier in the process, so the checks below use
  // only differences from it.
  const auto a = initialize(UiLanguagePreference::system());
  const auto b = initialize(UiLanguagePreference::system());
  EXPECT_EQ(b, a);
  EXPECT_EQ(b.resolved_locale, "de-DE");
  languages->set({"sv-SE"});
  // The preference is still system, but its outcome moved from de-DE to sv-SE, which counts as one
  // change.
  const auto c = initialize(UiLanguagePreference::system());
  EXPECT_EQ(c.revision, a.revision + 1);
  EXPECT_EQ(c.resolved_locale, "sv-SE");
  // The locale stays sv-SE here. Going from system to the explicit tag is what adds the second
  // step.
  EXPECT_EQ(initialize(tag("sv-SE")).revision, a.revision + 2);
}

TEST(LanguageStateDeathTest, FirstInitializeOfAProcessGivesRevisionOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, untouched by other tests
  // The block runs in the child, where a failed expectation would not reach this process, so the
  // exit code carries the result: 0 only if the defaults held before the first initialize and both
  // calls gave revision 1.
  EXPECT_EXIT(
      {
        fixture::simulate_preferred_languages({"en_US.UTF-8"});
        const bool before = current_locale() == "en-US" && current_preference().is_system();
        const auto first = initialize(UiLanguagePreference::system());
        const auto again = initialize(UiLanguagePreference::system());
        std::exit(before && first.revision == 1 && again.revision == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LanguageState, JsonForm) {
  const LanguageState s{tag("zh-TW"), "zh-TW", 7};
  EXPECT_EQ(to_json_text(s), R"({"preference":"zh-TW","resolvedLocale":"zh-TW","revision":7})");
  EXPECT_EQ(nlohmann::json(LanguageState{}).dump(), R"({"preference":"system","resolvedLocale":"en-US","revision":0})");
}

// The locale is the first non-empty value of LC_ALL, LC_MESSAGES and LANG. LANGUAGE replaces it
// with a whole list, but only if that locale is set and is neither C nor POSIX. Empty entries are
// dropped, so "pt_BR:pt::en" gives three languages, and ":" gives none and falls back to LANG.
// Charset suffixes stay in the result.
TEST(LinuxPreferredLanguages, FollowsTheGettextOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"LANG", "de_DE.UTF-8"}}, {"de_DE.UTF-8"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, {"fr_FR.UTF-8"}},
      {{{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "it_IT"}}, {"it_IT"}},
      {{{"LC_ALL", ""}, {"LANG", "sv_SE"}}, {"sv_SE"}},  // empty counts as unset
      {{{"LANGUAGE", "pt_BR:pt::en"}, {"LANG", "de_DE.UTF-8"}}, {"pt_BR", "pt", "en"}},
      {{{"LANGUAGE", "pt_BR:en"}, {"LANG", "C"}}, {}},         // ignored for the C locale
      {{{"LANGUAGE", "pt_BR:en"}, {"LC_ALL", "POSIX"}}, {}},  // and for POSIX
      {{{"LANGUAGE", "pt_BR:en"}}, {}},                       // and when no locale is set
      {{{"LANGUAGE", ":"}, {"LANG", "ja_JP.UTF-8"}}, {"ja_JP.UTF-8"}},
  };
  for (const auto& c : cases) {
    // Reads from the case's map instead of the real environment. A missing name gives nullopt,
    // while a variable set to "" comes back as an empty string, so both forms of "unset" are
    // covered.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(platform::linux_desktop::languages_from_environment(lookup), c.expected);
  }
}

}  // namespace
}  // namespace parlino::locale
