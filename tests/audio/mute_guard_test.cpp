// The application's side of output muting, supervising protocol scripts in place of the helper.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "audio/mute.h"
#include "core/log.h"
#include "core/runtime.h"
#include "support/temp_dir.h"

namespace parlino::audio::mute {
namespace {

using namespace std::chrono_literals;

class GuardTest : public ::testing::Test {
 protected:
  GuardTest() { set_enabled(true); }
  ~GuardTest() override { set_helper_program({}); }

  void use_script(std::string_view body) {
    auto path = dir.write("helper.sh", "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
    set_helper_program(path);
  }

  struct Outcome {
    std::vector<std::string> reasons;
  };

  // Starts a guard, lets `during` run, releases it, reads the channel to its end and waits until
  // the supervision has ended. `during` may wait for reports, which are collected too.
  Outcome supervise(const std::function<void(EventReceiver&, Outcome&)>& during) {
    auto [tx, rx] = rt::channel<AudioEvent>();
    auto guard = RecordingMuteGuard::start("rec-1", std::move(tx));
    EXPECT_TRUE(guard && *guard);
    if (!guard || !*guard) return {};
    Outcome out;
    during(rx, out);
    guard->reset();
    rt::Runtime runtime({.worker_threads = 1});
    runtime.block_on([](EventReceiver& events, Outcome& o) -> rt::Task<void> {
      for (;;) {
        auto next = co_await rt::timeout(30s, events.recv());
        EXPECT_TRUE(next) << "the supervision did not end";
        if (!next || !*next) co_return;
        collect(**next, o);
      }
    }(rx, out));
    join_workers();
    return out;
  }

  static void collect(const AudioEvent& e, Outcome& o) {
    if (auto* f = std::get_if<MuteFailed>(&e)) o.reasons.push_back(f->reason);
  }
  // Waits (bounded) until the recording got its first failure report.
  static void wait_for_report(EventReceiver& rx, Outcome& o) {
    for (int i = 0; i < 4000 && o.reasons.empty(); ++i) {
      while (auto e = rx.try_recv()) collect(*e, o);
      if (o.reasons.empty()) std::this_thread::sleep_for(5ms);
    }
  }
  static void wait_for(const std::function<bool()>& condition) {
    for (int i = 0; i < 4000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  }
  // A file the helper script touches: it proves the child runs (and what it saw). Healthy scripts
  // answer every PING with ALIVE, so a slow test machine never looks like a silent helper.
  std::string marker(std::string_view name) const { return (dir.path() / name).string(); }
  bool exists(std::string_view name) const { return std::filesystem::exists(dir.path() / name); }

  parlino::test::TempDir dir;
};

TEST_F(GuardTest, CleanRunReportsNothing) {
  use_script("echo READY; touch " + marker("ready") + "; while read line; do echo ALIVE; done; exit 0");
  log::Capture logs("warn");
  auto outcome = supervise([&](EventReceiver&, Outcome&) { wait_for([&] { return exists("ready"); }); });
  EXPECT_TRUE(outcome.reasons.empty());
  EXPECT_EQ(recovery_state(), 1);
  EXPECT_TRUE(logs.events().empty());
}

// The delay is the application's: a recording that ends within it starts no helper, and a sound
// that must be heard whole (the start cue) holds the helper back until it has ended.
TEST_F(GuardTest, TheMuteWaitsOutTheDelayAndASoundToFinish) {
  use_script("echo READY; touch " + marker("ready") + "; while read line; do echo ALIVE; done; exit 0");
  auto outcome = supervise([](EventReceiver&, Outcome&) {});
  EXPECT_TRUE(outcome.reasons.empty());
  EXPECT_FALSE(exists("ready")) << "a recording shorter than the delay started the helper";

  const auto sound_ends = std::chrono::steady_clock::now() + 900ms;
  set_sound_to_finish([sound_ends] { return std::optional(sound_ends); });
  outcome = supervise([&](EventReceiver&, Outcome&) {
    wait_for([&] { return exists("ready"); });
    EXPECT_GE(std::chrono::steady_clock::now(), sound_ends) << "the helper started while the sound played";
  });
  set_sound_to_finish(nullptr);
  EXPECT_TRUE(exists("ready"));
  EXPECT_TRUE(outcome.reasons.empty());
}

TEST_F(GuardTest, FailedLinesAreMappedAndReportedOnce) {
  struct Case {
    const char* code;
    const char* reason;
  };
  for (auto c : {Case{"output_mute_lost", "output_mute_lost"}, Case{"bad-code", "suppression_backend_failed"},
                 Case{"", "suppression_backend_failed"}}) {
    // The supervision closes the pipe after a FAILED line; the script notes that end of input.
    std::filesystem::remove(dir.path() / "eof");
    use_script(std::string("echo READY; echo 'FAILED ") + c.code +
               "'; echo 'FAILED again'; while read line; do :; done; touch " + marker("eof") + "; exit 1");
    auto outcome = supervise([&](EventReceiver&, Outcome&) { wait_for([&] { return exists("eof"); }); });
    EXPECT_EQ(outcome.reasons, std::vector<std::string>{c.reason}) << c.code;
  }
}

TEST_F(GuardTest, HelperEndingEarlyIsUnavailable) {
  use_script("echo READY; exit 0");
  auto outcome = supervise(wait_for_report);
  EXPECT_EQ(outcome.reasons, std::vector<std::string>{"helper_unavailable"});
}

TEST_F(GuardTest, SilentReadyHelperGetsItsGraceThenARestoreIsPending) {
  use_script("echo READY; exec sleep 60");
  log::Capture logs("warn");
  auto outcome = supervise(wait_for_report);
  EXPECT_EQ(outcome.reasons, std::vector<std::string>{"helper_unresponsive"});
  EXPECT_EQ(recovery_state(), 3);
  EXPECT_EQ(logs.with_message("output mute restore is pending").size(), 1u);
}

TEST_F(GuardTest, RestoreFailureLeavesARestorePending) {
  use_script("echo READY; touch " + marker("ready") +
             "; while read line; do echo ALIVE; done; echo 'RESTORE_FAILED output_mute_cleanup_failed'; exit 1");
  log::Capture logs("warn");
  auto outcome = supervise([&](EventReceiver&, Outcome&) { wait_for([&] { return exists("ready"); }); });
  EXPECT_TRUE(outcome.reasons.empty());  // the recording had already released it
  EXPECT_EQ(logs.with_message("audio suppression recovery requires another attempt").size(), 1u);
  EXPECT_EQ(recovery_state(), 3);
}

TEST_F(GuardTest, DisabledFeatureStartsNoGuardAndSwitchingOffReleases) {
  set_enabled(false);
  auto [tx, rx] = rt::channel<AudioEvent>();
  auto none = RecordingMuteGuard::start("rec-1", tx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  set_enabled(true);

  // The helper receives end of input as soon as the setting goes off; no failure is reported.
  use_script("echo READY; touch " + marker("ready") + "; while read line; do echo ALIVE; done; touch " + marker("eof") +
             "; exit 0");
  auto outcome = supervise([&](EventReceiver&, Outcome&) {
    wait_for([&] { return exists("ready"); });
    set_enabled(false);
    wait_for([&] { return exists("eof"); });
    EXPECT_TRUE(exists("eof"));
  });
  EXPECT_TRUE(outcome.reasons.empty());
  set_enabled(true);
}

// The exit joins the worker of a guard still held: it returns once the helper has ended, so no
// worker outlives the application.
TEST_F(GuardTest, TheExitReleasesTheHeldGuardAndJoinsItsWorker) {
  use_script("echo READY; touch " + marker("ready") + "; while read line; do echo ALIVE; done; touch " + marker("eof") +
             "; exit 0");
  auto [tx, rx] = rt::channel<AudioEvent>();
  auto guard = RecordingMuteGuard::start("rec-1", std::move(tx));
  ASSERT_TRUE(guard && *guard);
  wait_for([&] { return exists("ready"); });
  join_workers();
  EXPECT_TRUE(exists("eof"));
  EXPECT_TRUE(rx.ended()) << "the worker's sender is gone with it";
  EXPECT_EQ(recovery_state(), 1);
}

// The release lets the recording's channel go at once, so its audio ends with the capture; the
// helper still restores the output in its own time and stops cleanly.
TEST_F(GuardTest, TheReleaseEndsTheChannelWhileTheHelperRestores) {
  use_script("echo READY; touch " + marker("ready") + "; while read line; do echo ALIVE; done; touch " + marker("eof") +
             "; while [ ! -e " + marker("restored") + " ]; do sleep 0.01; done; exit 0");
  auto [tx, rx] = rt::channel<AudioEvent>();
  auto guard = RecordingMuteGuard::start("rec-1", std::move(tx));
  ASSERT_TRUE(guard && *guard);
  wait_for([&] { return exists("ready"); });
  guard->reset();
  wait_for([&] { return exists("eof"); });
  EXPECT_TRUE(rx.ended()) << "the channel waited for the helper's restore";
  dir.write("restored", "");
  join_workers();
  EXPECT_EQ(recovery_state(), 1);
}

TEST_F(GuardTest, MissingProgramIsUnavailable) {
  set_helper_program(dir.path() / "missing");
  auto outcome = supervise(wait_for_report);
  EXPECT_EQ(outcome.reasons, std::vector<std::string>{"helper_unavailable"});
}

}  // namespace
}  // namespace parlino::audio::mute
