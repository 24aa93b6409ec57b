/*
 * Watches the main thread from a thread of its own and logs a warning when it stops answering,
 * then another when it answers again. Callers note milestones, steps and page loads, and the
 * watchdog loop copies them into its warnings to show what was going on. The loop posts a ping to
 * the main thread, sleeps, then measures how old the last answer is. Notes and loop share state
 * through two mutexes and some atomics; begin() must win before a loop is started, and stop()
 * rules out later starts.
 */
#include "app/startup_watch.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/named_thread.h"
#include "shell/main_thread.h"

namespace parlino::app::startup_watch {
namespace {

constexpr std::string_view kTarget = "parlino_client::startup_watch";
constexpr std::uint64_t kStallAfterMs = 2000;
constexpr std::uint64_t kReportEveryMs = 4999;  // a report only when more than this has passed
constexpr std::chrono::milliseconds kWindowPoll{500};
constexpr std::chrono::milliseconds kRuntimePoll{1000};
constexpr std::uint64_t kWindowMs = 120'000;

constexpr std::array<std::string_view, 8> kKnownWindows = {
    "main", "settings", "voice-bar", "quick-dock", "answer-card", "rewrite-toast", "test-keyboard", "dictionary-notice"};

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The watchdog thread, and the wake-up that ends its sleep when the application stops it.
struct Runner {
  std::mutex m;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

// Never deleted, so no destructor meets a still joinable thread at exit, which would terminate the
// process.
Runner& runner() {
  static auto* r = new Runner;
  return *r;
}

// The first call fixes the zero point of elapsed_ms, whichever function makes it. The Watch is
// never deleted, so a ping still queued after stop() keeps a valid pointer.
Watch& global() {
  static const auto started = std::chrono::steady_clock::now();
  static Watch* watch = new Watch(Watch::Environment{
      .elapsed_ms =
          [] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                    .count());
          },
      .sleep =
          [](std::chrono::milliseconds d) {
            auto& r = runner();
            std::unique_lock lock(r.m);
            // The predicate makes a stop that came before the wait end it at once.
            r.wake.wait_for(lock, d, [&] { return r.stopping; });
          },
      .post_to_main =
          [](std::function<void()> job) {
            return shell::main_thread::run_with_app([job = std::move(job)](shell::App&) { job(); });
          },
      .main_waiting = [] { return shell::main_thread::loop_waiting(); },
  });
  return *watch;
}

}  // namespace

// Returns the table's own text or a literal, not the caller's label, so the result outlives the
// label. For example, "assistant-2" gives "assistant" and an unlisted label gives "other".
std::string_view window_name(std::string_view label) {
  for (auto known : kKnownWindows)
    if (label == known) return known;
  if (label.starts_with("assistant")) return "assistant";
  return "other";
}

void Watch::mark(std::string_view milestone) {
  auto now = env_.elapsed_ms();
  {
    std::lock_guard lock(milestone_mutex_);
    last_milestone_ = milestone;
  }
  log::info(kTarget, "startup_milestone",
            {{"startup_event", "milestone"}, {"startup_milestone", milestone}, {"elapsed_ms", now}});
}

void Watch::enter_step(std::string_view step) {
  std::lock_guard lock(milestone_mutex_);
  step_ = step;
}

void Watch::mark_page_load(std::string_view label, bool finished) {
  auto window = window_name(label);
  auto now = env_.elapsed_ms();
  {
    std::lock_guard lock(inflight_mutex_);
    if (!finished) {
      inflight_.push_back({window, now});
    } else {
      // Windows that share a name are not told apart: a finish removes the oldest entry, and one
      // without a start changes nothing.
      auto it = std::find_if(inflight_.begin(), inflight_.end(), [&](const Inflight& i) { return i.window == window; });
      if (it != inflight_.end()) inflight_.erase(it);
    }
  }
  log::info(kTarget, "startup_page_load",
            {{"startup_event", finished ? "page_load_finished" : "page_load_started"},
             {"startup_window", window},
             {"elapsed_ms", now}});
}

bool Watch::begin() {
  if (running_.exchange(true)) return false;
  // Silence is counted from here, not from time zero.
  last_pong_ms_.store(env_.elapsed_ms());
  return true;
}

void Watch::send_pong() {
  last_pong_ms_.store(env_.elapsed_ms());
  ping_pending_.store(false);
}

