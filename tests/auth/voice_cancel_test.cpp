/*
 * Checks the two steps of a voice cancel. Preparation tests the account revision, takes the cached
 * token and accepts or refuses the owner; sending then works from what was prepared and does not
 * look at the session again. Sending returns no result, so its outcome is read from the lifecycle
 * log events, with the capture opened before the send.
 */
#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "failure/voice_failure.h"

namespace parlino::auth {
namespace {

using test::Reply;
using test_support::AuthTest;
using test_support::field_text;
using test_support::outcomes;

constexpr std::string_view kTask = "5d6c7b8a-9f0e-4d1c-8b2a-3c4d5e6f7a8b";

class VoiceCancelTest : public AuthTest {
 protected:
  // Revision 0 is where a new manager starts, so the default fits until a test advances the
  // account.
  Result<PreparedVoiceCancel> prepare(std::string owner, std::uint64_t revision = 0) {
    return run(manager->prepare_voice_cancel_at_revision(std::string(kTask), std::move(owner), revision));
  }
};

TEST_F(VoiceCancelTest, SendsTheCachedTokenOnceAndReportsOnlyThroughTheDiagnostic) {
  // An ordinary authorized call would answer this 401 with a refresh and a retry. A cancel must do
  // neither, which the request count and the empty refresh list confirm.
  server.set_handler([](const test::RecordedRequest&) { return Reply::json(401, R"({"detail":"expired"})"); });
  auto prepared = prepare("");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().report();
  session->cached = "newer-token";  // the token was taken at preparation
  log::Capture capture;
  run(PreparedVoiceCancel::send(std::move(*prepared)));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.target, "/v1/tasks/5d6c7b8a-9f0e-4d1c-8b2a-3c4d5e6f7a8b/abandon");
  EXPECT_EQ(*r.header("Authorization"), "Bearer cached-token");
  EXPECT_EQ(r.body, "{}");
  // An empty owner leaves the header out instead of sending it empty.
  EXPECT_EQ(r.header("x-parlino-voice-owner"), nullptr);
  // The task id serves as request id, idempotency key and trace id at once, so repeated cancels of
  // one task carry the same key.
  for (auto name : {"X-Parlino-Request-Id", "idempotency-key", "x-request-id", "X-Parlino-Trace-ID"})
    EXPECT_EQ(*r.header(name), kTask) << name;

  auto events = capture.with_message("voice HTTP request lifecycle");
  // The capture was opened after the preparation, so this list covers the sending step only.
  EXPECT_EQ(outcomes(events), (std::vector<std::string>{"headers_received", "failed"}));
  EXPECT_EQ(field_text(events.back(), "status"), "401");
  EXPECT_EQ(field_text(events.back(), "operation"), "voice_task_http");
  EXPECT_EQ(field_text(events.back(), "request_id"), kTask);
  EXPECT_EQ(field_text(events.back(), "http_phase"), "response_headers");
  EXPECT_TRUE(session->refresh_contexts.empty());
}

TEST_F(VoiceCancelTest, AcceptedCancelSucceedsWithTheVoiceOwner) {
  auto prepared = prepare("owner-7");
  ASSERT_TRUE(prepared.has_value());
  log::Capture capture;
  run(PreparedVoiceCancel::send(std::move(*prepared)));
  EXPECT_EQ(*server.requests().at(0).header("x-parlino-voice-owner"), "owner-7");
  EXPECT_EQ(outcomes(capture.with_message("voice HTTP request lifecycle")),
            (std::vector<std::string>{"headers_received", "success"}));
}

TEST_F(VoiceCancelTest, AnAccountChangeWaitingForTheCacheComesAfterThePreparation) {
  // The hook advances the account at the moment the preparation lets go of the token cache. The
  // revision check for 0 must be over by then, or the preparation would fail.
  session->on_cache_released = [this] { manager->advance_account_revision(); };
  auto prepared = prepare("");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().report();
  // Revision 1 proves that the hook ran; without this check the test could pass with no account
  // change at all.
  EXPECT_EQ(manager->account_revision(), 1u);
  run(PreparedVoiceCancel::send(std::move(*prepared)));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(*server.requests()[0].header("Authorization"), "Bearer cached-token");
}

TEST_F(VoiceCancelTest, PreparationNeedsTheCurrentRevisionAndACachedToken) {
  // One advance gives revision 1, a change still in progress. Passing the matching number does not
  // help: preparation is refused until the second advance brings it to 2.
  manager->advance_account_revision();
  auto during_change = prepare("", 1);
  ASSERT_FALSE(during_change.has_value());
  EXPECT_EQ(*during_change.error().find<failure::VoiceFailure>(), failure::VoiceFailure::SignInRequired);
  manager->advance_account_revision();
  session->cached.reset();
  auto no_token = prepare("", 2);
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(*no_token.error().find<failure::VoiceFailure>(), failure::VoiceFailure::SignInRequired);
  // The comma operator restores a token before prepare runs. Revision and token are then in order,
  // which leaves the line break in the owner as the reason for refusal.
  auto bad_owner = (session->cached = "t", prepare("a\nb", 2));
  EXPECT_FALSE(bad_owner.has_value());
}

}  // namespace
}  // namespace parlino::auth
