/*
 * Checks the text that format produces for bundled messages: plural forms, number grouping,
 * fallbacks and use from several threads. The locale isn't an argument but process-wide state, so
 * a test selects a language first and then formats, and threads start only after that choice is
 * made. Log captures are part of many checks, because a fallback is reported as a warning as well
 * as by its text. The last tests cover window titles and the website language, which follow the
 * same current locale.
 */
#include <atomic>
#include <cstdint>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "language_fixture.h"
#include "locale/locale.h"

namespace parlino::locale {
namespace {

using fixture::use_language;

MessageValue number_value(double v) { return MessageValue::number(v); }

// Restoring en-US in TearDown also works when an ASSERT leaves a test body early, so a failure
// doesn't pass its language on to the next test.
class Runtime : public ::testing::Test {
 protected:
  void TearDown() override { use_language("en-US"); }
};

TEST_F(Runtime, PluralsAndNumbersFollowTheLocale) {
  struct Case {
    std::string_view locale;
    std::string_view id;
    std::string_view arg;
    double value;
    std::string expected;
  };
  // English and German use the singular for 1 only, so 0 takes the plural, while the Chinese text
  // is the same for 1 and 1234. Grouping follows the locale too: 1234 becomes "1,234" in English
  // and "1.234" in German. The values are doubles, yet whole numbers show no decimal part.
  const Case cases[] = {
      {"en-US", "productivity.pendingCount", "count", 1, "1 change waiting to sync"},
      {"en-US", "productivity.pendingCount", "count", 0, "0 changes waiting to sync"},
      {"en-US", "productivity.pendingCount", "count", 1234, "1,234 changes waiting to sync"},
      {"en-US", "native.auth.passwordMin", "count", 12, "Use at least 12 characters for your password."},
      {"en-US", "native.auth.rateLimitedTryAgainInMinutes", "minutes", 2500,
       "Too many requests. Please wait about 2,500 minutes and try again."},
      {"de-DE", "productivity.pendingCount", "count", 1, "1 Änderung wartet auf Synchronisierung"},
      {"de-DE", "productivity.pendingCount", "count", 1234, "1.234 Änderungen warten auf Synchronisierung"},
      {"de-DE", "native.auth.rateLimitedTryAgainInMinutes", "minutes", 1,
       "Zu viele Anfragen. Bitte warte etwa 1 Minute und versuche es erneut."},
      {"de-DE", "native.auth.rateLimitedTryAgainInMinutes", "minutes", 2500,
       "Zu viele Anfragen. Bitte warte etwa 2.500 Minuten und versuche es erneut."},
      {"zh-CN", "productivity.pendingCount", "count", 1, "1 项更改等待同步"},
      {"zh-CN", "productivity.pendingCount", "count", 1234, "1,234 项更改等待同步"},
      {"zh-CN", "native.auth.passwordMin", "count", 12, "密码至少需要 12 个字符。"},
  };
  for (const auto& c : cases) {
    use_language(c.locale);
    EXPECT_EQ(format(c.id, {{std::string(c.arg), number_value(c.value)}}), c.expected) << c.locale << " " << c.id << " " << c.value;
  }
}

TEST_F(Runtime, CountsFormatExactlyAcrossTheirRange) {
  // The division gives 307,445,734,561,825,860 and the added 1 rounds it up to the ...861 expected
  // below. Doubles of this size are 64 apart, so a count that passed through one would show other
  // digits.
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max() / 60 + 1;  // the longest retry, in minutes
  for (auto [locale, expected] : {std::pair{"en-US", "Too many requests. Please wait about 307,445,734,561,825,861 minutes and try again."},
                                  std::pair{"de-DE", "Zu viele Anfragen. Bitte warte etwa 307.445.734.561.825.861 Minuten und versuche es erneut."}}) {
    use_language(locale);
    EXPECT_EQ(format("native.auth.rateLimitedTryAgainInMinutes", {{"minutes", MessageValue::count(largest)}}), expected);
  }
  use_language("en-US");
  // This value doesn't fit a signed 64-bit integer either, so a conversion to one would show up as
  // a wrong number.
  EXPECT_EQ(format("native.auth.rateLimitedTryAgainInMinutes", {{"minutes", MessageValue::count(std::numeric_limits<std::uint64_t>::max())}}),
            "Too many requests. Please wait about 18,446,744,073,709,551,615 minutes and try again.");
  EXPECT_EQ(format("native.auth.passwordMin", {{"count", MessageValue::count(12)}}), "Use at least 12 characters for your password.");
}

TEST_F(Runtime, TextArgumentsAndApostrophes) {
  use_language("en-US");
  EXPECT_EQ(format("native.capsule.handsFree", {{"shortcut", MessageValue::string("Right Alt")}}),
            "Press Right Alt again to finish");
  // The apostrophe in the catalogue text has to come out as written, also when no arguments are
  // passed.
  EXPECT_EQ(format("authGateState.youReSignedOutSignInToContinue"), "You're signed out. Sign in to continue.");
  EXPECT_EQ(format("native.dictionary_transfer.csv_unclosed_quote", {{"line", number_value(7)}}),
            "CSV line 7 has an unclosed quote.");
}

TEST_F(Runtime, MissingIdGivesTheUnavailableTextInEveryLocale) {
  for (std::string_view locale : {"en-US", "de-DE", "zh-CN"}) {
    use_language(locale);
    // Created anew for each locale, so the count below covers just this one lookup. The
    // unavailable text is English in all three locales.
    log::Capture capture("warn");
    EXPECT_EQ(format("native.app.no_such_message"), "This message is unavailable.");
    const auto warnings = capture.with_message("missing bundled message");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].field("message_id")->to_string(), "native.app.no_such_message");
  }
}

