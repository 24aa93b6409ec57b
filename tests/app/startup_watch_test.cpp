/*
 * Runs the startup watchdog against a simulated clock and main thread, so minutes of watching take
 * no real time. Watch gets its time, sleep and posting functions from SimulatedMain, and run_loop
 * runs on the test's own thread until the watch ends. Each sleep moves the clock and runs the
 * queued pings that have become due. The tests describe when the main thread is blocked and then
 * read the stall and recovery reports from the captured log.
 */
#include <deque>
#include <tuple>

#include <gtest/gtest.h>

#include "core/log.h"
#include "app/startup_watch.h"

namespace parlino::app::startup_watch {
namespace {

using std::chrono::milliseconds;

// A simulated clock and main thread: the main thread runs queued jobs as soon as it is not
// blocked, and time moves only when the watchdog sleeps.
class SimulatedMain {
 public:
  // A span in which the main thread runs nothing. It includes from and excludes to, so {6000,
  // 9000} is blocked at 8999 and free at 9000.
  struct Block {
    std::uint64_t from, to;
  };

  // With registered set to false every post is refused, as if there were no main thread to reach.
  explicit SimulatedMain(std::vector<Block> blocks, bool registered = true)
      : blocks_(std::move(blocks)), registered_(registered) {}

  // `tells_waiting`: the loop says when it waits for events (not blocked, nothing queued).
  Watch::Environment environment(bool tells_waiting = false) {
    // The closures capture this, so the SimulatedMain must outlive the Watch that uses them; the
    // tests declare it first.
    Watch::Environment env{.elapsed_ms = [this] { return now_; },
                           .sleep = [this](milliseconds d) { advance(static_cast<std::uint64_t>(d.count())); },
                           .post_to_main = [this](std::function<void()> job) {
                             // After the watch window the loop no longer accepts jobs, which ends the watchdog.
                             if (!registered_ || now_ > 150'000) return false;
                             // Counts accepted jobs only; a refused ping does not add to it.
                             ++posted_;
                             // Each job keeps its posting time, from which advance works out when
                             // the main thread gets to it.
                             jobs_.push_back({now_, std::move(job)});
                             return true;
                           }};
    // Left unset by default, so the watch has to rely on pings alone.
    if (tells_waiting)
      env.main_waiting = [this] { return registered_ && now_ <= 150'000 && free_at(now_) == now_ && jobs_.empty(); };
    return env;
  }

  std::size_t posted() const { return posted_; }

  // Moves the clock without running any queued job, unlike advance.
  void set_now(std::uint64_t t) { now_ = t; }
  std::uint64_t now() const { return now_; }

 private:
  struct Job {
    std::uint64_t posted;
    std::function<void()> run;
  };

  // The earliest time at or after t when the main thread can run something. With the block {6000,
  // 9000}, 7000 gives 9000 and 9500 gives 9500. Blocks are looked at once, so one that starts
  // exactly where another ends is not joined to it.
  std::uint64_t free_at(std::uint64_t t) const {
    for (const auto& b : blocks_)
      if (t >= b.from && t < b.to) return b.to;
    return t;
  }

  // Sleeps for d and runs the jobs that fall due meanwhile, each at its own time. For a job posted
  // at 6000 into the block {6000, 9000}, a sleep of 500 from 8800 sets the clock to 9000, runs the
  // job and ends at 9300.
  void advance(std::uint64_t d) {
    const std::uint64_t target = now_ + d;
    while (!jobs_.empty() && free_at(jobs_.front().posted) <= target) {
      // The maximum keeps the clock from going back when the job was already due before this sleep
      // began.
      now_ = std::max(now_, free_at(jobs_.front().posted));
      auto job = std::move(jobs_.front());
      // Removed before it runs, so a job that posts another one cannot disturb the entry being
      // handled.
      jobs_.pop_front();
      job.run();
    }
    now_ = target;
  }

  std::vector<Block> blocks_;
  bool registered_;
  std::uint64_t now_ = 0;
  std::deque<Job> jobs_;
  std::size_t posted_ = 0;
};

// The field must be present and hold an unsigned 64-bit number; std::get throws if it holds
// another type.
std::uint64_t field_u64(const log::Event& e, std::string_view name) {
  return std::get<std::uint64_t>(e.field(name)->value());
}
std::string field_text(const log::Event& e, std::string_view name) {
  return std::get<std::string>(e.field(name)->value());
}

// A block of three seconds is long enough for one stall report, and the end of the block gives one
// recovery. The marks made at 1000 supply the milestone, the step and the window that the reports
// name.
TEST(StartupWatch, ShortBlockGivesOneStallAndOneRecovery) {
  log::Capture capture("parlino_client::startup_watch=trace");
  SimulatedMain main({{6000, 9000}});
  Watch watch(main.environment());
  ASSERT_TRUE(watch.begin());
  EXPECT_FALSE(watch.begin()) << "a second start while running does nothing";
  main.set_now(1000);
  watch.mark("setup_start");
  watch.enter_step("account_manager");
  // The flag false marks the start of a page load and true its end, so this load stays in flight
  // for the whole test.
  watch.mark_page_load("voice-bar", false);
  watch.run_loop();

  auto stalls = capture.with_message("main_thread_stall");
  auto recoveries = capture.with_message("main_thread_recovered");
  ASSERT_EQ(stalls.size(), 1u);
  ASSERT_EQ(recoveries.size(), 1u);
  // Both name the set-up step that held the main thread.
  EXPECT_EQ(field_text(stalls[0], "startup_step"), "account_manager");
  EXPECT_EQ(field_text(recoveries[0], "startup_step"), "account_manager");
  EXPECT_GE(field_u64(stalls[0], "silent_ms"), 2000u);
  // The report is due after two seconds of silence and may come up to half a second late, because
  // the watchdog only looks between sleeps.
  EXPECT_LE(field_u64(stalls[0], "silent_ms"), 2500u);
  EXPECT_EQ(field_text(stalls[0], "startup_milestone"), "setup_start");
  EXPECT_EQ(field_text(stalls[0], "inflight_window"), "voice-bar");
  // The load began at 1000, so its age is the report's elapsed time less 1000.
  EXPECT_EQ(field_u64(stalls[0], "inflight_ms"), field_u64(stalls[0], "elapsed_ms") - 1000);
  EXPECT_GE(field_u64(recoveries[0], "stalled_ms"), 3000u);
  EXPECT_LE(field_u64(recoveries[0], "stalled_ms"), 4000u);
  EXPECT_EQ(stalls[0].level, log::Level::Warn);
  EXPECT_EQ(stalls[0].fields.front().name, "startup_event");
}

// The 14 second block is first reported after about two seconds and then every five: near 8, 13
// and 18 seconds. The next would fall near 23, after the block has ended at 20, which leaves
// three.
TEST(StartupWatch, LongBlockIsReportedAboutEveryFiveSeconds) {
  log::Capture capture("parlino_client::startup_watch=trace");
  SimulatedMain main({{6000, 20000}});
  Watch watch(main.environment());
  ASSERT_TRUE(watch.begin());
  watch.run_loop();

  auto stalls = capture.with_message("main_thread_stall");
  ASSERT_EQ(stalls.size(), 3u);
  for (std::size_t i = 1; i < stalls.size(); ++i) {
    auto gap = field_u64(stalls[i], "elapsed_ms") - field_u64(stalls[i - 1], "elapsed_ms");
    EXPECT_GE(gap, 5000u);
    EXPECT_LE(gap, 5500u);
  }
  EXPECT_EQ(field_text(stalls[0], "inflight_window"), "none");
  EXPECT_EQ(capture.with_message("main_thread_recovered").size(), 1u);
}

// A loop that waits for events is counted as answering without a ping; a blocked one is not waiting,
// gets its ping and is reported as before.
TEST(StartupWatch, AWaitingLoopIsNotPingedAndABlockedOneIsStillReported) {
  for (const auto& [from, to, stalls_expected] : {std::tuple{6000u, 9000u, 1u}, std::tuple{6000u, 20000u, 3u}}) {
    log::Capture capture("parlino_client::startup_watch=trace");
    SimulatedMain main({{from, to}});
    // Passing true supplies main_waiting, which is what lets the watch skip the ping.
    Watch watch(main.environment(true));
    ASSERT_TRUE(watch.begin());
    watch.run_loop();

    auto stalls = capture.with_message("main_thread_stall");
    auto recoveries = capture.with_message("main_thread_recovered");
    ASSERT_EQ(stalls.size(), stalls_expected);
    ASSERT_EQ(recoveries.size(), 1u);
    EXPECT_GE(field_u64(stalls[0], "silent_ms"), 2000u);
    EXPECT_LE(field_u64(stalls[0], "silent_ms"), 2500u);
    EXPECT_GE(field_u64(recoveries[0], "stalled_ms"), to - from);
    EXPECT_LE(field_u64(recoveries[0], "stalled_ms"), to - from + 1000);
    // One ping went to the blocked loop; the idle passes of the 150 s (about 300) sent none, and
    // the watch ended at the first refused ping after the window.
    EXPECT_LE(main.posted(), 2u);
    EXPECT_GE(main.now(), 150'000u);
  }
}

// With every ping refused from the start, the watch still has to last its 120 seconds and not stop
// at the first refusal.
TEST(StartupWatch, WithoutMainThreadHandleTheWatchEndsAfterItsWindow) {
  SimulatedMain main({}, /*registered=*/false);
  Watch watch(main.environment());
  ASSERT_TRUE(watch.begin());
  watch.run_loop();
  EXPECT_GE(main.now(), 120'000u);
  EXPECT_LE(main.now(), 120'500u);
  EXPECT_TRUE(watch.begin()) << "the finished watchdog can be started again";
}

// The block spans the end of the 120 second window, so the reports before it name the last
// milestone and the later ones say "runtime".
TEST(StartupWatch, AfterTheWindowThePhaseIsRuntime) {
  log::Capture capture("parlino_client::startup_watch=trace");
  SimulatedMain main({{110'000, 200'000}});
  Watch watch(main.environment());
  ASSERT_TRUE(watch.begin());
  watch.mark("setup_session_ready");
  watch.run_loop();
  auto stalls = capture.with_message("main_thread_stall");
  ASSERT_GE(stalls.size(), 2u);
  EXPECT_EQ(field_text(stalls.front(), "startup_milestone"), "setup_session_ready");
  EXPECT_EQ(field_text(stalls.back(), "startup_milestone"), "runtime");
}

TEST(StartupWatch, PageLoadsAreTrackedPerWindowName) {
  struct Case {
    std::string_view label, window;
  };
  for (auto c : {Case{"assistant", "assistant"}, Case{"assistant-2", "assistant"}, Case{"help", "other"},
                 Case{"dictionary-notice", "dictionary-notice"}, Case{"Main", "other"}})
    EXPECT_EQ(window_name(c.label), c.window) << c.label;

  log::Capture capture("parlino_client::startup_watch=trace");
  SimulatedMain main({{0, 10'000}});
  Watch watch(main.environment());
  // Two loads of "main" start and one finishes, which leaves one in flight. The "help" load is
  // filed under "other" and ended by "other-window", since both share that name. "main" is then
  // the only window the stall can report.
  watch.mark_page_load("main", false);
  watch.mark_page_load("main", false);
  watch.mark_page_load("main", true);
  watch.mark_page_load("help", false);
  watch.mark_page_load("other-window", true);  // removes the oldest "other"
  ASSERT_TRUE(watch.begin());
  watch.run_loop();
  auto stalls = capture.with_message("main_thread_stall");
  ASSERT_FALSE(stalls.empty());
  EXPECT_EQ(field_text(stalls[0], "inflight_window"), "main");
  auto loads = capture.with_message("startup_page_load");
  // Each of the five marks logs a line, even before begin, so loads[2] is the finished "main" and
  // loads[4] the finished "other-window".
  ASSERT_EQ(loads.size(), 5u);
  EXPECT_EQ(field_text(loads[2], "startup_event"), "page_load_finished");
  EXPECT_EQ(field_text(loads[4], "startup_window"), "other");
}

}  // namespace
}  // namespace parlino::app::startup_watch
