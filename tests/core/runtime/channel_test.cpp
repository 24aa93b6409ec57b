#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/ready_set.h"
#include "core/runtime.h"
#include "core/wake_signal.h"
#include "support/runtime_fixture.h"

namespace parlino::rt {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

class Channels : public test::RuntimeTest {
 protected:
  Channels() : RuntimeTest({.start_paused = true}) {}
};

TEST_F(Channels, ReceiverDrainsThenSeesEndWhenAllSendersAreGone) {
  auto [tx, rx] = channel<int>();
  auto got = runtime_.block_on([](Sender<int> tx, Receiver<int> rx) -> Task<std::vector<std::optional<int>>> {
    Sender<int> second = tx;
    spawn([](Sender<int> a, Sender<int> b) -> Task<void> {
      a.send(1);
      co_await sleep(seconds(1));
      b.send(2);
      a.send(3);
    }(std::move(tx), std::move(second)));
    std::vector<std::optional<int>> out;
    for (int i = 0; i < 4; ++i) out.push_back(co_await rx.recv());
    co_return out;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt}));
}

TEST_F(Channels, CloseRefusesSendsButKeepsQueuedValues) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_TRUE(tx.send("queued"));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("refused"));
  EXPECT_EQ(runtime_.block_on(rx.recv()), "queued");
  EXPECT_EQ(runtime_.block_on(rx.recv()), std::nullopt);  // a sender is still alive, but closed
}

TEST_F(Channels, DroppedReceiverMakesSendFail) {
  auto [tx, rx] = channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST_F(Channels, CancelledReceiveLeavesTheValueQueued) {
  // At the 5 s deadline the sender's timer fires first and wakes the receive, then the timeout's
  // timer cancels it: the woken-but-cancelled receive must not take the value.
  auto [tx, rx] = channel<int>();
  auto [timed_out, next] = runtime_.block_on([](Sender<int> tx, Receiver<int> rx) -> Task<std::pair<bool, std::optional<int>>> {
    spawn([](Sender<int> tx) -> Task<void> {
      co_await sleep(seconds(5));
      tx.send(42);
    }(std::move(tx)));
    co_await advance(0s);  // the sender's timer is queued first
    auto r = co_await timeout(seconds(5), rx.recv());
    co_return std::pair(!r.has_value(), rx.try_recv());
  }(std::move(tx), std::move(rx)));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(next, 42);
}

TEST_F(Channels, EmptinessIsALookThatTakesNothing) {
  auto [tx, rx] = channel<int>();
  EXPECT_TRUE(rx.empty());
  std::thread([tx = tx] {
    tx.send(1);
    tx.send(2);
  }).join();
  EXPECT_FALSE(rx.empty());
  EXPECT_FALSE(rx.empty()) << "looking twice takes nothing";
  auto [first, empty_after_first] = runtime_.block_on([](Receiver<int>& rx) -> Task<std::pair<std::optional<int>, bool>> {
    auto v = co_await rx.recv();
    co_return std::pair(v, rx.empty());
  }(rx));
  EXPECT_EQ(first, 1);
  EXPECT_FALSE(empty_after_first);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.empty());
  // A receive cancelled while waiting leaves a value sent afterwards in place, and visible.
  auto timed_out = runtime_.block_on([](Receiver<int>& rx) -> Task<bool> {
    auto r = co_await timeout(seconds(1), rx.recv());
    co_return !r.has_value();
  }(rx));
  EXPECT_TRUE(timed_out);
  tx.send(3);
  EXPECT_FALSE(rx.empty());
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_TRUE(rx.empty());
}