TEST_F(Runtime, TranslatedMessagesFormatWithoutFallback) {
  struct Case {
    std::string_view locale;
    std::string_view id;
    LocalizedMessage::Pairs values;
    std::string expected;
  };
  // Polish has separate forms for 1, for 3 and 22, for 5, and for fractions such as 1,5. The
  // Arabic text for 2 has a dual form without a digit. At 0, pt-BR uses the singular and pt-PT the
  // plural, so the two Portuguese catalogues can't share plural rules. The first Polish row passes
  // a count that its text doesn't use, which must not cause an error.
  const Case cases[] = {
      {"ja-JP", "native.app.action_failed", {}, "この操作を完了できませんでした。もう一度お試しください。"},
      {"ar-SA", "native.app.action_failed", {}, "تعذّر إكمال هذا الإجراء. حاول مرة أخرى."},
      {"pl-PL", "native.app.action_failed", {{"count", number_value(3)}}, "Nie można wykonać tej czynności. Spróbuj ponownie."},
      {"pt-PT", "native.app.action_failed", {}, "Não foi possível concluir esta ação. Tente novamente."},
      {"pl-PL", "productivity.pendingCount", {{"count", number_value(1)}}, "1 zmiana czeka na synchronizację"},
      {"pl-PL", "productivity.pendingCount", {{"count", number_value(3)}}, "3 zmiany czekają na synchronizację"},
      {"pl-PL", "productivity.pendingCount", {{"count", number_value(5)}}, "5 zmian czeka na synchronizację"},
      {"pl-PL", "productivity.pendingCount", {{"count", number_value(22)}}, "22 zmiany czekają na synchronizację"},
      {"pl-PL", "productivity.pendingCount", {{"count", number_value(1.5)}}, "1,5 zmiany czeka na synchronizację"},
      {"pl-PL", "native.auth.rateLimitedTryAgainInMinutes", {{"minutes", number_value(5)}},
       "Zbyt wiele żądań. Zaczekaj około 5 minut i spróbuj ponownie."},
      {"ar-SA", "productivity.pendingCount", {{"count", number_value(2)}}, "تغييران بانتظار المزامنة"},
      {"pt-PT", "productivity.pendingCount", {{"count", number_value(1)}}, "1 alteração a aguardar sincronização"},
      {"pt-PT", "productivity.pendingCount", {{"count", number_value(0)}}, "0 alterações a aguardar sincronização"},
      {"pt-BR", "productivity.pendingCount", {{"count", number_value(0)}}, "0 alteração aguardando sincronização"},
  };
  // One capture spans all rows, so a fallback in any of these locales fails the check after the
  // loop.
  log::Capture capture("warn");
  for (const auto& c : cases) {
    use_language(c.locale);
    EXPECT_EQ(format(c.id, c.values), c.expected) << c.locale << " " << c.id;
  }
  EXPECT_EQ(capture.with_message("localized message used a fallback").size(), 0u);
}

