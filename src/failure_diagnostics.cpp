/*
 * Collects the failure fields of an HTTP body, a voice payload or an SSE event into one
 * FailureDiagnostic, and derives the voice-bar prompt from it. The public readers all pass through
 * from_layers, which checks every field before storing it and flags many of the values it refuses.
 * write_labels and from_labels carry a diagnostic through the session metrics as text, and
 * clear_labels removes it again. prompt picks stage, cause and retry from the diagnostic, and
 * voice_finish_prompt starts from that result and adjusts it for the steps of a voice finish.
 */
#include "failure_diagnostics.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "auth/backend_error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "core/utf8.h"

namespace parlino::failure_diagnostics {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxTokenLength = 80;
// "unknown" is listed, so a payload that names it outright is accepted without setting
// stage_invalid. kPromptStages leaves it out, which lets prompt look for a better stage.
constexpr std::array<std::string_view, 6> kStages = {"asr", "auth", "polish", "unknown", "assistant", "translation"};
constexpr std::array<std::string_view, 3> kProviderClasses = {"missing", "invalid", "supplied"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts a string that, once trimmed, has 1 to 80 bytes, starts with an ASCII letter and goes on
// with letters, digits, dots, hyphens or underscores. Case is kept: " Throttling.RateQuota " gives
// "Throttling.RateQuota", while "429" and "no access" give none. Free text from a service
// therefore stays out of the diagnostic's token fields.
std::optional<std::string> token(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = utf8::trim_whitespace(value.get_ref<const std::string&>());
  // The empty test has to come before front(), which is undefined on an empty view.
  if (text.empty() || text.size() > kMaxTokenLength || !is_ascii_letter(text.front())) return std::nullopt;
  for (char c : text)
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '_') return std::nullopt;
  return std::string(text);
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (w == value) return true;
  return false;
}

// Takes a null pointer or a non-object and answers null, so lookups can be chained without checks
// between them. A key that holds a JSON null still gives a pointer, so callers that treat null as
// absent must test for it.
const json* member(const json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

bool non_empty_string(const json* value) { return value && value->is_string() && !value->get_ref<const std::string&>().empty(); }

// The two objects a key is looked up in, the primary first.
struct Layers {
  const json* primary = nullptr;
  const json* secondary = nullptr;

  // The first non-null value of the key; a value in the primary is final even when unusable.
  const json* pick(std::string_view key) const {
    // With {"code": null} in the primary the secondary is asked. With {"code": 7} in the primary
    // and "timeout" in the secondary, 7 is picked, token() refuses it and the code becomes "none".
    if (const json* v = member(primary, key); v && !v->is_null()) return v;
    if (const json* v = member(secondary, key); v && !v->is_null()) return v;
    return nullptr;
  }
};

std::string canonical_or_none(std::optional<std::string_view> text) {
  if (!text) return "none";
  return canonical_identifier(*text).value_or("none");
}

bool blank(std::optional<std::string_view> text) { return !text || utf8::trim_whitespace(*text).empty(); }

// Reads every field from at most two objects. A "detail" object inside the layer comes first with
// the layer behind it; otherwise the layer comes first with `outer` behind it. When neither is an
// object the lookups find nothing, and what remains is the status, the fallback id and the
// defaults.
FailureDiagnostic from_layers(const json& layer, const json* outer, std::optional<std::uint16_t> status,
                              std::optional<std::string_view> fallback) {
  Layers layers;
  const json* detail = member(&layer, "detail");
  if (detail && detail->is_object()) {
    // With a detail object, `outer` no longer takes part in key lookups; it still counts in the
    // search for a message below.
    layers = {detail, &layer};
  } else {
    layers = {layer.is_object() ? &layer : nullptr, outer && outer->is_object() ? outer : nullptr};
  }

  FailureDiagnostic d;
  d.http_status = status;
  if (const json* v = layers.pick("code")) d.code = token(*v).value_or("none");
  if (const json* v = layers.pick("phase")) d.phase = token(*v).value_or("none");

  // Only the presence of a message is recorded, not its text. It may be a string under "detail", a
  // "message" inside detail, or a "message" on the object itself.
  auto message_places = [](const json* object) {
    const json* det = member(object, "detail");
    return non_empty_string(det) || non_empty_string(member(det, "message")) || non_empty_string(member(object, "message"));
  };
  if (message_places(&layer) || message_places(outer)) {
    d.message_present = true;
  } else if (const json* v = layers.pick("message")) {
    // Reached when no place held a non-empty text, so {"message": ""} still counts as present and
    // {"message": 5} does not.
    d.message_present = v->is_string();
  }

  if (const json* v = layers.pick("failure_code")) {
    // Set before the value is checked, because prompt() relies on it: a failure code that was sent
    // but cannot be used gives the cause "unknown" and keeps the other codes and the status from
    // deciding.
    d.failure_code_present = true;
    if (auto t = token(*v))
      d.failure_code = *t;
    else
      d.failure_code_invalid = true;
  }
  if (const json* v = layers.pick("stage")) {
    auto t = token(*v);
    if (t && one_of(*t, kStages))
      d.stage = *t;
    else
      d.stage_invalid = true;
  }
  if (const json* v = layers.pick("retryable")) {
    // Only a JSON boolean counts. The string "true" sets retryable_invalid and leaves retryable
    // without a value, which prompt() treats as no permission to retry.
    if (v->is_boolean())
      d.retryable = v->get<bool>();
    else
      d.retryable_invalid = true;
  }
  if (const json* v = layers.pick("correlation_id")) {
    std::optional<std::string> id;
    if (v->is_string()) id = canonical_identifier(v->get_ref<const std::string&>());
    if (id) {
      d.correlation_id = *id;
    } else {
      // The flag stays set even when the fallback supplies a good id, since it tells that the
      // payload's own id was unusable.
      d.correlation_invalid = true;
      d.correlation_id = canonical_or_none(fallback);
    }
  } else {
    d.correlation_id = canonical_or_none(fallback);
    // Without an id in the payload, only a non-blank fallback that does not parse is flagged; a
    // missing or blank one just leaves "none".
    d.correlation_invalid = !blank(fallback) && d.correlation_id == "none";
  }
  if (const json* v = layers.pick("provider_error_code")) {
    if (auto t = token(*v))
      d.provider_error_code = *t;
    else
      d.provider_error_code_invalid = true;
  }
  if (const json* v = layers.pick("provider_request_id")) {
    std::optional<std::string> id;
    // The identifier form is tried before the token form. A UUID that begins with a letter would
    // also pass as a token and keep its original spelling, while one that begins with a digit
    // would be refused there.
    if (v->is_string()) id = canonical_identifier(v->get_ref<const std::string&>());
    if (!id) id = token(*v);
    if (id)
      d.provider_request_id = *id;
    else
      d.provider_request_invalid = true;
  }
  if (const json* v = layers.pick("provider_status")) {
    std::optional<std::uint64_t> number;
    // The sign is tested through int64 only for integers not stored as unsigned, so a large
    // unsigned value does not go through a signed conversion. Negative and fractional numbers
    // leave `number` empty.
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
      number = v->get<std::uint64_t>();
    } else if (v->is_string()) {
      auto parsed = text::parse_unsigned(utf8::trim_whitespace(v->get_ref<const std::string&>()), 65535);
      if (parsed) number = *parsed;
    }
    // 503 and " 503 " both give "503", and a word such as "InternalError" is kept as a token. 700
    // is a number out of range and is flagged; "70000" is past the parser's limit, cannot be a
    // token because it starts with a digit, and is flagged too.
    if (number && *number >= 100 && *number <= 599)
      d.provider_status = std::to_string(*number);
    else if (auto t = token(*v); t && !number)
      d.provider_status = *t;
    else
      d.provider_status_invalid = true;
  }
  if (const json* v = layers.pick("provider_error_class")) {
    auto t = token(*v);
    if (t && one_of(*t, kProviderClasses))
      d.provider_error_class = *t;
    else
      d.provider_error_class_invalid = true;
  }
  return d;
}

}  // namespace

