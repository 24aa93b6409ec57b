#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "core/exclusive_flag.h"

namespace parlino {
namespace {

TEST(ExclusiveFlagTest, OneHolderAtATimeAndTheMovedHoldKeepsIt) {
  ExclusiveFlag flag;
  auto first = flag.try_hold();
  ASSERT_TRUE(first);
  EXPECT_FALSE(flag.try_hold());
  {
    // The moved-from hold ends first and must not clear the flag its successor keeps.
    std::optional<ExclusiveFlag::Hold> moved(std::move(*first));
    first.reset();
    EXPECT_FALSE(flag.try_hold());
  }
  EXPECT_TRUE(flag.try_hold());
}

}  // namespace
}  // namespace parlino
