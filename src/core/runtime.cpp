#include "core/runtime.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/file_io.h"
#include "core/log.h"
#include "core/named_thread.h"

namespace asio = boost::asio;

namespace parlino::rt {

namespace {

constexpr std::string_view kTarget = "parlino_client::runtime";
constexpr std::string_view kWorkerThreadName = "rt-worker";
constexpr std::string_view kBlockingThreadName = "rt-blocking";
constexpr std::string_view kTimerThreadName = "rt-timer";

thread_local Runtime* tl_runtime = nullptr;  // set on the runtime's worker threads
std::atomic<Runtime*> g_current{nullptr};

Runtime* runtime_or_null() noexcept { return tl_runtime ? tl_runtime : g_current.load(); }

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string display_text(const Aborted&) { return "task was aborted"; }
std::string display_text(const TaskFailed& e) { return "task failed: " + e.what; }
std::string display_text(const Elapsed&) { return "deadline has elapsed"; }

Clock::time_point Clock::now() noexcept {
  if (Runtime* r = runtime_or_null()) return r->now();
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

namespace detail {

// Blocking work in flight (jobs on the blocking pool, ExternalWork guards). The driver of a
// paused runtime is woken when the count drops to zero, so that it can reconsider auto-advance.
struct Activity {
  std::atomic<long> in_flight{0};
  std::mutex m;
  asio::io_context* wake = nullptr;  // paused runtimes only; cleared at shutdown

  void begin() { in_flight.fetch_add(1); }
  void end() {
    if (in_flight.fetch_sub(1) != 1) return;
    std::lock_guard lock(m);
    if (wake) asio::post(*wake, [] {});
  }
};

class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  explicit BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(m_);
    if (closed_) return;
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      ++alive_;
      threads_.push_back(spawn_named_thread(std::string(kBlockingThreadName),
                                            [self = shared_from_this()] { self->work(); }));
    } else {
      work_cv_.notify_one();
    }
  }

  // Drops queued jobs and waits until `deadline` for running ones; threads still busy then are
  // kept for join_stragglers().
  void shutdown(std::chrono::steady_clock::time_point deadline) {
    std::deque<std::move_only_function<void()>> dropped;
    std::vector<std::thread> threads;
    bool all_exited;
    {
      std::unique_lock lock(m_);
      closed_ = true;
      dropped.swap(queue_);
      work_cv_.notify_all();
      all_exited = exit_cv_.wait_until(lock, deadline, [&] { return alive_ == 0; });
      threads.swap(threads_);
      if (!all_exited) log::warn(kTarget, "blocking jobs still running at shutdown", {{"threads", alive_}});
    }
    if (all_exited) {
      for (auto& t : threads) t.join();
      return;
    }
    std::lock_guard lock(m_);
    for (auto& t : threads) stragglers_.push_back(std::move(t));
  }

  // Joins the threads whose jobs outlasted the shutdown (each job ends on its own time bound).
  void join_stragglers() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_);
      threads.swap(stragglers_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(m_);
        ++idle_;
        work_cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) break;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
    std::lock_guard lock(m_);
    --alive_;
    exit_cv_.notify_all();
  }

  const std::size_t max_threads_;
  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> stragglers_;  // busy past the shutdown, joined by the runtime's end
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;
  bool closed_ = false;
};

// Deadlines waited on, in (deadline, arrival) order, each with the wake-up it gives.
class TimerQueue : public Deadlines {
 public:
  Key add(Clock::time_point deadline, std::shared_ptr<Wakeup> wakeup) override {
    Key key;
    {
      std::lock_guard lock(m_);
      key = {deadline, next_seq_++};
      timers_.emplace(key, std::move(wakeup));
      if (timers_.begin()->first != key) return key;
    }
    added_earliest(deadline);
    return key;
  }

  void remove(const Key& key) override {
    std::lock_guard lock(m_);
    timers_.erase(key);
  }

 protected:
  // The earliest deadline changed to `deadline` (called without the lock).
  virtual void added_earliest(Clock::time_point deadline) { (void)deadline; }

  // Under m_: takes out every timer due at `deadline` or before, in order.
  std::vector<std::shared_ptr<Wakeup>> take_due(Clock::time_point deadline) {
    std::vector<std::shared_ptr<Wakeup>> due;
    while (!timers_.empty() && timers_.begin()->first.first <= deadline) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    return due;
  }

