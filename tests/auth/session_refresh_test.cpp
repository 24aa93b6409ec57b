// Refresh-token rotation and the refresh procedure, on paused time against a loopback server.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "net/backend_error.h"
#include "auth/auth_state.h"
#include "auth/session_state.h"
#include "core/log.h"
#include "session_fixture.h"
#include "failure/voice_failure.h"

namespace parlino::auth {
namespace {

using failure::VoiceFailure;
using test_support::kAccountKey;
using test_support::kDeviceId;
using test_support::kService;
using namespace std::chrono_literals;

// The default constructor gives paused time that advances on its own, so waits of minutes finish
// quickly. Tests judge behaviour mainly by how many refresh requests reach the server, since a
// replayed failure and a new one can carry the same error.
class SessionRefresh : public test_support::SessionTest {
 protected:
  // A session saved by an earlier run; no access token yet.
  void open_saved(SessionOptions options = {}) {
    // The binding goes in before the session is opened, because the session is created from what
    // the store holds at that moment.
    store_binding("refresh-1");
    open(std::move(options));
  }

  // Calls access_token() from a task after `after` of paused time.
  Result<std::string> token_after(rt::Clock::duration after) {
    // The session and the delay are parameters, so the coroutine frame keeps its own copies.
    // Captures would live in the lambda object instead and dangle if the task outlived it.
    return run([](SessionManager s, rt::Clock::duration d) -> rt::Task<Result<std::string>> {
      // The delay counts from the moment of the call, so successive calls add up: waits of 2 s and
      // then 3 s reach 5 s on the paused clock.
      co_await rt::sleep(d);
      co_return co_await s.access_token();
    }(*session, after));
  }

  // The server lives as long as the fixture, so requests from before a second open() are still in
  // the list. Tests that reopen the session compare against a count taken earlier.
  std::vector<test::RecordedRequest> refreshes() const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.target == "/v1/auth/refresh") out.push_back(r);
    return out;
  }
};

TEST_F(SessionRefresh, RequestCarriesTheStoredAttemptIdAndNoBearer) {
  open_saved();
  std::optional<SessionBinding> stored_at_request;
  // The store is read while the request is being answered. After the run it would show only the
  // installed binding, whose attempt id is already gone.
  server.set_handler([this, &stored_at_request](const test::RecordedRequest&) {
    stored_at_request = stored_binding();
    return token_reply("access-2", 1h, "refresh-2");
  });
  EXPECT_EQ(run(session->access_token()).value(), "access-2");

  auto sent = refreshes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Authorization"), nullptr);
  EXPECT_EQ(*sent[0].header("Content-Type"), "application/json");
  ASSERT_NE(sent[0].header("X-Parlino-Diagnostic-ID"), nullptr);
  EXPECT_EQ(*sent[0].header("X-Parlino-Client-Version"), "0.1.20");
  // The ordered variant keeps the keys in the order they were sent. Plain nlohmann::json sorts
  // them, which would put attempt_id first and make the order check below meaningless.
  auto body = nlohmann::ordered_json::parse(sent[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"refresh_token", "device_id", "attempt_id"}));
  EXPECT_EQ(body["refresh_token"], "refresh-1");
  EXPECT_EQ(body["device_id"], kDeviceId);
  // The attempt id was in the store before the request left.
  ASSERT_TRUE(stored_at_request && stored_at_request->refresh_attempt);
  EXPECT_EQ(body["attempt_id"], *stored_at_request->refresh_attempt);
  // The installed binding has none.
  EXPECT_EQ(stored_binding()->refresh_token, "refresh-2");
  EXPECT_EQ(stored_binding()->refresh_attempt, std::nullopt);
  EXPECT_TRUE(session->require_signed_in());
}

TEST_F(SessionRefresh, TimedOutRotationIsRepeatedWithTheSameAttemptId) {
  // The client gives up after 200 ms while the first answer holds its headers for 2 s, so the
  // rotation ends without the client knowing what the server did with the token.
  open_saved(SessionOptions{.refresh_timeout = 200ms});
  auto slow = token_reply("late", 1h);
  slow.delay_before_headers = 2s;
  server.enqueue(slow);
  server.enqueue(token_reply("access-2", 1h, "refresh-2"));
  // The capture has to exist before the refresh runs, as the event checked below is logged during
  // it.
  log::Capture capture;

  auto first = run(session->access_token());
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find<net::HttpError>(), nullptr);
  EXPECT_NE(first.error().report().find("session refresh request failed"), std::string::npos);
  auto finished = capture.with_message("session refresh finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].field("outcome")->to_string(), "failed");
  EXPECT_EQ(finished[0].field("reason")->to_string(), "timeout");

  // The wait after a first failure is 1 s plus up to 255 ms, so 2 s is enough for a real second
  // attempt instead of a replayed error.
  EXPECT_EQ(token_after(2s).value(), "access-2");
  ASSERT_TRUE(server.wait_for_requests(2));
  auto sent = refreshes();
  ASSERT_EQ(sent.size(), 2u);
  // Equal ids show that the retry reuses the attempt saved with the binding. A new id would make
  // the repeat look like a separate rotation of the same token.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["attempt_id"], nlohmann::json::parse(sent[1].body)["attempt_id"]);
}

