/*
 * Checks how errors are sorted into VoiceFailure kinds and how a kind is turned back into codes
 * and message identifiers. A backend code is looked up first, an HTTP error falls back from its
 * code to its status, and a whole error chain is searched link by link. Where nothing matches,
 * from_http and from_error return the kind the caller passed in.
 */
#include <gtest/gtest.h>

#include "net/backend_error.h"
#include "core/json.h"
#include "net/http.h"
#include "failure/voice_failure.h"

namespace parlino::failure {
namespace {

using VF = VoiceFailure;

// Code and detail are absent unless given, so backend(401) tests the status alone.
net::BackendHttpError backend(std::uint16_t status, std::optional<std::string> code = std::nullopt,
                               std::optional<std::string> detail = std::nullopt) {
  net::BackendHttpError e;
  e.status = status;
  e.code = std::move(code);
  e.detail = std::move(detail);
  return e;
}

TEST(VoiceFailureTest, BackendCodesAreComparedWhole) {
  EXPECT_EQ(from_backend_code("credit_task_busy"), VF::TaskBusy);
  EXPECT_EQ(from_backend_code("voice_concurrency_limit"), VF::ConcurrencyLimit);
  EXPECT_EQ(from_backend_code("voice_result_unavailable"), VF::ResultUnavailable);
  EXPECT_EQ(from_backend_code("voice_task_completed"), VF::ResultUnavailable);
  EXPECT_EQ(from_backend_code("regional_authority_unavailable"), VF::ServiceUnavailable);
  // No trimming and no case folding here, so a near miss such as "No_Speech" gives no kind at all.
  for (std::string_view unknown : {"", "No_Speech", " no_speech", "microphone_unavailable"})
    EXPECT_EQ(from_backend_code(unknown), std::nullopt) << unknown;
}

TEST(VoiceFailureTest, HttpErrorsByCodeThenStatus) {
  struct Case {
    net::BackendHttpError error;
    VF expected;
  };
  // A known code beats the status, and an unknown one such as mystery leaves the decision to it.
  // Server errors end at 599, so 600 gets the fallback. A 409 counts as busy only with the exact
  // detail text: one added full stop is enough to lose the match.
  const Case cases[] = {
      {backend(500, "voice_result_unavailable"), VF::ResultUnavailable},
      {backend(503, "mystery"), VF::ServiceError},
      {backend(599), VF::ServiceError},
      {backend(600), VF::NoAudio},
      {backend(401), VF::SignInRequired},
      {backend(403), VF::ServiceError},
      {backend(429), VF::ServiceBusy},
      {backend(409, std::nullopt, "Another voice session is already active"), VF::ServiceBusy},
      {backend(409, std::nullopt, "Another voice session is already active."), VF::NoAudio},
      {backend(409), VF::NoAudio},
      {backend(404), VF::NoAudio},
      {backend(422), VF::NoAudio},
  };
  // No rule exercised by the table yields NoAudio, so seeing it means the fallback was used.
  for (const Case& c : cases) EXPECT_EQ(from_http(c.error, VF::NoAudio), c.expected) << c.error.status;
}

TEST(VoiceFailureTest, ChainsAreClassifiedByTheirLinks) {
  auto client_timeout = Error(net::HttpError{net::HttpError::Kind::Request, true, "timed out"});
  auto refused = Error(net::HttpError{net::HttpError::Kind::Connect, false, "refused"});
  auto cut = Error(net::HttpError{net::HttpError::Kind::Body, false, "cut"});
  struct Case {
    const char* name;
    Error error;
    VF expected;
  };
  // An outer kind normally wins, as ConnectionLost does over a backend 500. ServiceError is weaker
  // and gives way to a client time-out beneath it, but stands when the chain holds nothing more
  // exact. Unknown is still an explicit kind and is not replaced by the NoSpeech fallback.
  Case cases[] = {
      {"kind as root", Error(VF::SignInRequired), VF::SignInRequired},
      {"service error over a client time-out", Error(client_timeout).context(VF::ServiceError), VF::Timeout},
      {"service error alone", Error("x").context(VF::ServiceError), VF::ServiceError},
      {"unknown alone keeps unknown", Error("x").context(VF::Unknown), VF::Unknown},
      {"outer kind wins over backend", Error(backend(500)).context(VF::ConnectionLost), VF::ConnectionLost},
      {"backend as root", Error(backend(401)).context("request failed"), VF::SignInRequired},
      {"refused connection", Error(refused).context("request failed"), VF::ConnectionFailed},
      {"cut body", Error(cut), VF::ConnectionLost},
      {"plain text", Error("nothing known"), VF::NoSpeech},
      {"nested cause", Error::with_cause(std::string("outer"), Error(VF::Timeout)), VF::Timeout},
      {"json error", Error(JsonError{"bad", 1, 2}), VF::NoSpeech},
  };
  for (const Case& c : cases) EXPECT_EQ(from_error(c.error, VF::NoSpeech), c.expected) << c.name;
}

TEST(VoiceFailureTest, MessageIdentifiers) {
  // The step matters only for some kinds: "Cleanup" with a capital is not a clean-up step and
  // reads as recognition, while no_speech has one message for its step.
  EXPECT_EQ(message_descriptor(VF::ConnectionLost, "Cleanup").id(), "native.voice_failure.connection_lost.recognition");
  EXPECT_EQ(message_descriptor(VF::Timeout, "clean").id(), "native.voice_failure.timeout.cleanup");
  EXPECT_EQ(message_descriptor(VF::NoSpeech, "cleanup").id(), "native.voice_failure.no_speech.message");
  EXPECT_EQ(recording_notice(VF::ResultUnavailable).id(), "native.voice_failure.result_unavailable.recording_continues");
  EXPECT_EQ(code(VF::ResultUnavailable), "voice_result_unavailable");
  // A kind used as an error has its code as message text, so logs and reports show the code.
  EXPECT_EQ(Error(VF::TaskBusy).message(), "credit_task_busy");
}

TEST(VoiceFailureTest, FailureSiteIsFoundInTheChain) {
  // The site is a context link of its own, found even though another context was added outside it.
  auto e = Error("invalid voice permit lifetime").context(kPermitLifetime).context("outer");
  EXPECT_EQ(failure_site(e), "permit_lifetime");
  EXPECT_EQ(failure_site(Error("x")), std::nullopt);
}

}  // namespace
}  // namespace parlino::failure
