/*
 * Checks how a failed answer becomes a BackendHttpError and what is then read out of it. Status,
 * body and headers are turned into a code, a detail text, a retry delay and canonical ids; a 426
 * additionally engages the forced-update gate. The later tests walk error chains, where labels are
 * listed from the outermost link and cut at a limit. Most cases are tables of accepted and
 * rejected spellings, so a changed parsing rule shows up as a single named value.
 */
#include "net/backend_error.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/runtime.h"
#include "core/time.h"
#include "net/forced_update.h"
#include "failure/diagnostics.h"
#include "failure/voice_failure.h"

namespace parlino::auth {
namespace {

// Leaves all the optional arguments empty, so the result depends on status and body alone.
net::BackendHttpError error_of(std::uint16_t status, std::string_view body) {
  return net::backend_http_error_with_trace(status, body, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt);
}

// `detail` may be an object holding code and message, or a plain text beside a top-level `code`.
// Both forms must fill the same two members.
TEST(BackendHttpErrorTest, CodeAndDetailComeFromNestedOrFlatBodies) {
  auto nested = error_of(503, R"({"detail":{"code":"overloaded","message":"busy now"}})");
  EXPECT_EQ(nested.code, "overloaded");
  EXPECT_EQ(nested.detail, "busy now");
  EXPECT_EQ(display_text(nested), "busy now");
  auto flat = error_of(400, R"({"code":"Bad-Code","detail":"nope"})");
  EXPECT_EQ(flat.code, "Bad-Code");
  EXPECT_EQ(flat.detail, "nope");
  // The raw code is kept for callers, while diagnostic_code() reduces it: "other" stands for a
  // code it will not repeat, and "none" for no code at all.
  EXPECT_EQ(flat.diagnostic_code(), "other");
  auto empty = error_of(500, "");
  EXPECT_FALSE(empty.code);
  EXPECT_EQ(display_text(empty), "backend request failed with HTTP 500");
  EXPECT_EQ(empty.diagnostic_code(), "none");
}

// A token starts with a lower-case letter and goes on with lower-case letters, digits or
// underscores, up to 80 characters. With 81 it becomes "other". A code that is present but empty
// also gives "other", since "none" is kept for an absent one.
TEST(BackendHttpErrorTest, DiagnosticCodeAllowsOnlyShortLowerCaseTokens) {
  struct Case {
    std::string code;
    std::string expected;
  };
  const std::string max(80, 'a');
  for (const Case& c : {Case{"rate_limited2", "rate_limited2"}, Case{max, max}, Case{max + "a", "other"},
                        Case{"", "other"}, Case{"Upper", "other"}, Case{"a-b", "other"}, Case{"1abc", "other"},
                        Case{"_abc", "other"}, Case{"a b", "other"}}) {
    net::BackendHttpError e;
    e.code = c.code;
    EXPECT_EQ(e.diagnostic_code(), c.expected) << c.code;
  }
}

TEST(BackendHttpErrorTest, LegacyUsageRejectionNeedsExactlyTheOldFieldsIn422) {
  const std::string two = R"([{"type":"extra_forbidden","loc":["body","install_channel"]},)"
                          R"({"type":"extra_forbidden","loc":["body","default_hotkey"]}])";
  // Cuts off the closing bracket of `two` and appends a third entry, so the list holds both old
  // fields plus one that does not belong.
  const std::string three = two.substr(0, two.size() - 1) +
                            R"(,{"type":"extra_forbidden","loc":["body","language"]}])";
  struct Case {
    std::uint16_t status;
    std::string body;
    bool expected;
  };
  // Only the first case matches. The others each break one condition: an extra field, a top-level
  // code, a status other than 422, or an empty list.
  for (const Case& c : {Case{422, R"({"detail":)" + two + "}", true}, Case{422, R"({"detail":)" + three + "}", false},
                        Case{422, R"({"code":"x","detail":)" + two + "}", false},
                        Case{400, R"({"detail":)" + two + "}", false}, Case{422, R"({"detail":[]})", false}}) {
    EXPECT_EQ(error_of(c.status, c.body).legacy_usage_schema_rejection, c.expected) << c.status << " " << c.body;
  }
}

TEST(BackendHttpErrorTest, UpgradeRequiredAnswerEngagesTheForcedUpdateGate) {
  auto error = net::backend_http_error_with_trace(426, R"({"code":"CLIENT_UPGRADE_REQUIRED","min_version":"0.3.0"})",
                                             std::nullopt, std::nullopt, std::nullopt, std::string_view("mac"),
                                             std::nullopt);
  EXPECT_EQ(error.status, 426);
  // Building the error is enough to engage the gate; no separate call is made. The state is then
  // read from the gate itself, not from the returned error.
  EXPECT_TRUE(net::forced_update::engaged());
  const auto gate = net::forced_update::snapshot();
  EXPECT_EQ(gate.message_id, std::string(net::forced_update::kRequiredBodyMessage));
  EXPECT_EQ(gate.phase, net::forced_update::Phase::Idle);
  EXPECT_FALSE(gate.min_version.empty());
}

TEST(BackendHttpErrorTest, CorrelationFallsBackToTheDiagnosticIdThenTheTraceId) {
  // The trace id is no UUID, so it cannot take the place of the valid diagnostic id, which comes
  // out in lower case.
  auto by_diagnostic = net::backend_http_error_with_trace(500, "{}", std::string("6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"),
                                                     std::string_view("not-a-uuid"), std::nullopt, std::nullopt,
                                                     std::nullopt);
  EXPECT_EQ(by_diagnostic.failure.correlation_id, "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  // With no diagnostic id the trace id is used, and its braces are removed on the way.
  auto by_trace = net::backend_http_error_with_trace(500, "{}", std::nullopt,
                                                std::string_view("{6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}"),
                                                std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(by_trace.failure.correlation_id, "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  EXPECT_EQ(by_trace.failure.http_status, 500);
}

TEST(ResponseMetadataTest, RetryAfterReadsSecondsOrAnHttpDate) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;
  };
  // A leading plus and surrounding blanks are accepted; a sign below zero or a fraction is not.
  // The date in 1994 has passed, which gives 0, meaning retry now, and not an empty result.
  for (const Case& c : {Case{"120", 120}, Case{"+7", 7}, Case{"  30 ", 30}, Case{"-5", std::nullopt},
                        Case{"soon", std::nullopt}, Case{"", std::nullopt}, Case{"1.5", std::nullopt},
                        Case{"Sun, 06 Nov 1994 08:49:37 GMT", 0}}) {
    net::Headers headers{{"Retry-After", c.value}};
    EXPECT_EQ(net::retry_after_delay(headers), c.expected) << c.value;
  }
  EXPECT_EQ(net::retry_after_delay({}), std::nullopt);
  // About two minutes ahead, rounded up to whole seconds.
  const auto date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(121);
  const std::string text = date::format("%a, %d %b %Y %H:%M:%S GMT", date);
  auto delay = net::retry_after_delay({{"Retry-After", text}});
  ASSERT_TRUE(delay.has_value());
  EXPECT_GE(*delay, 119u);
  EXPECT_LE(*delay, 121u);
  // A date beyond 2262 is far ahead (held at the clock's last instant), not in the past.
  EXPECT_GT(net::retry_after_delay({{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}}), 7'000'000'000u);
  // The far date is a valid delay, but bounded_retry_delay() turns it down completely instead of
  // shortening it to a limit.
  EXPECT_EQ(net::bounded_retry_delay(net::retry_after_delay({{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}})), std::nullopt);
  // A date that far back must end at 0. Wrapping around in the clock's range would turn it into a
  // huge delay.
  EXPECT_EQ(net::retry_after_delay({{"Retry-After", "Mon, 01 Jan 0001 00:00:00 GMT"}}), 0u);
}

TEST(ResponseMetadataTest, IdentifierHeadersAreCanonicalUuids) {
  // Covers several spellings at once: a UUID in braces, one without hyphens under a lower-case
  // header name, a value with blanks around it and a value of blanks only. The last counts as
  // absent.
  net::Headers headers{{"X-Parlino-Trace-ID", "{0E0D3F8A-2B1C-4D5E-8F90-123456789ABC}"},
                       {"x-parlino-diagnostic-id", "0E0D3F8A2B1C4D5E8F90123456789ABC"},
                       {"X-Parlino-Min-Client-Version", "  0.3.0 "},
                       {"X-Parlino-Channel", "   "}};
  EXPECT_EQ(net::response_trace_id(headers), "0e0d3f8a-2b1c-4d5e-8f90-123456789abc");
  EXPECT_EQ(net::response_diagnostic_id(headers), "0e0d3f8a-2b1c-4d5e-8f90-123456789abc");
  EXPECT_EQ(net::owned_header(headers, "X-Parlino-Min-Client-Version"), "0.3.0");
  EXPECT_EQ(net::owned_header(headers, "X-Parlino-Channel"), std::nullopt);
  EXPECT_EQ(net::response_trace_id({{"X-Parlino-Trace-ID", "abc"}}), std::nullopt);
  // The bytes after "m" are a UTF-8 letter outside ASCII, which makes the whole value unusable; it
  // is not cut down to the part that can be read.
  EXPECT_EQ(net::owned_header({{"X-Parlino-Channel", "m\xC3\xA4"}}, "X-Parlino-Channel"), std::nullopt);
}

TEST(ErrorChainTest, LabelsFollowTheChainFromTheOutside) {
  // Builds the chain from the inside out: the I/O error is the cause, the HTTP error wraps it and
  // the context comes last. The labels are therefore in the opposite order to the construction.
  Error chain = Error::with_cause(net::HttpError{net::HttpError::Kind::Connect, false, "refused"},
                                  Error(net::IoError{111}));
  chain = std::move(chain).context("backend request failed");
  EXPECT_EQ(failure::error_chain_labels(chain, 6), (std::vector<std::string_view>{"context", "curl", "io"}));
  EXPECT_TRUE(failure::error_chain_labels(chain, 0).empty());

  Error backend = Error(error_of(503, "")).context("outer");
  EXPECT_EQ(failure::error_chain_labels(backend, 6), (std::vector<std::string_view>{"context", "backend_http"}));
  EXPECT_NE(net::find_backend_http_error(backend), nullptr);

  // Eight links in the end: six layers at positions 0 to 5, the voice failure at 6 and the elapsed
  // deadline at 7. A limit of 6 sees only the layers, while 8 reaches the root.
  Error deep = Error(rt::Elapsed{std::chrono::seconds(2)}).context(failure::VoiceFailure::Timeout);
  for (int i = 0; i < 6; ++i) deep = std::move(deep).context("layer");
  EXPECT_EQ(failure::error_chain_labels(deep, 6).size(), 6u);
  EXPECT_EQ(failure::error_chain_labels(deep, 8).back(), "deadline");
  EXPECT_EQ(failure::error_chain_labels(deep, 8)[6], "voice_failure");
  EXPECT_EQ(net::find_backend_http_error(deep), nullptr);
}

}  // namespace
}  // namespace parlino::auth
