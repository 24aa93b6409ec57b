/*
 * Drives the background task that keeps one warm permit ready, through its whole cycle: fetch,
 * back off after failures, retire, pause without activity, yield to a foreground acquisition and
 * stop. Most tests queue failures in the fixture, start the task and move paused time, then
 * compare the instants and task ids of the requests with the logged decisions. Activity counts
 * from the start of prewarming or the latest note_activity, and fetching ends about 300 s later
 * unless new activity comes. The revocation timeout is measured separately on a real clock.
 */
#include "asr/lease/lease_fixture.h"

#include "app/shell_events.h"
#include "auth/auth_fixture.h"
#include "auth/session_state.h"
#include "platform/sim/secret_store.h"
#include "shell/headless/headless_shell.h"
#include "failure/voice_failure.h"

namespace parlino::asr::lease {
namespace {

using test_support::field;
using test_support::LeaseTest;
using nlohmann::json;

// A status of 200 whose body breaks off before its end, so the fetch fails as a network error and
// not as an HTTP one. The two kinds have different retry delays.
test::Reply cut_permit() {
  test::Reply reply = test::Reply::json(200, std::string(200, ' ') + "{}");
  reply.end = test::BodyEnd::Cut;
  return reply;
}

class PrewarmTest : public LeaseTest {
 protected:
  // Instants of the permit requests, relative to the first.
  std::vector<rt::Clock::duration> post_gaps() {
    std::lock_guard lock(m);
    std::vector<rt::Clock::time_point> posts;
    for (const auto& a : arrivals)
      if (a.what == "POST /v1/voice/permits") posts.push_back(a.at);
    std::vector<rt::Clock::duration> gaps;
    for (std::size_t i = 1; i < posts.size(); ++i) gaps.push_back(posts[i] - posts[i - 1]);
    return gaps;
  }
  std::vector<std::string> posted_task_ids() const {
    std::vector<std::string> ids;
    for (const auto& r : requests_of("POST")) ids.push_back(json::parse(r.body).at("task_id"));
    return ids;
  }
};

// Delays double from 10 s and stop at 120 s: 10, 20, 40, 80, then 120 instead of 160, and 120
// again. The seventh answer is a 503, which puts the delay back to 10 s. Requests thus fall at 0,
// 10, 30, 70, 150, 270, 390 and 400 s, the last one succeeding.
TEST_F(PrewarmTest, NetworkFailuresBackOffAndAnHttpErrorResets) {
  for (int i = 0; i < 6; ++i) permit_failures.push_back(cut_permit());
  permit_failures.push_back(test::Reply::json(503, "{}"));
  log::Capture capture;
  leases->start_prewarm();
  // Covers 500 s in all. Noting activity every 100 s keeps the 300 s inactivity limit from pausing
  // the retries before the 390 s request.
  for (int i = 0; i < 5; ++i) {
    advance(100s);
    leases->note_activity();
  }
  auto gaps = post_gaps();
  ASSERT_GE(gaps.size(), 7u);
  const std::vector<rt::Clock::duration> expected{10s, 20s, 40s, 80s, 120s, 120s, 10s};
  // Only the first seven gaps are fixed; requests after the successful one may add more.
  EXPECT_EQ(std::vector<rt::Clock::duration>(gaps.begin(), gaps.begin() + 7), expected);
  auto decisions = capture.with_message("warm permit recovery decision");
  ASSERT_GE(decisions.size(), 7u);
  EXPECT_EQ(field(decisions[0], "retry_in_ms"), "10000");
  EXPECT_EQ(field(decisions[6], "status"), "503");
  EXPECT_EQ(field(decisions[6], "outcome"), "scheduled");
  // Failed and retried fetches ask for the same task until a permit is stored.
  auto ids = posted_task_ids();
  EXPECT_EQ(ids[0], ids[6]);
  EXPECT_FALSE(capture.with_message("warm permit ready").empty());
}

// The code voice_permit_expired makes the old task id useless, so the next request carries a new
// one. The 503 that follows is an ordinary failure and keeps its id for the retry.
TEST_F(PrewarmTest, ExpiredPermitCodeBringsANewTaskId) {
  permit_failures.push_back(test::Reply::json(410, R"({"code":"voice_permit_expired"})"));
  permit_failures.push_back(test::Reply::json(503, R"({"code":"voice_busy"})"));
  leases->start_prewarm();
  advance(25s);
  auto ids = posted_task_ids();
  ASSERT_GE(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[1], ids[2]);
}

TEST_F(PrewarmTest, FailedRetirementHoldsTheNextFetch) {
  start_ms = 8200;  // fetched at t0: the pass at t0 + 4 s finds 4.2 s left and retires it
  // Only the first DELETE fails; once the queue is empty the service answers with 200.
  delete_failures.push_back(test::Reply::json(500, "{}"));
  log::Capture capture;
  leases->start_prewarm();
  advance(20s);
  auto retiring = capture.with_message("warm permit retiring");
  ASSERT_GE(retiring.size(), 1u);
  EXPECT_EQ(field(retiring[0], "reason"), "permit_expired");
  EXPECT_EQ(field(retiring[0], "expires_remaining_ms"), "4200");
  auto decision = capture.with_message("warm permit retirement recovery decision");
  ASSERT_EQ(decision.size(), 1u);
  // 5200 ms is the 4200 ms of life the permit had left plus 1 s, so the wait ends after the
  // unrevoked permit has expired.
  EXPECT_EQ(field(decision[0], "retry_in_ms"), "5200");
  EXPECT_EQ(field(decision[0], "status"), "500");
  auto gaps = post_gaps();
  ASSERT_GE(gaps.size(), 1u);
  // The retirement came at 4 s and holds back fetching for 5.2 s, so the second request cannot
  // come before 9.2 s.
  EXPECT_GE(gaps[0], 4s + 5200ms);
}

TEST_F(PrewarmTest, InactivityRetiresAndPausesUntilNewActivity) {
  // 1000 s of start life, far beyond the 301 s reached below, so the permit can be retired only
  // for inactivity.
  start_ms = 1000 * 1000;
  log::Capture capture;
  leases->start_prewarm();
  advance(299s);
  EXPECT_TRUE(requests_of("DELETE").empty());
  advance(2s);
  auto retiring = capture.with_message("warm permit retiring");
  ASSERT_EQ(retiring.size(), 1u);
  EXPECT_EQ(field(retiring[0], "reason"), "activity_expired");
  EXPECT_EQ(requests_of("DELETE").size(), 1u);
  // Ten more minutes show that the pause does not end by itself; note_activity is what wakes the
  // task.
  advance(600s);
  EXPECT_EQ(requests_of("POST").size(), 1u);  // no fetch without activity
  leases->note_activity();
  advance(0s);
  EXPECT_EQ(requests_of("POST").size(), 2u);
}

TEST_F(PrewarmTest, AWindowGainingTheFocusCountsAsActivity) {
  start_ms = 1000 * 1000;
  shell::Handlers handlers;
  handlers.window_event = app::on_window_event;
  shell::ShellConfig config;
  config.windows.push_back(shell::WindowOptions{.label = "voice-bar", .url = "/index.html"});
  shell::HeadlessShell desktop(std::move(config), std::move(handlers));
  ASSERT_TRUE(desktop.start());
  // The desktop gets a copy of the manager, while prewarming is started on the fixture's own. The
  // test relies on both working on the same state, as activity noted through the copy must wake
  // that task.
  desktop.app().manage(std::make_shared<LeaseManager>(*leases));
  leases->start_prewarm();
  advance(301s);
  ASSERT_EQ(requests_of("DELETE").size(), 1u);  // retired for inactivity

  // Losing the focus goes through the same handler but is not activity, so the count stays at 1.
  desktop.window_event("voice-bar", shell::WindowEvent::focus(false));
  desktop.pump();
  advance(0s);
  EXPECT_EQ(requests_of("POST").size(), 1u);
  desktop.window_event("voice-bar", shell::WindowEvent::focus(true));
  desktop.pump();
  advance(0s);
  EXPECT_EQ(requests_of("POST").size(), 2u);
}

TEST_F(PrewarmTest, AFetchStillWaitingAfterTenSecondsFailsAsADeadline) {
  // The access token needs a refresh, and the session is busy for 30 s: the prewarm fetch is still
  // waiting for the request layer when its 10 s pass.
  sign_in("access-short", 1s);
  // The session is a parameter and not a capture: a coroutine keeps its parameters in its frame,
  // while captures would go with the temporary lambda at the end of this statement.
  auto busy = runtime->spawn([](auth::SessionManager s) -> rt::Task<void> {
    auto hold = co_await s.state()->session_lock.lock();
    co_await rt::sleep(30s);
  }(*session));
  log::Capture capture;
  // Lets the spawned task take the session lock before prewarming asks for it.
  advance(1ms);
  leases->start_prewarm();
  advance(10s);
  std::vector<log::Event> failures;
  // Keeps only the prewarm fetch, since other permit requests log the same message.
  for (auto& e : capture.with_message("voice permit request failed"))
    if (field(e, "prewarm") == "true") failures.push_back(e);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(field(failures[0], "error_class"), "deadline");
  EXPECT_EQ(field(failures[0], "transport_error"), "timeout");
  EXPECT_EQ(field(failures[0], "failure"), "timeout");
  // The deadline passed during the wait for the token, so nothing was sent to the permit endpoint.
  EXPECT_TRUE(requests_of("POST").empty());
}

// No activity is noted after the start. The retry after 270 s would be due at 390 s, past the 300
// s limit, so the task reports the pause and sends no more; four of the ten queued failures stay
// unused.
TEST_F(PrewarmTest, PendingRecoveryIsReportedPausedOnce) {
  for (int i = 0; i < 10; ++i) permit_failures.push_back(cut_permit());
  log::Capture capture;
  leases->start_prewarm();
  advance(700s);
  EXPECT_EQ(capture.with_message("warm permit recovery paused").size(), 1u);
  EXPECT_EQ(requests_of("POST").size(), 6u);  // t0, +10, +30, +70, +150, +270
}

TEST_F(PrewarmTest, ForegroundAcquisitionAbandonsARunningFetch) {
  test::Reply slow = test::Reply::json(200, "{}");
  slow.delay_before_headers = 2s;
  permit_failures.push_back(slow);
  log::Capture capture;
  leases->start_prewarm();
  // Waits until the request has reached the service, so the foreground acquisition is sure to meet
  // a running fetch.
  ASSERT_TRUE(server.wait_for_requests(1));
  // Held in an optional so that reset() can end the foreground acquisition at a chosen point.
  std::optional<ForegroundPermitAcquisition> foreground(leases->begin_foreground_acquisition());
  // Abandoning is neither failure nor success: no recovery decision is logged, and the answer that
  // was still to come is not stored.
  advance(0s);
  EXPECT_TRUE(capture.with_message("warm permit recovery decision").empty());
  EXPECT_TRUE(capture.with_message("warm permit ready").empty());
  advance(30s);
  EXPECT_EQ(requests_of("POST").size(), 1u);  // none while the foreground holds on
  foreground.reset();
  advance(0s);
  auto ids = posted_task_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);  // the abandoned fetch's task id is kept
  EXPECT_EQ(capture.with_message("warm permit ready").size(), 1u);
}

// The second stop finds nothing left to revoke, so there is one DELETE.
TEST_F(PrewarmTest, StopRevokesTheWarmPermitOnce) {
  leases->start_prewarm();
  advance(0s);
  ASSERT_EQ(requests_of("POST").size(), 1u);
  leases->stop_prewarm();
  leases->stop_prewarm();
  advance(10s);
  EXPECT_EQ(requests_of("DELETE").size(), 1u);
  EXPECT_EQ(requests_of("POST").size(), 1u);
  leases->start_prewarm();  // a stopped manager is never restarted
  advance(10s);
  EXPECT_EQ(requests_of("POST").size(), 1u);
}

// The permit belongs to the account before the change, so the stop logs that it skips the
// revocation and sends no DELETE with the new account's session.
TEST_F(PrewarmTest, StopAfterAnAccountChangeRevokesNothing) {
  leases->start_prewarm();
  advance(0s);
  manager->advance_account_revision();
  manager->advance_account_revision();
  log::Capture capture;
  leases->stop_prewarm();
  advance(0s);
  EXPECT_EQ(capture.with_message("unused permit revocation skipped").size(), 1u);
  EXPECT_TRUE(requests_of("DELETE").empty());
}

// Real time: a request in flight holds paused time still, so the 2 s bound needs a real clock.
class RevocationTimeoutTest : public auth::test_support::AuthTest {};

TEST_F(RevocationTimeoutTest, UnansweredDeleteFailsAfterTwoSeconds) {
  // Answers after 4 s, twice the 2 s bound, so a result between 2 s and 4 s can only come from the
  // timeout.
  test::Reply hanging = test::Reply::json(200, "{}");
  hanging.delay_before_headers = 4s;
  server.enqueue(hanging);
  auto session = auth::SessionManager::create_with_service(
      "parlino.revocation", {.store = std::make_shared<platform::sim::SimSecretStore>()});
  auto leases = LeaseManager::create(session, manager);
  // Filled by hand, with no permit fetched: the ids and the owner node are what the checks below
  // expect to find in the request.
  AsrLease lease;
  lease.session_id = Uuid::new_v4().to_string();
  lease.task_id = Uuid::new_v4().to_string();
  lease.owner_node = "node-7";
  log::Capture capture;
  const auto started = std::chrono::steady_clock::now();
  auto revoked = run(leases.discard_unused(lease, 0));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(revoked);
  EXPECT_EQ(failure::from_error(revoked.error(), failure::VoiceFailure::Unknown), failure::VoiceFailure::Timeout);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
  auto failed = capture.with_message("unused permit revocation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "transport_error"), "timeout");
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1/voice/permits/" + lease.session_id);
  // The node that owns the permit is named in a header, while the path carries the session id.
  EXPECT_EQ(*request.header("x-parlino-voice-owner"), "node-7");
}

}  // namespace
}  // namespace parlino::asr::lease
