/*
 * Checks request_json, which sends the token and body handed to it and leaves the session alone.
 * The tests therefore look at both sides: the headers the server recorded, and the session's
 * counters, which must show no token request and no refresh. Failures come back to the caller
 * after one attempt, either as a backend error with its status or as a plain request failure.
 */
#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "net/backend_error.h"

namespace parlino::auth {
namespace {

using nlohmann::json;
using test::Reply;
using test_support::AuthTest;

class UnauthenticatedRequestTest : public AuthTest {};

TEST_F(UnauthenticatedRequestTest, SendsOnlyWhatItIsGivenPlusTheClientHeaders) {
  ASSERT_TRUE(run(manager->request_json(kPost, "/v1/auth/email/start", std::nullopt, std::nullopt)).has_value());
  // An empty token is still a given token and produces an Authorization header, whereas nullopt in
  // the call above produces none. The same split applies to the body and Content-Type.
  ASSERT_TRUE(run(manager->request_json(kPost, "/v1/auth/email/start", json{{"email", "a@b.c"}}, std::string("")))
                  .has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Content-Type"), nullptr);
  EXPECT_EQ(requests[0].header("Authorization"), nullptr);
  EXPECT_EQ(*requests[0].header("X-Parlino-Channel"), "mac");
  EXPECT_EQ(*requests[0].header("X-Parlino-Client-Version"), "0.1.20");
  EXPECT_EQ(*requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(*requests[1].header("Authorization"), "Bearer");  // "Bearer " with the space trimmed by the parser
  // Each call gets a diagnostic id of its own, so two otherwise similar requests can be told
  // apart.
  EXPECT_NE(*requests[0].header("X-Parlino-Diagnostic-ID"), *requests[1].header("X-Parlino-Diagnostic-ID"));
  EXPECT_EQ(session->token_requests, 0);
}

TEST_F(UnauthenticatedRequestTest, RefusalIsNotRetriedAndCarriesTheRequestsDiagnosticId) {
  // Every request would get this 401, so a retry would show up as a second recorded request.
  server.set_handler([](const test::RecordedRequest&) { return Reply::json(401, "{}"); });
  manager->advance_account_revision();  // a change in progress does not matter here
  auto result = run(manager->request_json(kGet, "/v1/me", std::nullopt, std::string("fresh-token")));
  ASSERT_FALSE(result.has_value());
  const auto* error = net::find_backend_http_error(result.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->status, 401);
  // The id in the error equals the one that was sent, which lets a reported failure be matched to
  // its request.
  EXPECT_EQ(error->diagnostic_id, *server.requests().at(0).header("X-Parlino-Diagnostic-ID"));
  EXPECT_EQ(*server.requests().at(0).header("Authorization"), "Bearer fresh-token");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(session->refresh_contexts.empty());
  // The refused token came from the caller, so a 401 says nothing about the stored session and
  // must not raise its notice.
  EXPECT_FALSE(manager->session_notice_receiver().borrow());
}

TEST_F(UnauthenticatedRequestTest, TimeOutBeforeHeadersIsABackendRequestFailure) {
  Reply slow = Reply::json(200, "{}");
  slow.delay_before_headers = 5s;
  server.enqueue(slow);
  auto result = run(manager->request_json_with_timeout(kGet, "/v1/me", std::nullopt, std::nullopt, 300ms));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "backend request failed");
}

}  // namespace
}  // namespace parlino::auth
