#include "failure/prompt.h"

#include <algorithm>
#include <array>

namespace parlino::failure {
namespace {

using failure::VoiceFailure;

struct CauseRow {
  std::string_view text;
  std::string_view cause;
};

constexpr std::array<CauseRow, 40> kCauses = {{
    {"timeout", "timeout"},
    {"requesttimeout", "timeout"},
    {"upstreamtimeout", "timeout"},
    {"recovery_timeout", "timeout"},
    {"recovery_deadline", "timeout"},
    {"capture_deadline", "timeout"},
    {"finalize_timeout", "timeout"},
    {"network", "network"},
    {"connection_lost", "network"},
    {"connection_failed", "network"},
    {"client_disconnected", "network"},
    {"upstream", "upstream"},
    {"upstream_5xx", "upstream"},
    {"upstream_failure", "upstream"},
    {"internalerror", "upstream"},
    {"serviceunavailable", "upstream"},
    {"rate_limit", "rate_limit"},
    {"rate_limited", "rate_limit"},
    {"throttling.ratequota", "rate_limit"},
    {"unauthorized", "auth"},
    {"invalidapikey", "auth"},
    {"authentication", "auth"},
    {"authentication_failed", "auth"},
    {"sign_in_required", "auth"},
    {"credential_expired", "auth"},
    {"invalid_request", "invalid_request"},
    {"invalidparameter", "invalid_request"},
    {"content_moderation", "moderation"},
    {"content_moderation_input", "moderation"},
    {"content_moderation_output", "moderation"},
    {"datainspectionfailed", "moderation"},
    {"datainspectionfailed.input", "moderation"},
    {"datainspectionfailed.output", "moderation"},
    {"data_inspection_failed", "moderation"},
    {"data_inspection_failed.input", "moderation"},
    {"data_inspection_failed.output", "moderation"},
    {"no_result", "no_result"},
    {"result_unavailable", "no_result"},
    {"voice_result_unavailable", "no_result"},
    {"unknown", "unknown"},
}};

constexpr std::array<std::string_view, 5> kPromptStages = {"asr", "auth", "polish", "assistant", "translation"};

bool is_stage(std::string_view s) { return std::ranges::find(kPromptStages, s) != kPromptStages.end(); }

std::string known_word(std::string_view kept) {
  for (std::string_view word : {"transcript", "audio", "both", "none"})
    if (kept == word) return std::string(word);
  return "none";
}

std::string_view coded_cause(std::string_view code) {
  if (code == "none" || code == "unknown") return {};
  return cause_token(code).value_or(std::string_view{});
}

}  // namespace

std::optional<std::string_view> cause_token(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const CauseRow& row : kCauses)
    if (row.text == lower) return row.cause;
  constexpr std::string_view kParameterPrefix = "invalidparameter.";
  if (lower.size() >= 17 && lower.starts_with(kParameterPrefix)) return "invalid_request";
  return std::nullopt;
}

std::string_view client_stage(bool translation, std::string_view step) {
  if (step == "asr" || step == "recognize" || step == "streaming") return "asr";
  if (step == "auth") return "auth";
  if (step == "clean" || step == "cleanup") return translation ? "translation" : "polish";
  if (step == "assistant") return "assistant";
  return "unknown";
}

FailurePrompt prompt(const net::FailureDiagnostic& d, VoiceFailure kind, std::string_view fallback_stage,
                     std::string_view kept) {
  FailurePrompt p;
  std::string_view stage = d.stage;
  if (stage == "unknown") stage = is_stage(d.phase) ? std::string_view(d.phase) : fallback_stage;
  p.stage = "unknown";
  for (std::string_view s : kPromptStages)
    if (s == stage) p.stage = s;

  if (d.failure_code_present) {
    p.cause = cause_token(d.failure_code).value_or("unknown");
  } else if (auto c = coded_cause(d.provider_error_code); !c.empty()) {
    p.cause = c;
  } else if (auto c2 = coded_cause(d.code); !c2.empty()) {
    p.cause = c2;
  } else if (d.http_status == 401) {
    p.cause = "auth";
  } else if (d.http_status == 408 || d.http_status == 504) {
    p.cause = "timeout";
  } else if (d.http_status == 429) {
    p.cause = "rate_limit";
  } else {
    switch (kind) {
      case VoiceFailure::ConnectionFailed:
      case VoiceFailure::ConnectionLost: p.cause = "network"; break;
      case VoiceFailure::ResultUnavailable: p.cause = "no_result"; break;
      case VoiceFailure::Timeout: p.cause = "timeout"; break;
      case VoiceFailure::SignInRequired: p.cause = "auth"; break;
      default: p.cause = "unknown"; break;
    }
  }
  p.kept = known_word(kept);
  p.retry = d.retryable == true && (p.cause == "timeout" || p.cause == "network" || p.cause == "upstream" ||
                                    p.cause == "rate_limit");
  p.show = !(p.stage == "unknown" && p.cause == "unknown");
  return p;
}

FailurePrompt voice_finish_prompt(const net::FailureDiagnostic& d, VoiceFailure kind, std::string_view step,
                                  bool translation, std::string_view kept, bool retry_allowed) {
  FailurePrompt base = prompt(d, kind, client_stage(translation, step), kept);
  FailurePrompt p = base;
  for (std::string_view s : {"finalizing", "network", "permit", "record"})
    if (step == s) p.stage = s;

  auto expired = [](std::string_view code) { return code == "voice_permit_expired" || code == "voice_ticket_expired"; };
  if (d.code == "account_disabled" || d.failure_code == "account_disabled") {
    p.cause = "account_disabled";
  } else if (expired(d.code) || expired(d.failure_code)) {
    p.cause = "permit_expired";
  } else {
    switch (kind) {
      case VoiceFailure::NoAudio:
      case VoiceFailure::SilentAudio:
      case VoiceFailure::NoSpeech: p.cause = "no_result"; break;
      case VoiceFailure::ConnectionFailed:
      case VoiceFailure::ConnectionLost:
        if (step == "permit" || step == "network") p.cause = "network";
        break;
      case VoiceFailure::TaskBusy:
      case VoiceFailure::ConcurrencyLimit: p.cause = "rate_limit"; break;
      case VoiceFailure::ServiceBusy:
      case VoiceFailure::ServiceUnavailable:
        if (base.cause == "unknown") p.cause = "upstream";
        break;
      default: break;
    }
  }
  p.kept = std::string(kept);

  const bool refused_cause = p.cause == "auth" || p.cause == "no_result" || p.cause == "moderation" ||
                             p.cause == "invalid_request" || p.cause == "account_disabled";
  if (!retry_allowed || refused_cause)
    p.retry = false;
  else if (d.retryable == false && p.cause != "permit_expired")
    p.retry = false;
  else
    p.retry = p.stage != "record";
  p.show = true;
  return p;
}

locale::LocalizedMessage FailurePrompt::body() const {
  return locale::LocalizedMessage::with_values(
      "voiceBar.failureBody",
      {{"cause", locale::MessageValue::string(std::string(cause))}, {"kept", locale::MessageValue::string(kept)},
       {"retry", locale::MessageValue::string(retry ? "yes" : "no")}});
}

}  // namespace parlino::failure