TEST_F(SessionRefresh, ConcurrentCallersShareOneRotation) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "success" : "503");
    store = std::make_shared<platform::sim::SimSecretStore>();
    // The reply is held back for 100 ms to keep the rotation in flight while the other callers
    // arrive. An instant answer could let them find a finished result and prove nothing about
    // sharing.
    server.enqueue([&] {
      auto reply = succeeds ? token_reply("shared", 1h) : test::Reply::json(503, R"({"code":"busy"})");
      reply.delay_before_headers = 100ms;
      return reply;
    }());
    const auto before = refresh_requests();
    open_saved();
    auto results = run([](SessionManager s) -> rt::Task<std::vector<Result<std::string>>> {
      std::vector<rt::JoinHandle<Result<std::string>>> handles;
      // The callers are started together before any is joined. Joining inside this loop would run
      // them one after another, and the later ones would be served from the cached token.
      for (int i = 0; i < 3; ++i) handles.push_back(rt::spawn(s.access_token()));
      std::vector<Result<std::string>> out;
      // The value() here unwraps only the join, which fails if the task was aborted. The caller's
      // own success or error stays inside and is checked per round.
      for (auto& h : handles) out.push_back((co_await h.join()).value());
      co_return out;
    }(*session));
    // The count is a difference because both rounds use the same server. It must be one for the
    // failure too: a 503 is handed to the waiting callers and does not make each of them try
    // again.
    EXPECT_EQ(refresh_requests() - before, 1u);
    for (const auto& r : results) {
      if (succeeds) {
        EXPECT_EQ(r.value(), "shared");
      } else {
        ASSERT_FALSE(r);
        ASSERT_NE(r.error().find<net::BackendHttpError>(), nullptr);
        EXPECT_EQ(r.error().find<net::BackendHttpError>()->status, 503);
      }
    }
  }
}

TEST_F(SessionRefresh, BackOffDoublesUpTo32SecondsThenStaysAt60) {
  open_saved();
  server.set_handler([](const test::RecordedRequest&) { return test::Reply::json(503, "{}"); });
  ASSERT_FALSE(run(session->access_token()));
  ASSERT_EQ(refresh_requests(), 1u);
  // After failure n the next attempt waits base(n) plus up to 255 ms of jitter.
  const std::chrono::milliseconds bases[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  // Each round probes both sides of one wait. For the first, 999 ms still replays the old failure,
  // and another 256 ms reaches 1255 ms, the longest possible wait, so a request must go out. The
  // 60 s steps have no jitter, so 59,999 ms replays and 1 ms more sends. The failure made at the
  // end of a round starts the wait of the next.
  for (std::size_t n = 0; n < std::size(bases); ++n) {
    const auto jitter = bases[n] == 60s ? 0ms : 255ms;
    SCOPED_TRACE(n + 1);
    auto replay = token_after(bases[n] - 1ms);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().find<net::BackendHttpError>()->status, 503);
    EXPECT_EQ(refresh_requests(), n + 1) << "replayed without a request";
    ASSERT_FALSE(token_after(jitter + 1ms));
    EXPECT_EQ(refresh_requests(), n + 2);
  }
}