  std::mutex m_;
  std::map<Key, std::shared_ptr<Wakeup>> timers_;

 private:
  std::uint64_t next_seq_ = 0;
};

// Virtual time of a paused runtime and its timer queue.
class PausedClock final : public TimerQueue {
 public:
  explicit PausedClock(bool auto_advance)
      : auto_advance_(auto_advance), now_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

  bool auto_advance() const noexcept { return auto_advance_; }
  Clock::time_point now() const noexcept { return Clock::time_point(Clock::duration(now_.load())); }

  void move_to(Clock::time_point t) {
    std::lock_guard lock(m_);
    if (t > now()) now_.store(t.time_since_epoch().count());
  }

  // Moves time to the earliest deadline at or before `limit` and fires every timer due then, in
  // deadline and arrival order. False when no timer is due by `limit`.
  bool fire_next(Clock::time_point limit) {
    std::vector<std::shared_ptr<Wakeup>> due;
    {
      std::lock_guard lock(m_);
      if (timers_.empty() || timers_.begin()->first.first > limit) return false;
      const Clock::time_point deadline = timers_.begin()->first.first;
      if (deadline > now()) now_.store(deadline.time_since_epoch().count());
      due = take_due(deadline);
    }
    for (auto& w : due) w->notify();
    return true;
  }

  // Completes when the driver next finds the runtime idle.
  Task<void> wait_idle() {
    auto wakeup = std::make_shared<Wakeup>();
    auto registration = idle_waiters_.add(wakeup);
    co_await Wakeup::wait(wakeup);
  }
  bool wake_idle_waiters() { return idle_waiters_.notify_all() > 0; }

 private:
  const bool auto_advance_;
  std::atomic<Clock::rep> now_;
  WaiterList idle_waiters_;
};

