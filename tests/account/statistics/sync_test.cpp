// The statistics service against a loopback account service, on paused time moved by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "account/statistics_questions.h"
#include "account/statistics_service.h"
#include "account/statistics/statistics_fixture.h"
#include "devserver/statistics_service.h"
#include "net/backend_error.h"

namespace parlino::account::statistics {
namespace {

using test_support::AccountStandIn;
using nlohmann::json;

class Sync : public test_support::StatisticsTest {
 protected:
  Sync() : StatisticsTest(true, false) {}
  ~Sync() override { runtime->shutdown(); }  // the background task goes before the stand-in

  // Arrival time of each increments upload in whole milliseconds on the paused clock, counted from
  // mono_start. A request received after advancing 200 ms therefore reads 200.
  std::vector<long> upload_ms() const {
    std::vector<long> out;
    for (const auto& s : account.of(kIncrementsPath))
      out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count()));
    return out;
  }

  AccountStandIn account;
  // Counts calls of the callback given to start(). It is atomic because the background task bumps
  // it while the test body reads it.
  std::atomic<int> events{0};
};

TEST_F(Sync, ThousandPerSyncThenTheRestAfterTheSettleDelay) {
  fill_outbox(1050);
  account.install(server, mono_start);
  AccountStatistics service(*store, *session, manager);
  // Notified before start(), when nothing waits yet. The wake-up has to be kept for the task, or
  // the first upload would not come after the settle delay alone.
  wake()->notify();
  service.start([this] { ++events; });
  run(rt::advance(200ms));  // the stored wake-up, then the settle delay
  EXPECT_EQ(upload_ms().size(), 10u);
  run(rt::advance(200ms));
  const auto at = upload_ms();
  ASSERT_EQ(at.size(), 11u);
  // All ten uploads carry the same time because paused time stands still while requests travel.
  // They belong to one cycle.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(at[i], 200);
  EXPECT_EQ(at[10], 400);
  // The ten earlier uploads took 1000 rows, so 1050 - 1000 = 50 are left for the eleventh.
  EXPECT_EQ(json::parse(account.of(kIncrementsPath)[10].body)["increments"].size(), 50u);
  EXPECT_TRUE(sequences().empty());
  // One event for each of the two cycles, not one for each of the eleven uploads.
  EXPECT_EQ(events.load(), 2);
}

TEST_F(Sync, FailedCyclesDoubleTheRetryDelayUpTo300Seconds) {
  fill_outbox(1);
  // An unconfirmed question keeps the short wait after the outbox is empty; every cycle asks for it.
  exec(fmt::format("INSERT INTO statistics_tasks(kind,task_id,account,occurred_at) VALUES ('question', "
                   "'00000000-0000-4000-8000-00000000000a','{}','2020-01-01T00:00:00+00:00')",
                   identity.identity));
  server.set_handler([inner = account.handler(mono_start, [](int n) { return n <= 7 ? 500 : 0; })](
                         const test::RecordedRequest& r) {
    auto reply = inner(r);
    if (r.target.starts_with("/v1/tasks/")) reply = test::Reply::json(200, R"({"kind":"voice"})");
    return reply;
  });
  AccountStatistics service(*store, *session, manager);
  service.start([this] { ++events; });
  run(rt::advance(1000s));
  std::vector<long> at;
  for (const auto& s : account.of("/v1/tasks/00000000-0000-4000-8000-00000000000a"))
    at.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count()));
  // Nine arrivals are needed for the eight gaps below; stopping here keeps at[i] in range.
  ASSERT_GE(at.size(), 9u);
  std::vector<long> gaps;
  // Each gap is the retry wait plus the 200 ms settle delay: 10 s doubles to 20, 40, 80 and 160 s,
  // then 320 s is cut to 300 s and stays there. The eighth cycle succeeds, so the wait falls back
  // to 5 s.
  for (std::size_t i = 1; i < 9; ++i) gaps.push_back(at[i] - at[i - 1]);
  // Seven failed uploads, then a clean cycle.
  EXPECT_EQ(gaps, (std::vector<long>{10200, 20200, 40200, 80200, 160200, 300200, 300200, 5200}));
  // Seven refused uploads and the accepted one. Once the outbox is empty, later cycles only ask
  // about the question.
  EXPECT_EQ(upload_ms().size(), 8u);
  // Neither the failed cycles nor those that only repeat the question raise an event.
  EXPECT_EQ(events.load(), 1);
}

