// The edit comparison's pure text functions: diff, noise keys, correction gates, the learning check,
// the input-method guard and the alignment to the dictated range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editing/boundary.h"
#include "edit_diff/diff.h"
#include "edit_diff/ime_guard.h"

namespace parlino::editing {
namespace {

// The offsets are a half-open character range in the old text, and equal offsets mean a pure
// insertion.
edit_diff::EditChange change(std::uint64_t start, std::uint64_t end, std::string before, std::string after) {
  return edit_diff::EditChange{.start = start, .end = end, .before = std::move(before), .after = std::move(after)};
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// All offsets refer to the old text, even after earlier changes: " on" is inserted at 11, the
// length of "the cat sat". Where several diffs are possible the result is fixed: "ab" to "ba"
// removes the first "a" and adds one at the end, and "hello" to "helo" drops the second "l", since
// the common start "hel" is matched first.
TEST(EditDiff, ProducesTheChangesOfTheWalk) {
  struct Case {
    std::string old_text;
    std::string new_text;
    std::vector<edit_diff::EditChange> expected;
  };
  const std::vector<Case> cases = {
      {"abc", "axc", {change(1, 2, "b", "x")}},
      {"ab", "ba", {change(0, 1, "a", ""), change(2, 2, "", "a")}},
      {"I met Jon yesterday", "I met John yesterday", {change(8, 8, "", "h")}},
      {"hello", "helo", {change(3, 4, "l", "")}},
      {"the cat sat", "the bat sat on", {change(4, 5, "c", "b"), change(11, 11, "", " on")}},
      {"", "abc", {change(0, 0, "", "abc")}},
      {"abc", "", {change(0, 3, "abc", "")}},
      {"same", "same", {}},
      // Offsets count characters, not bytes.
      {"我很好", "我不好", {change(1, 2, "很", "不")}},
  };
  for (const Case& c : cases) {
    const auto changes = edit_diff::structured_diff(c.old_text, c.new_text);
    ASSERT_TRUE(changes.has_value()) << c.old_text;
    EXPECT_EQ(*changes, c.expected) << c.old_text << " -> " << c.new_text;
  }
}

TEST(EditDiff, BoundsTheTableTheChangesAndTheTexts) {
  // Distinct middles so that prefix and suffix trimming cannot shrink them.
  const std::string budget_old = "<" + repeat("a", 999) + ">";
  // Differing middles of 999 by 999 characters are still compared; one more character on one side
  // exceeds the work budget.
  EXPECT_TRUE(edit_diff::structured_diff(budget_old, "<" + repeat("b", 999) + ">").has_value());
  EXPECT_EQ(edit_diff::structured_diff("<" + repeat("a", 1000) + ">", "<" + repeat("b", 999) + ">").error(),
            "diff_work_budget_exceeded");
  // With an empty old text the 1,000 new characters form a single insertion.
  EXPECT_EQ(edit_diff::structured_diff("", repeat("b", 1'000'000 / 1000)).value().size(), 1u);
  EXPECT_EQ(edit_diff::structured_diff(repeat("a", 10'001), "a").error(), "snapshot_over_limit");

  // Replaces every second character of "a-a-a-...", so the untouched "-" between them keeps each
  // replacement a change of its own. The 70 pairs leave room for counts on both sides of the limit
  // of 64.
  const auto edits = [](std::size_t count) {
    std::string old_text = repeat("a-", 70);
    std::string new_text = old_text;
    for (std::size_t i = 0; i < count; ++i) new_text[2 * i] = 'b';
    return edit_diff::structured_diff(old_text, new_text);
  };
  EXPECT_EQ(edits(64).value().size(), 64u);
  EXPECT_EQ(edits(65).error(), "too_many_edit_changes");
}

TEST(EditDiff, NoiseKeysIgnoreTypographicVariants) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"  Hello\u3002 ", "Hello", true},
      {"Hello!", "Hello", false},
      {"a\r\nb", "a  b", true},
      {"It\u2019s", "It's", true},
      {"\uFF21BC", "ABC", true},
      {"hello", "Hello", false},
      {"Why\uFF1F", "Why", true},
      {"Why?", "Why", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_diff::noise_equivalent::key(c.a) == edit_diff::noise_equivalent::key(c.b), c.same) << c.a << " / " << c.b;
  }
  EXPECT_EQ(edit_diff::noise_equivalent::key("a\r\nb"), "a b");
  EXPECT_EQ(edit_diff::noise_equivalent::key("Hello!"), "Hello!");

  // The range {4, 6} covers only the letters of "hi", so the added quotes are a real edit. In the
  // next check the range {4, 8} includes the straight quotes, and only their style differs.
  EXPECT_TRUE(edit_diff::noise_equivalent_in_range("say hi now", "say \u201Chi\u201D now", 4, 6) == false);
  EXPECT_TRUE(edit_diff::noise_equivalent_in_range("say \"hi\" now", "say \u201Chi\u201D now", 4, 8));
  EXPECT_FALSE(edit_diff::noise_equivalent_in_range("say \"hi\" now", "say \u201Cho\u201D now", 4, 8));
  // A reversed range, or one that ends beyond the 3 characters of the text, yields false and no
  // error.
  EXPECT_FALSE(edit_diff::noise_equivalent_in_range("abc", "abc", 2, 1));
  EXPECT_FALSE(edit_diff::noise_equivalent_in_range("abc", "abc", 1, 4));
  // Prefix and suffix may not overlap in the current text.
  EXPECT_FALSE(edit_diff::noise_equivalent_in_range("aXa", "a", 1, 2));
}

TEST(EditDiff, CorrectionGates) {
  struct Case {
    std::string inserted;
    std::string correction;
    std::optional<edit_diff::Reason> expected;
  };
  const std::string thirty = repeat("abcdefghij", 3);
  // Puts "Z", which does not occur in the text, at every second position, so the count equals the
  // number of replaced characters. With 30 characters it may be at most 15.
  const auto with_edits = [&](std::size_t count) {
    std::string text = thirty;
    for (std::size_t i = 0; i < count; ++i) text[i * 2] = 'Z';
    return text;
  };
  const std::vector<Case> cases = {
      {"I met Jon yesterday", "I met John yesterday", std::nullopt},
      {"thank you", "ok", "correction_too_much_shorter"},
      {thirty, with_edits(10), std::nullopt},
      {thirty, with_edits(11), "correction_edit_exceeds_relative_limit"},
      {"short", "short" + repeat("x", 21), "correction_edit_exceeds_limit"},
      {repeat("a", 40), repeat("b", 40), "correction_edit_exceeds_limit"},
      {"hello", "   ", "correction_empty_or_blank"},
      {"", "x", "correction_empty_or_blank"},
      {"\uFEFFhello", "\uFEFFhallo", std::nullopt},
      {"\uFEFF", "x", "correction_empty_or_blank"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_diff::validate_correction_gates(c.inserted, c.correction), c.expected) << c.inserted << " / " << c.correction;
  }
}

TEST(EditDiff, LearningCheckAndReconstruction) {
  struct Case {
    std::string inserted;
    std::vector<edit_diff::EditChange> changes;
    std::optional<edit_diff::Reason> expected;
  };
  // Evidence must fit the inserted text. Refused are changes that touch each other (one ends at 5,
  // the next starts at 5), a before text that differs from the inserted text, a change that
  // changes nothing, an end past the text, an empty list and a blank insertion. In the growth row
  // each insertion adds 8 characters, 24 together on a text of 40.
  const std::vector<Case> cases = {
      {"I met Jon yesterday", {change(8, 8, "", "h")}, std::nullopt},
      {"abcdefgh", {change(3, 5, "de", "DE"), change(5, 6, "f", "F")}, "invalid_edit_evidence"},
      {"axc", {change(0, 2, "ab", "xy")}, "invalid_edit_evidence"},
      {"abc", {change(1, 2, "b", "b")}, "invalid_edit_evidence"},
      {"abc", {change(2, 4, "c", "d")}, "invalid_edit_evidence"},
      {"abc", {}, "invalid_edit_evidence"},
      {"   ", {change(0, 1, " ", "x")}, "invalid_edit_evidence"},
      {repeat("word ", 8),
       {change(0, 0, "", "12345678"), change(5, 5, "", "12345678"), change(10, 10, "", "12345678")},
       "edit_growth_exceeds_correction_limit"},
      {"thank you", {change(0, 9, "thank you", "ok")}, "correction_too_much_shorter"},
  };
  for (const Case& c : cases) {
    const edit_diff::EditObservation observation{.inserted_text = c.inserted, .changes = c.changes, .trigger = "idle_timeout"};
    EXPECT_EQ(observation.validate_for_learning(), c.expected) << c.inserted;
  }
  EXPECT_EQ(edit_diff::reconstruct_edited_text("the cat sat", {change(4, 5, "c", "b"), change(11, 11, "", " on")}),
            "the bat sat on");
  // The second change reaches past the end, so the inserted text comes back untouched; the valid
  // first change is not applied either.
  EXPECT_EQ(edit_diff::reconstruct_edited_text("abc", {change(0, 1, "a", "x"), change(2, 9, "c", "")}), "abc");
}

TEST(ImeGuard, EquivalenceKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a  b", "a b"},          {"a\tb", "a b"},      {"a\nb", "a b"},   {" x ", " x "},
      {"\uFF21", "A"},          {"\u201CHi\u201D", "\"Hi\""}, {"wait\u2026", "wait..."}, {"\u3002", "."},
      {"Hi", "Hi"},             {"a\uFEFFb", "a b"},  {"\u300Cx\u300D", "\"x\""}, {"\u2014", "-"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(edit_diff::ime_guard::equivalence_key(text), key) << text;
  EXPECT_FALSE(edit_diff::ime_guard::equivalent("Hi", "hi"));

  EXPECT_TRUE(edit_diff::ime_guard::is_punctuation_or_space(", \u2026"));
  // The empty text passes, as it holds no character that is anything else.
  EXPECT_TRUE(edit_diff::ime_guard::is_punctuation_or_space(""));
  EXPECT_FALSE(edit_diff::ime_guard::is_punctuation_or_space("x2"));

  EXPECT_EQ(edit_diff::ime_guard::non_latin_letter_script("中文"), "Han");
  // A single script is named only if no Latin letters are mixed in; digits alone have no script to
  // name.
  EXPECT_EQ(edit_diff::ime_guard::non_latin_letter_script("中文abc"), std::nullopt);
  EXPECT_EQ(edit_diff::ime_guard::non_latin_letter_script("123"), std::nullopt);
  EXPECT_EQ(edit_diff::ime_guard::non_latin_letter_script("αβ"), "Greek");
}

TEST(ImeGuard, RecognisesCompositionOnlyInNonLatinContext) {
  struct Case {
    std::string baseline;
    std::string current;
    bool composition;
  };
  // Latin letters added after Han or Kana text look like unfinished input when they read like
  // syllables, as in "ni hao", but not in "iPhone". A shorter text is no composition. The
  // combining accent counts after a space, where it has no letter to join, but not after "e".
  const std::vector<Case> cases = {
      {"안녕", "안녕ㅎ", true},
      {"我很好", "我很好ni hao", true},
      {"我很好", "我很好ni'hao", true},
      {"我很好", "我很好iPhone", false},
      {"我很好", "我很好xPhone", false},
      {"こんにちは", "こんにちはkonn", true},
      {"hello", "helo", false},
      {"我很好", "我很", false},
      {"a ", "a \u0301", true},
      {"a e", "a e\u0301", false},
      {"same", "same", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_diff::current_edit_looks_like_ime_composition(c.baseline, c.current), c.composition) << c.current;
  }
  // The second argument is the character in front of the fragment, or nullopt if there is none.
  EXPECT_TRUE(edit_diff::ime_guard::has_composition_fragment("\u0301", U' '));
  EXPECT_FALSE(edit_diff::ime_guard::has_composition_fragment("\u0301", U'e'));
  EXPECT_FALSE(edit_diff::ime_guard::has_composition_fragment("\u200D", std::nullopt));
}

TEST(BoundaryAlignment, TrimsChangesCrossingTheRange) {
  struct Case {
    std::string baseline;
    DictationRange range;
    std::string current;
    edit_diff::EditChange expected;
  };
  const std::vector<Case> cases = {
      {"Hi, Bob", {0, 2}, "Hello\uFF0C Bob", change(1, 2, "i", "ello")},
      {"Note:call him", {5, 13}, "Note\uFF1ACall him", change(5, 6, "c", "C")},
      {"Done.Next", {0, 5}, "Done!next", change(4, 5, ".", "!")},
      {"x(abc)", {1, 6}, "Y[abc)", change(1, 2, "(", "[")},
      {"ok.Go", {0, 3}, "oK\u3002go", change(1, 3, "k.", "K\u3002")},
      {"cat, dog", {0, 3}, "cow; dog", change(1, 4, "at,", "ow;")},
  };
  for (const Case& c : cases) {
    const auto changes = edit_diff::structured_diff(c.baseline, c.current);
    ASSERT_TRUE(changes.has_value());
    // The function takes one change at a time, so every row must produce exactly one for front()
    // to be the whole edit.
    ASSERT_EQ(changes->size(), 1u) << c.current;
    EXPECT_EQ(split_at_dictation_boundaries(changes->front(), c.range), c.expected) << c.current;
  }
}

TEST(BoundaryAlignment, InsideTestAndBodyTest) {
  struct Case {
    std::string baseline;
    DictationRange range;
    edit_diff::EditChange change;
    bool inside;
  };
  // Removing either "a" of "aab" gives the same text, so an edit there may belong outside the
  // range. An insertion exactly on an edge is just as unclear, at 3 for {3, 5} or at 2 for {0, 2}.
  // At 5 it counts as inside, since the text ends there and nothing follows.
  const std::vector<Case> cases = {
      {"aab", {1, 3}, change(1, 2, "a", ""), false},
      {"aab", {1, 3}, change(2, 2, "", "a"), false},
      {"I met Jon yesterday", {0, 19}, change(8, 8, "", "h"), true},
      {"cat, dog", {0, 3}, change(1, 4, "at,", "ow;"), false},
      {"ab cd", {3, 5}, change(3, 3, "", "x"), false},
      {"ab cd", {0, 2}, change(2, 2, "", "x"), false},
      {"ab cd", {3, 5}, change(5, 5, "", "x"), true},
      {"ab cd", {3, 5}, change(3, 4, "c", "C"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unambiguously_inside(c.baseline, c.change, c.range), c.inside) << c.baseline << " " << c.change.start;
  }

  const std::string baseline = "Dear Ana, thanks for the quick reply";
  const std::string inserted = "thanks for the quick reply";
  // One replaced word leaves the body present while the text around it is unchanged. Once "Dear"
  // becomes "Hi", the same edit no longer passes.
  EXPECT_TRUE(inserted_body_still_present(baseline, "Dear Ana, thanks for the fast reply", {10, 36}, inserted));
  EXPECT_FALSE(inserted_body_still_present(baseline, "Hi Ana, thanks for the fast reply", {10, 36}, inserted));
  EXPECT_FALSE(inserted_body_still_present(baseline, "     ", {10, 36}, inserted));
  // The greeting is gone, but the inserted text stands there word for word, which is enough.
  EXPECT_TRUE(inserted_body_still_present(baseline, "x " + inserted, {10, 36}, inserted));
  // Here the greeting is intact, but too little of the dictated wording is left.
  EXPECT_FALSE(inserted_body_still_present(baseline, "Dear Ana, completely different words entirely here", {10, 36},
                                           inserted));
}

}  // namespace
}  // namespace parlino::editing
