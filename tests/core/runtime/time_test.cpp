#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel.h"
#include "core/ready_set.h"
#include "core/runtime.h"
#include "support/runtime_fixture.h"

namespace parlino::rt {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

class PausedTime : public test::RuntimeTest {
 protected:
  explicit PausedTime(bool auto_advance = true) : RuntimeTest({.start_paused = true, .auto_advance = auto_advance}) {}
};

class PausedTimeManual : public PausedTime {
 protected:
  PausedTimeManual() : PausedTime(false) {}
};

struct SetOnDrop {
  bool* flag;
  ~SetOnDrop() { *flag = true; }
};

TEST_F(PausedTime, BackOffSleepsLandOnExactVirtualInstants) {
  const Clock::time_point start = Clock::now();
  auto offsets = runtime_.block_on([]() -> Task<std::vector<Clock::duration>> {
    const Clock::time_point begin = Clock::now();
    std::vector<Clock::duration> at;
    for (auto delay = seconds(1); delay <= seconds(32); delay *= 2) {
      co_await sleep(delay);
      at.push_back(Clock::now() - begin);
    }
    co_return at;
  }());
  EXPECT_EQ(offsets, (std::vector<Clock::duration>{seconds(1), seconds(3), seconds(7), seconds(15), seconds(31), seconds(63)}));
  EXPECT_EQ(Clock::now() - start, seconds(63));
}

TEST_F(PausedTimeManual, AdvanceFiresExactlyTheDueTimers) {
  struct Fired {
    int id;
    Clock::duration at;
  };
  std::vector<Fired> fired;  // written only on the single paused worker thread
  const Clock::time_point start = Clock::now();
  auto sleeper = [](int id, Clock::duration d, Clock::time_point start, std::vector<Fired>* out) -> Task<void> {
    co_await sleep(d);
    out->push_back({id, Clock::now() - start});
  };
  runtime_.block_on([](auto sleeper, Clock::time_point start, std::vector<Fired>* fired) -> Task<void> {
    spawn(sleeper(3, seconds(3), start, fired));
    spawn(sleeper(1, seconds(1), start, fired));
    spawn(sleeper(2, seconds(2), start, fired));
    co_await advance(seconds(2));
    EXPECT_EQ(fired->size(), 2u);
    EXPECT_EQ(Clock::now() - start, seconds(2));
    co_await advance(500ms);
    EXPECT_EQ(fired->size(), 2u);
    co_await advance(seconds(1));
    EXPECT_EQ(Clock::now() - start, 3500ms);
  }(sleeper, start, &fired));
  ASSERT_EQ(fired.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fired[i].id, i + 1);
    EXPECT_EQ(fired[i].at, seconds(i + 1));  // each saw now() equal to its own deadline
  }
}

TEST_F(PausedTime, TimeoutElapsesAndCancelsTheInnerTask) {
  bool dropped = false;
  const Clock::time_point start = Clock::now();
  auto result = runtime_.block_on([](bool* dropped) -> Task<Result<int>> {
    co_return co_await timeout(seconds(15), [](bool* dropped) -> Task<int> {
      SetOnDrop flag{dropped};
      co_await sleep(seconds(90));
      co_return 1;
    }(dropped));
  }(&dropped));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find<Elapsed>(), nullptr);
  EXPECT_EQ(result.error().message(), "deadline has elapsed");
  EXPECT_TRUE(dropped);
  EXPECT_EQ(Clock::now() - start, seconds(15));
  // The inner sleep's timer left the queue: nothing more to jump to.
  runtime_.block_on(advance(0s));
  EXPECT_EQ(Clock::now() - start, seconds(15));
}

TEST_F(PausedTime, TimeoutPassesTheInnerResultThrough) {
  auto ok = runtime_.block_on(timeout(seconds(5), []() -> Task<int> {
    co_await sleep(seconds(4));
    co_return 4;
  }()));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 4);
  auto inner_error = runtime_.block_on(timeout(seconds(5), []() -> Task<Result<int>> { co_return fail("refused"); }()));
  ASSERT_FALSE(inner_error.has_value());
  EXPECT_EQ(inner_error.error().message(), "refused");
  EXPECT_EQ(inner_error.error().find<Elapsed>(), nullptr);
}

TEST_F(PausedTime, ACallFinishedAtTheDeadlineWins) {
  // The call's timer is due with the time-out's and fires first; its last step (a hand-off that cannot
  // be cancelled) completes after the time-out fired: the call has its result and it wins.
  auto at_deadline = runtime_.block_on(timeout(seconds(5), []() -> Task<int> {
    co_await sleep(seconds(5));
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return 5;
  }()));
  ASSERT_TRUE(at_deadline.has_value()) << at_deadline.error().message();
  EXPECT_EQ(*at_deadline, 5);
}

TEST_F(PausedTime, IntervalTicksAndSkipsMissedTicks) {
  // A watchdog-style loop: ticks every 5 s, bounded to 14 s.
  auto ticks = runtime_.block_on([]() -> Task<std::vector<Clock::duration>> {
    std::vector<Clock::duration> out;
    const Clock::time_point start = Clock::now();
    auto r = co_await timeout(seconds(14), [](std::vector<Clock::duration>* out, Clock::time_point start) -> Task<void> {
      Interval interval(start, seconds(5));
      for (;;) out->push_back(co_await interval.tick() - start);
    }(&out, start));
    EXPECT_NE(r.error().find<Elapsed>(), nullptr);
    co_return out;
  }());
  EXPECT_EQ(ticks, (std::vector<Clock::duration>{0s, seconds(5), seconds(10)}));

  auto late = runtime_.block_on([]() -> Task<std::vector<Clock::duration>> {
    const Clock::time_point start = Clock::now();
    Interval interval(start, seconds(5));
    std::vector<Clock::duration> out;
    out.push_back(co_await interval.tick() - start);
    co_await sleep(seconds(12));                      // misses the tick at 5 s and 10 s
    out.push_back(co_await interval.tick() - start);  // the late one, at once
    out.push_back(co_await interval.tick() - start);  // back on the grid
    out.push_back(Clock::now() - start);
    co_return out;
  }());
  EXPECT_EQ(late, (std::vector<Clock::duration>{0s, seconds(5), seconds(15), seconds(15)}));
}

