/*
 * Runs coroutine tasks and blocking jobs on a real Runtime and checks how they end: with a value,
 * an exception, an abort or a shutdown. A test starts work through spawn or block_on, then reads
 * the outcome from the join result, the handle, or an atomic flag set by the work itself. State
 * shared with tasks belongs to the test body and is mostly reached by pointer, so the tasks using
 * it have to be finished before it goes out of scope.
 */
#include <atomic>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/log.h"
#include "core/runtime.h"

namespace parlino::rt {
namespace {

using namespace std::chrono_literals;

// Sets a flag when destroyed, to see that an aborted task unwinds.
struct DropFlag {
  std::atomic<bool>* flag;
  ~DropFlag() { flag->store(true); }
};

Task<int> answer() { co_return 42; }

Task<int> wait_forever(std::atomic<bool>* dropped, Receiver<int>* never) {
  // The guard lives in the coroutine frame, so it sets the flag when the frame is destroyed in
  // mid-wait, not just on a normal return.
  DropFlag guard{dropped};
  // The tests keep the sending end in scope and send nothing, so only an abort ends this wait.
  auto v = co_await never->recv();
  co_return v.value_or(-1);
}

TEST(Task, SpawnJoinYieldsValue) {
  Runtime runtime;
  auto result = runtime.block_on([]() -> Task<Result<int>> {
    auto handle = spawn(answer());
    co_return co_await handle.join();
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
}

TEST(Task, AbortRunsDestructorsAndJoinReportsAborted) {
  Runtime runtime;
  std::atomic<bool> dropped{false};
  auto [tx, rx] = channel<int>();
  auto result = runtime.block_on([](std::atomic<bool>* dropped, Receiver<int>* rx) -> Task<Result<int>> {
    auto handle = spawn(wait_forever(dropped, rx));
    // Holds whether or not a worker has started the task yet: with nothing sent, it cannot end by
    // itself.
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    co_return co_await handle.join();
  }(&dropped, &rx));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find<Aborted>(), nullptr);
  EXPECT_TRUE(dropped.load());
}

// A task's own reference lets another thread abort it and block until its frames have unwound.
TEST(Task, TheCurrentTaskIsAbortedAndAwaitedThroughItsReference) {
  Runtime runtime;
  CurrentRuntime current(runtime);
  std::atomic<bool> dropped{false};
  auto [never_tx, never] = channel<int>();
  auto [refs_tx, refs] = channel<std::optional<TaskRef>>();
  auto body = [](std::atomic<bool>* dropped, Receiver<int>* never, Sender<std::optional<TaskRef>> refs) -> Task<int> {
    // The reference is obtained inside the task, so a channel has to carry it out to the test
    // thread.
    auto self = co_await current_task();
    (void)refs.send(std::move(self));
    co_return co_await wait_forever(dropped, never);
  };
  auto handle = runtime.spawn(body(&dropped, &never, std::move(refs_tx)));
  auto ref = runtime.block_on(refs.recv());
  // Two layers to check: the outer optional is empty if no message came, the inner one if the task
  // got no reference to itself.
  ASSERT_TRUE(ref && *ref);
  (*ref)->abort();
  (*ref)->wait_finished_blocking();
  EXPECT_TRUE(dropped.load());
  EXPECT_TRUE(handle.is_finished());
}

TEST(Task, DroppedHandleDetaches) {
  Runtime runtime;
  auto [tx, rx] = channel<std::string>();
  auto got = runtime.block_on([](Sender<std::string> tx, Receiver<std::string>* rx) -> Task<std::optional<std::string>> {
    {
      // The handle dies at the end of this block while the task still sleeps. The sender is a
      // parameter, not a capture, because the closure is a temporary that is gone after this
      // statement, whereas parameters live in the coroutine frame.
      auto handle = spawn([](Sender<std::string> tx) -> Task<void> {
        co_await sleep(1ms);
        tx.send("still ran");
      }(tx));
    }
    co_return co_await rx->recv();
  }(std::move(tx), &rx));
  EXPECT_EQ(got, "still ran");
}

TEST(Task, ExceptionBecomesTaskFailedAndBlockOnRethrows) {
  Runtime runtime;
  auto failing = []() -> Task<int> {
    throw std::runtime_error("boom");
    // Never reached, but co_return makes the lambda a coroutine; without it the throw would leave
    // the call failing() itself, before there is a task.
    co_return 0;
  };
  auto result = runtime.block_on([](auto failing) -> Task<Result<int>> {
    co_return co_await spawn(failing()).join();
  }(failing));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().find<TaskFailed>(), nullptr);
  EXPECT_EQ(result.error().find<TaskFailed>()->what, "boom");
  // Run directly by block_on, the same coroutine gives back the original exception type instead of
  // a TaskFailed that holds its text.
  EXPECT_THROW(runtime.block_on(failing()), std::runtime_error);
}

TEST(Task, ShutdownAbortsLiveTasksAndRefusesNewOnes) {
  // Flag and channel are declared outside the block so that they outlive the runtime whose task
  // points to them.
  std::atomic<bool> dropped{false};
  auto [tx, rx] = channel<int>();
  {
    Runtime runtime(Options{.shutdown_timeout = 2s});
    auto handle = runtime.spawn(wait_forever(&dropped, &rx));
    runtime.shutdown();
    EXPECT_TRUE(handle.is_finished());
    EXPECT_TRUE(dropped.load());
    auto late = runtime.spawn(answer());
    EXPECT_TRUE(late.is_finished());
  }
}

TEST(Task, CurrentRuntimeIsScoped) {
  Runtime outer;
  Runtime inner;
  EXPECT_EQ(Runtime::try_current(), nullptr);
  {
    CurrentRuntime a(outer);
    {
      CurrentRuntime b(inner);
      EXPECT_EQ(&Runtime::current(), &inner);
    }
    EXPECT_EQ(&Runtime::current(), &outer);
  }
  EXPECT_EQ(Runtime::try_current(), nullptr);
  // On a worker thread the task's own runtime is current.
  EXPECT_TRUE(outer.block_on([](Runtime* expected) -> Task<bool> { co_return &Runtime::current() == expected; }(&outer)));
}

TEST(Blocking, SpawnBlockingRunsOnThePoolAndPropagates) {
  Runtime runtime;
  auto [name, value] = runtime.block_on([]() -> Task<std::pair<std::string, int>> {
    co_return co_await spawn_blocking([] {
      // Linux limits a thread name to 16 bytes with its terminator, so the buffer holds any name
      // whole.
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      return std::pair<std::string, int>(buf, 7);
    });
  }());
  EXPECT_EQ(name, "rt-blocking");
  EXPECT_EQ(value, 7);
  EXPECT_THROW(runtime.block_on(spawn_blocking([]() -> int { throw std::logic_error("bad"); })), std::logic_error);
}

// The shutdown returns after its time-out; the job's thread is joined when the runtime goes, so
// no thread of the pool outlives it.
TEST(Blocking, ShutdownIsBoundedByAStuckJobThatTheRuntimesEndJoins) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  std::atomic<bool> finished{false};
  log::Capture capture("parlino_client::runtime=warn");
  {
    Runtime runtime(Options{.shutdown_timeout = 20ms});
    // The gate is a shared_future because it is captured by copy, and the job must stay copyable
    // to be passed on as an lvalue.
    auto job = [gate, &started, &finished] {
      started.set_value();
      gate.wait();
      finished.store(true);
    };
    runtime.spawn(spawn_blocking(job));
    // Shutdown must meet a job that is already running; without this wait it could come before a
    // pool thread has picked the job up.
    started.get_future().wait();
    runtime.shutdown();
    EXPECT_EQ(capture.with_message("blocking jobs still running at shutdown").size(), 1u);
    EXPECT_FALSE(finished.load());
    // Has to come before the block ends: the runtime's destructor joins the job's thread, which
    // waits on this gate.
    release.set_value();
  }
  EXPECT_TRUE(finished.load());
}

// A polling job ends with its task: at shutdown it sees the stop, so nothing is left running.
TEST(Blocking, AStoppableJobSeesItsStopWhenTheAwaitingTaskIsAborted) {
  std::promise<void> started;
  std::atomic<bool> stopped{false};
  log::Capture capture("parlino_client::runtime=warn");
  {
    Runtime runtime(Options{.shutdown_timeout = 5s});
    auto job = [&started, &stopped](std::stop_token stop) {
      started.set_value();
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped.store(true);
      return 1;
    };
    runtime.spawn(spawn_blocking_stoppable(job));
    started.get_future().wait();
    EXPECT_FALSE(stopped.load());
    runtime.shutdown();
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(capture.with_message("blocking jobs still running at shutdown").empty());
  }
  // After a normal end the job's value comes back and its token is stopped only then.
  Runtime runtime;
  // A copy of the token outlives the job, so the stop can be looked at after block_on has
  // returned.
  std::stop_token seen;
  EXPECT_EQ(runtime.block_on(spawn_blocking_stoppable([&seen](std::stop_token stop) {
              seen = stop;
              return stop.stop_requested() ? 0 : 2;
            })),
            2);
  EXPECT_TRUE(seen.stop_requested());
}

}  // namespace
}  // namespace parlino::rt
