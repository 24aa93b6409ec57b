/*
 * Tests how egresses are ordered, when a newer network path replaces a recorded one and how
 * subscribers learn of a published path. publish and subscribe work on state shared by the whole
 * process, so a path published in one test stays visible to later ones.
 */
#include <gtest/gtest.h>

#include "net/network_path.h"

namespace parlino::net::network_path {
namespace {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint16_t, 8>;

// Gives both address fields the same value, as these tests do not need them to differ.
Egress egress(std::uint64_t index, V4 address) { return Egress{index, address, address}; }

NetworkPath path(NetworkPathStatus status, std::uint64_t generation, std::set<Egress> egresses = {},
                 std::uint64_t change_generation = 0) {
  // A change generation left at 0 is never above a recorded one, so rows without it test the other
  // rules alone.
  return NetworkPath{std::make_shared<const std::set<Egress>>(std::move(egresses)), generation, change_generation, status};
}

TEST(NetworkPath, Ipv4SortsBeforeIpv6AndByBytes) {
  const Egress a = egress(0, V4{10, 0, 0, 1});
  const Egress b = egress(0, V4{10, 0, 0, 2});
  const Egress v6{0, V6{0, 0, 0, 0, 0, 0, 0, 1}, V6{0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_LT(a, b);
  EXPECT_LT(b, v6);
  // Even the highest IPv4 address sorts before a low IPv6 one: the family decides before the
  // bytes.
  EXPECT_LT(egress(0, V4{255, 255, 255, 255}), v6);
  EXPECT_LT(egress(0, V4{200, 0, 0, 0}), egress(1, V4{1, 0, 0, 0}));  // the index compares first
}

TEST(NetworkPath, ReplacementTest) {
  using S = NetworkPathStatus;
  const Egress a = egress(1, V4{10, 0, 0, 1});
  const Egress b = egress(2, V4{10, 0, 0, 2});
  struct Case {
    const char* name;
    NetworkPath recorded;
    NetworkPath current;
    bool replaced;
  };
  // A recorded generation of 0 is unknown and replaces nothing. Otherwise a newer online path
  // replaces an offline one, one whose egresses it shares none of, or one whose generation lies
  // below its change generation: 4 against 3 does, 3 against 3 does not.
  const Case cases[] = {
      {"unknown recorded generation", path(S::Offline, 0), path(S::Online, 5), false},
      {"back online after offline", path(S::Offline, 3), path(S::Online, 4), true},
      {"not newer", path(S::Offline, 3), path(S::Online, 3), false},
      {"newer but offline", path(S::Offline, 3), path(S::Offline, 4), false},
      {"disjoint egresses", path(S::Online, 3, {a}), path(S::Online, 4, {b}), true},
      {"overlapping egresses", path(S::Online, 3, {a}), path(S::Online, 4, {a, b}), false},
      {"overlapping, change generation above", path(S::Online, 3, {a}), path(S::Online, 4, {a, b}, 4), true},
      {"change generation equal", path(S::Online, 3, {a}), path(S::Online, 4, {a}, 3), false},
      {"empty recorded egress set", path(S::Online, 3), path(S::Online, 4, {b}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(replaced(c.recorded, c.current), c.replaced) << c.name;
}

TEST(NetworkPath, SubscribersSeeWhatIsPublished) {
  auto receiver = subscribe();
  EXPECT_FALSE(receiver.has_changed());
  publish(path(NetworkPathStatus::Online, 7));
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.borrow_and_update().generation, 7u);
  EXPECT_EQ(subscribe().borrow().generation, 7u);
  // A new subscriber can read the current path at once but counts it as already seen.
  EXPECT_FALSE(subscribe().has_changed());
}

}  // namespace
}  // namespace parlino::net::network_path