// The service was down at start and is back: a press or a window focus does not wait out the
// back-off; the session is confirmed at once and counts as signed in.
TEST_F(SessionRefresh, ARecheckEndsTheBackOffAndConfirmsTheSession) {
  open_saved();
  std::atomic<bool> down{true};
  server.set_handler([&](const test::RecordedRequest& r) {
    if (down) return test::Reply::json(503, "{}");
    if (r.target == "/v1/auth/refresh") return token_reply("access-back", 1h);
    // Targets other than the refresh get a user body, so whatever else the confirmation asks for
    // after the rotation succeeds as well.
    return test::Reply::json(200, R"({"email":"dev@example.com"})");
  });
  // Each wait exceeds the longest back-off before it: 2 s against 1.255 s, 3 s against 2.255 s, up
  // to 17 s against 16.255 s. Shorter ones would replay a failure and leave the count of failures
  // too low.
  for (auto wait : {0s, 2s, 3s, 5s, 9s, 17s}) ASSERT_FALSE(token_after(wait));  // six failures: the next try waits 32 s
  ASSERT_FALSE(session->require_signed_in());
  const auto before = refresh_requests();
  down = false;
  // The call returns without being awaited. The sleep that follows drives the runtime so that the
  // check can run to its end.
  recheck_unreachable_session(*session);
  run(rt::sleep(1s));
  EXPECT_EQ(refresh_requests(), before + 1);
  EXPECT_TRUE(session->require_signed_in());
  // The waits above add up to 36 s, and the sixth failure blocks ordinary attempts for at least 32
  // s more, so success before 68 s means the back-off was skipped.
  EXPECT_LT(elapsed(), 36s + 32s) << "before the back-off ended";
  // Confirmed: nothing more is asked.
  const auto asked = server.request_count();
  recheck_unreachable_session(*session);
  run(rt::sleep(1s));
  EXPECT_EQ(server.request_count(), asked);
}

// A press awaits the same check: refused while the service is down, confirmed at once when it is
// back (not after the back-off), and asking nothing more once confirmed.
TEST_F(SessionRefresh, APressAwaitsTheCheckOfAnUnconfirmedSession) {
  open_saved();
  std::atomic<bool> down{true};
  server.set_handler([&](const test::RecordedRequest& r) {
    if (down) return test::Reply::json(503, "{}");
    if (r.target == "/v1/auth/refresh") return token_reply("access-back", 1h);
    return test::Reply::json(200, R"({"email":"dev@example.com"})");
  });
  // Three real failures leave a back-off of at least 4 s, which would still be running when the
  // press comes.
  for (auto wait : {0s, 2s, 3s}) ASSERT_FALSE(token_after(wait));
  EXPECT_FALSE(run(confirm_unreachable_session(*session, 3s)));
  EXPECT_FALSE(session->require_signed_in());
  down = false;
  // Taken after the refused check, so that a request made by that check is not counted against the
  // successful one.
  const auto before = refresh_requests();
  EXPECT_TRUE(run(confirm_unreachable_session(*session, 3s)));
  EXPECT_EQ(refresh_requests(), before + 1) << "the back-off did not hold the press";
  EXPECT_TRUE(session->require_signed_in());
  const auto asked = server.request_count();
  EXPECT_TRUE(run(confirm_unreachable_session(*session, 3s)));
  EXPECT_EQ(server.request_count(), asked);
}

TEST_F(SessionRefresh, RetryAfterLongerThanTheBackOffWins) {
  open_saved();
  server.enqueue(test::Reply::json(503, "{}"));
  // The queued replies are used up first, the 503 and then this 429; the handler answers only what
  // comes after them.
  server.enqueue(test::Reply::json(429, "{}").header("Retry-After", "120"));
  server.set_handler([this](const test::RecordedRequest&) { return token_reply("after-wait", 1h); });
  ASSERT_FALSE(run(session->access_token()));
  // 1300 ms is just past the longest first wait of 1255 ms, so this call reaches the server and
  // receives the 429.
  auto limited = token_after(1300ms);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().find<net::BackendHttpError>()->retry_after_secs, 120u);
  // The second failure alone would block for 2.255 s at most. Being refused 1 ms short of 120 s
  // shows that the server's longer wait applies, and the 1 ms after it that the wait ends exactly
  // there.
  EXPECT_FALSE(token_after(120s - 1ms));
  EXPECT_EQ(refresh_requests(), 2u);
  EXPECT_EQ(token_after(1ms).value(), "after-wait");
}