// Trims the text and writes the parsed UUID back through to_string, so ids that arrive in
// different accepted spellings compare equal as text.
std::optional<std::string> canonical_identifier(std::string_view text) {
  auto id = Uuid::parse_any(utf8::trim_whitespace(text));
  if (!id) return std::nullopt;
  return id->to_string();
}

FailureDiagnostic FailureDiagnostic::from_http(std::uint16_t status, std::string_view body,
                                               std::optional<std::string_view> first_fallback,
                                               std::optional<std::string_view> second_fallback) {
  auto parsed = parse_json(body);
  // A body that does not parse is read as a JSON null, so the caller still gets a diagnostic with
  // the status and the fallback id.
  FailureDiagnostic d = from_layers(parsed ? *parsed : json(), nullptr, status, std::nullopt);
  // The fallbacks are tried only after the body, the first before the second. With "abc" as the
  // first and a valid UUID as the second, the second is used and correlation_invalid is set
  // because the first was not blank.
  if (d.correlation_id == "none") {
    d.correlation_id = canonical_or_none(first_fallback);
    if (d.correlation_id == "none") {
      d.correlation_id = canonical_or_none(second_fallback);
      d.correlation_invalid = !blank(first_fallback) || (!blank(second_fallback) && d.correlation_id == "none");
    }
  }
  d.http_status = status;
  return d;
}

