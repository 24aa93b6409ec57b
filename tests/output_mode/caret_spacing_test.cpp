#include <gtest/gtest.h>

#include "output_mode/caret_spacing.h"

namespace parlino::output_mode {
namespace {

InputFragment fragment(std::string text, bool cut_at_caret = false) {
  InputFragment f{std::move(text)};
  f.tail_truncated = cut_at_caret;  // for `before`; the test sets `head_truncated` for `after`
  return f;
}

TEST(CaretSpacing, ADictationIsSetApartFromTheWordsAroundTheCaretAsTypingWouldBe) {
  struct Case {
    std::optional<std::string> before;
    std::string text;
    std::optional<std::string> after;
    std::string inserted;
  };
  const Case cases[] = {
      // The second of two dictations in a row.
      {"See you tomorrow.", "Will you bring the slides?", std::nullopt, " Will you bring the slides?"},
      {"See you tomorrow.", "Will you bring the slides?", "", " Will you bring the slides?"},
      {"Dear team,", "thanks", std::nullopt, " thanks"},
      {"one two", "three", std::nullopt, " three"},
      {"(see the notes)", "Next", std::nullopt, " Next"},
      {"He said “yes”", "and left", std::nullopt, " and left"},
      {"Größe 42", "Meter", std::nullopt, " Meter"},
      // Before a word, a space behind too.
      {"", "Hello", "world", "Hello "},
      {"Dear", "John,", "see you", " John, "},
      // Nothing to add: white space already there, the field's start, punctuation that opens or
      // that the text itself starts with, scripts without spaces.
      {"See you tomorrow. ", "Will you", std::nullopt, "Will you"},
      {"line\n", "Next", std::nullopt, "Next"},
      {"", "Hello", std::nullopt, "Hello"},
      {"Look (", "here", std::nullopt, "here"},
      {"well-", "known", std::nullopt, "known"},
      {"Hello", ", world", std::nullopt, ", world"},
      {"Hello", " world", std::nullopt, " world"},
      {"Hello", "world", " again", " world"},
      {"Hello", "world", ".", " world"},
      {"明天见。", "你会来吗？", std::nullopt, "你会来吗？"},
      {"See you.", "你好", std::nullopt, "你好"},
      {"明天见", "OK", std::nullopt, "OK"},
      {"今日は", "ありがとう", "です", "ありがとう"},
      {"Hello", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    CaretFragments context;
    if (c.before) context.before = fragment(*c.before);
    if (c.after) context.after = fragment(*c.after);
    EXPECT_EQ(spaced_for_caret(c.text, context), c.inserted) << "[" << c.before.value_or("-") << "|" << c.text << "|"
                                                             << c.after.value_or("-") << "]";
  }
}

TEST(CaretSpacing, AnUnknownNeighbourGetsNoSpace) {
  EXPECT_EQ(spaced_for_caret("Will you", std::nullopt), "Will you");
  CaretFragments cut;
  cut.before = fragment("…tomorrow.", true);  // the text before the caret was cut at the caret
  cut.after = fragment("word");
  cut.after->head_truncated = true;
  EXPECT_EQ(spaced_for_caret("Will you", cut), "Will you");
  EXPECT_EQ(spaced_for_caret("Will you", CaretFragments{}), "Will you");
}

TEST(CaretSpacing, AFieldIsSplitAtTheRangeAnInsertionReplaces) {
  const auto around = fragments_around("Grüße. Bis", 6, 6);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->before->text, "Grüße.");
  EXPECT_EQ(around->after->text, " Bis");
  const auto selected = fragments_around("one two three", 4, 7);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->before->text, "one ");
  EXPECT_EQ(selected->after->text, " three");
  EXPECT_EQ(spaced_for_caret("Will you", fragments_around("See you tomorrow.", 17, 17)), " Will you");
  EXPECT_FALSE(fragments_around("short", 9, 9));
  EXPECT_FALSE(fragments_around("short", 3, 2));
  EXPECT_FALSE(fragments_around("bad \xff byte", 6, 6));
}

}  // namespace
}  // namespace parlino::output_mode
