#include "core/build_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace parlino {
namespace {

// The build writes the commit's first 8 hex digits, a dash and the commit count as ten digits
// (zeros outside a checkout).
TEST(BuildId, IsEightHexDigitsADashAndTenDigits) {
  const std::string id(build_id());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9]{10}"))) << id;
}

}  // namespace
}  // namespace parlino