FailureDiagnostic FailureDiagnostic::from_voice(const json& payload, std::optional<std::string_view> fallback) {
  return from_layers(payload, nullptr, std::nullopt, fallback);
}

// Gives none for an event that carries no failure, so callers can pass ordinary events through. A
// non-null "error" marks a failure whatever its type; without one, a "failure_code" or "code" key
// is enough, even with a null value.
std::optional<FailureDiagnostic> FailureDiagnostic::from_sse(const json& event,
                                                             std::optional<std::string_view> fallback) {
  std::optional<FailureDiagnostic> d;
  const json* error = member(&event, "error");
  if (error && !error->is_null()) {
    if (error->is_object()) {
      // The fallback is held back here because the event's own "request_id" must be tried before
      // it, which happens once the layers are read.
      d = from_layers(*error, &event, std::nullopt, std::nullopt);
    } else {
      d = from_layers(event, nullptr, std::nullopt, std::nullopt);
      if (error->is_string()) d->message_present = true;
    }
  } else if (member(&event, "failure_code") || member(&event, "code")) {
    d = from_layers(event, nullptr, std::nullopt, std::nullopt);
  } else {
    return std::nullopt;
  }
  if (d->correlation_id == "none") {
    if (const json* id = member(&event, "request_id"); id && id->is_string())
      d->correlation_id = canonical_or_none(id->get_ref<const std::string&>());
    if (d->correlation_id == "none") d->correlation_id = canonical_or_none(fallback);
  }
  return d;
}

std::optional<FailureDiagnostic> FailureDiagnostic::from_error(const Error& error) {
  if (const auto* backend = error.find<auth::BackendHttpError>()) return backend->failure;
  return std::nullopt;
}

