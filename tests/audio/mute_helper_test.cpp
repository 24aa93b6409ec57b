// The helper's side, run in this process over pipes with a simulated output.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "audio/mute.h"
#include "platform/sim/audio.h"

namespace parlino::audio::mute {
namespace {

using namespace std::chrono_literals;

// Runs run_helper on a thread of this process, with one pipe as its input and another as its
// output. The test keeps the outer ends, in_[1] to write and out_[0] to read. The output is held
// by reference, so it must outlive this object.
class HelperRun {
 public:
  // The helper shares this process, so the parent it expects by default is the parent of the test
  // process itself.
  explicit HelperRun(platform::audio::OutputMute& out, std::chrono::milliseconds delay = 0ms,
                     std::uint32_t parent = static_cast<std::uint32_t>(::getppid())) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    thread_ = std::thread([&out, delay, parent, this] {
      // The thread writes result_ and finish() reads it only after the join, so no lock is needed.
      // Closing the write end afterwards gives line() its end of file.
      result_.emplace(run_helper(parent, delay, out, in_[0], out_[1]));
      ::close(out_[1]);
    });
  }
  ~HelperRun() {
    // The input must close before the join: end of input ends the lease, and without it the join
    // could wait on a helper that is still holding the mute.
    close_input();
    if (thread_.joinable()) thread_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  void ping() { EXPECT_EQ(::write(in_[1], "PING\n", 5), 5); }
  void send(std::string_view line) { EXPECT_GT(::write(in_[1], line.data(), line.size()), 0); }
  void close_input() {
    // The exchange leaves -1 behind, so a second call, such as the destructor's after finish(),
    // closes nothing.
    if (in_[1] >= 0) ::close(std::exchange(in_[1], -1));
  }
  // The next line the helper writes; empty at its end. Bounded wait.
  std::string line() {
    std::string text;
    char c;
    for (;;) {
      pollfd p{out_[0], POLLIN, 0};
      // The 10 s limit applies to each byte, not to the whole line. Reading single bytes leaves
      // whatever follows the newline in the pipe for the next call.
      if (::poll(&p, 1, 10000) <= 0) return "<timeout>";
      if (::read(out_[0], &c, 1) != 1) return text;
      if (c == '\n') return text;
      text.push_back(c);
    }
  }
  // The next line that is not "ALIVE".
  std::string status() {
    for (;;) {
      auto l = line();
      if (l != "ALIVE") return l;
    }
  }
  // Call this once: it joins the thread and moves the result out. The destructor then finds the
  // thread no longer joinable and skips its own join.
  Result<void> finish() {
    close_input();
    thread_.join();
    return std::move(*result_);
  }
  std::string rest() {
    std::string all;
    for (auto l = line(); !l.empty() && l != "<timeout>"; l = line()) all += l + "\n";
    return all;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread thread_;
  std::optional<Result<void>> result_;
};

class HelperTest : public ::testing::Test {
 protected:
  HelperTest() {
    output.add_output(1, "speakers");
    output.add_output(2, "headphones");
  }
  // As a fixture member it outlives the HelperRun locals of a test body, whose threads use it.
  platform::sim::SimOutputMute output;
};

TEST_F(HelperTest, MutesTheDefaultOutputAndRestoresItAtEndOfInput) {
  HelperRun run(output);
  EXPECT_EQ(run.status(), "READY");
  EXPECT_TRUE(output.output(1)->muted);
  run.ping();
  auto result = run.finish();
  EXPECT_TRUE(result) << result.error().report();
  EXPECT_FALSE(output.output(1)->muted);
  // One change for the mute and one for the restore.
  EXPECT_EQ(output.mute_changes(), 2);
}

TEST_F(HelperTest, UserMuteIsNeverUndone) {
  output.user_set_muted(1, true);
  {
    HelperRun run(output);
    EXPECT_EQ(run.status(), "READY");
    EXPECT_TRUE(run.finish());
  }
  EXPECT_TRUE(output.output(1)->muted);
  // The output was muted already, so the helper neither mutes nor unmutes it and the count stays
  // at zero.
  EXPECT_EQ(output.mute_changes(), 0);

  // Unmuted by the user during the recording: the helper lets go of it.
  output.user_set_muted(1, false);
  HelperRun run(output);
  EXPECT_EQ(run.status(), "READY");
  output.user_set_muted(1, false);
  run.ping();
  // Reads with line(), because status() would skip the very answer this waits for.
  EXPECT_EQ(run.line(), "ALIVE");  // at least one hold pass saw the user's unmute
  output.user_set_muted(1, true);  // whatever the user does later is theirs
  EXPECT_TRUE(run.finish());
  EXPECT_TRUE(output.output(1)->muted);
}

TEST_F(HelperTest, DefaultOutputSwitchMovesTheMute) {
  HelperRun run(output);
  EXPECT_EQ(run.status(), "READY");
  output.switch_default(2);
  // Bounded at about 20 s. A ping goes out roughly every 50 ms, so the lease does not run out
  // while the helper notices the new default.
  for (int i = 0; i < 4000 && !output.output(2)->muted; ++i) {
    if (i % 10 == 0) run.ping();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(output.output(2)->muted);
  EXPECT_FALSE(output.output(1)->muted);
  EXPECT_TRUE(run.finish());
  EXPECT_FALSE(output.output(2)->muted);
}

TEST_F(HelperTest, DisconnectedHeldDeviceNeedsNoRestore) {
  HelperRun run(output);
  EXPECT_EQ(run.status(), "READY");
  // Taken after READY, so it already includes the mute; a restore attempted on the removed output
  // would raise it.
  int changes = output.mute_changes();
  output.remove_output(1);
  EXPECT_TRUE(run.finish());
  EXPECT_EQ(output.mute_changes(), changes);
}

TEST_F(HelperTest, LeaseEndings) {
  // Any other line ends the lease like end of file.
  {
    HelperRun run(output);
    EXPECT_EQ(run.status(), "READY");
    run.send("STOP\n");
    for (int i = 0; i < 4000 && output.output(1)->muted; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(output.output(1)->muted);
  }
  // Ended during the delay: nothing touched, nothing written.
  {
    HelperRun run(output, 500ms);
    run.close_input();
    EXPECT_EQ(run.rest(), "");
    // Both changes belong to the first block, its mute and its restore; the run that ended within
    // its delay adds none.
    EXPECT_EQ(output.mute_changes(), 2);
  }
}

TEST_F(HelperTest, FailuresAreReportedOnTheProtocol) {
  output.fail_set_muted(true);
  {
    HelperRun run(output);
    EXPECT_EQ(run.status(), "FAILED output_mute_start_failed");
    auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to mute the default output device");
  }
  output.fail_set_muted(false);
  {
    HelperRun run(output);
    EXPECT_EQ(run.status(), "READY");
    // Set after READY so that the mute succeeds, and before the input closes, since that is what
    // starts the restore.
    output.fail_set_muted(true);
    run.close_input();
    EXPECT_EQ(run.status(), "RESTORE_FAILED output_mute_cleanup_failed");
    auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "default output mute");
  }
  // The process's own id is not its parent's, so the identity check fails. Muting is still set to
  // fail here, yet the mismatch is the error expected.
  HelperRun wrong(output, 0ms, static_cast<std::uint32_t>(::getpid()));
  auto result = wrong.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "audio suppression helper parent identity mismatch");
}

}  // namespace
}  // namespace parlino::audio::mute
