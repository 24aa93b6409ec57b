/*
 * Checks the assistant's small text and validation rules by calling them directly, without a
 * session, server or shell. Most tests walk a table of inputs and expected results, with values
 * placed on either side of each limit. The source tests share one builder, whose default URL is
 * valid so that only the index decides the outcome.
 */
#include <gtest/gtest.h>

#include "assistant/open_source.h"
#include "assistant/runtime.h"
#include "auth/tasks.h"

namespace parlino::assistant {
namespace {

SourceRecord source(std::uint32_t index, std::string url = "https://example.com/a") {
  SourceRecord s;
  s.index = index;
  s.url = std::move(url);
  s.title = "t" + std::to_string(index);
  return s;
}

TEST(AssistantRulesTest, AnswerForEditor) {
  struct Case {
    std::string answer;
    bool selection;
    std::string expected;
  };
  // With a selection, leading blank lines go but the first line's indentation stays, so replaced
  // code keeps its shape. Without one, only trailing whitespace is removed.
  for (const auto& c : std::vector<Case>{{"\n\n  indented\nmore  \n", true, "  indented\nmore"},
                                         {"\n\n  indented\nmore  \n", false, "\n\n  indented\nmore"},
                                         {"   ", true, ""},
                                         {"plain", true, "plain"},
                                         {"  first line", true, "  first line"}})
    EXPECT_EQ(answer_for_editor(c.answer, c.selection), c.expected) << c.answer;
}

TEST(AssistantRulesTest, MergeSourcesKeepsValidIndexesBoundedAndSorted) {
  std::vector<SourceRecord> list;
  // Indexes 1 and 1000 are the inclusive bounds. 0 and 1001 fall outside them, and index 5 is
  // dropped for its ftp scheme, which leaves two records in ascending order.
  std::vector<SourceRecord> incoming{source(1000), source(0), source(1), source(1001), source(5, "ftp://x/y")};
  merge_sources(list, incoming);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 1u);
  EXPECT_EQ(list[1].index, 1000u);

  // A record with an index already in the list replaces the old one instead of adding a duplicate.
  SourceRecord replacement = source(1);
  replacement.title = "replaced";
  const std::vector<SourceRecord> again{replacement};
  merge_sources(list, again);
  EXPECT_EQ(list[0].title, "replaced");

  std::vector<SourceRecord> many;
  // Indexes arrive as 200, 199 and so on, so the 64 places are filled by 200 down to 137. The
  // limit follows arrival order, and sorting does not let a lower index push out an earlier
  // arrival.
  for (std::uint32_t i = 200; i > 70; --i) many.push_back(source(i));  // 130 records
  std::vector<SourceRecord> merged;
  merge_sources(merged, many);
  ASSERT_EQ(merged.size(), 64u);  // the 65th distinct source is dropped
  EXPECT_EQ(merged.front().index, 137u);
  EXPECT_EQ(merged.back().index, 200u);

  std::vector<SourceRecord> considered;
  std::vector<SourceRecord> tail;
  // The first 128 records all have index 1 and collapse into one. Indexes 129 and 130 lie past the
  // reading limit, so they are ignored although the list has room.
  for (std::uint32_t i = 1; i <= 130; ++i) tail.push_back(source(i <= 128 ? 1 : i));  // only 128 are read
  merge_sources(considered, tail);
  ASSERT_EQ(considered.size(), 1u);
}

TEST(AssistantRulesTest, SourceUrlValidation) {
  // The prefix is 20 characters long, so the whole URL is exactly 8192, the longest accepted; one
  // more character is refused.
  const std::string long_ok = "https://example.com/" + std::string(8192 - 20, 'a');
  struct Case {
    std::string url;
    bool ok;
  };
  // The last two cases hold the UTF-8 forms of U+0085 and U+00A0, showing that the whitespace and
  // control check goes beyond ASCII.
  for (const auto& c : std::vector<Case>{{"https://example.com/a", true},
                                         {"http://example.com", true},
                                         {long_ok, true},
                                         {long_ok + "a", false},
                                         {"ftp://example.com/a", false},
                                         {"mailto:a@example.com", false},
                                         {"https://", false},
                                         {"https://example.com/a b", false},
                                         {"https://example.com/a\tb", false},
                                         {"https://example.com/a\xC2\x85", false},
                                         {"https://example.com/a\xC2\xA0", false}})
    EXPECT_EQ(validate_source_url(c.url).has_value(), c.ok) << c.url.substr(0, 60);
}

TEST(AssistantRulesTest, SelectionContext) {
  EXPECT_FALSE(selection_context(std::nullopt, "App"));
  EXPECT_FALSE(selection_context(" \n\t", "App"));
  // 25,000 characters go in and 20,000 come out. Blank text counts as no selection, but accepted
  // text keeps its outer spaces.
  const std::string long_text = std::string(24999, 'a') + "b";
  auto taken = selection_context(long_text, std::nullopt);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->source_app, "Unknown app");
  EXPECT_EQ(taken->text.size(), 20000u);
  EXPECT_EQ(selection_context("  x  ", "App")->text, "  x  ");
}

TEST(AssistantRulesTest, TaskPaths) {
  struct Case {
    std::string id;
    std::optional<std::string> path;
  };
  // Reserved characters are percent-encoded so an id cannot start a query. Ids that are empty,
  // contain a slash or are dot segments are refused, since they would change which path is
  // addressed.
  for (const auto& c : std::vector<Case>{{"abc-1._~", "/v1/tasks/abc-1._~/abandon"},
                                         {"x?y=1", "/v1/tasks/x%3Fy%3D1/abandon"},
                                         {"a b%", "/v1/tasks/a%20b%25/abandon"},
                                         {"", std::nullopt},
                                         {"/", std::nullopt},
                                         {"a/b", std::nullopt},
                                         {".", std::nullopt},
                                         {"..", std::nullopt}}) {
    auto path = auth::task_path(c.id, "/abandon");
    EXPECT_EQ(path ? std::optional(*path) : std::nullopt, c.path) << c.id;
    if (!path) { EXPECT_EQ(path.error().message(), auth::kTaskIdCondition); }
  }
}

}  // namespace
}  // namespace parlino::assistant