TEST_F(Runtime, FormattingErrorGivesTheUnavailableText) {
  use_language("de-DE");
  log::Capture capture("warn");
  // A plural needs a number.
  EXPECT_EQ(format("productivity.pendingCount", {{"count", MessageValue::string("many")}}),
            "This message is unavailable.");
  // The message fails in de-DE, is tried again in en-US and fails there as well. Each failed
  // locale gives its own fallback report, but the final failure is logged once.
  EXPECT_EQ(capture.with_message("could not format localized message").size(), 1u);
  const auto reports = capture.with_message("localized message used a fallback");
  ASSERT_GE(reports.size(), 2u);  // de-DE, then en-US
  EXPECT_EQ(reports[0].field("message_id")->to_string(), "productivity.pendingCount");
  EXPECT_EQ(reports[0].field("locale")->to_string(), "de-DE");
  // A missing field is a null pointer, so this checks that the report carries the cause.
  EXPECT_NE(reports[0].field("error"), nullptr);
  EXPECT_EQ(reports[1].field("locale")->to_string(), "en-US");
}

TEST_F(Runtime, ConcurrentFormattingSharesTheCache) {
  // Set before the threads start, so they only read the current language while formatting.
  use_language("zh-CN");
  std::vector<std::thread> threads;
  // The threads count wrong texts across 1,600 calls in an atomic, and the result is checked once
  // after all of them have joined.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (format("native.update.required.minimum", {{"version", MessageValue::string("1.2")}}) != "最低版本：1.2")
          ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// A catalogue is parsed by the first format in its locale: threads that start formatting in a locale
// no other test uses all get its own text.
TEST_F(Runtime, ConcurrentFirstFormatsInALocaleAllGetItsText) {
  use_language("hr-HR");
  log::Capture capture("warn");
  // The latch count must equal the number of threads. The last one to arrive releases all eight at
  // once, which makes their first formats overlap; with fewer threads, they would wait forever.
  std::latch start(8);
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated. The index is captured by value because the loop goes on changing its variable.
  std::vector<std::string> texts(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      texts[t] = format("native.update.required.minimum", {{"version", MessageValue::string("1.2")}});
    });
  for (auto& t : threads) t.join();
  // Compared after the joins, when no thread writes to the texts any more.
  for (const auto& text : texts) EXPECT_EQ(text, "Minimalna verzija: 1.2");
  EXPECT_EQ(capture.with_message("localized message used a fallback").size(), 0u);
}

TEST_F(Runtime, WindowTitles) {
  use_language("en-US");
  EXPECT_EQ(window_title("forced-update"), "Update required");
  EXPECT_EQ(window_title("quick-dock"), "Parlino Quick Dock");
  EXPECT_EQ(window_title("dictionary-notice"), "Parlino Dictionary");
  // Windows without a title of their own give an empty optional, not an empty string, which lets a
  // caller leave their title alone.
  for (std::string_view label : {"main", "settings", "voice-bar", ""}) EXPECT_EQ(window_title(label), std::nullopt);
  use_language("de-DE");
  EXPECT_EQ(window_title("assistant"), "Parlino Assistent");
}

TEST_F(Runtime, WebsiteLanguageIsTheResolvedLocale) {
  // Running over the whole list also shows that each supported locale parses as an exact tag and
  // is resolved to itself.
  for (auto locale : SUPPORTED_LOCALES) {
    use_language(locale);
    EXPECT_EQ(website_language(), locale);
  }
}

}  // namespace
}  // namespace parlino::locale