// At most one ping is outstanding, so a blocked main thread does not collect a queue of them. The
// end of the start-up window does not end the watch; it slows the polling and changes the reported
// phase to "runtime".
void Watch::run_loop() {
  const std::uint64_t window_end = env_.elapsed_ms() + kWindowMs;
  bool stalled = false;
  std::uint64_t stall_start = 0;
  std::uint64_t last_report = 0;
  for (;;) {
    const bool window_passed = env_.elapsed_ms() >= window_end;
    // A loop waiting for events answers at once: it is counted as answered without waking it.
    if (env_.main_waiting && env_.main_waiting()) {
      last_pong_ms_.store(env_.elapsed_ms());
    } else if (!ping_pending_.exchange(true)) {
      if (!env_.post_to_main([this] { send_pong(); })) {
        // Cleared so that the next turn tries again; once the window has passed, a failed post
        // ends the run instead.
        ping_pending_.store(false);
        if (window_passed) break;
      }
    }
    env_.sleep(window_passed ? kRuntimePoll : kWindowPoll);
    if (stop_requested_.load()) break;

    const std::uint64_t now = env_.elapsed_ms();
    // The main thread may answer after `now` was read. With now 5000 and an answer at 5001, plain
    // unsigned subtraction would wrap and look like a huge stall; this gives 0.
    const std::uint64_t silent = saturating_sub(now, last_pong_ms_.load());
    std::string_view phase = "runtime";
    std::string_view step;
    {
      std::lock_guard lock(milestone_mutex_);
      if (!window_passed) phase = last_milestone_;
      step = step_;
    }
    std::string_view inflight_window = "none";
    std::uint64_t inflight_ms = 0;
    {
      std::lock_guard lock(inflight_mutex_);
      if (!inflight_.empty()) {
        inflight_window = inflight_.front().window;
        inflight_ms = saturating_sub(now, inflight_.front().started_ms);
      }
    }

    if (silent >= kStallAfterMs) {
      // The stall began at the last answer: with that at 10000 and now 12100, silent is 2100 and
      // the start is 10000. A report made at 12100 is repeated at 17100 at the earliest.
      if (!stalled) stall_start = saturating_sub(now, silent);
      stalled = true;
      if (saturating_sub(now, last_report) > kReportEveryMs) {
        last_report = now;
        log::warn(kTarget, "main_thread_stall",
                  {{"startup_event", "main_thread_stall"},
                   {"silent_ms", silent},
                   {"startup_milestone", phase},
                   {"startup_step", step},
                   {"inflight_window", inflight_window},
                   {"inflight_ms", inflight_ms},
                   {"elapsed_ms", now}});
      }
    } else if (stalled) {
      log::warn(kTarget, "main_thread_recovered",
                {{"startup_event", "main_thread_recovered"},
                 {"stalled_ms", saturating_sub(now, stall_start)},
                 {"startup_milestone", phase},
                 {"startup_step", step},
                 {"inflight_window", inflight_window},
                 {"inflight_ms", inflight_ms},
                 {"elapsed_ms", now}});
      stalled = false;
      // Lets the next stall be reported without waiting out the spacing from this one.
      last_report = 0;
    }
  }
  running_.store(false);
}

void mark(std::string_view milestone) { global().mark(milestone); }

void mark_page_load(std::string_view label, bool finished) { global().mark_page_load(label, finished); }

void enter_step(std::string_view step) { global().enter_step(step); }

void start() {
  Watch& watch = global();
  if (!watch.begin()) return;
  auto& r = runner();
  std::lock_guard lock(r.m);
  if (r.stopping) {
    watch.abandon();
    return;
  }
  // Assigning to a joinable thread would terminate the process. The loop clears running_ as its
  // last act, so this join is short.
  if (r.thread.joinable()) r.thread.join();  // an earlier run that has ended
  try {
    r.thread = rt::spawn_named_thread("startup-watch", [&watch] { watch.run_loop(); });
  } catch (const std::system_error& e) {
    watch.abandon();
    log::warn(kTarget, "could not start startup watchdog", {{"error", e.what()}});
  }
}

void stop() {
  auto& r = runner();
  std::thread thread;
  {
    std::lock_guard lock(r.m);
    r.stopping = true;
    global().request_stop();
    // Moved out to be joined after the lock is released: the watchdog needs this mutex to return
    // from its sleep, so joining under it would deadlock. A second stop() finds nothing to join.
    thread = std::move(r.thread);
  }
  r.wake.notify_all();
  if (thread.joinable()) thread.join();
}

}  // namespace parlino::app::startup_watch