namespace {

constexpr std::string_view kFailureCause = "failure_cause";
// clear_labels goes by this list, so a label added to write_labels must be added here too or it
// survives the clearing.
constexpr std::array<std::string_view, 16> kLabels = {
    "failure_code",          "failure_legacy_code",  "failure_http_status",  "failure_code_present",
    "failure_hint",          "failure_code_invalid", "failure_stage",        "failure_stage_invalid",
    "failure_retryable",     "failure_phase",        "correlation_id",       "provider_error_code",
    "provider_request_id",   "provider_status",      "provider_error_class", "failure_message_present"};

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

void write_labels(const FailureDiagnostic& d, const diagnostics::SharedSessionMetrics& metrics) {
  metrics.label("failure_code", d.failure_code);
  metrics.label("failure_legacy_code", d.code);
  // The status label is removed when there is no status, so a value left by an earlier failure is
  // not read together with this one.
  if (d.http_status)
    metrics.label("failure_http_status", std::to_string(*d.http_status));
  else
    metrics.remove_label("failure_http_status");
  metrics.label("failure_code_present", flag(d.failure_code_present));
  metrics.remove_label("failure_hint");
  metrics.label("failure_code_invalid", flag(d.failure_code_invalid));
  metrics.label("failure_stage", d.stage);
  metrics.label("failure_stage_invalid", flag(d.stage_invalid));
  metrics.label("failure_retryable", std::string(d.retryable_text()));
  metrics.label("failure_phase", d.phase);
  metrics.label("correlation_id", d.correlation_id);
  metrics.label("provider_error_code", d.provider_error_code);
  metrics.label("provider_request_id", d.provider_request_id);
  metrics.label("provider_status", d.provider_status);
  metrics.label("provider_error_class", d.provider_error_class);
  metrics.label("failure_message_present", flag(d.message_present));
}

void clear_labels(const diagnostics::SharedSessionMetrics& metrics) {
  for (auto label : kLabels) metrics.remove_label(label);
  metrics.remove_label(kFailureCause);
}

// "failure_code" marks whether a diagnostic was written at all. The invalid flags of the
// correlation id and of the provider fields have no label, so they do not survive the way through
// the metrics.
std::optional<FailureDiagnostic> FailureDiagnostic::from_labels(const diagnostics::SharedSessionMetrics& metrics) {
  auto code = metrics.label_value("failure_code");
  if (!code) return std::nullopt;
  auto text_or = [&](std::string_view name, std::string fallback) {
    return metrics.label_value(name).value_or(std::move(fallback));
  };
  auto is_true = [&](std::string_view name) { return metrics.label_value(name) == "true"; };
  FailureDiagnostic d;
  d.failure_code = *code;
  d.code = text_or("failure_legacy_code", "none");
  // The limit of 65535 keeps the cast to 16 bits from wrapping. Text that does not parse leaves
  // the status unset.
  if (auto status = metrics.label_value("failure_http_status"))
    if (auto parsed = text::parse_unsigned(*status, 65535)) d.http_status = static_cast<std::uint16_t>(*parsed);
  // A missing label counts as present here, unlike the flags read by is_true, where a missing
  // label means false.
  d.failure_code_present = metrics.label_value("failure_code_present") != "false";
  d.failure_code_invalid = is_true("failure_code_invalid");
  d.stage = text_or("failure_stage", "unknown");
  d.stage_invalid = is_true("failure_stage_invalid");
  // "unspecified", the text write_labels uses for a missing value, matches neither branch and
  // leaves retryable unset.
  if (auto retryable = metrics.label_value("failure_retryable")) {
    if (*retryable == "true") d.retryable = true;
    if (*retryable == "false") d.retryable = false;
  }
  d.phase = text_or("failure_phase", "none");
  d.correlation_id = text_or("correlation_id", "none");
  d.provider_error_code = text_or("provider_error_code", "none");
  d.provider_request_id = text_or("provider_request_id", "none");
  d.provider_status = text_or("provider_status", "none");
  d.provider_error_class = text_or("provider_error_class", "none");
  d.message_present = is_true("failure_message_present");
  return d;
}

std::string_view FailureDiagnostic::retryable_text() const {
  if (!retryable) return "unspecified";
  return *retryable ? "true" : "false";
}

}  // namespace parlino::failure_diagnostics

namespace parlino::failure_diagnostics {
namespace {

using voice_failure::VoiceFailure;

// `text` must be written in lower case, because cause_token lowers its input and then compares the
// whole string; a row with a capital letter would not match.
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

// Reduces the caller's text to one of the four listed words; anything else becomes "none".
std::string known_word(std::string_view kept) {
  for (std::string_view word : {"transcript", "audio", "both", "none"})
    if (kept == word) return std::string(word);
  return "none";
}

// "none" and "unknown" are placeholders and give an empty view, so the next source in prompt() is
// asked. Without this test "unknown" would match its own row and end the search.
std::string_view coded_cause(std::string_view code) {
  if (code == "none" || code == "unknown") return {};
  return cause_token(code).value_or(std::string_view{});
}

}  // namespace

// The result points at string literals and not into `text`, so it stays valid after the argument
// is gone.
std::optional<std::string_view> cause_token(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const CauseRow& row : kCauses)
    if (row.text == lower) return row.cause;
  constexpr std::string_view kParameterPrefix = "invalidparameter.";
  // "InvalidParameter.Size" has no row of its own and gets "invalid_request" here. The dot belongs
  // to the prefix, so "invalidparameters" does not match.
  if (lower.size() >= 17 && lower.starts_with(kParameterPrefix)) return "invalid_request";
  return std::nullopt;
}