TEST_F(PausedTime, AutoAdvanceWaitsForBlockingWork) {
  // The blocking job takes real time; virtual time must not jump to the 1 s deadline meanwhile.
  auto result = runtime_.block_on(timeout(seconds(1), spawn_blocking([] {
    std::this_thread::sleep_for(5ms);
    return 3;
  })));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 3);
}

// What a blocking job holds is part of its work: the runtime is idle only once it is gone (a
// finish's input reports its session when its last holder lets it go). The slow destructor widens
// the window in which a runtime that counted the job done before dropping it would look idle.
TEST_F(PausedTimeManual, TheRuntimeIsIdleOnlyOnceABlockingJobsCapturesAreGone) {
  struct SlowDrop {
    std::atomic<bool>* dropped;
    ~SlowDrop() {
      std::this_thread::sleep_for(20ms);
      dropped->store(true);
    }
  };
  std::atomic<bool> dropped{false};
  runtime_.spawn(spawn_blocking([held = std::make_shared<SlowDrop>(&dropped)] {}));
  run(advance(0s));
  EXPECT_TRUE(dropped.load());
}

TEST_F(PausedTime, ExternalWorkHoldsOffAutoAdvance) {
  // A plain thread answers after real time has passed; the 1 s deadline must not be jumped to
  // while it holds its ExternalWork.
  auto [tx, rx] = channel<int>();
  std::thread outside([tx = std::move(tx), work = ExternalWork(runtime_)]() {
    std::this_thread::sleep_for(5ms);
    tx.send(9);
  });
  auto result = runtime_.block_on(timeout(seconds(1), rx.recv()));
  outside.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 9);
}

TEST_F(PausedTime, HeartbeatsOnBothPeriods) {
  // Two loops on different periods interleave deterministically.
  auto log = runtime_.block_on([]() -> Task<std::vector<std::pair<char, Clock::duration>>> {
    std::vector<std::pair<char, Clock::duration>> out;
    const Clock::time_point start = Clock::now();
    auto beat = [](char name, Clock::duration period, Clock::time_point start,
                   std::vector<std::pair<char, Clock::duration>>* out) -> Task<void> {
      for (;;) {
        co_await sleep(period);
        out->push_back({name, Clock::now() - start});
      }
    };
    auto slow = spawn(beat('S', seconds(90), start, &out));
    auto fast = spawn(beat('F', seconds(15), start, &out));
    co_await sleep(seconds(181));
    slow.abort();
    fast.abort();
    EXPECT_NE((co_await slow.join()).error().find<Aborted>(), nullptr);
    EXPECT_NE((co_await fast.join()).error().find<Aborted>(), nullptr);
    co_return out;
  }());
  std::vector<std::pair<char, Clock::duration>> expected;
  for (int t = 15; t <= 180; t += 15) {
    if (t % 90 == 0) expected.push_back({'S', seconds(t)});  // the slow loop slept first
    expected.push_back({'F', seconds(t)});
  }
  EXPECT_EQ(log, expected);
}

// Real time: the timer thread wakes each sleeper at its deadline, in deadline order, also when a
// nearer deadline comes while it waits for a later one; an aborted sleep leaves nothing behind.
TEST(RealTime, SleepsEndAtTheirDeadlinesInOrder) {
  Runtime runtime(Options{.worker_threads = 2});
  CurrentRuntime current(runtime);
  auto far = spawn(sleep(std::chrono::minutes(10)));
  std::vector<int> order;
  std::mutex m;
  auto sleeper = [&](int id, Clock::duration d) -> Task<Clock::duration> {
    const auto start = Clock::now();
    co_await sleep(d);
    const auto slept = Clock::now() - start;
    std::lock_guard lock(m);
    order.push_back(id);
    co_return slept;
  };
  auto late = spawn(sleeper(2, 120ms));
  auto early = spawn(sleeper(1, 40ms));
  const auto early_slept = runtime.block_on(early.join());
  const auto late_slept = runtime.block_on(late.join());
  ASSERT_TRUE(early_slept && late_slept);
  EXPECT_GE(*early_slept, 40ms);
  EXPECT_GE(*late_slept, 120ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(far.is_finished());
  far.abort();
  EXPECT_NE(runtime.block_on(far.join()).error().find<Aborted>(), nullptr);
}

TEST(RealTime, AReadySetWakesAtItsDeadlineOrAtAValue) {
  Runtime runtime(Options{.worker_threads = 2});
  CurrentRuntime current(runtime);
  auto [tx, rx] = channel<int>();
  const auto quiet = runtime.block_on([](Receiver<int>& rx) -> Task<Clock::duration> {
    const auto start = Clock::now();
    ReadySet set;
    set.add(rx);
    co_await set.wait(start + 50ms);
    co_return Clock::now() - start;
  }(rx));
  EXPECT_GE(quiet, 50ms);
  auto waiting = spawn([](Receiver<int>& rx) -> Task<bool> {
    ReadySet set;
    set.add(rx);
    co_await set.wait(Clock::now() + std::chrono::minutes(10));
    co_return rx.try_recv().has_value();
  }(rx));
  ASSERT_TRUE(tx.send(7));
  const auto got = runtime.block_on(waiting.join());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

}  // namespace
}  // namespace parlino::rt