// Real time: one thread ("rt-timer") waits on a timerfd armed at the earliest deadline and wakes
// the tasks whose deadline has come, each with one post to its strand. A new earliest deadline
// re-arms the timerfd without waking the thread (a task woken by a tick usually sets its next one
// at once). Asio's timers would wake the worker that runs the reactor, which hands the reactor to
// a second worker before it runs the completion.
class RealTimers final : public TimerQueue {
 public:
  RealTimers()
      : timer_fd_(checked(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK))),
        stop_fd_(checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))),
        thread_(spawn_named_thread(std::string(kTimerThreadName), [this] { run(); })) {}
  ~RealTimers() override { stop(); }

  // Ends the timer thread: no wakeup is posted after it returns (the runtime's shutdown calls it
  // before its strands go, as a post to a destroyed strand reads freed memory). The deadlines stay
  // registered until the queue itself goes.
  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  static file_io::UniqueFd checked(int fd) {
    if (fd < 0) fatal(fmt::format("the runtime's timer could not be created: {}", std::strerror(errno)));
    return file_io::UniqueFd(fd);
  }

  void added_earliest(Clock::time_point) override {
    std::lock_guard lock(m_);
    arm();
  }

  // Under m_: the timerfd at the earliest deadline, or disarmed without one.
  void arm() {
    itimerspec spec{};
    if (!timers_.empty()) {
      const auto since = timers_.begin()->first.first.time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
      spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
      spec.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
      if (spec.it_value.tv_sec <= 0 && spec.it_value.tv_nsec <= 0) spec.it_value.tv_nsec = 1;  // zero disarms
    }
    if (::timerfd_settime(timer_fd_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
      fatal(fmt::format("the runtime's timer could not be armed: {}", std::strerror(errno)));
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{timer_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        fatal(fmt::format("the runtime's timer could not wait: {}", std::strerror(errno)));
      }
      if (fds[1].revents != 0) return;
      std::uint64_t expirations = 0;
      (void)!::read(timer_fd_.get(), &expirations, sizeof expirations);
      std::vector<std::shared_ptr<Wakeup>> due;
      {
        std::lock_guard lock(m_);
        due = take_due(Clock::time_point(std::chrono::steady_clock::now().time_since_epoch()));
        arm();
      }
      for (auto& w : due) w->notify();
    }
  }

  file_io::UniqueFd timer_fd_;
  file_io::UniqueFd stop_fd_;
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace detail

struct detail::TaskCore::Impl {
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  asio::cancellation_signal signal;  // used on the strand only
  mutable std::mutex m;
  std::condition_variable finished_cv;
  std::atomic<bool> finished{false};
  bool abort_requested = false;
  std::exception_ptr exception;
  WaiterList joiners;

  void finish(std::exception_ptr e, bool log_failure) {
    {
      std::lock_guard lock(m);
      exception = e;
      finished.store(true);
      if (e && !abort_requested && log_failure)
        log::error(kTarget, "task failed", {{"error", describe(e)}});
    }
    finished_cv.notify_all();
    joiners.notify_all();
  }
};

struct detail::RuntimeImpl {
  RuntimeImpl(Runtime& owner, const Options& o)
      : self(owner),
        options(o),
        activity(std::make_shared<Activity>()),
        blocking(std::make_shared<BlockingPool>(o.max_blocking_threads)),
        paused(o.start_paused ? std::make_unique<PausedClock>(o.auto_advance) : nullptr),
        timers(o.start_paused ? nullptr : std::make_unique<RealTimers>()),
        ctx(o.start_paused ? 1 : static_cast<int>(worker_count(o))),
        work(asio::make_work_guard(ctx)) {
    if (paused) {
      activity->wake = &ctx;
      workers.push_back(spawn_named_thread(std::string(kWorkerThreadName), [this] { drive_paused(); }));
    } else {
      for (unsigned i = 0; i < worker_count(o); ++i)
        workers.push_back(spawn_named_thread(std::string(kWorkerThreadName), [this] { run_worker(); }));
    }
  }

  static unsigned worker_count(const Options& o) {
    return o.worker_threads ? o.worker_threads : std::max(2u, std::thread::hardware_concurrency());
  }

  void run_worker() {
    tl_runtime = &self;
    for (;;) {
      try {
        ctx.run();
        break;
      } catch (const std::exception& e) {
        log::error(kTarget, "handler threw on a worker thread", {{"error", e.what()}});
      }
    }
    tl_runtime = nullptr;
  }

  // The single thread of a paused runtime: runs handlers, and when none is runnable and no
  // blocking work is in flight, wakes idle waiters (advance()) or auto-advances time.
  void drive_paused() {
    tl_runtime = &self;
    while (!ctx.stopped()) {
      if (ctx.poll_one() > 0) continue;
      if (activity->in_flight.load() == 0) {
        // Blocking jobs post their completion before leaving the count: look once more.
        if (ctx.poll_one() > 0) continue;
        if (paused->wake_idle_waiters()) continue;
        if (paused->auto_advance() && paused->fire_next(Clock::time_point::max())) continue;
      }
      ctx.run_one();  // sleeps until something is posted
    }
    tl_runtime = nullptr;
  }

  void spawn(std::shared_ptr<TaskCore> core, Task<void> body) {
    auto& ci = core->impl();
    ci.strand.emplace(asio::make_strand(ctx));
    {
      std::lock_guard lock(tasks_m);
      if (closed) {
        {
          std::lock_guard core_lock(ci.m);
          ci.abort_requested = true;
        }
        ci.finish(nullptr, false);
        return;
      }
      tasks.insert(core);
    }
    // Posted, so that spawn() never runs the new task inside the caller.
    asio::post(*ci.strand, [this, core, body = std::move(body)]() mutable {
      auto& ci = core->impl();
      asio::co_spawn(*ci.strand, std::move(body),
                     asio::bind_cancellation_slot(
                         ci.signal.slot(), asio::bind_executor(*ci.strand, [this, core](std::exception_ptr e) {
                           auto& ci = core->impl();
                           ci.signal.slot().clear();
                           ci.finish(e, true);
                           std::lock_guard lock(tasks_m);
                           tasks.erase(core);
                           tasks_cv.notify_all();
                         })));
    });
  }

  void shutdown() {
    if (tl_runtime == &self) fatal("runtime shut down from its own worker thread");
    if (stopped.exchange(true)) return;
    const auto deadline = std::chrono::steady_clock::now() + options.shutdown_timeout;
    std::vector<std::shared_ptr<TaskCore>> live;
    {
      std::lock_guard lock(tasks_m);
      closed = true;
      live.assign(tasks.begin(), tasks.end());
    }
    for (auto& t : live) t->abort();
    live.clear();
    {
      std::unique_lock lock(tasks_m);
      if (!tasks_cv.wait_until(lock, deadline, [&] { return tasks.empty(); }))
        log::warn(kTarget, "tasks still running at shutdown", {{"tasks", tasks.size()}});
    }
    blocking->shutdown(deadline);
    {
      std::lock_guard lock(activity->m);
      activity->wake = nullptr;
    }
    work.reset();
    ctx.stop();
    for (auto& w : workers) w.join();
    workers.clear();
    if (timers) timers->stop();
    Runtime* expected = &self;
    g_current.compare_exchange_strong(expected, nullptr);
  }

  // The live task that runs on `strand`.
  std::optional<TaskRef> task_on(const asio::strand<asio::io_context::executor_type>& strand) {
    std::lock_guard lock(tasks_m);
    for (const auto& core : tasks)
      if (core->impl().strand && *core->impl().strand == strand) return TaskRef(core);
    return std::nullopt;
  }

  Runtime& self;
  const Options options;
  std::atomic<bool> stopped{false};
  std::mutex tasks_m;
  std::condition_variable tasks_cv;
  std::unordered_set<std::shared_ptr<TaskCore>> tasks;
  bool closed = false;
  std::shared_ptr<Activity> activity;
  std::shared_ptr<BlockingPool> blocking;
  std::unique_ptr<PausedClock> paused;
  std::unique_ptr<RealTimers> timers;  // real time only
  // Destroyed before the members above: handlers it still holds may touch them.
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
};

// ---- TaskCore ----

detail::TaskCore::TaskCore() : impl_(std::make_unique<Impl>()) {}
detail::TaskCore::~TaskCore() = default;

void detail::TaskCore::abort() {
  std::lock_guard lock(impl_->m);
  if (impl_->finished.load() || impl_->abort_requested) return;
  impl_->abort_requested = true;
  // Cancellation signals are not thread-safe: emit on the task's strand.
  asio::post(*impl_->strand, [self = shared_from_this()] {
    auto& i = *self->impl_;
    if (i.finished.load()) return;
    i.signal.emit(asio::cancellation_type::terminal);
  });
}

bool detail::TaskCore::is_finished() const noexcept { return impl_->finished.load(); }

Task<void> detail::TaskCore::wait_finished() {
  auto wakeup = std::make_shared<Wakeup>();
  std::optional<WaiterList::Registration> registration;
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->finished.load()) registration.emplace(impl_->joiners.add(wakeup));
  }
  if (registration) co_await Wakeup::wait(wakeup);
}

