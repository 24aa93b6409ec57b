// The output-mute helper (the built executable) against a private PulseAudio server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "audio/mute.h"
#include "core/runtime.h"
#include "support/answer_bound.h"
#include "support/private_pulse.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace parlino::audio::mute {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The helper as a child of this process, with its standard input and output piped.
class Helper {
 public:
  Helper(std::string delay_ms = "0") {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = testing::parlino_executable();
    std::string arg = std::string(kHelperSwitch) + std::to_string(::getpid()) + ":1:" + delay_ms;
    char* argv[] = {program.data(), arg.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Helper() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
  }

  void ping() { (void)!::write(input_, "PING\n", 5); }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  void close_input() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }
  // The next line other than "ALIVE"; "<timeout>" after 10 s, empty at the end.
  std::string status() {
    for (;;) {
      std::string text;
      char c;
      for (;;) {
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return "<timeout>";
        if (::read(output_, &c, 1) != 1) return text;
        if (c == '\n') break;
        text.push_back(c);
      }
      if (text != "ALIVE") return text;
    }
  }
  // The exit status, waiting at most 10 s past the lease's ping time-out; -1 when it did not end.
  int wait() {
    const auto until = Clock::now() + parlino::test::answer_bound(2s) + 10s;
    while (Clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
};

class MutePulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    pulse = parlino::test::PrivatePulse::start(why_not);
    if (!pulse) GTEST_SKIP() << "no private PulseAudio: " << why_not;
    env.set("PULSE_SERVER", pulse->server());
  }
  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 800; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  std::unique_ptr<parlino::test::PrivatePulse> pulse;
  parlino::test::ScopedEnv env;
};

TEST_F(MutePulseTest, MutesTheDefaultSinkFollowsTheDefaultAndRestoresAtEndOfInput) {
  Helper helper;
  ASSERT_EQ(helper.status(), "READY");
  EXPECT_TRUE(pulse->sink_muted("speakers"));
  ASSERT_EQ(pulse->pactl({"set-default-sink", "headphones"}).exit_status, 0);
  helper.ping();
  EXPECT_TRUE(eventually([&] { return pulse->sink_muted("headphones") && !pulse->sink_muted("speakers"); }));
  helper.ping();
  helper.close_input();
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_FALSE(pulse->sink_muted("headphones"));
  EXPECT_FALSE(pulse->sink_muted("speakers"));
}

TEST_F(MutePulseTest, UserMutedSinkIsNeverUnmuted) {
  ASSERT_EQ(pulse->pactl({"set-sink-mute", "speakers", "1"}).exit_status, 0);
  Helper helper;
  ASSERT_EQ(helper.status(), "READY");
  helper.close_input();
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_TRUE(pulse->sink_muted("speakers"));
}

TEST_F(MutePulseTest, SilentParentEndsTheLeaseTwoSecondsAfterTheLastPing) {
  Helper helper;
  ASSERT_EQ(helper.status(), "READY");
  helper.ping();
  auto last_ping = Clock::now();
  EXPECT_EQ(helper.wait(), 0);  // the input stays open: only the ping time-out ends the lease
  EXPECT_GE(Clock::now() - last_ping, parlino::test::answer_bound(2s));
  EXPECT_FALSE(pulse->sink_muted("speakers"));
}

TEST_F(MutePulseTest, GuardRunsTheHelperForARecording) {
  set_enabled(true);
  set_helper_program(testing::parlino_executable());
  auto [tx, rx] = rt::channel<AudioEvent>();
  auto guard = RecordingMuteGuard::start("rec-1", std::move(tx));
  ASSERT_TRUE(guard && *guard);
  EXPECT_TRUE(eventually([&] { return pulse->sink_muted("speakers"); }));  // after the 500 ms delay
  guard->reset();
  // What waits for the restore (the stop cue) runs once the output is audible again, never before;
  // with no helper left it runs at once.
  std::promise<bool> muted_when_run;
  auto ran = muted_when_run.get_future();
  after_output_restored([&] { muted_when_run.set_value(pulse->sink_muted("speakers")); });
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran.get());
  bool at_once = false;
  after_output_restored([&] { at_once = true; });
  EXPECT_TRUE(at_once);
  std::vector<std::string> failures;
  rt::Runtime runtime({.worker_threads = 1});
  runtime.block_on([](EventReceiver& events, std::vector<std::string>& out) -> rt::Task<void> {
    for (;;) {
      auto next = co_await rt::timeout(30s, events.recv());
      if (!next || !*next) co_return;
      if (auto* f = std::get_if<MuteFailed>(&**next)) out.push_back(f->reason);
    }
  }(rx, failures));
  set_helper_program({});
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(pulse->sink_muted("speakers"));
  EXPECT_EQ(recovery_state(), 1);
}

// A helper killed after "READY" cannot restore: its record names the output, and the next start
// unmutes it. While the server cannot be asked, the restore stays pending with its record.
TEST_F(MutePulseTest, AKilledHelpersOutputIsRestoredAtTheNextStart) {
  parlino::test::TempDir dir;
  const auto record = dir.path() / "output-mute-restore";
  env.set("PARLINO_OUTPUT_MUTE_RECORD", record.string());
  {
    Helper helper;
    ASSERT_EQ(helper.status(), "READY");
    helper.kill();
  }
  EXPECT_TRUE(pulse->sink_muted("speakers"));
  EXPECT_EQ(std::filesystem::status(record).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(record);
  std::string named;
  std::getline(in, named);
  EXPECT_EQ(named, "speakers");

  platform::audio::install_output_mute(nullptr);  // the process's own PulseAudio backend
  set_restore_record(record);
  pulse->signal(SIGSTOP);
  EXPECT_FALSE(recover_startup());
  pulse->signal(SIGCONT);
  EXPECT_EQ(recovery_state(), 3);
  EXPECT_TRUE(std::filesystem::exists(record));
  EXPECT_TRUE(pulse->sink_muted("speakers"));

  ASSERT_TRUE(recover_startup());
  EXPECT_EQ(recovery_state(), 1);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(pulse->sink_muted("speakers"));
  set_restore_record({});
}

// A clean end leaves no record behind.
TEST_F(MutePulseTest, ARestoredOutputLeavesNoRecord) {
  parlino::test::TempDir dir;
  const auto record = dir.path() / "output-mute-restore";
  env.set("PARLINO_OUTPUT_MUTE_RECORD", record.string());
  Helper helper;
  ASSERT_EQ(helper.status(), "READY");
  EXPECT_TRUE(std::filesystem::exists(record));
  helper.close_input();
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_FALSE(pulse->sink_muted("speakers"));
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace parlino::audio::mute
