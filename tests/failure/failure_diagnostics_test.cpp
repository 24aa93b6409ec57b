/*
 * Checks how failure details are read from voice payloads, streamed events and error chains into
 * one FailureDiagnostic, and how that record passes through the session's labels. Unusable values
 * are expected to become a neutral placeholder, or no value, together with a flag that marks the
 * field as invalid. The label test depends on its order: stale labels first, then writing, reading
 * back and clearing.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/backend_error.h"
#include "failure/diagnostics.h"
#include "support/recording_session_metrics.h"

namespace parlino::failure {
namespace {

using nlohmann::json;

TEST(FailureDiagnosticsTest, VoiceFailuresReadTheirLayers) {
  struct Case {
    std::string name;
    json payload;
    std::function<void(const net::FailureDiagnostic&)> check;
  };
  // Each row carries its own check, since the rows look at different fields. An explicit null in
  // "detail" counts as absent and lets the top level through, while a value of the wrong type,
  // such as 42, ends the search even though "top" would be usable.
  const Case cases[] = {
      {"detail wins over the top level",
       json{{"failure_code", "top"}, {"detail", {{"failure_code", "inner"}, {"stage", "asr"}}}},
       [](const net::FailureDiagnostic& d) {
         EXPECT_EQ(d.failure_code, "inner");
         EXPECT_EQ(d.stage, "asr");
       }},
      {"null in the primary lets the secondary through",
       json{{"failure_code", "top"}, {"detail", {{"failure_code", nullptr}}}},
       [](const net::FailureDiagnostic& d) { EXPECT_EQ(d.failure_code, "top"); }},
      {"an unusable primary is final", json{{"failure_code", "top"}, {"detail", {{"failure_code", 42}}}},
       [](const net::FailureDiagnostic& d) {
         EXPECT_EQ(d.failure_code, "unknown");
         // Present and invalid are separate facts: a code was sent, but it could not be used.
         EXPECT_TRUE(d.failure_code_present);
         EXPECT_TRUE(d.failure_code_invalid);
       }},
      {"tokens", json{{"failure_code", std::string(81, 'a')}, {"code", "  Voice.Code-1  "}, {"phase", "_x"}},
       [](const net::FailureDiagnostic& d) {
         // The code has 81 characters and is refused for its length. The next two show that outer
         // blanks are trimmed with the case kept, and that a token may not start with an
         // underscore.
         EXPECT_TRUE(d.failure_code_invalid);
         EXPECT_EQ(d.code, "Voice.Code-1");
         EXPECT_EQ(d.phase, "none");
       }},
      {"stage and retry verdict", json{{"stage", "ASR"}, {"retryable", "true"}},
       [](const net::FailureDiagnostic& d) {
         // Stage names are case-sensitive, so "ASR" is not taken for "asr". The retry verdict must
         // be a JSON boolean; the string "true" gives no verdict.
         EXPECT_EQ(d.stage, "unknown");
         EXPECT_TRUE(d.stage_invalid);
         EXPECT_EQ(d.retryable, std::nullopt);
         EXPECT_TRUE(d.retryable_invalid);
       }},
      {"provider status number", json{{"provider_status", 200}},
       [](const net::FailureDiagnostic& d) { EXPECT_EQ(d.provider_status, "200"); }},
      {"provider status string with plus and zeros", json{{"provider_status", "+0404"}},
       [](const net::FailureDiagnostic& d) { EXPECT_EQ(d.provider_status, "404"); }},
      {"provider status out of range", json{{"provider_status", "700"}},
       [](const net::FailureDiagnostic& d) {
         // A numeric string is judged as a status, so 700 is refused and not kept as a token,
         // unlike "overloaded".
         EXPECT_EQ(d.provider_status, "none");
         EXPECT_TRUE(d.provider_status_invalid);
       }},
      {"provider status fraction", json{{"provider_status", 404.5}},
       [](const net::FailureDiagnostic& d) { EXPECT_TRUE(d.provider_status_invalid); }},
      {"provider status token", json{{"provider_status", "overloaded"}},
       [](const net::FailureDiagnostic& d) { EXPECT_EQ(d.provider_status, "overloaded"); }},
      {"correlation id in braces and capitals", json{{"correlation_id", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"}},
       [](const net::FailureDiagnostic& d) { EXPECT_EQ(d.correlation_id, "6f9619ff-8b86-d011-b42d-00c04fc964ff"); }},
      {"no correlation id: the fallback", json::object(),
       [](const net::FailureDiagnostic& d) {
         // The fallback is given as 32 capital hex digits and comes out in the same lower-case,
         // hyphenated form as an id from the payload.
         EXPECT_EQ(d.correlation_id, "6f9619ff-8b86-d011-b42d-00c04fc964ff");
         EXPECT_FALSE(d.correlation_invalid);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(net::FailureDiagnostic::from_voice(c.payload, "6F9619FF8B86D011B42D00C04FC964FF"));
  }
}

TEST(FailureDiagnosticsTest, StreamedEvents) {
  // An ordinary event yields no diagnostic at all, so a caller can tell progress from failure.
  EXPECT_EQ(net::FailureDiagnostic::from_sse(json{{"type", "delta"}}, std::nullopt), std::nullopt);
  auto text_error = net::FailureDiagnostic::from_sse(json{{"error", "boom"}}, std::nullopt);
  ASSERT_TRUE(text_error);
  EXPECT_TRUE(text_error->message_present);
  auto nested = net::FailureDiagnostic::from_sse(
      json{{"error", {{"failure_code", "upstream"}}}, {"request_id", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}},
      std::nullopt);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->failure_code, "upstream");
  // The id is found under "request_id" beside the error object, while the failure code comes from
  // inside it.
  EXPECT_EQ(nested->correlation_id, "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // The key alone marks the event as a failure, even though its value is null.
  EXPECT_TRUE(net::FailureDiagnostic::from_sse(json{{"code", nullptr}}, std::nullopt));
}

TEST(FailureDiagnosticsTest, FromAnErrorChain) {
  EXPECT_EQ(net::FailureDiagnostic::from_error(Error("plain")), std::nullopt);
  net::BackendHttpError backend;
  backend.status = 503;
  backend.failure = net::FailureDiagnostic::from_http(503, R"({"failure_code":"busy"})", std::nullopt, std::nullopt);
  // The backend error is wrapped in a further context, and the search has to reach it through the
  // outer layer.
  auto found = net::FailureDiagnostic::from_error(Error(backend).context("outer"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->failure_code, "busy");
  EXPECT_EQ(found->http_status, 503);
}

TEST(FailureDiagnosticsTest, LabelsRoundTripWithoutTheUnlabelledFlags) {
  auto record = std::make_shared<test::RecordingSessionMetrics>();
  // The wrapper and the test share the same record.
  diagnostics::SharedSessionMetrics metrics(record);
  EXPECT_EQ(read_labels(metrics), std::nullopt);

  // Usable and unusable values are mixed on purpose: the correlation id is a number and the
  // provider error code is only "!", so the round trip also covers fields without a proper value.
  net::FailureDiagnostic d = net::FailureDiagnostic::from_voice(json{{"failure_code", "x"},
                                                                     {"stage", "polish"},
                                                                     {"retryable", false},
                                                                     {"correlation_id", 5},
                                                                     {"provider_error_code", "!"},
                                                                     {"provider_request_id", "req-1"},
                                                                     {"message", ""}},
                                                                std::nullopt);
  d.http_status = 502;
  // A hint left from an earlier failure must vanish on writing, because this diagnostic has none;
  // otherwise it would be read back as part of the new failure.
  metrics.label("failure_hint", "old");
  metrics.label("failure_cause", "network");
  write_labels(d, metrics);
  EXPECT_EQ(metrics.label_value("failure_hint"), std::nullopt);
  // Labels hold text, so booleans and numbers are stored in written form and parsed again on
  // reading.
  EXPECT_EQ(metrics.label_value("failure_retryable"), "false");
  EXPECT_EQ(metrics.label_value("failure_http_status"), "502");

  net::FailureDiagnostic expected = d;
  // These flags have no label of their own, so they come back as false whatever they were before;
  // the expected record is adjusted to that.
  expected.retryable_invalid = expected.correlation_invalid = false;
  expected.provider_error_code_invalid = expected.provider_request_invalid = false;
  expected.provider_status_invalid = expected.provider_error_class_invalid = false;
  EXPECT_EQ(read_labels(metrics), expected);

  clear_labels(metrics);
  EXPECT_EQ(read_labels(metrics), std::nullopt);
  // The cause was labelled separately by the test, and clearing must remove it along with the
  // diagnostic's own labels.
  EXPECT_EQ(metrics.label_value("failure_cause"), std::nullopt);
  EXPECT_EQ(metrics.label_value("provider_status"), std::nullopt);
}

}  // namespace
}  // namespace parlino::failure
