/*
 * Checks the log trail of voice requests: one start message for a call, then lifecycle events for
 * each attempt up to a final outcome. A table drives the same call through success, retry,
 * transport, decoding and backend failures and compares the event order and the fields of the last
 * event. Further tests cover the link from token work to its call, a call dropped from outside,
 * and paths that must stay silent. All events of one call share a diagnostic id, which is what
 * ties them together.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "auth/auth_fixture.h"

namespace parlino::auth {
namespace {

using test::Reply;
using test_support::AuthTest;
using test_support::field_text;
using test_support::outcomes;

// One row of the table. The last entry of outcomes also fixes whether the call must return a value
// and at which level its final event is logged, so a new row needs no separate flag.
struct Case {
  std::string name;
  std::vector<Reply> replies;  // empty: the service refuses connections
  std::vector<std::string> outcomes;
  std::map<std::string, std::string> last_fields;  // expected fields of the final event
};

// A row must list exactly as many replies as its call uses up, two for the 401 retry. The rows
// share one server, so a reply left over would answer the next row's request.
std::vector<Case> cases() {
  // For the undecodable body, the n of nope stands in column 15 and could begin null; the o in
  // column 16 breaks that, hence json_error_column 16. The chain depth counts the parts of
  // error_chain_types: context.curl.io gives 3, backend_http gives 1. 1e999 is valid JSON syntax
  // but too large for a double, so it too must end as a decode error. The nested bodies must
  // produce ordinary failures however deep they go; in the 503 row the status stays the error and
  // the code is none.
  return {
      {"success",
       {Reply::json(200, R"({"languages":["en"]})")},
       {"started", "headers_received", "success"},
       {{"http_phase", "response_body"}, {"status", "200"}, {"attempt", "0"}, {"code", "none"},
        {"transport_error", "none"}, {"io_error_kind", "none"}, {"error_chain_depth", "0"},
        {"error_chain_types", "none"}, {"failure_code", "unknown"}, {"failure_retryable", "unspecified"},
        {"connect_elapsed_ms", "<absent>"}, {"response_wait_ms", "<absent>"}}},
      {"401-retry",
       {Reply::json(401, R"({"detail":"expired"})"), Reply::json(200, "{}")},
       {"started", "headers_received", "auth_retry", "started", "headers_received", "success"},
       {{"http_phase", "response_body"}, {"status", "200"}, {"attempt", "1"}}},
      {"refused connection",
       {},
       {"started", "failed"},
       {{"http_phase", "request"}, {"status", "0"}, {"transport_error", "connect"},
        {"io_error_kind", "connection_refused"}, {"os_error_available", "true"},
        {"os_error_code", std::to_string(ECONNREFUSED)}, {"error_chain_depth", "3"},
        {"error_chain_types", "context.curl.io"}, {"code", "none"}}},
      {"undecodable body",
       {Reply::json(200, "{\"languages\": nope}")},
       {"started", "headers_received", "failed"},
       {{"http_phase", "response_decode"}, {"status", "200"}, {"json_error_line", "1"},
        {"json_error_column", "16"}, {"error_chain_types", "context.json"}, {"transport_error", "none"}}},
      {"number beyond a double",
       {Reply::json(200, R"({"languages": ["en"], "n": 1e999})")},
       {"started", "headers_received", "failed"},
       {{"http_phase", "response_decode"}, {"status", "200"}, {"error_chain_types", "context.json"},
        {"transport_error", "none"}}},
      {"deeply nested body",
       {Reply::json(200, std::string(200'000, '['))},
       {"started", "headers_received", "failed"},
       {{"http_phase", "response_decode"}, {"error_chain_types", "context.json"}, {"transport_error", "none"}}},
      {"deeply nested error body",
       {Reply::json(503, std::string(100'000, '[') + std::string(100'000, ']'))},
       {"started", "headers_received", "failed"},
       {{"status", "503"}, {"error_chain_types", "backend_http"}, {"code", "none"}, {"transport_error", "none"}}},
      {"body in an encoding that was not asked for",
       {Reply::json(200, "compressed?").header("Content-Encoding", "gzip")},
       {"started", "headers_received", "failed"},
       {{"status", "200"}, {"transport_error", "decode"}}},
      {"service unavailable",
       {Reply::json(503, R"({"detail":{"code":"overloaded","message":"busy","failure_code":"asr_busy",)"
                         R"("stage":"asr","retryable":true,"provider_status":"502"}})")},
       {"started", "headers_received", "failed"},
       {{"http_phase", "response_body"}, {"status", "503"}, {"code", "overloaded"},
        {"server_code_invalid", "false"}, {"failure_code", "asr_busy"}, {"failure_stage", "asr"},
        {"failure_retryable", "true"}, {"provider_status", "502"}, {"provider_error_class", "none"},
        {"transport_error", "none"}, {"error_chain_types", "backend_http"}, {"error_chain_depth", "1"}}},
  };
}

class VoiceLifecycleTest : public AuthTest {};

TEST_F(VoiceLifecycleTest, EachOutcomeLogsItsEventsWithTheirFields) {
  test::RefusingPort refusing;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const auto& reply : c.replies) server.enqueue(reply);
    // A row without replies goes to a manager aimed at a port that refuses connections. The other
    // rows share the fixture's manager.
    auto target = c.replies.empty() ? manager_for(refusing.base_url()) : manager;
    log::Capture capture;
    auto result = run(target->request(AuthorizedCall{kGet, "/v1/voice/capabilities"}.at(0)));
    EXPECT_EQ(result.has_value(), c.outcomes.back() == "success");

    auto started = capture.with_message("voice HTTP request started");
    // This message is written once for a call, even when it is retried. The started entries in the
    // outcome lists are lifecycle events and appear once for each attempt.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(field_text(started[0], "operation"), "voice_capabilities_http");
    EXPECT_EQ(field_text(started[0], "http_phase"), "access_token");
    // The call sets no time limit of its own, so this is the default for the operation, 15 s.
    EXPECT_EQ(field_text(started[0], "timeout_ms"), "15000");
    EXPECT_EQ(field_text(started[0], "parent_diagnostic_id"), "");
    // Taken from the start message and compared with each lifecycle event below, so a retry that
    // made up a new id would fail.
    const std::string diagnostic_id = field_text(started[0], "diagnostic_id");

    auto events = capture.with_message("voice HTTP request lifecycle");
    EXPECT_EQ(outcomes(events), c.outcomes);
    ASSERT_FALSE(events.empty());
    const log::Event& last = events.back();
    EXPECT_EQ(last.level, c.outcomes.back() == "success" ? log::Level::Info : log::Level::Warn);
    // The final event has 32 fixed fields, and the two timings are added only when they were
    // measured: 32 with neither, 34 with both. A new field on the event means changing this
    // number.
    EXPECT_EQ(last.fields.size(), 32u + (last.field("connect_elapsed_ms") ? 1 : 0) +
                                      (last.field("response_wait_ms") ? 1 : 0));
    for (const auto& event : events) {
      EXPECT_EQ(event.target, "parlino_client::auth");
      EXPECT_EQ(field_text(event, "diagnostic_id"), diagnostic_id);
    }
    // Only the fields named in the row are compared, so a row can stay short and list what is
    // special about its outcome.
    for (const auto& [name, value] : c.last_fields) EXPECT_EQ(field_text(last, name), value) << name;
  }
}

TEST_F(VoiceLifecycleTest, RetryEventsCarryTheirPhasesAndTokenWorkNamesTheCallAsParent) {
  server.enqueue(Reply::json(401, "{}"));
  server.enqueue(Reply::json(200, "{}"));
  log::Capture capture;
  ASSERT_TRUE(run(manager->request(AuthorizedCall{kGet, "/v1/tasks/8F9B0C1D-2E3F-4A5B-8C7D-6E5F4A3B2C1D/state"}.at(0)))
                  .has_value());
  auto events = capture.with_message("voice HTTP request lifecycle");
  // The first attempt gives started, headers_received and auth_retry as events 0 to 2, and the
  // second gives started, headers_received and success as 3 to 5. The indexes below rely on this
  // order.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(field_text(events[0], "http_phase"), "request");
  // The headers_received event already names the phase that comes next, response_body, while the
  // auth_retry event after it names response_headers, where the 401 was found.
  EXPECT_EQ(field_text(events[1], "http_phase"), "response_body");
  EXPECT_EQ(field_text(events[2], "http_phase"), "response_headers");
  EXPECT_EQ(field_text(events[2], "status"), "401");
  EXPECT_EQ(field_text(events[3], "attempt"), "1");
  // The status starts again at 0 with the new attempt, so the 401 of the first does not leak into
  // its events.
  EXPECT_EQ(field_text(events[3], "status"), "0");
  EXPECT_EQ(field_text(events[0], "operation"), "voice_task_http");
  // The id was given in upper case in the path and is logged in lower case, so that searches by
  // task id match whatever the caller wrote.
  EXPECT_EQ(field_text(events[0], "task_id"), "8f9b0c1d-2e3f-4a5b-8c7d-6e5f4a3b2c1d");

  const std::string call_id = field_text(events[0], "diagnostic_id");
  // One token request serves both attempts: the retry goes through the refresh, not through a
  // second token request. Both carry the call's id as parent, so their own logs can be traced back
  // to it.
  ASSERT_EQ(session->token_contexts.size(), 1u);
  ASSERT_TRUE(session->token_contexts[0].has_value());
  EXPECT_EQ(session->token_contexts[0]->parent_diagnostic_id, call_id);
  ASSERT_EQ(session->refresh_contexts.size(), 1u);
  EXPECT_EQ(session->refresh_contexts[0]->parent_diagnostic_id, call_id);
  EXPECT_EQ(session->refresh_contexts[0]->operation, "voice_task_http");
}

TEST_F(VoiceLifecycleTest, CallDroppedByAnOuterTimeOutLogsCancelled) {
  Reply hanging = Reply::json(200, "{}");
  hanging.delay_before_headers = 10s;
  server.enqueue(hanging);
  log::Capture capture;
  // The outer limit of 300 ms expires long before the reply held for 10 s. It drops the running
  // call, so the error is the wrapper's Elapsed and not an HTTP time-out.
  auto result = run(rt::timeout(300ms, manager->request(AuthorizedCall{kDelete, "/v1/voice/permits/p-9"}.at(0))));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find<rt::Elapsed>(), nullptr);
  auto events = capture.with_message("voice HTTP request lifecycle");
  ASSERT_FALSE(events.empty());
  // The dropped call never reaches a result of its own, yet its trail must still be closed;
  // otherwise the log would show a request that started and never ended.
  EXPECT_EQ(field_text(events.back(), "outcome"), "cancelled");
  EXPECT_EQ(events.back().level, log::Level::Warn);
  EXPECT_EQ(field_text(events.back(), "operation"), "voice_permit_revoke");
}

TEST_F(VoiceLifecycleTest, PathsOutsideTheVoiceTableLeaveNoTrace) {
  log::Capture capture;
  ASSERT_TRUE(run(manager->request(AuthorizedCall{kGet, "/v1/productivity"}.at(0))).has_value());
  // A voice path is not enough to be traced: this GET with a query string matches no entry and
  // must stay as silent as the productivity call.
  ASSERT_TRUE(run(manager->request(AuthorizedCall{kGet, "/v1/voice/permits?x=1"}.at(0))).has_value());
  // Looks at all captured events, not at one message, so any log line from these two calls fails
  // the test.
  EXPECT_TRUE(capture.events().empty());
  ASSERT_EQ(session->token_contexts.size(), 2u);
  // Without a traced call there is no parent to name, so the token request gets an empty context.
  EXPECT_FALSE(session->token_contexts[0].has_value());
}

}  // namespace
}  // namespace parlino::auth