TEST_F(Sync, ForcedSyncsFetchTheSnapshotOnceWithinFiveSeconds) {
  account.install(server, mono_start);
  AccountStatistics service(*store, *session, manager);
  // The value tells whether queued increments were acknowledged. With an empty outbox it is false
  // although a snapshot was fetched.
  ASSERT_EQ(run(service.sync(true)).value(), false);
  run(rt::advance(2s));
  ASSERT_EQ(run(service.sync(true)).value(), false);
  EXPECT_EQ(account.of(kSnapshotPath).size(), 1u);
  EXPECT_EQ(cached(*store, identity.identity).value()->version, 1u);
  run(rt::advance(5s));  // renewed at 2 s: still fresh at 6 s, stale at 7 s
  // Tests that the Result holds a value at all, not the bool inside it.
  ASSERT_TRUE(run(service.sync(true)));
  EXPECT_EQ(account.of(kSnapshotPath).size(), 2u);

  // An acknowledging forced sync fetches nothing.
  fill_outbox(1);
  // Now at 17 s, long after the snapshot went stale. The unchanged count below must therefore come
  // from the acknowledged upload and not from freshness.
  run(rt::advance(10s));
  ASSERT_EQ(run(service.sync(true)).value(), true);
  EXPECT_EQ(account.of(kSnapshotPath).size(), 2u);
}

TEST_F(Sync, OldTaskRowsAreTrimmedByTheFirstSyncThenOncePerDay) {
  account.install(server, mono_start);
  // Inserts a voice task that is long past and already counted, so it adds nothing to upload and
  // is only there to be trimmed. The number keeps the task ids distinct.
  const auto old_task = [this](int n) {
    exec(fmt::format("INSERT INTO statistics_tasks(kind,task_id,account,occurred_at,counted) VALUES "
                     "('voice','old-{}','{}','2020-01-01T00:00:00+00:00',1)",
                     n, identity.identity));
  };
  const auto left = [this] { return number("SELECT COUNT(*) FROM statistics_tasks"); };
  AccountStatistics service(*store, *session, manager);
  old_task(1);
  ASSERT_TRUE(run(service.sync(false)));
  EXPECT_EQ(left(), 0);
  old_task(2);
  ASSERT_TRUE(run(service.sync(false)));
  EXPECT_EQ(left(), 1);  // the trim scans every task row: one a day is enough
  // Moves paused time far enough for the trim to be due again; the next sync then removes the
  // second row.
  run(rt::advance(kIdlePeriod));
  ASSERT_TRUE(run(service.sync(false)));
  EXPECT_EQ(left(), 0);
}

TEST_F(Sync, LegacyResendOnceWhenTheFlagsAreRefused) {
  fill_outbox(1);
  // The stored onboarding setting is what makes the client send permissions_granted, the member
  // this service refuses.
  exec("INSERT OR REPLACE INTO settings(key,value) VALUES ('onboarding_permissions_done','true')");
  // Refuses only bodies that contain the flag, with a validation error naming it as a forbidden
  // extra member. A resend without it reaches the ordinary handler.
  server.set_handler([inner = account.handler(mono_start)](const test::RecordedRequest& r) {
    if (r.target == kIncrementsPath && r.body.find("permissions_granted") != std::string::npos)
      return test::Reply::json(422, R"({"detail":[{"type":"extra_forbidden","loc":["body","permissions_granted"]}]})");
    return inner(r);
  });
  AccountStatistics service(*store, *session, manager);
  ASSERT_EQ(run(service.sync(false)).value(), true);
  const auto uploads = server.requests();
  // Exactly one refused upload and one resend; a loop of resends would show as a third request.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_NE(uploads[0].body.find("\"permissions_granted\":true"), std::string::npos);
  EXPECT_EQ(uploads[1].body.find("permissions_granted"), std::string::npos);
  EXPECT_TRUE(uploads[1].body.starts_with(R"({"increments":)"));
}

