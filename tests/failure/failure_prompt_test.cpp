/*
 * Checks in tables how a failed step becomes the prompt shown for it. Raw error text is reduced to
 * a cause token and a client step word to a stage; prompt() then combines a diagnostic, a
 * VoiceFailure kind and fallback words. The later tests cover the extra rules for a failed voice
 * finish and the message built from a finished prompt. The tests share no state.
 */
#include <gtest/gtest.h>

#include "failure/prompt.h"

namespace parlino::failure {
namespace {

using failure::VoiceFailure;

TEST(FailurePromptTest, CauseTokens) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> cause;
  };
  // Case is ignored, as Connection_Lost shows, but blanks are not trimmed. For the parameter error
  // the dot decides: "InvalidParameter." counts with nothing after the dot, while
  // "invalidparameterx" only starts with the same letters and gets no cause.
  const Case cases[] = {
      {"timeout", "timeout"},
      {"UpstreamTimeout", "timeout"},
      {"Connection_Lost", "network"},
      {"InternalError", "upstream"},
      {"Throttling.RateQuota", "rate_limit"},
      {"invalidApiKey", "auth"},
      {"InvalidParameter", "invalid_request"},
      {"InvalidParameter.Model", "invalid_request"},
      {"InvalidParameter.", "invalid_request"},
      {"invalidparameterx", std::nullopt},
      {"DataInspectionFailed.Output", "moderation"},
      {"voice_result_unavailable", "no_result"},
      {"UNKNOWN", "unknown"},
      {" timeout", std::nullopt},
      {"timeout ", std::nullopt},
      {"", std::nullopt},
      {"something_else", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cause_token(c.text), c.cause) << c.text;
}

TEST(FailurePromptTest, ClientStages) {
  EXPECT_EQ(client_stage(false, "recognize"), "asr");
  EXPECT_EQ(client_stage(true, "streaming"), "asr");
  EXPECT_EQ(client_stage(false, "auth"), "auth");
  // In the two clean-up rows the flag goes with the outcome: off gives polish, on gives
  // translation.
  EXPECT_EQ(client_stage(false, "cleanup"), "polish");
  EXPECT_EQ(client_stage(true, "clean"), "translation");
  EXPECT_EQ(client_stage(false, "assistant"), "assistant");
  // Stage words are case-sensitive, unlike cause tokens, so the capital C makes this an unknown
  // step.
  EXPECT_EQ(client_stage(false, "Cleanup"), "unknown");
}

TEST(FailurePromptTest, PromptOfAFailedStep) {
  struct Case {
    const char* name;
    net::FailureDiagnostic diagnostic;
    VoiceFailure kind;
    // Stage used when neither the diagnostic's stage nor its phase holds a known stage word.
    std::string_view fallback;
    std::string_view kept;
    // Filled by position: stage, cause, kept, retry, show.
    FailurePrompt expected;
  };
  // The provider code and the Timeout kind would each give timeout, yet the cause stays unknown: a
  // failure code that is present settles the cause even when it maps to no token.
  net::FailureDiagnostic coded_unknown;
  coded_unknown.failure_code_present = true;
  coded_unknown.failure_code = "weird_code";
  coded_unknown.provider_error_code = "RequestTimeout";
  net::FailureDiagnostic provider;
  provider.provider_error_code = "RequestTimeout";
  provider.retryable = true;
  net::FailureDiagnostic unauthorized;
  unauthorized.http_status = 401;
  // Unlike 401, which means auth by itself, 503 adds no cause. ServiceError adds none either, so
  // stage and cause both end unknown, and this is the one row where show is false.
  net::FailureDiagnostic unavailable;
  unavailable.http_status = 503;
  net::FailureDiagnostic cleanup_phase;
  cleanup_phase.phase = "cleanup";
  net::FailureDiagnostic polish_phase;
  polish_phase.phase = "polish";
  polish_phase.retryable = true;
  // Stage, phase and fallback all differ, so auth as the resulting stage can only come from the
  // stage field.
  net::FailureDiagnostic staged;
  staged.stage = "auth";
  staged.phase = "polish";
  const Case cases[] = {
      {"a present failure code without a token is unknown", coded_unknown, VoiceFailure::Timeout, "asr", "none",
       {"asr", "unknown", "none", false, true}},
      {"provider code", provider, VoiceFailure::ServiceError, "asr", "audio", {"asr", "timeout", "audio", true, true}},
      {"401 without codes", unauthorized, VoiceFailure::ServiceError, "unknown", "none",
       {"unknown", "auth", "none", false, true}},
      {"503 follows the kind", unavailable, VoiceFailure::ServiceError, "unknown", "none",
       {"unknown", "unknown", "none", false, false}},
      {"cleanup is not a stage word", cleanup_phase, VoiceFailure::ConnectionLost, "asr", "both",
       {"asr", "network", "both", false, true}},
      {"the phase stands in for an unknown stage", polish_phase, VoiceFailure::Timeout, "asr", "transcript",
       {"polish", "timeout", "transcript", true, true}},
      {"a known stage is kept", staged, VoiceFailure::SignInRequired, "asr", "bogus",
       {"auth", "auth", "none", false, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt(c.diagnostic, c.kind, c.fallback, c.kept), c.expected) << c.name;
}

TEST(FailurePromptTest, PromptOfAFailedVoiceFinish) {
  net::FailureDiagnostic retryable;
  retryable.retryable = true;
  net::FailureDiagnostic disabled;
  disabled.code = "account_disabled";
  net::FailureDiagnostic expired;
  expired.failure_code = "voice_ticket_expired";
  expired.retryable = false;
  struct Case {
    const char* name;
    net::FailureDiagnostic diagnostic;
    VoiceFailure kind;
    std::string_view step;
    bool retry_allowed;
    std::string_view stage, cause;
    bool retry;
  };
  // Retry can be refused against the diagnostic, as for silent audio, or granted against it, as
  // for the expired permit. The step recognize becomes the stage asr, while finalizing, record,
  // permit and network are kept as they are.
  const Case cases[] = {
      {"silent audio never retries", retryable, VoiceFailure::SilentAudio, "finalizing", true, "finalizing",
       "no_result", false},
      {"service busy at record", net::FailureDiagnostic{}, VoiceFailure::ServiceBusy, "record", true, "record",
       "upstream", false},
      {"lost connection at the permit", net::FailureDiagnostic{}, VoiceFailure::ConnectionLost, "permit", true,
       "permit", "network", true},
      {"lost connection elsewhere keeps the prompt's cause", net::FailureDiagnostic{}, VoiceFailure::ConnectionLost,
       "recognize", true, "asr", "network", true},
      {"disabled account", disabled, VoiceFailure::ServiceError, "network", true, "network", "account_disabled", false},
      {"an expired permit retries despite retryable false", expired, VoiceFailure::ServiceError, "permit", true,
       "permit", "permit_expired", true},
      {"retry not allowed", net::FailureDiagnostic{}, VoiceFailure::TaskBusy, "network", false, "network", "rate_limit",
       false},
  };
  for (const Case& c : cases) {
    const FailurePrompt p = voice_finish_prompt(c.diagnostic, c.kind, c.step, false, "audio and text", c.retry_allowed);
    EXPECT_EQ(p.stage, c.stage) << c.name;
    EXPECT_EQ(p.cause, c.cause) << c.name;
    EXPECT_EQ(p.retry, c.retry) << c.name;
    EXPECT_TRUE(p.show) << c.name;
    EXPECT_EQ(p.kept, "audio and text") << c.name;
  }
}

TEST(FailurePromptTest, BodyCarriesCauseKeptAndRetry) {
  const FailurePrompt p{"asr", "network", "audio", true, true};
  const auto body = p.body();
  EXPECT_EQ(body.id(), "voiceBar.failureBody");
  // Stage and show stay out of the message: three of the five fields become values, and the retry
  // flag travels as the word yes, not as a boolean.
  EXPECT_EQ(body.values().size(), 3u);
  EXPECT_EQ(body.values().at("cause"), locale::MessageValue::string("network"));
  EXPECT_EQ(body.values().at("kept"), locale::MessageValue::string("audio"));
  EXPECT_EQ(body.values().at("retry"), locale::MessageValue::string("yes"));
}

}  // namespace
}  // namespace parlino::failure
