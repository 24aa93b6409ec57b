/*
 * Checks how a recording gets its permit, from prepare_session, which picks a task id and perhaps
 * a warm permit, through take_permit to acquire_at_revision, which uses the permit or fetches one.
 * The loopback service of the fixture records the requests, so the tests judge by the POSTs and
 * DELETEs it saw, by captured log events and by metrics. Time is paused, which makes the expiry
 * limits exact to the millisecond. The account revision ties the steps together: a permit or
 * cached policy counts only for the revision it was obtained under.
 */
#include "asr/lease/lease_fixture.h"

#include "support/recording_session_metrics.h"
#include "failure/voice_failure.h"

namespace parlino::asr::lease {
namespace {

using failure::VoiceFailure;
using nlohmann::json;
using test_support::field;
using test_support::LeaseTest;

class LeaseManagerTest : public LeaseTest {
 protected:
  // A warm permit in the pool, fetched by the prewarm task at the current instant with `start_ms` of
  // start life; the task is then stopped so that the pool changes only by the test's calls.
  void warm_permit(std::uint64_t life_ms) {
    // The service reads `start_ms` at each permit request, so the value also shapes permits
    // fetched later in the test.
    start_ms = life_ms;
    leases->start_prewarm();
    // Moves no time but lets the prewarm task run, so the permit's life is counted from this very
    // instant.
    advance(0s);
    ASSERT_EQ(requests_of("POST").size(), 1u);
  }

  // Runs the acquisition to its end on the test's runtime. An empty `prepared` makes it fetch a
  // permit for `task_id`; a given one is used without a request. The 10 s passed here are above
  // the limit the manager applies itself.
  Result<AsrLease> acquire(std::optional<AsrLease> prepared, const std::string& task_id) {
    return run(leases->acquire_at_revision(std::move(prepared), task_id, revision, 10s,
                                           diagnostics::SharedSessionMetrics(metrics)));
  }

  std::shared_ptr<test::RecordingSessionMetrics> metrics = std::make_shared<test::RecordingSessionMetrics>();
};

TEST_F(LeaseManagerTest, ColdStartFetchesWithTheExactBody) {
  log::Capture capture;
  // Prewarming was not started, so there is no permit to hand out and the start carries just a new
  // task id.
  auto start = leases->prepare_session(revision);
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->has_prepared_permit());
  EXPECT_TRUE(Uuid::parse(start->task_id()));
  auto claimed = start->take_permit(revision);
  // Two levels: the claim succeeds because the revision matches, and the optional inside is empty
  // because the start is cold.
  ASSERT_TRUE(claimed && !*claimed);

  auto lease = acquire(std::nullopt, start->task_id());
  ASSERT_TRUE(lease) << lease.error().report();
  EXPECT_EQ(lease->task_id, start->task_id());
  ASSERT_TRUE(lease->deadlines);
  const auto posts = requests_of("POST");
  ASSERT_EQ(posts.size(), 1u);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(posts[0].body, fmt::format(R"({{"device_id":"{}","task_id":"{}","prewarm":false}})",
                                       auth::test_support::kDeviceId, start->task_id()));
  EXPECT_EQ(metrics->counter("permit_hit"), 0u);
  EXPECT_TRUE(metrics->marked_at(diagnostics::Milestone::LeaseStart));
  EXPECT_TRUE(metrics->marked_at(diagnostics::Milestone::LeaseReady));
  auto acquiring = capture.with_message("recording acquiring voice permit");
  ASSERT_EQ(acquiring.size(), 1u);
  EXPECT_EQ(field(acquiring[0], "timeout_ms"), "5000");  // the wait limit is capped
  EXPECT_EQ(field(acquiring[0], "source"), "cold");
}

TEST_F(LeaseManagerTest, WarmPermitWithExactlyFiveSecondsLeftStaysAndTheStartIsCold) {
  // Fetched at t0 with 20.5 s of start life: at t0 + 15.5 s exactly 5 s are left.
  warm_permit(20500);
  advance(15500ms);
  log::Capture capture;
  auto start = leases->prepare_session(revision);
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->has_prepared_permit());
  EXPECT_EQ(capture.with_message("warm permit too close to expiry").size(), 1u);
  // The cold start must not reuse the task id of the permit left behind, or two permits could be
  // asked for under one id.
  EXPECT_NE(start->task_id(), json::parse(requests_of("POST").at(0).body).at("task_id"));
}

// The other side of the limit: 20501 - 15500 = 5001 ms left, and the permit is used. Together with
// 5000 ms giving a cold start, this fixes the rule as strictly more than 5 s.
TEST_F(LeaseManagerTest, WarmPermitWithJustOverFiveSecondsIsUsed) {
  warm_permit(20501);
  advance(15500ms);
  auto start = leases->prepare_session(revision);
  ASSERT_TRUE(start);
  ASSERT_TRUE(start->has_prepared_permit());
  // A permit is issued for one task, so a warm start takes over the id the prewarm request was
  // made with.
  EXPECT_EQ(start->task_id(), json::parse(requests_of("POST").at(0).body).at("task_id"));
  auto permit = start->take_permit(revision);
  ASSERT_TRUE(permit && *permit);
  auto lease = acquire(std::move(*permit), start->task_id());
  ASSERT_TRUE(lease) << lease.error().report();
  EXPECT_EQ(metrics->counter("permit_hit"), 1u);
  // A warm start makes no request of its own (the prewarm task may refill the slot meanwhile).
  std::size_t for_task = 0;
  // Counts by task id, not in total, because a refill by the prewarm task posts under another id.
  for (const auto& r : requests_of("POST"))
    if (json::parse(r.body).at("task_id") == start->task_id()) ++for_task;
  EXPECT_EQ(for_task, 1u);
}

