// The synchronisation cycle and the state read against the development service's toolkit: fetch
// and commit, pushes in queue order under their operation ids, conflicts, recorded failures, an
// account change during a push, the periodic cycle and cycles that wait for each other.
#include <gtest/gtest.h>
#include <strings.h>

#include <thread>

#include "service_fixture.h"

namespace parlino::productivity::test {
namespace {

nlohmann::json changed_payload(std::uint64_t revision) { return nlohmann::json{{"account_revision", revision}}; }

TEST_F(ToolkitServiceTest, AnEmptyQueueFetchesCommitsAndEmitsTwoEvents) {
  sign_in();
  // Writes straight to the server's toolkit, not to the device's queue, so the queue stays empty
  // while the server's snapshot moves to revision 1.
  ASSERT_TRUE(toolkit.push(kServerAccount, batch(90, {put_snippet(1, "sig", 0)})).has_value());
  const auto r = revision();
  auto state = run(service->sync(r));
  ASSERT_TRUE(state) << state.error().report();
  EXPECT_EQ(toolkit_requests(), std::vector<std::string>{"GET"});
  EXPECT_EQ(value("SELECT json_extract(snapshot_json,'$.revision') FROM productivity_cache"), "1");
  // One event at the start and one at the end. The fetch's commit adds none of its own, unlike the
  // committed pushes below.
  EXPECT_EQ(changes(), (std::vector<nlohmann::json>{changed_payload(r), changed_payload(r)}));
  EXPECT_EQ((*state)["account_revision"], r);
  EXPECT_EQ((*state)["snippets"].size(), 1u);
  EXPECT_EQ((*state)["sync"]["status"], "synced");
}

// The fetch's commit queues the device's earlier choice of no cleanup; the same cycle pushes it.
TEST_F(ToolkitServiceTest, TheSeedQueuedByTheFetchCommitIsPushedInTheSameCycle) {
  exec(store, "INSERT OR REPLACE INTO settings(key,value) VALUES('voice_cleanup_enabled','false')");
  sign_in();
  auto state = run(service->sync(revision()));
  ASSERT_TRUE(state) << state.error().report();
  const auto requests = toolkit_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET");
  // Only the prefix is compared, because this operation was queued by the device and the test did
  // not choose its id.
  EXPECT_TRUE(requests[1].starts_with("POST ")) << requests[1];
  EXPECT_EQ(toolkit.snapshot(kServerAccount).settings.cleanup_mode, CleanupMode::Raw);
  EXPECT_EQ(count("SELECT COUNT(*) FROM productivity_operations WHERE status='applied'"), 1);
  EXPECT_EQ((*state)["sync"]["pending_operations"], 0);
}

TEST_F(ToolkitServiceTest, PendingOperationsArePushedInOrderUnderTheirIds) {
  sign_in();
  for (int i = 1; i <= 3; ++i) queue(batch(i, {put_snippet(i, fmt::format("t{}", i), 0)}));
  auto state = run(service->sync(revision()));
  ASSERT_TRUE(state) << state.error().report();
  const std::vector<std::string> pushes{"POST " + batch(1, {}).operation_id, "POST " + batch(2, {}).operation_id,
                                        "POST " + batch(3, {}).operation_id};
  // No GET is expected: with operations pending the cycle goes straight to the pushes, oldest
  // first.
  EXPECT_EQ(toolkit_requests(), pushes);
  for (const auto& r : server.requests()) {
    const auto id = nlohmann::json::parse(r.body)["operation_id"].get<std::string>();
    // The operation id travels in the body and in all three headers. Header names have no fixed
    // letter case in HTTP, hence strcasecmp.
    for (std::string_view header : {"X-Parlino-Request-Id", "idempotency-key", "x-request-id"}) {
      bool found = false;
      for (const auto& [name, value] : r.headers)
        if (strcasecmp(name.c_str(), std::string(header).c_str()) == 0) found = found || value == id;
      EXPECT_TRUE(found) << header;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM productivity_operations WHERE status='applied'"), 3);
  EXPECT_EQ(changes().size(), 5u);  // start, three commits, end
  EXPECT_EQ(toolkit.snapshot(kServerAccount).snippets.size(), 3u);
  EXPECT_EQ((*state)["sync"]["pending_operations"], 0);
}

TEST_F(ToolkitServiceTest, AConflictAtTheHeadOnlyFetches) {
  sign_in();
  for (int i = 1; i <= 3; ++i) queue(batch(i, {put_snippet(i, fmt::format("t{}", i), 0)}));
  // Just the oldest operation is in conflict. The two behind it are pending, yet they must wait,
  // so the cycle fetches and leaves both as they are.
  exec(store, fmt::format("UPDATE productivity_operations SET status='conflict' WHERE operation_id='{}'",
                          batch(1, {}).operation_id));
  ASSERT_TRUE(run(service->sync(revision())));
  EXPECT_EQ(toolkit_requests(), std::vector<std::string>{"GET"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM productivity_operations WHERE status='pending'"), 2);
}

TEST_F(ToolkitServiceTest, ARefusedPushBecomesAConflictAndLaterOperationsWait) { conflict_case(false); }
TEST_F(ToolkitServiceTest, AConflictWhoseRefreshTimesOutStillEndsWell) { conflict_case(true); }

TEST_F(ToolkitServiceTest, FailuresAreRecordedAndTheOperationStaysPending) {
  sign_in();
  // A snapshot request over its limit.
  {
    std::lock_guard lock(m);
    slow = [](const parlino::test::RecordedRequest& r) { return r.method == "GET"; };
    delay = 2s;
  }
  // A failed exchange is not a failed call: sync() still returns a state, and the failure shows in
  // its status and in last_error_code.
  auto state = run(service->sync(revision()));
  ASSERT_TRUE(state) << state.error().report();
  EXPECT_EQ((*state)["sync"]["status"], "offline");
  EXPECT_EQ(value("SELECT last_error_code FROM productivity_cache"), "offline");
  {
    std::lock_guard lock(m);
    slow = nullptr;
  }

  // A pushed answer that fails validation: recorded, and pushed again by the next cycle.
  queue(batch(1, {put_snippet(1, "sig", 0)}));
  // The padded text makes this snapshot invalid, so the push gets a 200 whose content must be
  // refused.
  CloudSnapshot invalid;
  invalid.snippets = {snippet(1, " padded")};
  server.enqueue(parlino::test::Reply::json(200, write_snapshot(invalid)));
  state = run(service->sync(revision()));
  ASSERT_TRUE(state) << state.error().report();
  EXPECT_EQ((*state)["sync"]["status"], "offline");
  EXPECT_EQ(value("SELECT status FROM productivity_operations"), "pending");
  // The one enqueued reply is used up, so this push gets the toolkit's own answer. Success marks
  // the operation applied and clears the recorded error.
  ASSERT_TRUE(run(service->sync(revision())));
  EXPECT_EQ(value("SELECT status FROM productivity_operations"), "applied");
  EXPECT_EQ(value("SELECT last_error_code FROM productivity_cache"), "NULL");
  const auto all = toolkit_requests();
  // Both attempts carry the same operation id, so the retry is a repeat of the first push and not
  // a new operation.
  EXPECT_EQ(std::count(all.begin(), all.end(), "POST " + batch(1, {}).operation_id), 2);
}

TEST_F(ToolkitServiceTest, AnAccountSwitchDuringAPushRecordsNothing) {
  sign_in();
  queue(batch(1, {put_snippet(1, "sig", 0)}));
  hold_posts(true);
  const auto r = revision();
  auto cycle = rt::spawn(service->sync(r));
  // The push must be at the server before the account changes; with its answer held, the switch
  // falls inside the push.
  ASSERT_TRUE(wait_for_arrivals(1));
  sign_in(std::string(64, 'b'));
  hold_posts(false);
  auto outcome = run(cycle.join());
  // The outer result is that of the joined task, which must succeed; the inner one is the cycle's
  // own and must fail.
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(productivity_service::ui_error(outcome->error()).code, std::string(productivity_service::kAccountChanged))
      << outcome->error().report();
  EXPECT_EQ(value("SELECT status FROM productivity_operations"), "pending");
  EXPECT_EQ(value("SELECT COUNT(*) FROM productivity_cache WHERE last_error_code IS NOT NULL"), "0");
  EXPECT_EQ(changes().size(), 1u);  // the start only
}

TEST_F(ToolkitServiceTest, SignedOutTheCycleFailsBeforeTheLock) {
  // The sign-in check comes before the first event and the first request, so both lists stay
  // empty.
  auto state = run(service->sync(0));
  ASSERT_FALSE(state);
  EXPECT_EQ(productivity_service::ui_error(state.error()).code, "auth.sign_in_required");
  EXPECT_TRUE(changes().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ToolkitServiceTest, TwoCyclesAtOnceRunInTurn) {
  sign_in();
  {
    std::lock_guard lock(m);
    slow = [](const parlino::test::RecordedRequest&) { return true; };
    // Every answer takes 300ms, so a second cycle running alongside would send its GET much sooner
    // than that after the first. The gap of at least 300ms checked below shows that it waited.
    delay = 300ms;
  }
  auto first = rt::spawn(service->sync(revision()));
  auto second = rt::spawn(service->sync(revision()));
  ASSERT_TRUE(run(first.join()).value());
  ASSERT_TRUE(run(second.join()).value());
  EXPECT_EQ(toolkit_requests(), (std::vector<std::string>{"GET", "GET"}));
  std::lock_guard lock(m);
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - arrivals[0], 300ms);
  EXPECT_EQ(changes().size(), 4u);
}

TEST_F(ToolkitServiceTest, TheStateReadInsertsTheCacheRowOnce) {
  sign_in();
  auto state = run(service->state());
  ASSERT_TRUE(state) << state.error().report();
  EXPECT_EQ((*state)["sync"]["status"], "pending");  // never synchronised
  EXPECT_EQ(count("SELECT COUNT(*) FROM productivity_cache"), 1);
  // Leaves a mark in the row: a second read that replaced the row would wipe it.
  exec(store, "UPDATE productivity_cache SET last_error_code='offline'");
  ASSERT_TRUE(run(service->state()));
  EXPECT_EQ(value("SELECT last_error_code FROM productivity_cache"), "offline");
  // Also from a plain thread.
  std::optional<Result<nlohmann::json>> from_thread;
  // Runs the state read with block_on outside the runtime's own threads. join() comes before the
  // result is read, so from_thread needs no lock.
  std::thread([&] { from_thread.emplace(runtime->block_on(service->state())); }).join();
  ASSERT_TRUE(from_thread && *from_thread);
  EXPECT_TRUE(server.requests().empty());
}

class PeriodicToolkitTest : public ToolkitServiceTest {
 protected:
  // Static because it runs while the base class is still to be constructed, when no object members
  // may be used.
  static productivity_service::ServiceLimits periodic() {
    auto l = fast_limits();
    l.period = 2s;
    return l;
  }
  PeriodicToolkitTest() : ToolkitServiceTest(periodic()) {}
};

TEST_F(PeriodicToolkitTest, SignedInACycleRunsAtOnceThenEveryPeriod) {
  sign_in();
  const auto started = std::chrono::steady_clock::now();
  service->start();
  // A second start must have no effect: another loop would send its own GET at once and break the
  // gap checked below.
  service->start();
  ASSERT_TRUE(wait_for_arrivals(2));
  EXPECT_EQ(toolkit_requests(), (std::vector<std::string>{"GET", "GET"}));
  std::lock_guard lock(m);
  // The bound is shorter than the 2s period, so the first cycle did not wait for a period to pass.
  // The next bound lies 500ms under the period to allow for uneven arrival times.
  EXPECT_LT(arrivals[0] - started, 1500ms);
  EXPECT_GE(arrivals[1] - arrivals[0], 1500ms);
}

}  // namespace
}  // namespace parlino::productivity::test

namespace parlino::productivity::test {
namespace {

TEST_F(ToolkitServiceTest, ChangeNoticesAndCommandErrors) {
  sign_in();
  const auto r = revision();
  // A notice for a revision that is not the current one is dropped, so one event comes out of the
  // two calls.
  service->changed(r - 2);
  service->changed(r);
  EXPECT_EQ(changes(), std::vector<nlohmann::json>{changed_payload(r)});

  const auto plain = productivity_service::ui_error(Error("disk full"));
  EXPECT_EQ(plain.message.id(), "native.app.action_failed");
  EXPECT_FALSE(plain.code.has_value());
  // The code is still found after context has been wrapped around the failure. The message is the
  // general one in both cases, so callers tell failures apart by code.
  const auto coded = productivity_service::ui_error(
      Error(ProductivityFailure{productivity_service::kSyncTimeout}).context("cycle failed"));
  EXPECT_EQ(coded.message.id(), "native.app.action_failed");
  EXPECT_EQ(coded.code, std::string(productivity_service::kSyncTimeout));
}

}  // namespace
}  // namespace parlino::productivity::test