TEST_F(SessionRefresh, ServerEndedSessionIsClearedOnlyForAConfirmedCode) {
  struct Case {
    std::uint16_t status;
    std::string code;
    bool ends;
  };
  // The code decides, not the status: 401 appears both with a code that ends the session and with
  // one that keeps it, and a 401 without a code keeps it too.
  const Case cases[] = {
      {401, "refresh_attempt_stale", false}, {401, "", false}, {403, "account_disabled", true},
      {401, "refresh_replay_detected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A new store per case, so an ended session or a saved attempt id does not carry over into the
    // next one.
    store = std::make_shared<platform::sim::SimSecretStore>();
    server.enqueue(test::Reply::json(c.status, c.code.empty() ? "{}" : R"({"code":")" + c.code + R"("})"));
    open_saved();
    auto notice = session->session_notice_receiver();
    const auto before = manager->account_revision();
    auto result = run(session->access_token());
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().find<net::BackendHttpError>(), nullptr);
    if (!c.ends) {
      EXPECT_EQ(*result.error().find<VoiceFailure>(), VoiceFailure::ServiceUnavailable);
      EXPECT_EQ(stored_binding()->refresh_token, "refresh-1");
      EXPECT_EQ(manager->account_revision(), before);
      continue;
    }
    EXPECT_EQ(*result.error().find<VoiceFailure>(), VoiceFailure::SignInRequired);
    ASSERT_NE(result.error().find<ConfirmedSessionEnd>(), nullptr);
    EXPECT_EQ(result.error().message(), "the server ended this session");
    // An account change moves the revision by two, since odd values mark a change in progress. The
    // error carries the revision reached after the clearing, which lets a receiver tell whether
    // another change has followed.
    EXPECT_EQ(result.error().find<ConfirmedSessionEnd>()->revision, before + 2);
    EXPECT_EQ(manager->account_revision(), before + 2);
    EXPECT_EQ(store->raw(kService, kSessionItem), std::nullopt);
    // The notice is true when the server ended the session; clearing it locally, as in a sign-out,
    // sends false.
    EXPECT_TRUE(notice.borrow());
    // Nothing is remembered: the gate says sign in.
    EXPECT_EQ(*session->require_signed_in().error().find<VoiceFailure>(), VoiceFailure::SignInRequired);
  }
}

TEST_F(SessionRefresh, AbandonedCallerStillGetsTheRotationInstalled) {
  open_saved();
  auto reply = token_reply("installed-anyway", 1h, "refresh-2");
  reply.delay_before_headers = 200ms;
  server.enqueue(reply);
  // Spawned instead of run to completion, because the test needs a handle to abort while the
  // request is under way.
  auto caller = runtime->spawn(session->access_token());
  // Aborting before the request has arrived would only cancel a call that had not yet begun to
  // rotate.
  ASSERT_TRUE(server.wait_for_requests(1));
  caller.abort();
  auto joined = run(caller.join());
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().find<rt::Aborted>(), nullptr);
  // One second outlasts the 200 ms delay of the reply. The token then comes from the rotation that
  // went on without its caller, which is why the request count stays at one. If the abort had
  // stopped it, the server could have rotated while the store still held the old token.
  EXPECT_EQ(token_after(1s).value(), "installed-anyway");
  EXPECT_EQ(refresh_requests(), 1u);
  EXPECT_EQ(stored_binding()->refresh_token, "refresh-2");
}

TEST_F(SessionRefresh, VoiceDiagnosticTimesTheRotationRequestNotTheWaitBeforeIt) {
  open_saved();
  server.enqueue(token_reply("voice", 1h));
  log::Capture capture;
  auto token = run([](SessionManager s) -> rt::Task<Result<std::string>> {
    // The session lock is busy for 3 s when the refresh starts.
    auto busy = rt::spawn([](SessionManager s) -> rt::Task<void> {
      // The guard is a local of this coroutine, so the lock stays taken until the sleep ends and
      // the frame is destroyed.
      auto hold = co_await s.state()->session_lock.lock();
      co_await rt::sleep(3s);
    }(s));
    // Gives the spawned task its turn to take the lock first. Without this pause the refresh could
    // win the lock and there would be no wait to measure.
    co_await rt::sleep(1ms);
    VoiceHttpContext context{
        .operation = "voice_permit", .task_id = "task-1", .request_id = "", .parent_diagnostic_id = "", .account_revision = 0};
    co_return co_await s.refresh_access_with_diagnostic(context);
  }(*session));
  ASSERT_EQ(token.value(), "voice");
  std::optional<log::Event> success;
  for (auto& e : capture.with_message("voice HTTP request lifecycle"))
    if (e.field("outcome")->to_string() == "success") success = e;
  ASSERT_TRUE(success);
  EXPECT_EQ(success->field("http_phase")->to_string(), "response_body");
  // The refresh starts 1 ms into the 3 s hold, so the total is about 2999 ms, while the time of
  // the attempt itself has to leave that wait out.
  EXPECT_GE(std::stoll(success->field("elapsed_ms")->to_string()), 2900);
  EXPECT_LT(std::stoll(success->field("attempt_elapsed_ms")->to_string()), 1000);
}

