// Snippet expansion of a finished text: the whole-text match on the raw transcript, trigger matches
// at word boundaries in rule order, skipped rules and the output limit in characters.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "productivity/expand.h"

namespace parlino::productivity {
namespace {

// Zero padding makes the ids sort like their numbers, which the case with two equally long
// triggers relies on to find the smaller id.
std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
SnippetRule rule(int n, std::string trigger, std::string replacement) {
  return SnippetRule{uuid(n), std::move(trigger), std::move(replacement)};
}
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The text is what gets expanded; the raw transcript is used for the whole-text match alone, so a
// case can make the two disagree.
struct Case {
  std::string name;
  std::vector<SnippetRule> rules;
  std::string text;
  std::string raw;
  std::optional<std::string> expanded;  // none: the expansion is too large
};

TEST(ExpandSnippetsTest, RulesApplyInTheirOrderAtWordBoundariesWithinTheLimit) {
  // Its letters equal no trigger in the table, which keeps the whole-text match out of the cases
  // that test matches inside the text.
  const std::string raw = "something else entirely";
  // The scan goes position by position and tries longer triggers first at each. In "new york city"
  // the longer "york city" does not fit at the start, "new york" does, and the scan goes on behind
  // it, giving "NY city". The limit counts characters of the result, not bytes: 19990 + 1 + 9 =
  // 20000 passes although é takes two bytes, and one more fails. A text of 30000 passes when a
  // short replacement takes its place.
  const Case cases[] = {
      {"a match moves the scan past its trigger",
       {rule(1, "new york", "NY"), rule(2, "york city", "YC")}, "new york city", raw, "NY city"},
      {"the longer trigger is tried first", {rule(1, "hello", "hi"), rule(2, "hello world", "HW")}, "hello world!",
       raw, "HW!"},
      {"equal lengths: the smaller id wins", {rule(2, "abc", "second"), rule(1, "ABC", "first")}, "xy abc", raw,
       "xy first"},
      {"ASCII case is ignored at word boundaries", {rule(1, "addr", "1 Main St")}, "My ADDR.", raw, "My 1 Main St."},
      {"no match next to a letter, underscore or digit", {rule(1, "addr", "1 Main St")}, "address addr_1 2addr", raw,
       "address addr_1 2addr"},
      {"case folds only in ASCII", {rule(1, "Café", "coffee")}, "CAFé CAFÉ", raw, "coffee CAFÉ"},
      {"an edge that is no word character needs no boundary", {rule(1, "#note", "NOTE:"), rule(2, "ok!", "fine ")},
       "ok!go see#note", raw, "fine go seeNOTE:"},
      {"CJK text runs on without word breaks", {rule(1, "地址", "[addr]"), rule(2, "abc", "X")}, "我的地址是中abc文",
       raw, "我的[addr]是中X文"},
      {"a replacement is not scanned again", {rule(1, "one", "two"), rule(2, "two", "three")}, "one", raw, "two"},
      {"the raw transcript's letters match a whole trigger", {rule(1, "my email please", "ada@example.com")},
       "Could you send me your email?", "My e-mail, please.", "ada@example.com"},
      {"punctuation alone never matches the whole text", {rule(1, "?!", "X")}, "?! ok", "?!", "X ok"},
      {"the longer of two triggers with the same letters replaces the whole text",
       {rule(1, "e mail", "short"), rule(2, "e-mail!", "long")}, "x", "EMail", "long"},
      {"invalid rules are skipped, also for the whole text",
       {rule(1, "hi", ""), rule(2, "bye ", "B"), rule(3, "tab\t", "T"), rule(4, "nul", std::string("a\0b", 3)),
        rule(5, repeat("a", 129), "A")},
       "hi bye tab\t nul " + repeat("a", 129), "hi", "hi bye tab\t nul " + repeat("a", 129)},
      {"an empty text stays empty", {rule(1, "x", "y")}, "", "", ""},
      {"20000 characters pass unchanged", {}, repeat("é", 20000), raw, repeat("é", 20000)},
      {"20001 characters fail", {}, repeat("a", 20001), raw, std::nullopt},
      {"a longer text with a whole-text match gives the replacement", {rule(1, "sig", "Best, Ada")},
       repeat("a", 30000), "Sig.", "Best, Ada"},
      {"a replacement that reaches 20000 characters passes", {rule(1, "sig", repeat("é", 9))},
       repeat("x", 19990) + " sig", raw, repeat("x", 19990) + " " + repeat("é", 9)},
      {"a replacement that passes 20000 characters fails", {rule(1, "sig", repeat("é", 10))},
       repeat("x", 19990) + " sig", raw, std::nullopt},
  };
  // The order of the rules in a case is not the order of matching: "hello" is listed before "hello
  // world" and the longer one still wins.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto expanded = expand_snippets(k.text, k.raw, k.rules);
    if (k.expanded) {
      ASSERT_TRUE(expanded) << expanded.error().report();
      EXPECT_EQ(*expanded, *k.expanded);
    } else {
      ASSERT_FALSE(expanded);
      // Looks for the typed failure inside the error, since callers depend on its code and not on
      // the message.
      const auto* failure = expanded.error().find<ProductivityFailure>();
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->code, "productivity_expansion_too_large");
    }
  }
}

TEST(ExpandSnippetsTest, TheWholeTextKeyIsLettersAndDigitsInFullLowerCase) {
  // Spaces, punctuation and the underscore drop out, while number characters such as ½ and Ⅻ stay,
  // the latter in lower case. This folding goes beyond the ASCII one used for triggers inside a
  // text. An empty key, as in the last case, matches no whole text, so a trigger of punctuation
  // alone cannot replace everything.
  const std::pair<std::string, std::string> cases[] = {
      {"My e-mail, please.", "myemailplease"},
      {"snake_case 42 ½ Ⅻ", "snakecase42½ⅻ"},
      {"ΣΟΦΟΣ", "σοφοσ"},       // capital sigma never becomes the final form
      {"İstanbul", "i̇stanbul"},  // İ maps to i and a combining dot
      {" .,;!? ", ""},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(exact_trigger_text(text), key) << text;
}

}  // namespace
}  // namespace parlino::productivity
