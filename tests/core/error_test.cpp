#include "core/error.h"

#include <gtest/gtest.h>

namespace parlino {
namespace {

struct Code {
  int value;
};
std::string display_text(const Code& c) { return "code " + std::to_string(c.value); }

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  int x = PARLINO_TRY(parse_positive(v).context("while doubling"));
  return 2 * x;
}

TEST(Error, ReportFormatsCauses) {
  struct Case {
    Error error;
    std::string report;
  };
  std::vector<Case> cases;
  cases.push_back({Error("alone"), "Error: alone\n"});
  cases.push_back({Error("root").context("outer"), "Error: outer\n\nCaused by:\n    root\n"});
  cases.push_back({Error("root").context("middle").context("outer"),
                   "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"});
  // A label repeating its cause's text.
  cases.push_back({Error("root").context("root").context("outer"), "Error: outer\n\nCaused by:\n    root\n"});
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, TypedSearchFindsOutermostOfType) {
  Error e = Error(Code{1}).context(Code{2}).context("text");
  ASSERT_NE(e.find<Code>(), nullptr);
  EXPECT_EQ(e.find<Code>()->value, 2);
  EXPECT_EQ(e.find<int>(), nullptr);
  EXPECT_EQ(e.message(), "text");
  EXPECT_EQ(e.root_index(), 2u);
  EXPECT_EQ(e.root().text(), "code 1");
}

TEST(Error, WithCauseKeepsRootBeforeNestedCauses) {
  Error e = Error::with_cause(Code{7}, Error("io").context("read")).context("load");
  EXPECT_EQ(e.root_index(), 1u);
  EXPECT_EQ(e.report(), "Error: load\n\nCaused by:\n    0: code 7\n    1: read\n    2: io\n");
}

TEST(Error, TryPropagatesWithContext) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "Error: while doubling\n\nCaused by:\n    not positive\n");
}

}  // namespace
}  // namespace parlino