// A refresh made for a voice call carries the trace header with that call's task id, also when
// the id is empty.
TEST_F(SessionRefresh, RefreshForAVoiceCallCarriesItsTaskIdEvenWhenEmpty) {
  open_saved();
  server.enqueue(token_reply("voice", 1h));
  VoiceHttpContext context{
      .operation = "voice_permit", .task_id = "", .request_id = "", .parent_diagnostic_id = "", .account_revision = 0};
  ASSERT_TRUE(run(session->refresh_access_with_diagnostic(context)).has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The header must be present with an empty value; a null pointer would mean it was not sent at
  // all.
  ASSERT_NE(requests[0].header("X-Parlino-Trace-ID"), nullptr);
  EXPECT_EQ(*requests[0].header("X-Parlino-Trace-ID"), "");
}

// Expiry dates beyond 2262 and before 1677 keep their meaning: far ahead is valid, far back expired.
TEST_F(SessionRefresh, FarExpiryDatesKeepTheirOrder) {
  open_saved();
  // A signed 64-bit count of nanoseconds since 1970 runs out in 2262. Converting the year 9999 to
  // it would overflow, and the token could look long expired.
  server.enqueue(test::Reply::json(
      200, R"({"access_token":"far","access_expires_at":"9999-12-31T23:59:59Z","refresh_token":"r-far",)"
           R"("refresh_expires_at":"9999-12-31T23:59:59Z"})"));
  ASSERT_EQ(run(session->access_token()).value(), "far");
  // Valid for years to come: no further refresh.
  run(rt::advance(24h));
  EXPECT_EQ(run(session->access_token()).value(), "far");
  EXPECT_EQ(refresh_requests(), 1u);
  ASSERT_TRUE(stored_binding()->refresh_expires_at);
  EXPECT_EQ(format_rfc3339(*stored_binding()->refresh_expires_at), "9999-12-31T23:59:59.000Z");
}

TEST_F(SessionRefresh, TwoShortLivedRotationsGiveServiceError) {
  open_saved();
  // A token with 20 s left is too short-lived to be handed out, so the first answer leads to one
  // more rotation. The second is no better, and the call then fails instead of rotating without
  // end.
  server.set_handler([this](const test::RecordedRequest&) { return token_reply("short", 20s); });
  auto result = run(session->access_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(*result.error().find<VoiceFailure>(), VoiceFailure::ServiceError);
  EXPECT_EQ(refresh_requests(), 2u);
}

// The rotation sends the saved binding's token, else the legacy item's; an empty legacy item is none.
TEST_F(SessionRefresh, RotationTakesTheBindingsTokenElseTheLegacyOne) {
  struct Case {
    const char* name;
    std::optional<std::string> binding_token;
    std::optional<std::string> legacy_item;
    std::optional<std::string> sent;  // none: no request, sign-in required
  };
  const Case cases[] = {
      {"binding only", "refresh-1", std::nullopt, "refresh-1"},
      {"binding beside a legacy token", "refresh-1", "legacy-1", "refresh-1"},
      {"legacy token only", std::nullopt, "legacy-1", "legacy-1"},
      {"empty legacy token", std::nullopt, "", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by the cases, and a successful one leaves a new binding behind that
    // would hide the next case's input. In the first round neither item exists, so removing an
    // absent item has to count as success.
    store->remove(kService, kSessionItem).value();
    store->remove(kService, kLegacyRefreshTokenItem).value();
    if (c.binding_token) store_binding(*c.binding_token);
    if (c.legacy_item) store->put_raw(kService, kLegacyRefreshTokenItem, *c.legacy_item);
    // A new session is needed per case; the previous one holds a valid access token for an hour
    // and would answer without a request.
    open();
    // A handler instead of a queued reply, because the cases without a token send nothing and
    // would leave their reply for a later case.
    server.set_handler([this](const test::RecordedRequest&) { return token_reply("access-2", 1h, "refresh-2"); });
    const auto before = refreshes().size();
    auto result = run(session->access_token());
    auto sent = refreshes();
    if (!c.sent) {
      ASSERT_FALSE(result);
      EXPECT_EQ(*result.error().find<VoiceFailure>(), VoiceFailure::SignInRequired);
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    EXPECT_EQ(result.value(), "access-2");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(nlohmann::json::parse(sent.back().body)["refresh_token"], *c.sent);
    // Holds for the legacy case too: after its first rotation the session is saved as a binding,
    // which later refreshes then prefer.
    EXPECT_EQ(stored_binding()->refresh_token, "refresh-2");
  }
}

TEST_F(SessionRefresh, NoSessionAtAllMeansSignIn) {
  open();
  auto result = run(session->access_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(*result.error().find<VoiceFailure>(), VoiceFailure::SignInRequired);
  // With no token to send, the call fails before it reaches the server, and the error asks for a
  // sign-in instead of reporting a service problem.
  EXPECT_EQ(refresh_requests(), 0u);
}

}  // namespace
}  // namespace parlino::auth
