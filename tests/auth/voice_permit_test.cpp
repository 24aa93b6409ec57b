/*
 * Checks voice permits, which are requested through a client and connection pool of their own,
 * apart from the account client that carries revocations. The tests follow one permit from its id
 * in the headers, through the capped time limit and the one-at-a-time sending, to the connection
 * timings in the log. Those timings depend on the state of the pool: a new connection is timed and
 * a reused one is not. The order of calls within a test therefore matters, as does opening the
 * capture before the first of them.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "auth/auth_fixture.h"
#include "failure/voice_failure.h"

namespace parlino::auth {
namespace {

using nlohmann::json;
using test::Reply;
using test_support::AuthTest;
using test_support::field_text;

struct Lease {
  std::string permit_id;
};
// The JSON library finds this function by argument lookup, so it has to stay in the namespace of
// Lease. A missing permit_id makes at() throw, as does a value that is not a string in get_to().
void from_json(const json& j, Lease& lease) { j.at("permit_id").get_to(lease.permit_id); }

const json kPermitRequest = {{"language", "en"}};
constexpr std::string_view kLeaseBody = R"({"permit_id":"p-1"})";

class VoicePermitTest : public AuthTest {
 protected:
  // Answers every request with the same lease, so tests need not queue replies. A test that wants
  // other behaviour installs its own handler over this one.
  VoicePermitTest() { server.set_handler([](const test::RecordedRequest&) { return Reply::json(200, std::string(kLeaseBody)); }); }

  // Sends for revision 0, the state of a new manager, and waits for the lease. The default limit
  // of 10 s lies above the cap, so most tests run with the capped value.
  Result<Lease> permit(std::string id = "3b7a4a52-8a53-4f6e-9f0c-5c1f7f8d9e10", net::Duration timeout = 10s) {
    return run(manager->post_voice_permit_at_revision<Lease>(kPermitRequest, std::move(id), 0, timeout));
  }

  // The "success" lifecycle events of permit calls, in order.
  static std::vector<log::Event> successes(const log::Capture& capture) {
    // The list is a copy built from everything captured so far. After more calls it has to be
    // fetched again, and the earlier events keep their places at the front.
    std::vector<log::Event> out;
    for (const auto& e : capture.with_message("voice HTTP request lifecycle"))
      if (field_text(e, "outcome") == "success") out.push_back(e);
    return out;
  }
};

TEST_F(VoicePermitTest, SendsThePermitIdAsRequestIdIdempotencyKeyAndTrace) {
  auto lease = permit("3b7a4a52-8a53-4f6e-9f0c-5c1f7f8d9e10");
  ASSERT_TRUE(lease.has_value()) << lease.error().report();
  EXPECT_EQ(lease->permit_id, "p-1");
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/voice/permits");
  // Compares parsed values, so spacing and key order in the sent text do not matter.
  EXPECT_EQ(json::parse(request.body), kPermitRequest);
  for (auto name : {"X-Parlino-Request-Id", "idempotency-key", "x-request-id", "X-Parlino-Trace-ID"}) {
    ASSERT_NE(request.header(name), nullptr) << name;
    EXPECT_EQ(*request.header(name), "3b7a4a52-8a53-4f6e-9f0c-5c1f7f8d9e10") << name;
  }
}

TEST_F(VoicePermitTest, TimeOutIsCappedAtFiveSeconds) {
  struct Case {
    net::Duration given;
    std::string logged_ms;
  };
  // 10 s is cut to 5000 ms, 3 s lies under the cap and is kept, and 5 s is the edge that must pass
  // unchanged.
  for (const Case& c : {Case{10s, "5000"}, Case{3s, "3000"}, Case{5s, "5000"}, Case{5s + 1ns, "5000"}}) {
    log::Capture capture;
    ASSERT_TRUE(permit("id", c.given).has_value());
    auto started = capture.with_message("voice HTTP request started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(field_text(started[0], "timeout_ms"), c.logged_ms);
    EXPECT_EQ(field_text(started[0], "operation"), "voice_permit");
  }
}

TEST_F(VoicePermitTest, ConcurrentPermitRequestsAreSentOneAfterAnother) {
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  server.set_handler([&](const test::RecordedRequest&) {
    // The lock guards arrivals against handlers that run at the same time; the checks at the end
    // take it too before they read the list.
    std::lock_guard lock(m);
    arrivals.push_back(std::chrono::steady_clock::now());
    Reply reply = Reply::json(200, std::string(kLeaseBody));
    reply.delay_before_headers = 300ms;
    return reply;
  });
  auto both = run([](std::shared_ptr<AuthManager> m) -> rt::Task<bool> {
    auto call = [](std::shared_ptr<AuthManager> m, std::string id) -> rt::Task<bool> {
      auto lease = co_await m->post_voice_permit_at_revision<Lease>(kPermitRequest, id, 0, 5s);
      co_return lease.has_value();
    };
    auto first = rt::spawn(call(m, "a"));
    // Both calls are started before either is joined. Joining the first one earlier would put them
    // in sequence by itself and the test would prove nothing.
    auto second = rt::spawn(call(m, "b"));
    auto a = co_await first.join();
    auto b = co_await second.join();
    // Each join result is tested twice: first that the task finished with a value, then that this
    // value reports a granted lease.
    co_return a && *a && b && *b;
  }(manager));
  EXPECT_TRUE(both);
  std::lock_guard lock(m);
  ASSERT_EQ(arrivals.size(), 2u);
  // The second request left only after the first answer, which the server held back 300 ms.
  EXPECT_GE(arrivals[1] - arrivals[0], 300ms);
}

TEST_F(VoicePermitTest, FirstRequestTimesItsConnectionAndAPooledOneDoesNot) {
  log::Capture capture;
  ASSERT_TRUE(permit().has_value());
  ASSERT_TRUE(permit().has_value());
  // Two requests over one connection show that the second reused the pooled one, which is the
  // condition for its missing connect time below.
  EXPECT_EQ(server.connection_count(), 1u);
  auto done = successes(capture);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NE(field_text(done[0], "connect_elapsed_ms"), "<absent>");
  EXPECT_EQ(field_text(done[1], "connect_elapsed_ms"), "<absent>");
  // Reuse removes only the connect time. The wait for the answer is still measured.
  EXPECT_NE(field_text(done[1], "response_wait_ms"), "<absent>");

  // A new pool opens (and times) a new connection.
  ASSERT_TRUE(manager->refresh_voice_permit_connection_pool(0).has_value());
  // The refreshed pool holds no open connection, so this permit raises the count to 2 and is timed
  // like the first.
  ASSERT_TRUE(permit().has_value());
  EXPECT_EQ(server.connection_count(), 2u);
  done = successes(capture);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_NE(field_text(done[2], "connect_elapsed_ms"), "<absent>");
}

TEST_F(VoicePermitTest, RevocationUsesTheAccountClientWithoutConnectionTiming) {
  log::Capture capture;
  ASSERT_TRUE(permit().has_value());
  // Revocation is an ordinary authorized call. Its trace id and owner are set by hand here, and
  // the permit id appears only in the path.
  auto revoked = run(manager->request(AuthorizedCall{kDelete, "/v1/voice/permits/p-1"}.at(0).with_trace_id("task-1").with_voice_owner("owner-1")));
  ASSERT_TRUE(revoked.has_value()) << revoked.error().report();
  EXPECT_EQ(server.connection_count(), 2u);  // not the permit client's pooled connection
  const auto request = server.requests().at(1);
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(*request.header("x-parlino-voice-owner"), "owner-1");
  EXPECT_EQ(*request.header("X-Parlino-Trace-ID"), "task-1");
  // The explicit trace id fills the trace header alone; the request id header stays out, unlike on
  // a permit request.
  EXPECT_EQ(request.header("X-Parlino-Request-Id"), nullptr);
  auto done = successes(capture);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(field_text(done[1], "operation"), "voice_permit_revoke");
  // Both timings belong to the permit client, so a revocation logs neither, although it opened a
  // new connection.
  EXPECT_EQ(field_text(done[1], "connect_elapsed_ms"), "<absent>");
  EXPECT_EQ(field_text(done[1], "response_wait_ms"), "<absent>");
}

TEST_F(VoicePermitTest, PoolRefreshForAStaleRevisionChangesNothing) {
  // Two advances complete an account change and leave revision 2. Revision 0 is then refused for
  // being old, not because a change is still under way.
  manager->advance_account_revision();
  manager->advance_account_revision();
  auto refreshed = manager->refresh_voice_permit_connection_pool(0);
  ASSERT_FALSE(refreshed.has_value());
  ASSERT_NE(refreshed.error().find<failure::VoiceFailure>(), nullptr);
  EXPECT_EQ(*refreshed.error().find<failure::VoiceFailure>(), failure::VoiceFailure::SignInRequired);
}

class SlowAcceptTest : public AuthTest {
 protected:
  // The server waits 3 s before it accepts, longer than the permit client's connect limit of 2 s,
  // so the attempt fails before the server responds.
  SlowAcceptTest() : AuthTest(test::ServerOptions{.tls = {}, .accept_after = 3s}) {}
};

TEST_F(SlowAcceptTest, PermitFailsAfterTheTwoSecondConnectTimeOut) {
  log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  // The overall limit is 5 s, so a failure after about 2 s can only come from the shorter limit on
  // connecting.
  auto result = run(manager->post_voice_permit_at_revision<Lease>(kPermitRequest, "id", 0, 5s));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "backend request failed");
  // The window around 2 s allows for timer tolerance below and a slow machine above, and its upper
  // end stays clear of the 5 s overall limit.
  EXPECT_GE(elapsed, 1800ms);
  EXPECT_LT(elapsed, 3500ms);
  auto events = capture.with_message("voice HTTP request lifecycle");
  ASSERT_FALSE(events.empty());
  const auto& failed = events.back();
  EXPECT_EQ(field_text(failed, "outcome"), "failed");
  EXPECT_EQ(field_text(failed, "http_phase"), "connect");
  EXPECT_EQ(field_text(failed, "transport_error"), "timeout");
  // The time spent on the failed connection is still logged, while no request got far enough to
  // wait for a response.
  EXPECT_NE(field_text(failed, "connect_elapsed_ms"), "<absent>");
  EXPECT_EQ(field_text(failed, "response_wait_ms"), "<absent>");
}

}  // namespace
}  // namespace parlino::auth
