/*
 * Checks how much time a session has left as capture ends, the recording stops, uploads stall or
 * the account changes. The fixture holds the feedback, the audio source, the account flag and the
 * exhausted flag that a SessionBudget works with, so a test changes one of them and asks the same
 * budget again. Time is paused and moves only through explicit advances, which is why the
 * remaining times can be compared exactly.
 */
#include <gtest/gtest.h>

#include "asr/parlino/failure.h"
#include "asr/parlino/session_budget.h"
#include "support/runtime_fixture.h"

namespace parlino::asr::parlino {
namespace {

using namespace std::chrono_literals;

class SessionBudgetTest : public test::RuntimeTest {
 protected:
  SessionBudgetTest() : RuntimeTest(rt::Options{.start_paused = true, .auto_advance = false}) {}

  // Both deadlines are the same moment, counted from the paused present, so a permit has to be
  // made before any waiting that should use it up.
  lease::AsrLease permit(rt::Clock::duration active) {
    lease::AsrLease p;
    p.recovery = {60, 1, 10, 7.5};
    p.deadlines = lease::BoundDeadlines{rt::Clock::now() + active, rt::Clock::now() + active};
    return p;
  }

  // The callback reads account_ok when it is called, so a test can flip the flag after the budget
  // was created.
  Result<SessionBudget> budget(const lease::AsrLease& p) {
    return SessionBudget::create(
        p, [this]() -> Result<void> { return account_ok ? Result<void>() : fail(VoiceFailure::SignInRequired); },
        feedback, source, exhausted, SystemTime{});
  }

  // Replaces the whole buffer with silence and stamps the present as the end of capture. The
  // allowance depends on the sample count, not on the content.
  void end_capture(std::uint64_t samples) {
    source->update([&](Source& s) {
      s.samples.assign(samples, 0);
      s.capture_ended_at = rt::Clock::now();
      return 0;
    });
  }

  void wait(rt::Clock::duration d) {
    run([](rt::Clock::duration d) -> rt::Task<void> { co_await rt::advance(d); }(d));
  }

  bool account_ok = true;
  AsrFeedback feedback{std::make_shared<SharedSnapshot>(false)};
  std::shared_ptr<SharedSource> source = std::make_shared<SharedSource>();
  std::shared_ptr<std::atomic<bool>> exhausted = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(SessionBudgetTest, RecoveryAllowance) {
  struct Case {
    std::uint64_t samples;
    lease::RecoveryPolicy policy;
    std::chrono::seconds expected;
  };
  // With a zero policy, one sample and 16000 samples both get 45 s, while 160000 get 50 s. A
  // fraction rounds up to whole seconds, a negative term still leaves 45 s, and huge values stop
  // at 86400 s, one day, instead of overflowing.
  const Case cases[] = {
      {320000, {60, 1, 10, 7.5}, 78s},
      {1, {0, 0, 0, 0.0}, 45s},
      {16000, {0, 0, 0, 0.0}, 45s},
      {16001, {0, 0, 0, 0.2}, 46s},
      {160000, {0, 0, 0, 0.0}, 50s},
      {80000, {0, 0, 0, -3.0}, 45s},
      {16000, {~0ull, ~0ull, ~0ull, 1e300}, std::chrono::seconds(86400)},  // saturates
  };
  for (const Case& c : cases) EXPECT_EQ(recovery_allowance(c.samples, c.policy), c.expected) << c.samples;
}

TEST_F(SessionBudgetTest, DeadlinesBeforeCaptureEndAfterItAndAfterTheStop) {
  // A permit whose deadline is already reached yields no budget at all.
  EXPECT_FALSE(budget(permit(0s)));
  auto b = budget(permit(600s));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->remaining(), 600s);

