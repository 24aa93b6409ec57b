/*
 * Checks that a thread started by spawn_named_thread carries its name, cut when too long.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include "core/named_thread.h"

namespace parlino::rt {
namespace {

TEST(NamedThread, NameIsCutToFifteenCharacters) {
  struct Case {
    std::string name;
    std::string seen;
  };
  for (const Case& c : {Case{"startup-watch", "startup-watch"}, Case{"a-very-long-thread-name", "a-very-long-thr"}}) {
    std::string seen;
    auto t = spawn_named_thread(c.name, [&seen] {
      // Fifteen characters plus the terminating zero, the Linux limit for a thread name.
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    });
    t.join();
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace parlino::rt