TEST_F(Channels, AReadySetTakesNothingSoValuesArrivingTogetherAreAllKept) {
  auto [tx_a, rx_a] = channel<int>();
  auto [tx_b, rx_b] = channel<int>();
  auto [tx_c, rx_c] = channel<int>();
  { auto gone = std::move(tx_c); }  // an ended channel is left out, not ready
  const auto start = Clock::now();
  runtime_.block_on([](Sender<int>& a, Sender<int>& b, Receiver<int>& ra, Receiver<int>& rb,
                       Receiver<int>& rc) -> Task<void> {
    spawn([](Sender<int> a, Sender<int> b) -> Task<void> {
      co_await sleep(seconds(1));
      a.send(1);
      b.send(2);
    }(a, b));
    ReadySet set;
    set.add(ra);
    set.add(rb);
    set.add(rc);
    co_await set.wait(Clock::now() + seconds(5));
  }(tx_a, tx_b, rx_a, rx_b, rx_c));
  EXPECT_EQ(Clock::now() - start, seconds(1));
  EXPECT_EQ(rx_a.try_recv(), 1);
  EXPECT_EQ(rx_b.try_recv(), 2);
  EXPECT_TRUE(rx_c.ended());

  // Nothing arrives: the deadline ends the wait and the registrations leave with it, so a later
  // send finds no stale waiter.
  runtime_.block_on([](Receiver<int>& ra) -> Task<void> {
    ReadySet set;
    set.add(ra);
    co_await set.wait(Clock::now() + seconds(2));
  }(rx_a));
  EXPECT_EQ(Clock::now() - start, seconds(3));
  EXPECT_TRUE(tx_a.send(3));

  // A queued value completes the wait at once; a task wakes it when it finishes.
  runtime_.block_on([](Receiver<int>& ra) -> Task<void> {
    ReadySet queued;
    queued.add(ra);
    co_await queued.wait(std::nullopt);
    auto job = spawn([]() -> Task<int> {
      co_await sleep(seconds(1));
      co_return 7;
    }());
    ReadySet task;
    task.add(job);
    co_await task.wait(std::nullopt);
    EXPECT_TRUE(job.is_finished());
  }(rx_a));
  EXPECT_EQ(Clock::now() - start, seconds(4));
}

// A wake-up signal and a watch cell wake a ReadySet without being taken: the signal's wake-up is
// still there for try_take(), the cell's value still unseen for try_changed().
TEST_F(Channels, AReadySetWakesOnASignalOrAWatchChangeAndTakesNeither) {
  WakeSignal signal;
  auto [cell, seen] = watch<int>(0);
  const auto start = Clock::now();
  runtime_.block_on([](WakeSignal& signal, WatchSender<int>& cell, WatchReceiver<int>& seen) -> Task<void> {
    spawn([](WakeSignal* s) -> Task<void> {
      co_await sleep(seconds(1));
      s->notify();
    }(&signal));
    ReadySet first;
    first.add(signal);
    first.add(seen);
    co_await first.wait(Clock::now() + seconds(5));
    EXPECT_FALSE(seen.try_changed().has_value());
    EXPECT_TRUE(signal.try_take());
    EXPECT_FALSE(signal.try_take());

    spawn([](WatchSender<int>* c) -> Task<void> {
      co_await sleep(seconds(1));
      c->send(4);
    }(&cell));
    ReadySet second;
    second.add(signal);
    second.add(seen);
    co_await second.wait(Clock::now() + seconds(5));
    EXPECT_FALSE(signal.try_take());
    EXPECT_EQ(seen.try_changed(), std::optional(true));
    EXPECT_EQ(seen.borrow(), 4);

    // Nothing new: the deadline ends the wait.
    ReadySet quiet;
    quiet.add(signal);
    quiet.add(seen);
    co_await quiet.wait(Clock::now() + seconds(2));
  }(signal, cell, seen));
  EXPECT_EQ(Clock::now() - start, seconds(4));

  // A stored wake-up or an unseen value completes the wait at once; a gone sender too.
  signal.notify();
  cell.send(5);
  runtime_.block_on([](WakeSignal& signal, WatchReceiver<int>& seen) -> Task<void> {
    ReadySet stored;
    stored.add(signal);
    co_await stored.wait(std::nullopt);
    ReadySet unseen;
    unseen.add(seen);
    co_await unseen.wait(std::nullopt);
  }(signal, seen));
  EXPECT_TRUE(signal.try_take());
  EXPECT_EQ(seen.try_changed(), std::optional(true));
  { auto gone = std::move(cell); }
  runtime_.block_on([](WatchReceiver<int>& seen) -> Task<void> {
    ReadySet closed;
    closed.add(seen);
    co_await closed.wait(std::nullopt);
  }(seen));
  EXPECT_EQ(seen.try_changed(), std::optional(false));
  EXPECT_EQ(Clock::now() - start, seconds(4));
}