std::optional<detail::WaiterList::Registration> detail::TaskCore::watch(const std::shared_ptr<Wakeup>& wakeup) {
  std::lock_guard lock(impl_->m);
  if (impl_->finished.load()) return std::nullopt;
  return impl_->joiners.add(wakeup, shared_from_this());
}

void detail::TaskCore::wait_finished_blocking() {
  // A worker that waits may be the one the task needs (a paused runtime has one).
  if (tl_runtime && !impl_->finished.load()) fatal("a task awaited from a runtime worker thread");
  std::unique_lock lock(impl_->m);
  impl_->finished_cv.wait(lock, [&] { return impl_->finished.load(); });
}

Error detail::TaskCore::failure() const {
  std::lock_guard lock(impl_->m);
  if (impl_->abort_requested) return Error(Aborted{});
  return Error(TaskFailed{impl_->exception ? describe(impl_->exception) : "no result"});
}

void detail::TaskCore::rethrow() const {
  std::exception_ptr e;
  {
    std::lock_guard lock(impl_->m);
    e = impl_->exception;
  }
  if (e) std::rethrow_exception(e);
  throw boost::system::system_error(asio::error::operation_aborted);
}

// ---- Runtime ----

Runtime::Runtime(Options options) : impl_(std::make_unique<detail::RuntimeImpl>(*this, options)) {}

Runtime::~Runtime() {
  shutdown();
  impl_->blocking->join_stragglers();
}

Runtime& Runtime::current() {
  if (Runtime* r = runtime_or_null()) return *r;
  fatal("no asynchronous runtime is current");
}

Runtime* Runtime::try_current() noexcept { return runtime_or_null(); }

