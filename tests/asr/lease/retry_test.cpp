/*
 * Pins down which failed permit requests are tried again, and after what delay. Each row builds an
 * error the way the HTTP layer or backend would report it, with causes and context attached, and
 * compares the whole decision. Status, backend code, retry flag and underlying cause all have a
 * say.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "asr/lease/lease_manager.h"
#include "net/backend_error.h"
#include "core/json.h"
#include "net/http.h"
#include "failure/voice_failure.h"

namespace parlino::asr::lease {
namespace {

using namespace std::chrono_literals;
using Kind = RetryDecision::Kind;

Error backend(std::uint16_t status, std::optional<std::string> code = std::nullopt,
              std::optional<std::uint64_t> retry_after = std::nullopt, std::optional<bool> retryable = std::nullopt) {
  net::BackendHttpError e;
  e.status = status;
  e.code = std::move(code);
  e.retry_after_secs = retry_after;
  e.failure.retryable = retryable;
  // The context sits on top of the HTTP error, so the decision has to look beneath the outermost
  // layer to find the status.
  return Error(std::move(e)).context("voice permit request failed");
}

TEST(PermitRetryTest, DecisionsByError) {
  struct Case {
    const char* name;
    Error error;
    RetryDecision expected;
  };
  // Server delays are held between 500 ms and 30 s: 0 becomes 500 ms, 86400 s becomes 30 s, and
  // 2^64-1 must reach the same cap without overflowing on the way. With no delay given, 2 s is
  // used. An explicit retryable false beats the 503 status. The cause matters too: a plain connect
  // failure is retried soon, but one caused by TLS is not, and a failed request needs a reset, a
  // time-out or an early close. Empty braces stand for the default decision.
  const Case cases[] = {
      {"503 with 7 s", backend(503, std::nullopt, 7), {Kind::After, 7s}},
      {"503 with 0 s", backend(503, std::nullopt, 0), {Kind::After, 500ms}},
      {"503 without delay", backend(503), {Kind::After, 2s}},
      {"503 with a day", backend(503, std::nullopt, 86400), {Kind::After, 30s}},
      {"503 with 2^64-1", backend(503, std::nullopt, 18446744073709551615ull), {Kind::After, 30s}},
      {"503 not retryable", backend(503, std::nullopt, std::nullopt, false), {}},
      {"429", backend(429), {Kind::After, 2s}},
      {"409 concurrency", backend(409, "voice_concurrency_limit"), {Kind::After, 2s}},
      {"409 other code", backend(409, "busy"), {}},
      {"409 without code", backend(409), {}},
      {"500 not configured", backend(500, "voice_not_configured"), {}},
      {"501", backend(501), {}},
      {"404", backend(404), {}},
      {"refused connection", Error(net::HttpError{net::HttpError::Kind::Connect, false, "refused"}), {Kind::Soon}},
      {"client time-out", Error(net::HttpError{net::HttpError::Kind::Request, true, "slow"}), {Kind::Soon}},
      {"connection reset",
       Error::with_cause(net::HttpError{net::HttpError::Kind::Request, false, "reset"},
                         Error(net::IoError{ECONNRESET})),
       {Kind::Soon}},
      {"request failure without cause", Error(net::HttpError{net::HttpError::Kind::Request, false, "x"}), {}},
      {"closed early", Error(net::HttpError{net::HttpError::Kind::Request, false, "empty", true}), {Kind::Soon}},
      {"lost as context", Error("x").context(failure::VoiceFailure::ConnectionLost), {Kind::Soon}},
      {"unreadable permit", Error(JsonError{"missing field `task_id`"}).context("backend response was invalid"), {}},
      {"TLS",
       Error::with_cause(net::HttpError{net::HttpError::Kind::Connect, false, "tls"}, Error(net::TlsError{"bad"})),
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(permit_retry(c.error), c.expected) << c.name;
}

}  // namespace
}  // namespace parlino::asr::lease
