// A callback list calls its subscribers in order and forgets each one whose subscription ended,
// including when the subscription outlives the list.
#include "core/callback_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace parlino {
namespace {

TEST(CallbackList, CallsTheLiveSubscriptionsInOrder) {
  CallbackList<int> list;
  std::vector<std::string> calls;
  auto first = list.add([&](int n) { calls.push_back("first " + std::to_string(n)); });
  auto second = list.add([&](int n) { calls.push_back("second " + std::to_string(n)); });
  std::optional<CallbackList<int>::Subscription> third = list.add([&](int n) { calls.push_back("third " + std::to_string(n)); });
  list.notify(1);
  second.reset();
  third.reset();
  list.notify(2);
  auto moved = std::move(first);
  list.notify(3);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "second 1", "third 1", "first 2", "first 3"}));
}

TEST(CallbackList, ASubscriptionMayOutliveItsList) {
  CallbackList<>::Subscription kept;
  {
    CallbackList<> list;
    kept = list.add([] {});
  }
  kept.reset();  // nothing left to remove from
  SUCCEED();
}

}  // namespace
}  // namespace parlino