void Runtime::shutdown() { impl_->shutdown(); }

bool Runtime::is_paused() const noexcept { return impl_->paused != nullptr; }

Clock::time_point Runtime::now() const noexcept {
  if (impl_->paused) return impl_->paused->now();
  return Clock::time_point(std::chrono::steady_clock::now().time_since_epoch());
}

void Runtime::spawn_core(std::shared_ptr<detail::TaskCore> core, Task<void> body) {
  impl_->spawn(std::move(core), std::move(body));
}

void Runtime::check_block_on_thread() const {
  if (tl_runtime) fatal("block_on() called from a runtime worker thread");
}

CurrentRuntime::CurrentRuntime(Runtime& runtime) : previous_(g_current.exchange(&runtime)) {}
CurrentRuntime::~CurrentRuntime() { g_current.store(previous_); }

struct ExternalWork::Counter {
  explicit Counter(std::shared_ptr<detail::Activity> a) : activity(std::move(a)) { activity->begin(); }
  ~Counter() { activity->end(); }
  std::shared_ptr<detail::Activity> activity;
};

ExternalWork::ExternalWork(Runtime& runtime)
    : counter_(std::make_shared<Counter>(runtime.impl_->activity)) {}
ExternalWork::~ExternalWork() = default;

void detail::submit_blocking(std::move_only_function<void()> job) {
  auto& impl = *Runtime::current().impl_;
  impl.activity->begin();
  impl.blocking->submit([job = std::move(job), activity = impl.activity]() mutable {
    job();
    // What the job holds goes before the work counts as done: its destructors are part of it (a
    // finish's input reports its session when the last holder lets it go).
    job = nullptr;
    activity->end();
  });
}

Task<std::optional<TaskRef>> current_task() {
  auto executor = co_await asio::this_coro::executor;
  const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
  auto* runtime = Runtime::try_current();
  if (!strand || !runtime) co_return std::nullopt;
  co_return runtime->impl_->task_on(*strand);
}

// ---- timers ----

detail::DeadlineWatch::DeadlineWatch(Clock::time_point deadline, std::shared_ptr<Wakeup> wakeup) {
  auto& impl = *Runtime::current().impl_;
  if (deadline <= impl.self.now()) {
    wakeup->notify();  // due already: the wait still yields once
    return;
  }
  deadlines_ = impl.paused ? static_cast<Deadlines*>(impl.paused.get()) : impl.timers.get();
  key_ = deadlines_->add(deadline, std::move(wakeup));
}

detail::DeadlineWatch::~DeadlineWatch() {
  if (deadlines_) deadlines_->remove(key_);
}

Task<void> sleep_until(Clock::time_point deadline) {
  auto wakeup = std::make_shared<detail::Wakeup>();
  detail::DeadlineWatch watch(deadline, wakeup);
  co_await detail::Wakeup::wait(wakeup);
}

Task<void> sleep(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

Task<void> advance(Clock::duration d) {
  auto& impl = *Runtime::current().impl_;
  if (!impl.paused) fatal("advance() needs a runtime with paused time");
  const Clock::time_point target = impl.paused->now() + d;
  for (;;) {
    co_await impl.paused->wait_idle();
    if (!impl.paused->fire_next(target)) break;
  }
  impl.paused->move_to(target);
}

Task<bool> detail::finish_before(Task<void> body, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, body_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(body), asio::deferred),
          asio::co_spawn(executor, sleep_until(deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (body_error) std::rethrow_exception(body_error);
    co_return true;
  }
  if (timer_error) std::rethrow_exception(timer_error);  // the caller itself was cancelled
  // A body that completed at the deadline without seeing the cancel has its result: it wins.
  co_return !body_error;
}

Task<Clock::time_point> Interval::tick() {
  co_await sleep_until(next_);
  const Clock::time_point due = next_;
  advance_past(due, Clock::now());
  co_return due;
}

bool Interval::take_due(Clock::time_point now) {
  if (now < next_) return false;
  advance_past(next_, now);
  return true;
}

void Interval::advance_past(Clock::time_point due, Clock::time_point now) {
  next_ += period_;
  if (missed_ == MissedTick::Skip && next_ <= now) next_ = now + period_ - (now - due) % period_;
}

}  // namespace parlino::rt
