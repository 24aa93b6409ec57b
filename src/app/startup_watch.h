// Start-up milestones, page loads and the main-thread watchdog. Observes and logs only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace parlino::app::startup_watch {

// Records and logs a milestone (a static text such as "setup_start").
void mark(std::string_view milestone);
// Records the start (finished false) or end of a page load of the window with that label.
void mark_page_load(std::string_view label, bool finished);
// Names the set-up step the main thread runs now (a static text), "none" once the set-up is over;
// a stall's report names it.
void enter_step(std::string_view step);
// Starts the watchdog thread "startup-watch" once; later calls do nothing while it runs.
void start();
// Ends the watchdog thread at once and joins it (the application's exit); no later start runs one.
void stop();

// The window name that enters the logs for a window label.
std::string_view window_name(std::string_view label);

// The state and loop behind the functions above, with time and the main thread injected so the
// loop can run against a simulated clock.
class Watch {
 public:
  struct Environment {
    std::function<std::uint64_t()> elapsed_ms;                   // ms since the zero point
    std::function<void(std::chrono::milliseconds)> sleep;
    // Queues the job to the main thread; false when there is no handle or the loop refuses it.
    std::function<bool(std::function<void()>)> post_to_main;
    // Whether the main thread's event loop waits for events now (it would answer a ping at
    // once); none: never known.
    std::function<bool()> main_waiting;
  };

  explicit Watch(Environment env) : env_(std::move(env)) {}

  void mark(std::string_view milestone);
  void mark_page_load(std::string_view label, bool finished);
  void enter_step(std::string_view step);
  // Prepares a run (false when one is running already); then run_loop runs it to its end.
  bool begin();
  void run_loop();
  // Used when the thread could not be created.
  void abandon() { running_.store(false); }
  // run_loop ends after its current sleep.
  void request_stop() { stop_requested_.store(true); }

 private:
  struct Inflight {
    std::string_view window;
    std::uint64_t started_ms;
  };
  void send_pong();

  Environment env_;
  std::mutex milestone_mutex_;
  std::string_view last_milestone_ = "process_start";
  std::string_view step_ = "none";  // guarded by milestone_mutex_
  std::mutex inflight_mutex_;
  std::vector<Inflight> inflight_;
  std::atomic<std::uint64_t> last_pong_ms_{0};
  std::atomic<bool> ping_pending_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
};

}  // namespace parlino::app::startup_watch
