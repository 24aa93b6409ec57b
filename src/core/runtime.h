// The asynchronous runtime: C++20 coroutine tasks on Boost.Asio worker threads, timers on one
// clock (rt::Clock), and a separate pool for blocking work (SQLite, files, other blocking calls).
//
//   rt::Runtime runtime;                      // N worker threads + a blocking pool
//   rt::CurrentRuntime current(runtime);      // process-wide current runtime (entry, tests)
//   int n = runtime.block_on(count_things()); // runs a task to completion from a plain thread
//
//   rt::Task<int> count_things() {
//     auto handle = rt::spawn(worker());                  // runs concurrently
//     co_await rt::sleep(std::chrono::seconds(1));
//     auto rows = co_await rt::spawn_blocking([] { return query_rows(); });
//     auto r = co_await rt::timeout(std::chrono::seconds(15), fetch());  // Result<T>; Elapsed on expiry
//     Result<int> joined = co_await handle.join();         // value, Aborted or TaskFailed
//     ...
//   }
//
// Tasks. Every spawned task runs on its own strand of the runtime's io_context, so a task never
// runs on two threads at once while different tasks run in parallel. abort() cancels the task at
// its next suspension point: the pending operation completes with operation_aborted, the
// exception unwinds the coroutine frames (destructors run) and join() reports Aborted. Dropping a
// JoinHandle detaches the task; it keeps running. An exception escaping a task is logged and
// reported by join() as TaskFailed; block_on() rethrows it.
//
// Waiting on several sources: Asio's awaitable operators, in the .cpp that needs them:
//   using namespace boost::asio::experimental::awaitable_operators;
//   auto which = co_await (rx.recv() || rt::sleep(std::chrono::seconds(5)));  // std::variant
// The first to complete wins and the others are cancelled and awaited before `||` returns. The
// runtime's receives are cancel-safe: a loser that was already woken leaves its value queued.
// Note that `||` only returns once one side *succeeds*: for time bounds use rt::timeout().
//
// Paused time. A runtime created with Options::start_paused has virtual time and one worker
// thread (the driver). Its timers do not go through Asio's timer queue: that queue computes the
// reactor's wait from the clock's now() when a timer is scheduled and, on Linux, arms a timerfd
// with a real-time duration, re-armed only when the earliest timer changes; a clock that jumps
// would fire nothing until the real timerfd expired. Instead a paused runtime keeps its own timer
// queue ordered by (deadline, arrival) and fires it explicitly:
//   - rt::advance(d) (a task, awaited from a test task) moves time in steps: it waits until the
//     runtime is idle, moves time to the next deadline at or before now+d, fires every timer due
//     then, lets the woken tasks run until idle again, and repeats; finally now = now+d. So every
//     task woken by a timer sees Clock::now() equal to its own deadline, and exactly the timers
//     due by now+d fire. advance(0s) just lets every runnable task run until idle.
//   - with auto-advance (the default), whenever the driver finds nothing runnable and no blocking
//     work in flight, it moves time to the earliest deadline and fires those timers, like tokio's
//     paused clock. "Idle" is decided on the driver thread: after reading the in-flight count as
//     zero it polls the io_context once more, and blocking jobs post their completion before they
//     leave the count, so a completion can never be overtaken by a time jump.
// Code outside the runtime that completes work for a task (a client library's own thread, a test
// server) holds an ExternalWork guard meanwhile, which counts as blocking work in flight.
// In real time the runtime's timers wait on its timer thread ("rt-timer"), on the same epoch as
// Clock, which wakes each due task with one post to its strand; only rt timers follow paused
// time (Asio objects used directly, such as Beast stream timeouts, run on real time).
//
// Shutdown (destructor or shutdown()): new tasks are refused (their handles report Aborted),
// every live task is aborted, the runtime waits up to Options::shutdown_timeout for them to end,
// queued blocking jobs are dropped, running ones get the rest of the time, then the worker
// threads are joined. Blocking threads still busy after the timeout are joined when the runtime is
// destroyed (a job ends on its own time bound).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/clock.h"
#include "core/error.h"
#include "core/task.h"

