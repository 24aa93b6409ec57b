/*
 * Checks how long finishing a recognition session may take and what happens when it is cut short,
 * cancelled or given a language. The fixture runs on a paused clock and builds handles whose task
 * never completes, so a session ends through a timeout or an abort and not through a result.
 * Snapshot, cancellation, metrics and finish target are shared between fixture and handle, which
 * lets a test read them after the handle has been moved away.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "asr/session_handle.h"
#include "support/recording_session_metrics.h"
#include "support/runtime_fixture.h"

namespace parlino::asr {
namespace {

using namespace std::chrono_literals;

// The expected values fit 30 s, plus the larger of 15 s and twice the audio seconds, plus the
// cleanup seconds, both rounded up. So 128000 samples are 8 s and give 30 + 16 = 46 s, and a
// cleanup of 2.1 adds 3. Negative and NaN cleanup times add nothing.
TEST(FinishTimeoutTest, FromAudioAndCleanupTime) {
  struct Case {
    std::uint64_t samples;
    double cleanup;
    rt::Clock::duration expected;
  };
  const Case cases[] = {
      {51200, 8.0, 53s},  // 4 s of audio: 2 × 4 below 16 gives 15
      {128000, 0.0, 46s},
      {112001, 0.0, 46s},  // 7.0000625 s counts as 8
      {0, 0.0, 45s},
      {0, 2.1, 48s},
      {0, -3.0, 45s},
      {0, std::nan(""), 45s},
  };
  for (const Case& c : cases) EXPECT_EQ(finish_timeout(c.samples, c.cleanup), c.expected) << c.samples << " " << c.cleanup;
}

class SessionHandleTest : public test::RuntimeTest {
 protected:
  // With auto-advance off, time moves when a test calls advance, which is what makes checks one
  // nanosecond apart exact.
  SessionHandleTest() : RuntimeTest(rt::Options{.start_paused = true, .auto_advance = false}) {}

  // A handle over a task that never ends by itself and counts its aborts.
  AsrSessionHandle handle(std::uint64_t samples) {
    // The sample count feeds the computed timeout, and the text is what a timed-out completion
    // hands back.
    snapshot_->update([&](TranscriptSnapshot& s) {
      s.audio_samples = samples;
      s.text = "partial words";
    });
    // The cancellation comes in as a parameter because parameters are copied into the coroutine
    // frame, while a capture would die with this local lambda when handle() returns.
    auto body = [](std::shared_ptr<SessionCancellation> c) -> rt::Task<Result<AsrTranscript>> {
      co_await never_ends();
      (void)c;
      co_return fail(Error("unreachable"));
    };
    return AsrSessionHandle(diagnostics::SharedSessionMetrics(metrics_), AsrFeedback(snapshot_),
                            rt::spawn(body(cancellation_)), cancellation_, finish_target_);
  }
  // The signal is local, so nothing can wake it. Being static lets lambdas without captures call
  // this.
  static rt::Task<void> never_ends() {
    rt::WakeSignal s;
    co_await s.wait();
  }

  std::shared_ptr<test::RecordingSessionMetrics> metrics_ = std::make_shared<test::RecordingSessionMetrics>();
  std::shared_ptr<SharedSnapshot> snapshot_ = std::make_shared<SharedSnapshot>(false);
  std::shared_ptr<SessionCancellation> cancellation_ = std::make_shared<SessionCancellation>();
  std::shared_ptr<SharedFinishTarget> finish_target_ = std::make_shared<SharedFinishTarget>();
};

TEST_F(SessionHandleTest, FinishTimesOutAtTheLargerOfMinimumAndComputed) {
  struct Case {
    rt::Clock::duration minimum;
    rt::Clock::duration ends;
  };
  // 128000 samples compute to 46 s, so a minimum of 0 s loses, 150 s wins, and 46 s + 1 ns wins by
  // that single nanosecond.
  const Case cases[] = {{0s, 46s}, {150s, 150s}, {46s + 1ns, 46s + 1ns}};
  for (const Case& c : cases) {
    auto body = [&]() -> rt::Task<void> {
      auto finishing = rt::spawn(AsrSessionHandle::finish(handle(128000), c.minimum));
      co_await rt::advance(c.ends - 1ns);
      EXPECT_FALSE(finishing.is_finished());
      co_await rt::advance(1ns);
      EXPECT_TRUE(finishing.is_finished());
      auto completion = co_await finishing.join();
      EXPECT_TRUE(completion);
      if (!completion) co_return;
      EXPECT_FALSE(completion->from_final);
      EXPECT_EQ(completion->message, "ASR finalization timed out");
      EXPECT_EQ(completion->failure, VoiceFailure::Timeout);
      EXPECT_EQ(completion->text, "partial words");
    };
    run(body());
    EXPECT_EQ(metrics_->label_value("asr_status"), "timeout");
  }
}

TEST_F(SessionHandleTest, StopNetworkCancelsAndAbortsHalfASecondLater) {
  auto body = [&]() -> rt::Task<void> {
    auto task = rt::spawn([](std::shared_ptr<SessionCancellation> c) -> rt::Task<Result<AsrTranscript>> {
      co_await c->wait();
      co_await never_ends();  // ignores the cancellation: only the abort ends it
      co_return fail(Error("unreachable"));
    }(cancellation_));
    // Copied before the move below, since the handle takes over the original.
    auto probe = task;  // a second handle on the same task to watch it
    {
      // The handle is destroyed at the end of this block, so the abort 500 ms after cancel() has
      // to happen without it.
      AsrSessionHandle h(diagnostics::SharedSessionMetrics(metrics_), AsrFeedback(snapshot_), std::move(task),
                         cancellation_, finish_target_);
      h.cancel();
      EXPECT_TRUE(cancellation_->is_cancelled());
      EXPECT_EQ(metrics_->label_value("asr_status"), "cancelled");
    }
    co_await rt::advance(499ms);
    EXPECT_FALSE(probe.is_finished());
    co_await rt::advance(1ms);
    EXPECT_TRUE(probe.is_finished());
  };
  run(body());
}

TEST_F(SessionHandleTest, FinishTargetAcceptsChoicesUntilFixed) {
  auto h = handle(0);
  EXPECT_TRUE(h.select_finish_target("de"));
  EXPECT_TRUE(std::holds_alternative<FinishTarget::Selected>(finish_target_->value.state));
  // Writing the state directly puts the target into each stage without running a real session.
  finish_target_->value.state = FinishTarget::Deferred{};
  EXPECT_TRUE(h.select_finish_target("fr"));
  EXPECT_EQ(finish_target_->finish_language(), "fr");
  finish_target_->value.state = FinishTarget::Fixed{};
  EXPECT_FALSE(h.select_finish_target("it"));
  // Without a task, cancellation or target, choosing a language is refused and cancel() leaves the
  // status label unset.
  AsrSessionHandle without(diagnostics::SharedSessionMetrics(metrics_), AsrFeedback(snapshot_), std::nullopt, nullptr,
                           nullptr);
  EXPECT_FALSE(without.select_finish_target("de"));
  without.cancel();
  EXPECT_FALSE(metrics_->label_value("asr_status"));
}

}  // namespace
}  // namespace parlino::asr
