/*
 * Sends authorised calls through an AuthManager to a loopback server and checks both the caller's
 * result and what reached the wire. The token comes from the scripted session and leaves as a
 * bearer header; a 401 leads to an invalidation, one refresh and one retry. Each call is tied to
 * an account revision, where even means settled and odd means a change in progress, and it fails
 * when that revision is not current. Tests that expect nothing to be sent check the request
 * counter, since the error text alone can be the same as for a failed connection.
 */
#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "net/backend_error.h"
#include "core/uuid.h"
#include "locale/message.h"

namespace parlino::auth {
namespace {

using nlohmann::json;
using test::Reply;
using test_support::AuthTest;
using test_support::field_text;

// Stricter than find(): the message must be in the first link of the chain, not merely somewhere
// in it. An account change reported beneath another error does not pass.
bool is_account_changed(const Error& error) {
  const auto* message = error.find<locale::LocalizedMessage>();
  return message && message->id() == kAccountChangedId && error.links().front().get<locale::LocalizedMessage>();
}

class AuthorizedRequestTest : public AuthTest {
 protected:
  // Revision 0 is where a fresh manager starts, so tests that never advance it can leave the
  // argument out.
  Result<json> get(std::string path, std::uint64_t revision = 0) {
    return run(manager->get_authorized_at_revision(std::move(path), revision));
  }
};

// Traces one recovery: "token-1" is refused, invalidated and replaced by "token-2", and the second
// reply then reaches the caller. Both attempts share one diagnostic id, which lets them be
// recognised as a single call.
TEST_F(AuthorizedRequestTest, RefusedTokenIsRefreshedOnceAndTheCallRetriedWithTheSameDiagnosticId) {
  server.enqueue(Reply::json(401, R"({"detail":"expired"})"));
  server.enqueue(Reply::json(200, R"({"items":[1]})"));
  auto result = get("/v1/productivity");
  ASSERT_TRUE(result.has_value()) << result.error().report();
  EXPECT_EQ(*result, json::parse(R"({"items":[1]})"));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(*requests[1].header("Authorization"), "Bearer token-2");
  ASSERT_NE(requests[0].header("X-Parlino-Diagnostic-ID"), nullptr);
  EXPECT_EQ(*requests[0].header("X-Parlino-Diagnostic-ID"), *requests[1].header("X-Parlino-Diagnostic-ID"));
  EXPECT_TRUE(Uuid::parse(*requests[0].header("X-Parlino-Diagnostic-ID")).has_value());
  EXPECT_EQ(session->invalidated, std::vector<std::string>{"token-1"});
  EXPECT_EQ(session->refresh_contexts.size(), 1u);
  // A refusal that the refresh cures must not tell the user that the session has ended.
  EXPECT_FALSE(manager->session_notice_receiver().borrow());
}

TEST_F(AuthorizedRequestTest, SecondRefusalRaisesTheSessionNoticeOnceAndReturnsThe401) {
  // Refuses every attempt, so a retry loop without a limit would show up in the request count
  // below.
  server.set_handler([](const test::RecordedRequest&) {
    return Reply::json(401, R"({"detail":{"code":"session_revoked","message":"signed out"}})");
  });
  auto notices = manager->session_notice_receiver();
  auto result = get("/v1/productivity");
  ASSERT_FALSE(result.has_value());
  const auto* error = net::find_backend_http_error(result.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->status, 401);
  EXPECT_EQ(error->code, "session_revoked");
  // Two requests and one refresh are the limit for a call; the second 401 goes back to the caller
  // with its code intact.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(session->refresh_contexts.size(), 1u);
  EXPECT_TRUE(notices.has_changed());
  // Besides reading the flag, this marks it as seen. Otherwise has_changed() below would still
  // report the first raise.
  EXPECT_TRUE(notices.borrow_and_update());

  // A second call that meets two refusals leaves the flag raised and wakes nobody.
  ASSERT_FALSE(get("/v1/productivity").has_value());
  EXPECT_FALSE(notices.has_changed());
}

TEST_F(AuthorizedRequestTest, AnswerArrivingAfterAnAccountChangeIsDropped) {
  server.set_handler([this](const test::RecordedRequest&) {
    // The revision goes from 0 through 1 to 2 while the request is in flight. It ends on a settled
    // value, so what gives the late answer away is the difference from the 0 the call started
    // with.
    manager->advance_account_revision();
    manager->advance_account_revision();
    return Reply::json(200, R"({"ok":true})");
  });
  // Must be in place before the call, because the warning is logged while the call runs.
  log::Capture capture;
  auto result = get("/v1/productivity", 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is_account_changed(result.error())) << result.error().report();
  auto warnings = capture.with_message("late backend response discarded after account change");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "parlino_client::auth");
  EXPECT_EQ(field_text(warnings[0], "operation"), "authorized_json");
  EXPECT_EQ(field_text(warnings[0], "account_revision"), "0");
  // The entry holds both sides of the mismatch, 0 for the call and 2 for the manager, and the id
  // below links it to the request that was sent.
  EXPECT_EQ(field_text(warnings[0], "current_revision"), "2");
  EXPECT_EQ(field_text(warnings[0], "status"), "200");
  EXPECT_EQ(field_text(warnings[0], "reason"), "account_changed");
  EXPECT_EQ(field_text(warnings[0], "diagnostic_id"), *server.requests()[0].header("X-Parlino-Diagnostic-ID"));
}

TEST_F(AuthorizedRequestTest, OddOrStaleRevisionFailsWithoutTokenOrRequest) {
  manager->advance_account_revision();  // a change in progress
  // post_authorized() takes no revision from the caller, yet it fails as well: the current one is
  // 1, which is odd.
  auto during_change = run(manager->post_authorized("/v1/dictionary", json::object()));
  ASSERT_FALSE(during_change.has_value());
  EXPECT_TRUE(is_account_changed(during_change.error()));
  manager->advance_account_revision();
  // The change is complete and the revision is 2, so this call fails for the other reason: 0 is
  // settled but out of date.
  auto stale = get("/v1/productivity", 0);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(is_account_changed(stale.error()));
  // The check comes before the token lookup, so a stale call neither touches the session nor sends
  // a token belonging to another account.
  EXPECT_EQ(session->token_requests, 0);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AuthorizedRequestTest, CorrelationHeadersFollowTheCallersValues) {
  const json body = {{"a", 1}};
  ASSERT_TRUE(run(manager->authorized_json_at_revision_with_context(kPost, "/v1/x", &body, 0, 15s,
                                                                    std::string("req-1"), std::string(""),
                                                                    std::string("")))
                  .has_value());
  ASSERT_TRUE(run(manager->authorized_json_at_revision(kPost, "/v1/x", &body, 0, 15s)).has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& with = requests[0];
  // One request id fills three headers, so all of them must follow the caller's value together.
  for (auto name : {"X-Parlino-Request-Id", "idempotency-key", "x-request-id"}) {
    ASSERT_NE(with.header(name), nullptr) << name;
    EXPECT_EQ(*with.header(name), "req-1");
  }
  ASSERT_NE(with.header("X-Parlino-Trace-ID"), nullptr);
  EXPECT_EQ(*with.header("X-Parlino-Trace-ID"), "");
  EXPECT_EQ(with.header("x-parlino-voice-owner"), nullptr);
  EXPECT_EQ(*with.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(with.body), body);
  EXPECT_EQ(*with.header("X-Parlino-Channel"), "mac");
  EXPECT_EQ(*with.header("X-Parlino-Client-Version"), "0.1.20");
  // The same call without the caller's values leaves these headers out altogether instead of
  // sending them empty.
  const auto& without = requests[1];
  for (auto name : {"X-Parlino-Request-Id", "idempotency-key", "x-request-id", "X-Parlino-Trace-ID"})
    EXPECT_EQ(without.header(name), nullptr) << name;
}

TEST_F(AuthorizedRequestTest, GetSendsNoBodyAndTheUrlHasNoDoubleSlash) {
  // The base URL now ends in a slash and the path begins with one. Plain joining would give
  // "//v1/productivity".
  auto slashed = manager_for(server.base_url() + "/");
  ASSERT_TRUE(run(slashed->get_authorized_at_revision("/v1/productivity", 0)).has_value());
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/productivity");
  // No content type may be announced when there is no body.
  EXPECT_EQ(request.header("Content-Type"), nullptr);
  EXPECT_TRUE(request.body.empty());
}

TEST_F(AuthorizedRequestTest, FailuresAreNotRetried) {
  struct Case {
    std::uint16_t status;
    std::string body;
  };
  for (const Case& c : {Case{403, R"({"code":"forbidden"})"}, Case{500, ""}}) {
    // The server is shared by the loop's rounds, so each round measures from its own starting
    // count. One more request means that neither the 403 nor the 500 was tried again.
    const auto before = server.request_count();
    server.enqueue(Reply::json(c.status, c.body));
    auto result = get("/v1/productivity");
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(net::find_backend_http_error(result.error()), nullptr);
    EXPECT_EQ(net::find_backend_http_error(result.error())->status, c.status);
    EXPECT_EQ(server.request_count(), before + 1);
  }
  // No answer arrives at all here, so the error carries only the general text and there is no
  // status to look up.
  test::RefusingPort refusing;
  auto refused = run(manager_for(refusing.base_url())->get_authorized_at_revision("/v1/productivity", 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "backend request failed");
}

TEST_F(AuthorizedRequestTest, InvalidHeaderValueFailsBeforeSending) {
  const json body = json::object();
  // The line feed would end the header early if it were sent, so the request has to be rejected
  // while it is being built. The text equals that of a connection failure; the zero count shows
  // that nothing left the client.
  auto result = run(manager->post_authorized_with_timeout_and_request_id_at_revision("/v1/x", body, 0, 15s,
                                                                                     "bad\nid"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "backend request failed");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AuthorizedRequestTest, SuccessBodiesMustDecodeIntoTheResponseType) {
  // The replies are used in order, one per call: a value of the wrong type, no body, then a JSON
  // null.
  server.enqueue(Reply::json(200, R"({"count":"three"})"));
  server.enqueue(Reply::json(200, ""));
  server.enqueue(Reply::json(200, "null"));
  auto shape = run(manager->get_authorized_at_revision<std::map<std::string, int>>("/v1/x", 0));
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().message(), "backend response was invalid");
  // An empty body is not a JSON document, so it fails even when the caller accepts any JSON value.
  auto empty = get("/v1/x");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "backend response was invalid");
  // `null` is a complete JSON document, so it succeeds and must not be confused with a missing
  // body.
  auto null = get("/v1/x");
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->is_null());
}

TEST_F(AuthorizedRequestTest, ServiceUnavailableCarriesTheRetryDelayAndIds) {
  server.enqueue(Reply::json(503, R"({"detail":{"code":"overloaded","message":"try later"}})")
                     .header("Retry-After", "120")
                     .header("X-Parlino-Diagnostic-ID", "0E0D3F8A-2B1C-4D5E-8F90-123456789ABC"));
  auto result = get("/v1/productivity");
  ASSERT_FALSE(result.has_value());
  const auto* error = net::find_backend_http_error(result.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->retry_after_secs, 120u);
  EXPECT_EQ(error->detail, "try later");
  EXPECT_EQ(result.error().message(), "try later");
  // The server's own id replaces the one that was sent, and it is stored in lower case.
  EXPECT_EQ(error->diagnostic_id, "0e0d3f8a-2b1c-4d5e-8f90-123456789abc");
}

// Without an id in the answer, the error falls back to the one sent with the request, so a failure
// can still be matched to its call.
TEST_F(AuthorizedRequestTest, AnswerWithoutItsOwnDiagnosticIdGetsTheRequestsOne) {
  server.enqueue(Reply::json(404, "{}"));
  auto result = get("/v1/productivity");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(net::find_backend_http_error(result.error())->diagnostic_id,
            *server.requests()[0].header("X-Parlino-Diagnostic-ID"));
}

}  // namespace
}  // namespace parlino::auth