  end_capture(320000);
  // Once capture has ended, the 78 s allowance for 320000 samples is earlier than the 600 s
  // deadline and takes over. After 70 s, 8 s of it are left.
  EXPECT_EQ(*b->remaining(), 78s);
  auto short_permit = budget(permit(30s));
  ASSERT_TRUE(short_permit);
  EXPECT_EQ(*short_permit->remaining(), 30s);  // the active deadline wins when earlier
  wait(70s);
  EXPECT_EQ(*b->remaining(), 8s);

  feedback.seal_at(rt::Clock::now());
  // Sealing starts a new limit of 60 s from the stop in place of the 8 s left over; the active
  // deadline is still 530 s away.
  EXPECT_EQ(*b->remaining(), 60s);
  wait(60s);
  auto over = b->remaining();
  ASSERT_FALSE(over);
  EXPECT_TRUE(is_terminal(over.error()));
  EXPECT_EQ(failure::from_error(over.error(), VoiceFailure::Unknown), VoiceFailure::Timeout);
}

TEST_F(SessionBudgetTest, IngressStallAfterCaptureEnd) {
  auto b = budget(permit(600s));
  ASSERT_TRUE(b);
  end_capture(32000);
  wait(4s);
  // Only 16000 of the 32000 samples have arrived, and the clock starts here, 4 s after capture
  // ended. Fifteen seconds without a newer clock count as a stall.
  b->set_ingress(recovery_progress::IngressClock{rt::Clock::now(), 16000, false});
  wait(15s);
  auto stalled = b->remaining();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(failure::failure_site(stalled.error()), "recovery_ingress_stalled");
  EXPECT_TRUE(is_terminal(stalled.error()));
  EXPECT_TRUE(exhausted->load());

  // The stall raised this flag, so it is lowered by hand to show that the next two calls leave it
  // alone.
  exhausted->store(false);
  // This clock is even older, but all 32000 samples have arrived, so its age does not matter.
  // Without any clock there is no stall check either.
  b->set_ingress(recovery_progress::IngressClock{rt::Clock::now() - 20s, 32000, true});
  EXPECT_TRUE(b->remaining());
  b->set_ingress(std::nullopt);
  EXPECT_TRUE(b->remaining());
  EXPECT_FALSE(exhausted->load());
}

TEST_F(SessionBudgetTest, AccountChangeAndBufferBound) {
  auto b = budget(permit(600s));
  ASSERT_TRUE(b);
  account_ok = false;
  EXPECT_EQ(failure::from_error(b->remaining().error(), VoiceFailure::Unknown), VoiceFailure::SignInRequired);
  account_ok = true;

  Source s;
  // Leaves room for exactly ten samples: appending ten reaches the bound, and one more is refused
  // without changing the buffer.
  s.samples.assign(kSourceBound - 10, 0);
  const std::vector<std::int16_t> ten(10, 1);
  EXPECT_TRUE(s.append(ten));
  EXPECT_EQ(s.samples.size(), kSourceBound);
  EXPECT_FALSE(s.append(std::vector<std::int16_t>{1}));
  EXPECT_EQ(s.samples.size(), kSourceBound);
  // A source filled to its bound makes the budget itself fail, even though time remains.
  source->update([&](Source& shared) {
    shared = std::move(s);
    return 0;
  });
  EXPECT_EQ(failure::from_error(b->remaining().error(), VoiceFailure::Unknown), VoiceFailure::ServiceError);
}

TEST_F(SessionBudgetTest, ExpiredCompletesWithinATick) {
  auto b = budget(permit(1s));
  ASSERT_TRUE(b);
  auto body = [&]() -> rt::Task<void> {
    auto waiting = rt::spawn(b->expired());
    // The permit lasts 1 s: at 950 ms the wait must still be running, and at 1050 ms it must have
    // ended, so expiry is noticed within 50 ms.
    co_await rt::advance(950ms);
    EXPECT_FALSE(waiting.is_finished());
    co_await rt::advance(100ms);
    EXPECT_TRUE(waiting.is_finished());
    auto error = co_await waiting.join();
    EXPECT_TRUE(error && is_terminal(*error));
  };
  run(body());
}

}  // namespace
}  // namespace parlino::asr::parlino
