/*
 * Checks that the async mutex and read-write lock grant waiters fairly and exclude each other. The
 * ordering tests run on a paused clock, where advance(0s) lets a spawned task reach its wait
 * before the next step; the last test uses real worker threads to provoke contention.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async_lock.h"
#include "core/runtime.h"
#include "support/runtime_fixture.h"

namespace parlino::rt {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

class Locks : public test::RuntimeTest {
 protected:
  Locks() : RuntimeTest({.start_paused = true}) {}
};

TEST_F(Locks, MutexGrantsWaitersInArrivalOrder) {
  AsyncMutex mutex;
  auto order = runtime_.block_on([](AsyncMutex* mutex) -> Task<std::vector<int>> {
    std::vector<int> order;
    auto held = co_await mutex->lock();
    std::vector<JoinHandle<void>> waiters;
    for (int id : {0, 1, 2, 3, 4, 5}) {
      // The task outlives this lambda object, so its state is passed as parameters, which are kept
      // in the coroutine, and not captured.
      waiters.push_back(spawn([](AsyncMutex* m, int id, std::vector<int>* order) -> Task<void> {
        auto guard = co_await m->lock();
        order->push_back(id);
        co_await sleep(1ms);  // hold it across a suspension
      }(mutex, id, &order)));
      co_await advance(0s);  // waiter `id` is queued before the next one starts
    }
    // The guard in `held` was granted at once and is not counted as waiting.
    EXPECT_EQ(mutex->waiting(), 6u);
    waiters[2].abort();  // a cancelled waiter leaves the queue
    co_await advance(0s);
    EXPECT_EQ(mutex->waiting(), 5u);
    held.unlock();
    // Waiter 2 is joined too, though it was aborted; its result is ignored.
    for (auto& w : waiters) (void)co_await w.join();
    co_return order;
  }(&mutex));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4, 5}));
  // Succeeds only if each guard was released and the aborted waiter kept no claim on the lock.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(Locks, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  AsyncRwLock lock;
  auto events = runtime_.block_on([](AsyncRwLock* lock) -> Task<std::vector<std::string>> {
    std::vector<std::string> events;
    auto reader = [](AsyncRwLock* l, std::string name, std::vector<std::string>* ev) -> Task<void> {
      auto g = co_await l->read();
      ev->push_back(name + "+");
      co_await sleep(seconds(1));
      ev->push_back(name + "-");
    };
    auto writer = [](AsyncRwLock* l, std::vector<std::string>* ev) -> Task<void> {
      auto g = co_await l->write();
      ev->push_back("w+");
      co_await sleep(seconds(1));
      ev->push_back("w-");
    };
    auto r1 = spawn(reader(lock, "r1", &events));
    auto r2 = spawn(reader(lock, "r2", &events));
    co_await advance(0s);
    auto w = spawn(writer(lock, &events));
    co_await advance(0s);
    auto r3 = spawn(reader(lock, "r3", &events));
    co_await advance(0s);
    // Only readers hold the lock now, so a refusal can come only from the queued writer.
    EXPECT_FALSE(lock->try_read().has_value());  // the writer is queued
    (void)co_await r1.join();
    (void)co_await r2.join();
    (void)co_await w.join();
    (void)co_await r3.join();
    co_return events;
  }(&lock));
  // r1 and r2 hold the lock from 0 to 1 s, the writer to 2 s, r3 to 3 s. If r3 could pass the
  // writer, "r3+" would come before "r1-".
  EXPECT_EQ(events, (std::vector<std::string>{"r1+", "r2+", "r1-", "r2-", "w+", "w-", "r3+", "r3-"}));
}

TEST(LocksRealTime, MutexExcludesUnderContention) {
  Runtime runtime(Options{.worker_threads = 4});
  AsyncMutex mutex;
  int counter = 0;  // guarded by `mutex` only
  runtime.block_on([](AsyncMutex* mutex, int* counter) -> Task<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t)
      tasks.push_back(spawn([](AsyncMutex* m, int* c) -> Task<void> {
        for (int i = 0; i < 500; ++i) {
          auto g = co_await m->lock();
          // The read and the write are split by a suspension, so broken exclusion loses updates:
          // two tasks both reading 10 would both write 11.
          int v = *c;
          co_await sleep(0s);  // suspend while holding it
          *c = v + 1;
        }
      }(mutex, counter)));
    for (auto& t : tasks) (void)co_await t.join();
  }(&mutex, &counter));
  EXPECT_EQ(counter, 8 * 500);
}

}  // namespace
}  // namespace parlino::rt