namespace parlino::rt {

// join() of a task that was aborted (or refused because the runtime was shutting down).
struct Aborted {};
std::string display_text(const Aborted&);

// join() of a task that ended with an exception.
struct TaskFailed {
  std::string what;
};
std::string display_text(const TaskFailed& e);

// timeout() expired.
struct Elapsed {
  Clock::duration limit;
};
std::string display_text(const Elapsed&);

struct Options {
  unsigned worker_threads = 0;  // 0: one per core, at least 2. A paused runtime has exactly 1.
  unsigned max_blocking_threads = 16;  // started on demand
  bool start_paused = false;
  bool auto_advance = true;  // paused time only
  std::chrono::steady_clock::duration shutdown_timeout = std::chrono::seconds(5);
};

template <class T>
class JoinHandle;
class Runtime;

namespace detail {

struct RuntimeImpl;

// The timers of a runtime: its paused clock, or in real time its timer thread.
class Deadlines {
 public:
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  virtual ~Deadlines() = default;
  virtual Key add(Clock::time_point deadline, std::shared_ptr<Wakeup> wakeup) = 0;
  virtual void remove(const Key& key) = 0;
};

// Notifies `wakeup` at `deadline` of the current runtime's time (at once when it has passed),
// unless the watch is dropped first. What a timer of the runtime waits on.
class DeadlineWatch {
 public:
  DeadlineWatch(Clock::time_point deadline, std::shared_ptr<Wakeup> wakeup);
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

 private:
  Deadlines* deadlines_ = nullptr;
  Deadlines::Key key_{};
};

class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore();
  virtual ~TaskCore();

  void abort();
  bool is_finished() const noexcept;
  Task<void> wait_finished();  // cancellable
  // Registers `wakeup` to be notified when the task finishes; none when it has finished already.
  std::optional<WaiterList::Registration> watch(const std::shared_ptr<Wakeup>& wakeup);
  void wait_finished_blocking();
  // After a finish without a value: Aborted or TaskFailed.
  Error failure() const;
  // After a finish without a value: rethrows the task's exception, or operation_aborted.
  [[noreturn]] void rethrow() const;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

template <class T>
class JoinState final : public TaskCore {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  Result<T> take() {
    if (taken_) fatal("task result taken twice");
    taken_ = true;
    if (!value) return fail(failure());
    if constexpr (std::is_void_v<T>)
      return typename Result<T>::Base();
    else
      return std::move(*value);
  }

  std::optional<Stored> value;  // written by the task before it finishes

 private:
  bool taken_ = false;
};

template <class T>
Task<void> run_into(Task<T> task, std::shared_ptr<JoinState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->value.emplace();
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

template <class T>
Task<Result<T>> join_state(std::shared_ptr<JoinState<T>> state) {
  co_await state->wait_finished();
  co_await cancellation_point();
  co_return state->take();
}

void submit_blocking(std::move_only_function<void()> job);
Task<bool> finish_before(Task<void> body, Clock::time_point deadline);

}  // namespace detail

// The handle of a spawned task. Move-only; dropping it detaches the task (it is not aborted).
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;

  // Cancels the task at its next suspension point. No effect once it has finished.
  void abort() {
    if (state_) state_->abort();
  }
  bool is_finished() const noexcept { return state_ && state_->is_finished(); }
  // Registers `wakeup` to be notified when the task finishes; none when it has finished already.
  std::optional<detail::WaiterList::Registration> watch(const std::shared_ptr<detail::Wakeup>& wakeup) {
    if (!state_) fatal("watch() on an empty task handle");
    return state_->watch(wakeup);
  }
  // Waits for the task: its value, or an error holding Aborted or TaskFailed. At most once.
  Task<Result<T>> join() {
    if (!state_) fatal("join() on an empty task handle");
    return detail::join_state(state_);
  }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class Runtime;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::JoinState<T>> state_;
};

// What an owner keeps of a task that uses it: the task's abort and a blocking wait for its end.
class TaskRef {
 public:
  void abort() { core_->abort(); }
  // Blocks until the task has ended (its frames unwound); never from a worker thread of its runtime.
  void wait_finished_blocking() const { core_->wait_finished_blocking(); }

 private:
  friend struct detail::RuntimeImpl;
  explicit TaskRef(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::TaskCore> core_;
};

// The spawned task that calls this; none outside the current runtime's tasks.
Task<std::optional<TaskRef>> current_task();

class Runtime {
 public:
  explicit Runtime(Options options = {});
  ~Runtime();  // shutdown(), then joins the blocking threads still busy
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime of the calling worker thread, else the process-wide current one; fatal if none.
  static Runtime& current();
  static Runtime* try_current() noexcept;

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    auto state = std::make_shared<detail::JoinState<T>>();
    spawn_core(state, detail::run_into(std::move(task), state));
    return JoinHandle<T>(std::move(state));
  }

  // Runs `task` to completion, blocking the calling thread, which must not be a worker thread.
  // Returns its value; rethrows its exception.
  template <class T>
  T block_on(Task<T> task) {
    check_block_on_thread();
    auto state = spawn(std::move(task)).state_;
    state->wait_finished_blocking();
    if (!state->value) state->rethrow();
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
  }

  void shutdown();
  bool is_paused() const noexcept;
  Clock::time_point now() const noexcept;
  // Fatal on a runtime worker thread, where a thread that blocks stalls the runtime.
  void check_block_on_thread() const;