TEST_F(Sync, AnAccountSwitchAfterTheUploadKeepsTheOutbox) {
  fill_outbox(3);
  server.set_handler([inner = account.handler(mono_start), this](const test::RecordedRequest& r) {
    auto reply = inner(r);
    manager->advance_account_revision();  // the switch begins and ends while the reply travels
    manager->advance_account_revision();
    return reply;
  });
  AccountStatistics service(*store, *session, manager);
  service.start([this] { ++events; });
  auto synced = run(service.sync(false));
  ASSERT_FALSE(synced);
  // Refused by the request layer, or by the check after the reply.
  const auto* refused = synced.error().find<locale::LocalizedMessage>();
  EXPECT_TRUE(synced.error().message() == "account changed" || (refused && refused->id() == auth::kAccountChangedId))
      << synced.error().report();
  // All three rows stay queued: a reply that arrives under another account revision must not
  // acknowledge anything.
  EXPECT_EQ(sequences().size(), 3u);
  EXPECT_EQ(events.load(), 0);
}

TEST_F(Sync, ASnapshotReplyAfterEightSecondsFailsTheForcedSync) {
  server.set_handler([inner = account.handler(mono_start)](const test::RecordedRequest& r) {
    auto reply = inner(r);
    // Far longer than the 8 s bound, so the test ends by the timeout and never by the reply.
    if (r.target == kSnapshotPath) reply.delay_before_headers = 60s;
    return reply;
  });
  AccountStatistics service(*store, *session, manager);
  // The transfer holds paused time still, so its real 8 s bound is what ends it.
  const auto started = std::chrono::steady_clock::now();
  auto synced = run(service.sync(true));
  // Measured on the real clock, with 100 ms of slack below 8 s.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 7900ms);
  ASSERT_FALSE(synced);
  const auto* http = synced.error().find<net::HttpError>();
  // Either the surrounding timer or the HTTP client's own timeout may fire first, and both count
  // as the expected failure.
  EXPECT_TRUE(synced.error().find<rt::Elapsed>() || (http && http->timeout)) << synced.error().report();
  EXPECT_EQ(account.of(kSnapshotPath).size(), 1u);
  // A failed fetch writes no cache entry, not even an empty one.
  EXPECT_FALSE(cached(*store, identity.identity).value().has_value());
}