// Cleanup steps become "translation" or "polish" depending on the mode. Steps such as "permit" or
// "record" give "unknown" here, and voice_finish_prompt puts their own names in afterwards.
std::string_view client_stage(bool translation, std::string_view step) {
  if (step == "asr" || step == "recognize" || step == "streaming") return "asr";
  if (step == "auth") return "auth";
  if (step == "clean" || step == "cleanup") return translation ? "translation" : "polish";
  if (step == "assistant") return "assistant";
  return "unknown";
}

FailurePrompt prompt(const FailureDiagnostic& d, VoiceFailure kind, std::string_view fallback_stage,
                     std::string_view kept) {
  FailurePrompt p;
  std::string_view stage = d.stage;
  // The phase stands in for an unknown stage only when it is itself a stage word; otherwise the
  // caller's stage is used.
  if (stage == "unknown") stage = is_stage(d.phase) ? std::string_view(d.phase) : fallback_stage;
  p.stage = "unknown";
  // The matching constant is stored instead of `stage`, which may view the diagnostic's string or
  // the caller's buffer. FailurePrompt holds only a view, so it must not depend on their lifetime.
  for (std::string_view s : kPromptStages)
    if (s == stage) p.stage = s;

  // The most specific source wins: failure code, provider code, older code, HTTP status, then the
  // failure kind. A provider code "Throttling.RateQuota" with status 504 therefore gives
  // "rate_limit" and not "timeout".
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
  // Both sides must agree: the service said retryable true and the cause is one that can pass with
  // time. An unset retryable gives no retry.
  p.retry = d.retryable == true && (p.cause == "timeout" || p.cause == "network" || p.cause == "upstream" ||
                                    p.cause == "rate_limit");
  p.show = !(p.stage == "unknown" && p.cause == "unknown");
  return p;
}

FailurePrompt voice_finish_prompt(const FailureDiagnostic& d, VoiceFailure kind, std::string_view step,
                                  bool translation, std::string_view kept, bool retry_allowed) {
  FailurePrompt base = prompt(d, kind, client_stage(translation, step), kept);
  FailurePrompt p = base;
  // These steps have no counterpart among the prompt stages, so their names replace whatever stage
  // prompt() found.
  for (std::string_view s : {"finalizing", "network", "permit", "record"})
    if (step == s) p.stage = s;

  auto expired = [](std::string_view code) { return code == "voice_permit_expired" || code == "voice_ticket_expired"; };
  // These two tests look at both code fields and come before the kind, which could otherwise
  // replace the cause with a vaguer one.
  if (d.code == "account_disabled" || d.failure_code == "account_disabled") {
    p.cause = "account_disabled";
  } else if (expired(d.code) || expired(d.failure_code)) {
    p.cause = "permit_expired";
  } else {
    // Empty recordings and task limits replace the cause prompt() found. A lost connection does so
    // only at the permit and network steps, and a busy or unavailable service only fills in for
    // "unknown".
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
  // Replaces the word that prompt() had narrowed with the caller's own text.
  p.kept = std::string(kept);

  const bool refused_cause = p.cause == "auth" || p.cause == "no_result" || p.cause == "moderation" ||
                             p.cause == "invalid_request" || p.cause == "account_disabled";
  // Unlike in prompt(), retry is allowed here unless something speaks against it: with retryable
  // unset, cause "unknown" and stage "asr" the answer is yes. A service's "false" is overruled for
  // an expired permit, and a failure at "record" gets no retry.
  if (!retry_allowed || refused_cause)
    p.retry = false;
  else if (d.retryable == false && p.cause != "permit_expired")
    p.retry = false;
  else
    p.retry = p.stage != "record";
  // A failed finish is shown even when stage and cause are both unknown, a case prompt() hides.
  p.show = true;
  return p;
}

locale::LocalizedMessage FailurePrompt::body() const {
  return locale::LocalizedMessage::with_values(
      "voiceBar.failureBody",
      {{"cause", locale::MessageValue::string(std::string(cause))}, {"kept", locale::MessageValue::string(kept)},
       {"retry", locale::MessageValue::string(retry ? "yes" : "no")}});
}

}  // namespace parlino::failure_diagnostics