 private:
  friend struct detail::RuntimeImpl;
  friend class ExternalWork;
  friend void detail::submit_blocking(std::move_only_function<void()> job);
  friend Task<void> advance(Clock::duration d);
  friend class detail::DeadlineWatch;
  friend Task<std::optional<TaskRef>> current_task();

  void spawn_core(std::shared_ptr<detail::TaskCore> core, Task<void> body);

  std::unique_ptr<detail::RuntimeImpl> impl_;
};

// Makes `runtime` the process-wide current runtime for the life of this object (the process
// entry holds one; tests may nest their own).
class CurrentRuntime {
 public:
  explicit CurrentRuntime(Runtime& runtime);
  ~CurrentRuntime();
  CurrentRuntime(const CurrentRuntime&) = delete;
  CurrentRuntime& operator=(const CurrentRuntime&) = delete;

 private:
  Runtime* previous_;
};

// Counts as blocking work in flight while it lives, holding off auto-advance of paused time.
// Work done for a task outside the runtime's threads holds one until it has posted its result.
class ExternalWork {
 public:
  explicit ExternalWork(Runtime& runtime = Runtime::current());
  ExternalWork(ExternalWork&& other) noexcept = default;
  ExternalWork& operator=(ExternalWork&&) = delete;
  ~ExternalWork();

 private:
  struct Counter;
  std::shared_ptr<Counter> counter_;
};

// Spawns on the current runtime.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return Runtime::current().spawn(std::move(task));
}

Task<void> sleep_until(Clock::time_point deadline);
Task<void> sleep(Clock::duration d);

// Paused time only: moves virtual time forward by `d`, firing due timers in order and letting
// woken tasks run until idle after each (see the header comment).
Task<void> advance(Clock::duration d);

template <class T>
struct TimeoutResultOf {
  using type = Result<T>;
};
template <class U>
struct TimeoutResultOf<Result<U>> {
  using type = Result<U>;
};

// Runs `task` with a time limit. On expiry the task is cancelled (its destructors have run when
// this returns) and the result is an error holding Elapsed. A task that itself returns Result<U>
// gives Result<U>, with Elapsed as one more possible error.
template <class T>
Task<typename TimeoutResultOf<T>::type> timeout(Clock::duration limit, Task<T> task) {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> out;
  auto body = [](Task<T> t, std::optional<Stored>* o) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      o->emplace();
    } else {
      o->emplace(co_await std::move(t));
    }
  };
  if (!co_await detail::finish_before(body(std::move(task), &out), Clock::now() + limit))
    co_return fail(Elapsed{limit});
  if constexpr (std::is_void_v<T>)
    co_return typename Result<void>::Base();
  else
    co_return std::move(*out);
}

// Ticks at start, start + period, start + 2 * period ... Ticks missed while the caller was busy
// are skipped (the next tick is the next instant on the grid after now), or with Burst delivered
// at once one after another.
class Interval {
 public:
  enum class MissedTick { Skip, Burst };

  explicit Interval(Clock::duration period, MissedTick missed = MissedTick::Skip)
      : Interval(Clock::now(), period, missed) {}
  Interval(Clock::time_point start, Clock::duration period, MissedTick missed = MissedTick::Skip)
      : next_(start), period_(period), missed_(missed) {}

  // Waits for the next tick; returns the instant it was due.
  Task<Clock::time_point> tick();
  // The instant the next tick is due.
  Clock::time_point next() const { return next_; }
  // Takes the tick due at `now`, if any, without waiting.
  bool take_due(Clock::time_point now);

 private:
  void advance_past(Clock::time_point due, Clock::time_point now);

  Clock::time_point next_;
  Clock::duration period_;
  MissedTick missed_;
};

// Runs `f` on the blocking pool and returns its result (rethrowing its exception). If the
// awaiting task is aborted meanwhile, `f` still runs to its end and its result is dropped.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  struct Outcome {
    std::optional<Stored> value;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto wakeup = std::make_shared<detail::Wakeup>();
  detail::submit_blocking([outcome, wakeup, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        outcome->value.emplace();
      } else {
        outcome->value.emplace(f());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
    wakeup->notify();
  });
  co_await detail::Wakeup::wait(wakeup);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

// spawn_blocking for a job that waits or polls: `f(std::stop_token)` sees a stop requested as soon
// as the awaiting task ends, by an abort (as at shutdown) or otherwise, and should return soon.
template <class F>
Task<std::invoke_result_t<F&, std::stop_token>> spawn_blocking_stoppable(F f) {
  std::stop_source source;
  struct StopOnExit {
    std::stop_source& source;
    ~StopOnExit() { source.request_stop(); }
  } stop_on_exit{source};
  auto job = [f = std::move(f), token = source.get_token()]() mutable { return f(token); };
  co_return co_await spawn_blocking(std::move(job));
}

}  // namespace parlino::rt
