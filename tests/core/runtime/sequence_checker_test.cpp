/*
 * Checks that a SequenceChecker accepts calls from the task it is bound to and refuses them
 * elsewhere. bound_owner binds the checker inside its own task, then gathers answers from several
 * contexts for the test to compare.
 */
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/sequence_checker.h"

namespace parlino::rt {
namespace {

using namespace std::chrono_literals;

// Each default is the opposite of the expected answer, so a field left unset fails the test.
struct Verdicts {
  bool owner_before = false;
  bool owner_after_waits = false;
  bool other_task = true;
  bool blocking_job = true;
  bool plain_thread = true;
};

Task<bool> ask(const SequenceChecker* checker) { co_return checker->called_on_valid_sequence(); }

Task<Verdicts> bound_owner(SequenceChecker* checker) {
  // Must be awaited in the owning task itself, as it yields the sequence of its caller.
  auto here = co_await current_sequence();
  checker->bind(std::move(here));
  Verdicts v;
  v.owner_before = checker->called_on_valid_sequence();
  // Resumptions may come on any worker thread; the strand is what counts.
  for (int i = 0; i < 20; ++i) co_await sleep(1ms);
  auto job = [checker] { return checker->called_on_valid_sequence(); };
  v.blocking_job = co_await spawn_blocking(job);
  v.owner_after_waits = checker->called_on_valid_sequence();
  v.other_task = (co_await spawn(ask(checker)).join()).value();
  std::thread([&] { v.plain_thread = checker->called_on_valid_sequence(); }).join();
  co_return v;
}

TEST(SequenceChecker, PassesOnlyOnTheBoundTasksStrand) {
  Runtime runtime(Options{.worker_threads = 4});
  SequenceChecker checker;
  EXPECT_TRUE(checker.called_on_valid_sequence()) << "an unbound checker lets every caller pass";
  const auto v = runtime.block_on(bound_owner(&checker));
  EXPECT_TRUE(v.owner_before);
  EXPECT_TRUE(v.owner_after_waits);
  EXPECT_FALSE(v.other_task);
  EXPECT_FALSE(v.blocking_job);
  EXPECT_FALSE(v.plain_thread);
  EXPECT_FALSE(checker.called_on_valid_sequence()) << "the test's own thread";

  // Each block_on call runs its own task, so the sequence bound here does not cover the next call.
  checker.bind(runtime.block_on(current_sequence()));
  EXPECT_FALSE(runtime.block_on(ask(&checker))) << "another task after a re-bind";
  checker.detach();
  EXPECT_TRUE(runtime.block_on(ask(&checker)));
}

TEST(SequenceCheckerDeathTest, CheckIsFatalFromAnotherThread) {
  // This style runs the child in a freshly started process, since forking with threads running is
  // unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime;
        SequenceChecker checker;
        checker.bind(runtime.block_on(current_sequence()));
        std::thread([&] { checker.check(); }).join();
      },
      "called off its owner's sequence");
}

}  // namespace
}  // namespace parlino::rt
