/*
 * Runs request_stream against a scripted test server and checks when a streaming call returns,
 * what it sends and logs, and how its failures look to the caller. A call succeeds once acceptable
 * headers are in; the body is then read chunk by chunk through the returned response, still under
 * the call's time limit. A refusing status is turned into an error instead, with its body read
 * first. Log checks need a Capture that exists before the call they examine, and queued replies
 * are used up in call order.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "net/backend_error.h"
#include "net/forced_update.h"
#include "shell/headless/headless_shell.h"

namespace parlino::auth {
namespace {

using nlohmann::json;
using test::BodyEnd;
using test::Reply;
using test_support::AuthTest;
using test_support::field_text;

class StreamTest : public AuthTest {
 protected:
  // Blocks until the streaming call has settled, with an empty JSON object as body. A value means
  // that the headers were accepted; the response body is left unread, so tests that care about
  // chunks drive request_stream themselves.
  Result<net::Response> post(std::string path, net::Duration timeout = 5s) {
    return run(manager->request_stream(AuthorizedCall{kPost, std::move(path), json_body(json::object())}.within(timeout)));
  }
};

TEST_F(StreamTest, ReturnsAtTheHeadersOfANeverEndingBodyAndTheTimeOutStillBoundsIt) {
  Reply endless = Reply::json(200, "data: {\"delta\":\"hi\"}\n\n");
  // Since this body has no end, a call that waited for all of it could not deliver the first chunk
  // below.
  endless.end = BodyEnd::Never;
  server.enqueue(endless);
  const auto start = std::chrono::steady_clock::now();
  // The manager is passed as an argument because a coroutine keeps its parameters in its own
  // frame, while captures would stay in the lambda object and depend on its lifetime.
  auto outcome = run([](std::shared_ptr<AuthManager> m) -> rt::Task<Result<std::string>> {
    auto sent = co_await m->request_stream(AuthorizedCall{kPost, "/v1/assistant/respond", json_body(json::object())}.within(1s));
    net::Response response = PARLINO_CO_TRY(std::move(sent));
    auto first = co_await response.chunk();
    // A body that ended at once has no chunk and becomes empty text, which the comparison after
    // the run then rejects.
    std::string text = PARLINO_CO_TRY(std::move(first)).value_or("");
    auto next = co_await response.chunk();
    // This is true for a further chunk and for a clean end alike. Only an error is acceptable
    // here, and the next check narrows it to an HttpError marked as a time-out.
    if (next) co_return fail("the endless body ended");
    const auto* error = next.error().find<net::HttpError>();
    if (!error || !error->timeout) co_return fail(next.error().report());
    co_return text;
  }(manager));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().report();
  EXPECT_EQ(*outcome, "data: {\"delta\":\"hi\"}\n\n");
  // The 1 s limit has to end the second read. The 4 s bound leaves room for a slow machine and
  // still catches a limit that stopped counting at the headers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  const auto request = server.requests().at(0);
  EXPECT_EQ(*request.header("X-Parlino-Assistant-Snapshot"), "1");
  EXPECT_EQ(*request.header("Content-Type"), "application/json");
}

TEST_F(StreamTest, PresenceGetsNeitherSnapshotNorTraceButATaskPathGetsBoth) {
  log::Capture capture;
  ASSERT_TRUE(post("/v1/presence").has_value());
  // Checked between the two calls because the capture spans both; after the second call a start
  // message would no longer tell which call wrote it.
  EXPECT_TRUE(capture.with_message("voice HTTP request started").empty());
  ASSERT_TRUE(post("/v1/tasks/A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D/abandon").has_value());
  auto requests = server.requests();
  // A null pointer from header() means that the header was not sent, so the absent ones are
  // compared with nullptr and the present ones dereferenced.
  EXPECT_EQ(requests[0].header("X-Parlino-Assistant-Snapshot"), nullptr);
  EXPECT_EQ(requests[0].header("X-Parlino-Trace-ID"), nullptr);
  // The trace id is the task id taken from the path and put in lower case: A1B2C3D4 in the URL
  // becomes a1b2c3d4 in the header.
  EXPECT_EQ(*requests[1].header("X-Parlino-Trace-ID"), "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
  auto started = capture.with_message("voice HTTP request started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(field_text(started[0], "operation"), "authorized_stream");
  auto events = capture.with_message("voice HTTP request lifecycle");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(field_text(events.back(), "outcome"), "success");
  // For a stream the successful lifecycle stops at the headers, as the body belongs to the caller
  // from there on. An ordinary voice request ends in response_body instead.
  EXPECT_EQ(field_text(events.back(), "http_phase"), "response_headers");
}

TEST_F(StreamTest, RejectedAnswerIsReadIntoABackendErrorAndLogged) {
  struct Case {
    std::string retry_after;
    std::optional<std::uint64_t> delay;
  };
  // A delay of 30 seconds is passed on. Zero and 700000 both come out as no delay, so callers see
  // either a usable number or nothing.
  for (const Case& c : {Case{"30", 30}, Case{"0", std::nullopt}, Case{"700000", std::nullopt}}) {
    server.enqueue(Reply::json(503, R"({"detail":{"code":"busy","message":"later"}})").header("Retry-After", c.retry_after));
    // A fresh capture for each case keeps the count of one warning valid on every round of the
    // loop.
    log::Capture capture;
    auto result = post("/v1/prewarm");
    ASSERT_FALSE(result.has_value());
    const auto* error = net::find_backend_http_error(result.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->status, 503);
    EXPECT_EQ(error->retry_after_secs, c.delay) << c.retry_after;
    auto warnings = capture.with_message("backend streaming response rejected");
    ASSERT_EQ(warnings.size(), 1u);
    const auto& w = warnings[0];
    std::vector<std::string> names;
    for (const auto& f : w.fields) names.push_back(f.name);
    // The whole list is compared, order included, so adding, renaming or moving a field of this
    // warning fails here and the list has to be changed with it.
    EXPECT_EQ(names, (std::vector<std::string>{"operation", "request_id", "diagnostic_id", "server_diagnostic_id",
                                               "status", "code", "failure_code", "failure_stage",
                                               "failure_retryable", "correlation_id", "provider_error_code",
                                               "provider_request_id", "provider_status", "provider_error_class",
                                               "elapsed_ms"}));
    EXPECT_EQ(field_text(w, "code"), "busy");
    EXPECT_EQ(field_text(w, "status"), "503");
  }
}

TEST_F(StreamTest, TransportFailuresAreLoggedAsTransportOrTimeout) {
  test::RefusingPort refusing;
  // One capture covers all three failures, so the warnings checked at the end stand in the order
  // of the calls.
  log::Capture capture;
  auto refused = run(manager_for(refusing.base_url())
                         ->request_stream(AuthorizedCall{kPost, "/v1/presence", json_body(json::object())}.within(5s)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "backend streaming request failed");
  // No HTTP answer arrived, so there is no status to report and the error must not pass for a
  // backend refusal.
  EXPECT_EQ(net::find_backend_http_error(refused.error()), nullptr);

  Reply slow = Reply::json(200, "{}");
  // The server holds the headers for 5 s while the call allows 300 ms, so the limit expires before
  // any answer.
  slow.delay_before_headers = 5s;
  server.enqueue(slow);
  ASSERT_FALSE(post("/v1/presence", 300ms).has_value());
  // A body that cannot be written as JSON (text that is not UTF-8) fails like a transport fault.
  auto unwritable = run(manager->request_stream(AuthorizedCall{kPost, "/v1/presence", json_body(json{{"text", "\xff"}})}.within(5s)));
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().message(), "backend streaming request failed");
  auto warnings = capture.with_message("backend streaming request failed");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(field_text(warnings[0], "failure"), "transport");
  EXPECT_EQ(field_text(warnings[1], "failure"), "timeout");
  EXPECT_EQ(field_text(warnings[2], "failure"), "transport");
}

TEST_F(StreamTest, UpgradeDemandInHeadersReachesTheGateWhenTheBodyBreaks) {
  // The header and the body name different minimum versions. The body is cut off, so the demand
  // has to be recognised from what arrived ahead of it.
  Reply cut = Reply::json(426, R"({"code":"CLIENT_UPGRADE_REQUIRED","min_version":"0.2.0"})")
                  .header("X-Parlino-Min-Client-Version", "0.9.1");
  cut.end = BodyEnd::Cut;
  server.enqueue(cut);
  // The gate is process-wide and never released: what this answer did shows in the events the
  // presentation sends to the application installed for it.
  shell::HeadlessShell desktop(shell::ShellConfig{}, shell::Handlers{});
  ASSERT_TRUE(desktop.start());
  net::forced_update::install(desktop.app());
  const auto presented = [&desktop] {
    return std::ranges::count_if(desktop.events(), [](const shell::EmittedEvent& e) {
      return e.event == net::forced_update::kUpgradeRequiredEvent;
    });
  };
  // Only the difference is compared below, so events that were there before the call do not count.
  // engaged() alone would prove little, as an earlier test in the process may have set it.
  const auto before = presented();
  log::Capture capture;
  auto result = post("/v1/presence");
  ASSERT_FALSE(result.has_value());
  // The failed read decides the error the caller gets, yet the upgrade demand has still been acted
  // on.
  EXPECT_EQ(result.error().message(), "failed to read backend error response");
  EXPECT_EQ(presented() - before, 1);
  EXPECT_TRUE(net::forced_update::engaged());
  EXPECT_EQ(capture.with_message("backend streaming error response unavailable").size(), 1u);
}

TEST_F(StreamTest, TwoRefusalsRefreshOnceRaiseTheNoticeAndReturnThe401) {
  // The handler gives the same answer to each request, so the retry after the refresh is refused
  // as well.
  server.set_handler([](const test::RecordedRequest&) { return Reply::json(401, R"({"detail":"no"})"); });
  auto result = post("/v1/presence");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(net::find_backend_http_error(result.error())->status, 401);
  // Two requests are the first attempt and one retry, with a single refresh between them. A higher
  // count would mean that a lasting 401 makes the client loop.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(session->refresh_contexts.size(), 1u);
  EXPECT_TRUE(manager->session_notice_receiver().borrow());
}

}  // namespace
}  // namespace parlino::auth