TEST_F(Sync, SignedOutMeansNoRequestAndALongWait) {
  account.install(server, mono_start);
  fill_outbox(1);
  // Gives the queued row to another account, so nothing in the outbox belongs to this fixture's
  // identity.
  exec("UPDATE statistics_outbox SET account='someone-else'");
  AccountStatistics service(*store, *session, manager);
  service.start([this] { ++events; });
  run(rt::advance(3600s));
  // Counts requests to every path, so a snapshot or task request would fail it as well as an
  // upload.
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- questions ----

class Questions : public test_support::StatisticsTest {
 protected:
  void ask(std::string_view id, std::chrono::seconds age) {
    exec(fmt::format("INSERT INTO statistics_tasks(kind,task_id,account,occurred_at) VALUES ('question','{}','{}','{}')",
                     id, identity.identity, format_rfc3339_offset(now - age)));
  }
  // Runs one reconciliation without the service or its timers. The clock it is given returns the
  // fixture's fixed time, so ages do not drift during the test.
  Result<void> pass() {
    return run(account::statistics_questions::reconcile(*store, *session, manager, identity.identity, identity.revision,
                                                        [this] { return now; }));
  }
  std::int64_t open_questions() {
    return number("SELECT COUNT(*) FROM statistics_tasks WHERE kind='question' AND counted=0");
  }
  // Fixed once and cut to whole seconds, which keeps limits such as 9 s against 10 s exact however
  // long the test takes.
  SystemTime now = std::chrono::floor<std::chrono::seconds>(wall_now());
};

constexpr std::string_view kQ1 = "00000000-0000-4000-8000-000000000001";
constexpr std::string_view kQ2 = "00000000-0000-4000-8000-000000000002";
constexpr std::string_view kQ3 = "00000000-0000-4000-8000-000000000003";

TEST_F(Questions, ConfirmationRules) {
  // A question is confirmed when kind or accepted_service is exactly "assistant". The match is
  // case-sensitive, and a number or null in those places means no rather than an error.
  const std::pair<json, bool> cases[] = {
      {{{"kind", "assistant"}}, true},
      {{{"kind", "voice"}, {"accepted_service", "assistant"}}, true},
      {{{"kind", "Assistant"}}, false},
      {{{"kind", 1}, {"accepted_service", nullptr}}, false},
  };
  for (const auto& [reply, confirms] : cases)
    EXPECT_EQ(account::statistics_questions::confirms_question(reply), confirms) << reply;
}

TEST_F(Questions, AgeSkipsAndForgetsAndConfirms) {
  ask(kQ1, 9s);                          // too young to ask
  ask(kQ2, 10s);                         // confirmed
  ask(kQ3, 599s);                        // unknown to the service, not yet old enough to forget
  ask("not-a-uuid", 700s);               // malformed: dropped
  ask("00000000-0000-4000-8000-000000000004", 600s);  // unknown and old: forgotten
  ask("00000000-0000-4000-8000-000000000005", 800s);  // "Assistant" does not confirm
  server.set_handler([](const test::RecordedRequest& r) {
    if (r.target.ends_with("0002")) return test::Reply::json(200, R"({"kind":"assistant"})");
    if (r.target.ends_with("0005")) return test::Reply::json(200, R"({"kind":"Assistant"})");
    return test::Reply::json(404, R"({"detail":{"code":"credit_task_missing","message":"gone"}})");
  });
  // A 404 for a missing task is an answer, not a failure, so the pass goes through all questions
  // and succeeds.
  ASSERT_TRUE(pass());
  std::vector<std::string> asked;
  for (const auto& r : server.requests()) asked.push_back(r.target.substr(r.target.size() - 4));
  // Sorted because the order of the requests is not what this test checks.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"0002", "0003", "0004", "0005"}));
  EXPECT_EQ(number("SELECT question_count FROM statistics_outbox"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM statistics_tasks WHERE task_id IN ('not-a-uuid', "
                   "'00000000-0000-4000-8000-000000000004')"),
            0);
  EXPECT_EQ(open_questions(), 3);  // 0001, 0003, 0005
}

TEST_F(Questions, PassEndsOnRetryableFailures) {
  ask(kQ1, 100s);
  ask(kQ2, 50s);
  for (int status : {500, 429, 401}) {
    server.set_handler([status](const test::RecordedRequest& r) {
      // A 401 makes the client try to renew its token. Failing the refresh as well keeps the 401
      // case from recovering.
      if (r.target == "/v1/auth/refresh") return test::Reply::json(500, R"({"detail":"down"})");
      return test::Reply::json(static_cast<std::uint16_t>(status), R"({"detail":"busy"})");
    });
    // The server keeps its requests across the loop, so each status looks only at those after this
    // count.
    const auto before = server.request_count();
    EXPECT_FALSE(pass()) << status;
    std::size_t asked = 0;
    auto requests = server.requests();
    for (std::size_t i = before; i < requests.size(); ++i) asked += requests[i].target.starts_with("/v1/tasks/");
    // A lower bound, since the request layer may repeat the same question before giving up.
    EXPECT_GE(asked, 1u);
    // The older question is asked first and its failure ends the pass, so the last request never
    // concerns the second one.
    EXPECT_EQ(requests.back().target.find(kQ2), std::string::npos) << status;
    EXPECT_EQ(open_questions(), 2);
  }
}

}  // namespace
}  // namespace parlino::account::statistics

// ---- the development service's statistics ----