TEST_F(LeaseManagerTest, AccountSwitchDropsTheWarmPermitWithoutRevoking) {
  warm_permit(60000);
  // A revision is odd while an account change is under way and even once it is done, so two steps
  // stand for one finished change.
  manager->advance_account_revision();
  manager->advance_account_revision();
  log::Capture capture;
  auto start = leases->prepare_session(manager->account_revision());
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->has_prepared_permit());
  EXPECT_EQ(capture.with_message("warm permit invalidated by account revision").size(), 1u);
  // Lets a revocation queued in the background reach the service, so that an empty list shows none
  // was made.
  advance(0s);
  EXPECT_TRUE(requests_of("DELETE").empty());
}

// The revocation comes from dropping a start that still holds its permit, which is why each start
// lives in a block of its own. Claiming moves the permit out and leaves nothing to revoke.
TEST_F(LeaseManagerTest, UnclaimedStartRevokesOnceAndAClaimedOneNever) {
  warm_permit(60000);
  {
    auto start = leases->prepare_session(revision);
    ASSERT_TRUE(start && start->has_prepared_permit());
    // A claim under another revision fails without taking the permit out.
    auto other = start->take_permit(revision + 2);
    ASSERT_FALSE(other);
    EXPECT_TRUE(start->has_prepared_permit());  // kept, so revoked when dropped
  }
  advance(0s);
  auto deletes = requests_of("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_TRUE(deletes[0].target.starts_with("/v1/voice/permits/"));

  advance(1s);  // the prewarm task fills the slot again
  {
    auto start = leases->prepare_session(revision);
    ASSERT_TRUE(start && start->has_prepared_permit());
    ASSERT_TRUE(start->take_permit(revision));
  }
  advance(0s);
  // Still the one DELETE from the first block.
  EXPECT_EQ(requests_of("DELETE").size(), 1u);
}

// The active life may not be shorter than the start life (20000 < 30000 fails) and may be at most
// 86400000 ms, which is 24 h: that value passes and 1 ms more fails. The last case is the largest
// unsigned 64-bit number, which does not fit a signed duration and has to be refused, not wrapped.
TEST_F(LeaseManagerTest, LifetimesAreChecked) {
  struct Case {
    std::uint64_t start;
    std::uint64_t active;
    bool accepted;
  };
  for (const Case& c : {Case{30000, 20000, false}, Case{30000, 86400001, false}, Case{30000, 86400000, true},
                        Case{30000, 18446744073709551615ull, false}}) {
    // Captures the case by value because the lambda is stored in the fixture and outlives the loop
    // variable.
    shape = [c](json& p) { p["lifetime"] = {{"start_remaining_ms", c.start}, {"active_remaining_ms", c.active}}; };
    const std::string task_id = Uuid::new_v4().to_string();
    auto lease = acquire(std::nullopt, task_id);
    EXPECT_EQ(lease.has_value(), c.accepted) << c.active;
    if (!lease) {
      EXPECT_EQ(lease.error().root().text(), "invalid voice permit lifetime");
      EXPECT_EQ(failure::failure_site(lease.error()), "permit_lifetime");
    }
  }
}

// The policy is cached from a fetched permit and looked up by revision. The newest permit decides:
// one without a cleanup context clears the entry, so the old policy is not used on.
TEST_F(LeaseManagerTest, CleanupContextPolicyIsCachedPerRevision) {
  shape = [](json& p) { p["cleanup_context"] = {{"version", 1}, {"max_payload_bytes", 4096}}; };
  ASSERT_TRUE(acquire(std::nullopt, Uuid::new_v4().to_string()));
  EXPECT_EQ(leases->cached_cleanup_context_policy(revision), (CleanupContextPolicy{1, 4096}));
  EXPECT_EQ(leases->cached_cleanup_context_policy(revision + 2), std::nullopt);
  shape = nullptr;
  ASSERT_TRUE(acquire(std::nullopt, Uuid::new_v4().to_string()));
  EXPECT_EQ(leases->cached_cleanup_context_policy(revision), std::nullopt);
}

TEST_F(LeaseManagerTest, OddOrStaleRevisionFailsSignInRequired) {
  manager->advance_account_revision();  // a change begins: the current revision is odd
  const std::uint64_t odd = manager->account_revision();
  // Two ways to fail: `odd` is the current revision but in the middle of a change, while
  // `revision` is even but no longer current.
  for (std::uint64_t r : {odd, revision}) {
    auto start = leases->prepare_session(r);
    ASSERT_FALSE(start);
    EXPECT_EQ(failure::from_error(start.error(), VoiceFailure::Unknown), VoiceFailure::SignInRequired);
  }
}

// Preparing a start needs no account session, just a current even revision. The revision is read
// again here instead of using the one the fixture saved before the sign-out.
TEST_F(LeaseManagerTest, SignedOutStillPreparesAColdStart) {
  auto cleared = run(session->clear_local_session_after_account_change());
  ASSERT_TRUE(cleared) << cleared.error().report();
  auto start = leases->prepare_session(manager->account_revision());
  ASSERT_TRUE(start) << start.error().report();
  EXPECT_FALSE(start->has_prepared_permit());
  EXPECT_TRUE(Uuid::parse(start->task_id()));
}

}  // namespace
}  // namespace parlino::asr::lease
