// The element registry: ids, reuse of an identical binding, eviction and expiry.
#include "sim_desktop.h"

namespace parlino::context::test {
namespace {

using namespace std::chrono_literals;

class RegistryTest : public SimDesktop {
 protected:
  Binding binding(NodeId focused_node, std::uint64_t number = kWindow) {
    auto q = Query::start();
    return Binding{"/usr/bin/editor", now(), q.element(SimAccessibility::ref(window)).value(),
                   q.element(SimAccessibility::ref(focused_node)).value(), number, {1000, 5}, nullptr, kPid};
  }
  TargetContext target(std::uint64_t id, std::uint64_t number = kWindow) {
    return TargetContext{"/usr/bin/editor", "AXTextField", number, id, kPid, true};
  }
};

TEST_F(RegistryTest, IdsStartAboveNativeWindowNumbersAndRepeatForTheSameFocus) {
  Registry r;
  auto first = r.register_binding(binding(field)).value();
  EXPECT_EQ(first, 9223372036854775809ull);
  EXPECT_EQ(r.register_binding(binding(field)).value(), first);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.register_binding(binding(label)).value(), first + 1);
}

TEST_F(RegistryTest, TheLeastRecentlyUsedBindingMakesRoom) {
  Registry r;
  std::vector<std::uint64_t> ids;
  for (std::uint64_t n = 1; n <= 256; ++n) {
    ids.push_back(r.register_binding(binding(field, n)).value());
    ax->advance(1ms);
  }
  ASSERT_TRUE(r.bound(target(ids[0], 1)));  // the first is now recently used
  ax->advance(1ms);
  auto newest = r.register_binding(binding(field, 1000)).value();
  EXPECT_EQ(r.size(), 256u);
  EXPECT_TRUE(r.bound(target(newest, 1000)));
  EXPECT_TRUE(r.bound(target(ids[0], 1)));
  auto evicted = r.bound(target(ids[1], 2));
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error().message(), "original accessibility identity expired");
}

TEST_F(RegistryTest, BindingsExpireAnHourAfterTheirLastUse) {
  Registry r;
  auto id = r.register_binding(binding(field)).value();
  ax->advance(3599s);
  ASSERT_TRUE(r.bound(target(id)));
  ax->advance(3600s);
  auto expired = r.bound(target(id));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "original accessibility identity expired");
  auto other = target(id);
  other.executable_path = "/usr/bin/other";
  Registry fresh;
  auto again = fresh.register_binding(binding(field)).value();
  auto mismatch = fresh.bound(TargetContext{"/usr/bin/other", "AXTextField", kWindow, again, kPid, true});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "target does not match the retained accessibility identity");
}

TEST_F(RegistryTest, RecentBindingOfAWindowWithin250Ms) {
  Registry r;
  auto id = r.register_binding(binding(field)).value();
  EXPECT_EQ(r.recent(kWindow, kPid), id);
  EXPECT_EQ(r.recent(kWindow, kPid + 1), std::nullopt);
  ax->advance(250ms);
  EXPECT_EQ(r.recent(kWindow, kPid), std::nullopt);
}

}  // namespace
}  // namespace parlino::context::test
