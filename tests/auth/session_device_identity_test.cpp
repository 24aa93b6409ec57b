/*
 * Checks the rules for product ids, the choice of a device name and the form of new device ids,
 * each through a plain function call without a session or store.
 */
#include <gtest/gtest.h>

#include "auth/device_identity.h"
#include "core/uuid.h"

namespace parlino::auth {
namespace {

// The length runs from 1 to 128, and letters outside ASCII are refused.
TEST(DeviceIdentity, ProductIdRule) {
  EXPECT_TRUE(is_valid_product_id("parlino"));
  EXPECT_TRUE(is_valid_product_id("a.b-c_D9"));
  EXPECT_TRUE(is_valid_product_id(std::string(128, 'p')));
  for (std::string bad : {std::string(129, 'p'), std::string(), std::string("par lino"), std::string("par/lino"),
                          std::string("parlinö")})
    EXPECT_FALSE(is_valid_product_id(bad)) << bad;
}

TEST(DeviceIdentity, DeviceNameTakesTheFirstUsableCandidate) {
  using O = std::optional<std::string>;
  EXPECT_EQ(choose_device_name(O("  Studio  "), O("host"), O("sys")), "Studio");
  EXPECT_EQ(choose_device_name(O(" \t\n"), O("host"), O("sys")), "host");
  // The bytes C3 28 are not valid UTF-8, so that candidate is passed over like a blank one.
  EXPECT_EQ(choose_device_name(std::nullopt, O("\xC3\x28"), O("sys")), "sys");
  EXPECT_EQ(choose_device_name(std::nullopt, std::nullopt, std::nullopt), "Desktop");
  EXPECT_EQ(choose_device_name(O(""), O(" "), O("")), "Desktop");
  // Characters, not bytes: 200 two-byte characters are cut to 128 of them.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "é";
  std::string expected;
  // 128 characters are 256 bytes here; a cut at 128 bytes would keep only 64.
  for (int i = 0; i < 128; ++i) expected += "é";
  EXPECT_EQ(choose_device_name(std::nullopt, std::nullopt, long_name), expected);
}

TEST(DeviceIdentity, NewDeviceIdIsALowerCaseUuidV4) {
  auto a = new_device_id();
  auto b = new_device_id();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(Uuid::parse(a)->to_string(), a);
  // Index 14 follows the second hyphen and holds the UUID's version digit.
  EXPECT_EQ(a[14], '4');
}

}  // namespace
}  // namespace parlino::auth
