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

  // Starts a guard, lets `during` run, releases it and waits until the supervision has ended (its
  // sender of the channel is gone).
  Outcome supervise(const std::function<void(RecordingMuteGuard&)>& during) {
    auto [tx, rx] = rt::channel<AudioEvent>();
    auto guard = RecordingMuteGuard::start("rec-1", std::move(tx));
    EXPECT_TRUE(guard && *guard);
    if (!guard || !*guard) return {};
    during(**guard);
    guard->reset();
    Outcome out;
    rt::Runtime runtime({.worker_threads = 1});
    runtime.block_on([](EventReceiver& events, Outcome& o) -> rt::Task<void> {
      for (;;) {
        auto next = co_await rt::timeout(30s, events.recv());
        EXPECT_TRUE(next) << "the supervision did not end";
        if (!next || !*next) co_return;
        if (auto* f = std::get_if<MuteFailed>(&**next)) o.reasons.push_back(f->reason);
      }
    }(rx, out));
    return out;
  }

  static void wait_for(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  }

  test::TempDir dir;
};

TEST_F(GuardTest, CleanRunReportsNothing) {
  auto ready = dir.path() / "ready";
  use_script("echo READY; touch " + ready.string() + "; while read line; do :; done; exit 0");
  log::Capture logs("warn");
  auto outcome = supervise([&](RecordingMuteGuard&) { wait_for([&] { return std::filesystem::exists(ready); }); });
  EXPECT_TRUE(outcome.reasons.empty());
  EXPECT_EQ(recovery_state(), 1);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(GuardTest, FailedLinesAreMappedAndReportedOnce) {
  struct Case {
    const char* code;
    const char* reason;
  };
  for (auto c : {Case{"output_mute_lost", "output_mute_lost"}, Case{"bad-code", "suppression_backend_failed"},
                 Case{"", "suppression_backend_failed"}}) {
    use_script(std::string("echo READY; echo 'FAILED ") + c.code + "'; echo 'FAILED again'; while read line; do :; done; exit 1");
    auto outcome = supervise([&](RecordingMuteGuard&) { std::this_thread::sleep_for(300ms); });
    EXPECT_EQ(outcome.reasons, std::vector<std::string>{c.reason}) << c.code;
  }
}

TEST_F(GuardTest, HelperEndingEarlyIsUnavailable) {
  use_script("echo READY; exit 0");
  auto outcome = supervise([&](RecordingMuteGuard&) { std::this_thread::sleep_for(500ms); });
  EXPECT_EQ(outcome.reasons, std::vector<std::string>{"helper_unavailable"});
}

TEST_F(GuardTest, SilentReadyHelperGetsItsGraceThenARestoreIsPending) {
  auto pid_file = dir.path() / "pid";
  use_script("echo $$ > " + pid_file.string() + "; echo READY; exec sleep 60");
  log::Capture logs("warn");
  auto outcome = supervise([&](RecordingMuteGuard&) { std::this_thread::sleep_for(4500ms); });
  EXPECT_EQ(outcome.reasons, std::vector<std::string>{"helper_unresponsive"});
  EXPECT_EQ(recovery_state(), 3);
  EXPECT_EQ(logs.with_message("output mute restore is pending").size(), 1u);
}

TEST_F(GuardTest, RestoreFailureLeavesARestorePending) {
  use_script("echo READY; while read line; do :; done; echo 'RESTORE_FAILED output_mute_cleanup_failed'; exit 1");
  log::Capture logs("warn");
  auto outcome = supervise([&](RecordingMuteGuard&) { std::this_thread::sleep_for(300ms); });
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
  use_script("echo READY; while read line; do :; done; exit 0");
  auto outcome = supervise([&](RecordingMuteGuard&) {
    std::this_thread::sleep_for(300ms);
    set_enabled(false);
  });
  EXPECT_TRUE(outcome.reasons.empty());
  set_enabled(true);
}

TEST_F(GuardTest, MissingProgramIsUnavailable) {
  set_helper_program(dir.path() / "missing");
  log::Capture logs("warn");
  auto outcome = supervise([](RecordingMuteGuard&) {});
  // Released before the spawn was tried or after it failed: never more than one report.
  EXPECT_LE(outcome.reasons.size(), 1u);
  auto outcome2 = supervise([](RecordingMuteGuard&) { std::this_thread::sleep_for(300ms); });
  EXPECT_EQ(outcome2.reasons, std::vector<std::string>{"helper_unavailable"});
}

}  // namespace
}  // namespace parlino::audio::mute