namespace parlino::account::statistics {
namespace {

class DevelopmentService : public test_support::StatisticsTest {
 protected:
  // Puts the development service behind the loopback server. The handler demands the fixture's
  // bearer token, knows one task id, and turns a request the service does not handle into a plain
  // 404.
  void serve(bool reject_usage_signals) {
    service = std::make_shared<devserver::StatisticsService>(reject_usage_signals);
    server.set_handler([this](const test::RecordedRequest& r) {
      const auto* bearer = r.header("Authorization");
      if (!bearer || *bearer != "Bearer access") return test::Reply::json(401, R"({"detail":"no"})");
      auto known = [](const std::string& id) { return id == kPermitTask; };
      return service->answer("developer", r, known).value_or(test::Reply::json(404, "{}"));
    });
  }
  // Takes one recording through registration, duration and completion, in that order. A failed
  // ASSERT_TRUE leaves only this helper, not the calling test.
  void count_voice(std::string_view id, std::string_view text) {
    ASSERT_TRUE(register_task(*store, *session, kVoice, id));
    ASSERT_TRUE(set_voice_duration(*store, id, 1200));
    ASSERT_TRUE(complete_voice(*store, id, text));
  }
  static constexpr std::string_view kPermitTask = "00000000-0000-4000-8000-0000000000aa";
  std::shared_ptr<devserver::StatisticsService> service;
};

TEST_F(DevelopmentService, TakesIncrementsInSequenceAndAnswersTheSnapshot) {
  serve(false);
  count_voice("rec-1", "one two three");
  count_voice("rec-2", "four");
  AccountStatistics statistics(*store, *session, manager);
  ASSERT_EQ(run(statistics.sync(false)).value(), true);
  EXPECT_TRUE(sequences().empty());
  const auto cache = cached(*store, identity.identity).value().value();
  EXPECT_EQ(cache.voice_count, 2u);
  // "one two three" and "four" give 3 + 1 words, and two recordings of 1200 ms give the 2400
  // below.
  EXPECT_EQ(cache.voice_words, 4u);
  EXPECT_EQ(cache.voice_duration_ms, 2400u);
  EXPECT_EQ(cache.version, 1u);
  ASSERT_EQ(cache.daily.size(), 1u);
  EXPECT_TRUE(cache.started_at);

  // The forced sync fetches the same totals.
  ASSERT_TRUE(run(statistics.sync(true)));
  // Still 2: the cache holds totals and replaces them. Adding the fetched ones would give 4.
  EXPECT_EQ(cached(*store, identity.identity).value()->voice_count, 2u);

  // Task status: a permit's task is a voice task; the assistant's parent is accepted by it.
  auto status = [this](std::string_view id) {
    return run(manager->request<json>(auth::AuthorizedCall(auth::kGet, "/v1/tasks/" + std::string(id))));
  };
  EXPECT_EQ(status(kPermitTask).value()["accepted_service"], nullptr);
  // The task's own kind does not need to change; the accepted_service member alone is enough to
  // confirm the question.
  service->accept_for_assistant(std::string(kPermitTask));
  EXPECT_TRUE(account::statistics_questions::confirms_question(status(kPermitTask).value()));
  auto missing = status("00000000-0000-4000-8000-0000000000bb");
  ASSERT_FALSE(missing);
  EXPECT_EQ(net::find_backend_http_error(missing.error())->code, "credit_task_missing");
}

TEST_F(DevelopmentService, AnOlderServiceGetsTheLegacyBody) {
  serve(true);
  exec("INSERT OR REPLACE INTO settings(key,value) VALUES ('onboarding_permissions_done','true')");
  count_voice("rec-1", "hello");
  AccountStatistics statistics(*store, *session, manager);
  ASSERT_EQ(run(statistics.sync(false)).value(), true);
  const auto requests = server.requests();
  // The refused body with the flag, then the resend without it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.find("permissions_granted") == std::string::npos, false);
  EXPECT_EQ(requests[1].body.find("permissions_granted"), std::string::npos);
}

}  // namespace
}  // namespace parlino::account::statistics
