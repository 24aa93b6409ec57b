#include <gtest/gtest.h>

#include "output_mode/languages.h"

namespace parlino::output_mode {
namespace {

using productivity::CleanupMode;
using productivity::CleanupProfile;
using productivity::MessageStyle;

const std::optional<CleanupProfile> kCasual = CleanupProfile{MessageStyle::Casual, CleanupMode::Cleanup, ""};
const std::optional<CleanupProfile> kVeryCasual = CleanupProfile{MessageStyle::VeryCasual, CleanupMode::Cleanup, ""};
const std::vector<std::string> kNoTerms;

std::string style(std::string_view text, const std::optional<CleanupProfile>& profile,
                  const std::optional<CaretFragments>& context = std::nullopt,
                  std::optional<std::span<const std::string>> terms = std::nullopt) {
  return apply_message_style(text, profile, context, terms);
}

TEST(MessageStyleTest, OnlyCasualStylesWithoutBackticksChangeText) {
  const std::optional<CleanupProfile> profiles[] = {
      std::nullopt,
      CleanupProfile{MessageStyle::Formal, CleanupMode::Cleanup, ""},
      CleanupProfile{MessageStyle::Casual, CleanupMode::Custom, "rules"},
      CleanupProfile{MessageStyle::VeryCasual, CleanupMode::Custom, "rules"},
  };
  for (const auto& profile : profiles) EXPECT_EQ(style("Hey there.", profile, std::nullopt, kNoTerms), "Hey there.");
  EXPECT_EQ(style("Run `make`.", kCasual), "Run `make`.");
  EXPECT_EQ(style("Hey, run `make`.", kVeryCasual, std::nullopt, kNoTerms), "Hey, run `make`.");
  EXPECT_EQ(style("See you.", CleanupProfile{MessageStyle::Casual, CleanupMode::Raw, ""}), "See you");
}

TEST(MessageStyleTest, CasualDropsASingleFinalStop) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"See you tomorrow.", "See you tomorrow"},
      {"See you tomorrow. ", "See you tomorrow "},
      {"Wait...", "Wait..."},
      {"Wait\u2026.", "Wait\u2026."},
      {"Ask Dr.", "Ask Dr."},
      {"Acme Inc.", "Acme Inc."},
      {"Open example.com.", "Open example.com."},
      {"Mail me@home.", "Mail me@home."},
      {"Call (me).", "Call (me)."},
      {".", "."},
      {"   ", "   "},
      {"", ""},
      {"Really?", "Really?"},
      {"好的。", "好的"},
      {"好的\uff0e", "好的"},
      {"Stop 。", "Stop "},
      // Ten terminators still lose the stop; eleven keep it.
      {"A! B? C. D. E. F. G. H. I. J.", "A! B? C. D. E. F. G. H. I. J"},
      {"A! B? C. D. E. F. G. H. I. J. K.", "A! B? C. D. E. F. G. H. I. J. K."},
  };
  for (const auto& c : cases) EXPECT_EQ(style(c.text, kCasual), c.expected) << c.text;
}

TEST(MessageStyleTest, ProtectedTermAtTheEndKeepsTheStop) {
  const std::vector<std::string> terms{"  ", " node.JS. "};
  EXPECT_EQ(style("I like Node.js.", kCasual, std::nullopt, terms), "I like Node.js.");
  EXPECT_EQ(style("I like it.", kCasual, std::nullopt, terms), "I like it");
}

TEST(MessageStyleTest, VeryCasualLowercasesCommonOpeners) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"Hey, how are you?", "hey, how are you?"},
      {"Hi John, see you.", "Hi John, see you"},
      {"OK then.", "OK then"},
      {"Thanks", "thanks"},
      {"I think so.", "I think so"},
      {"  Please sit.", "  please sit"},
      {"Let\u2019s go!", "let\u2019s go!"},
      {"Let's go", "let's go"},
      {"Hello\u00c9mile", "Hello\u00c9mile"},
      {"Hello \u00c9mile", "Hello \u00c9mile"},
      {"Hello; world", "Hello; world"},
      {"Hello\uff0cworld", "hello\uff0cworld"},
      {"HEy there", "HEy there"},
      {"Yesterday it rained.", "Yesterday it rained"},
  };
  for (const auto& c : cases) EXPECT_EQ(style(c.text, kVeryCasual, std::nullopt, kNoTerms), c.expected) << c.text;
  // Without a term list no word is lowercased; the stop rule still applies.
  EXPECT_EQ(style("Hey, how are you.", kVeryCasual), "Hey, how are you");
}

TEST(MessageStyleTest, VeryCasualLowercasesOnlyAtASentenceStart) {
  auto before = [](std::string text, bool head_truncated = false, bool tail_truncated = false) {
    return CaretFragments{InputFragment{std::move(text), head_truncated, tail_truncated}, std::nullopt};
  };
  struct Case {
    std::string_view label;
    CaretFragments context;
    bool lowercased;
  };
  const Case cases[] = {
      {"after a comma", before("Well,"), false},
      {"after a full stop", before("Done. "), true},
      {"after a full stop and a line feed", before("Done.\n"), true},
      {"after a line feed with trailing text", before("Done,\n"), true},
      {"after an ideographic stop", before("好。"), true},
      {"at the start of the field", before(""), true},
      {"after white space at a truncated head", before("  ", true), false},
      {"with a truncated tail", before("Done.", false, true), false},
      {"without a before fragment", CaretFragments{}, false},
      {"in front of a word", CaretFragments{InputFragment{"Done.", false, false}, InputFragment{"world", false, false}},
       false},
      {"in front of punctuation",
       CaretFragments{InputFragment{"Done.", false, false}, InputFragment{", then", false, false}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(style("Hey there", kVeryCasual, c.context, kNoTerms), c.lowercased ? "hey there" : "Hey there")
        << c.label;
}

TEST(MessageStyleTest, ProtectedTermAtTheStartKeepsTheCapital) {
  const std::vector<std::string> terms{"Your honor"};
  EXPECT_EQ(style("Your honor, please.", kVeryCasual, std::nullopt, terms), "Your honor, please");
  EXPECT_EQ(style("Your honor, please.", kVeryCasual, std::nullopt, kNoTerms), "your honor, please");
  EXPECT_EQ(style("Your honorable friend", kVeryCasual, std::nullopt, terms), "your honorable friend");
}

}  // namespace
}  // namespace parlino::output_mode