// The owner of the channels and the task handle is gone while the wait is registered on them (a
// controller destroyed during its wait): the wait still ends and leaves the lists it joined.
TEST_F(Channels, AReadySetOutlivesTheOwnerOfWhatItWatches) {
  struct Owner {
    std::pair<Sender<int>, Receiver<int>> values = channel<int>();
    JoinHandle<void> job = spawn_on_runtime();
    static JoinHandle<void> spawn_on_runtime() {
      return spawn([]() -> Task<void> { co_await sleep(seconds(1)); }());
    }
  };
  runtime_.block_on([]() -> Task<void> {
    auto owner = std::make_unique<Owner>();
    auto [registered_tx, registered] = oneshot<std::monostate>();
    auto waiting = spawn([](Owner* o, OneshotSender<std::monostate> registered) -> Task<void> {
      ReadySet set;
      set.add(o->values.second);
      set.add(o->job);
      registered.send({});
      co_await set.wait(std::nullopt);
    }(owner.get(), std::move(registered_tx)));
    EXPECT_TRUE(co_await registered.recv());
    owner.reset();
    EXPECT_TRUE(co_await waiting.join());
  }());
}

TEST_F(Channels, OneshotDeliversOnceOrReportsNoAnswer) {
  {
    auto [reply, answer] = oneshot<std::string>();
    EXPECT_TRUE(reply.send("done"));
    EXPECT_FALSE(reply.send("again"));
    EXPECT_EQ(runtime_.block_on(answer.recv()), "done");
  }
  {
    auto [reply, answer] = oneshot<std::string>();
    auto got = runtime_.block_on([](OneshotSender<std::string> reply, OneshotReceiver<std::string> answer)
                                     -> Task<std::optional<std::string>> {
      spawn([](OneshotSender<std::string> r) -> Task<void> {
        co_await sleep(seconds(1));  // dropped unanswered at the end of this task
        (void)r;
      }(std::move(reply)));
      co_return co_await answer.recv();
    }(std::move(reply), std::move(answer)));
    EXPECT_EQ(got, std::nullopt);
  }
  {
    auto [reply, answer] = oneshot<int>();
    { auto gone = std::move(answer); }
    EXPECT_TRUE(reply.is_closed());
    EXPECT_FALSE(reply.send(1));
  }
}

TEST_F(Channels, WatchWakesOnlyOnModification) {
  auto [tx, rx] = watch<int>(0);
  auto seen = runtime_.block_on([](WatchSender<int> tx, WatchReceiver<int> rx) -> Task<std::vector<std::pair<int, Clock::duration>>> {
    const Clock::time_point start = Clock::now();
    spawn([](WatchSender<int> tx) -> Task<void> {
      co_await sleep(seconds(1));
      tx.send_if_modified([](int& v) { return v == 1 ? false : (v = 1, true); });  // 0 -> 1: wakes
      co_await sleep(seconds(1));
      tx.send_if_modified([](int& v) { return v == 1 ? false : (v = 1, true); });  // unchanged: silent
      co_await sleep(seconds(1));
      EXPECT_EQ(tx.send_replace(2), 1);
      co_await sleep(seconds(1));
    }(std::move(tx)));  // the sender is dropped at 4 s
    std::vector<std::pair<int, Clock::duration>> out;
    while (co_await rx.changed()) out.push_back({rx.borrow(), Clock::now() - start});
    out.push_back({rx.borrow(), Clock::now() - start});  // closed
    co_return out;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(seen, (std::vector<std::pair<int, Clock::duration>>{{1, seconds(1)}, {2, seconds(3)}, {2, seconds(4)}}));
}

TEST_F(Channels, WatchReceiverStartsFromWhatItHasSeen) {
  auto [tx, rx] = watch<std::string>("a");
  EXPECT_FALSE(rx.has_changed());
  tx.send("b");
  auto late = tx.subscribe();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), "b");
  EXPECT_FALSE(rx.has_changed());
}

}  // namespace
}  // namespace parlino::rt
