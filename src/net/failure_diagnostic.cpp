/*
 * Turns JSON failure reports into a flat record of checked tokens, canonical identifiers and fixed
 * words. The HTTP, voice and streamed-event factories all go through from_layers, which looks each
 * key up in two nested objects. The HTTP and event factories then fill a missing correlation id
 * from their own fallbacks. Message text is not copied; the record only tells whether there was
 * one. No state is shared, so each call stands alone.
 */
#include "net/failure_diagnostic.h"

#include <array>
#include <nlohmann/json.hpp>

#include "net/backend_error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "core/utf8.h"

namespace parlino::net {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxTokenLength = 80;
constexpr std::array<std::string_view, 6> kStages = {"asr", "auth", "polish", "unknown", "assistant", "translation"};
constexpr std::array<std::string_view, 3> kProviderClasses = {"missing", "invalid", "supplied"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length and characters are checked after trimming, and the trimmed text is returned: " E_42 "
// gives "E_42", while "42E" fails because it starts with a digit.
std::optional<std::string> token(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = utf8::trim_whitespace(value.get_ref<const std::string&>());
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

// Accepts a null or non-object parent, so lookups can be chained without checks. A key holding
// JSON null still returns a pointer; callers that treat null as absent must test for it.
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
    if (const json* v = member(primary, key); v && !v->is_null()) return v;
    if (const json* v = member(secondary, key); v && !v->is_null()) return v;
    return nullptr;
  }
};

std::string canonical_or_none(std::optional<std::string_view> text) {
  if (!text) return "none";
  return canonical_identifier(*text).value_or("none");
}

// Separates a fallback that was not supplied from one that was supplied but is malformed; only the
// latter may raise the invalid flag.
bool blank(std::optional<std::string_view> text) { return !text || utf8::trim_whitespace(*text).empty(); }

FailureDiagnostic from_layers(const json& layer, const json* outer, std::optional<std::uint16_t> status,
                              std::optional<std::string_view> fallback) {
  Layers layers;
  const json* detail = member(&layer, "detail");
  // With a "detail" object, the lookup pair is detail and its enclosing object, and the outer one
  // serves only the message check. Otherwise the pair is the layer and the outer object.
  if (detail && detail->is_object()) {
    layers = {detail, &layer};
  } else {
    layers = {layer.is_object() ? &layer : nullptr, outer && outer->is_object() ? outer : nullptr};
  }

  FailureDiagnostic d;
  d.http_status = status;
  // An unusable code or phase reads "none", the same as an absent one; these two have no invalid
  // flag.
  if (const json* v = layers.pick("code")) d.code = token(*v).value_or("none");
  if (const json* v = layers.pick("phase")) d.phase = token(*v).value_or("none");

  auto message_places = [](const json* object) {
    const json* det = member(object, "detail");
    return non_empty_string(det) || non_empty_string(member(det, "message")) || non_empty_string(member(object, "message"));
  };
  // A non-empty string in any of these places counts as a message, even where the primary layer
  // holds something unusable. The branch below is left with the empty string, which also counts as
  // present.
  if (message_places(&layer) || message_places(outer)) {
    d.message_present = true;
  } else if (const json* v = layers.pick("message")) {
    d.message_present = v->is_string();
  }

  if (const json* v = layers.pick("failure_code")) {
    d.failure_code_present = true;
    if (auto t = token(*v))
      d.failure_code = *t;
    else
      d.failure_code_invalid = true;
  }
  if (const json* v = layers.pick("stage")) {
    // A well-formed token outside the list is rejected too. The stage then stays "unknown", and
    // the flag tells this apart from a stage that was absent or really sent as "unknown".
    auto t = token(*v);
    if (t && one_of(*t, kStages))
      d.stage = *t;
    else
      d.stage_invalid = true;
  }
  if (const json* v = layers.pick("retryable")) {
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
      // The flag stays set even when the fallback supplies a good id, so the record still shows
      // that the service sent a malformed one.
      d.correlation_invalid = true;
      d.correlation_id = canonical_or_none(fallback);
    }
  } else {
    d.correlation_id = canonical_or_none(fallback);
    // Nothing was sent, so only the fallback can be at fault: a blank one leaves the flag clear,
    // and an unreadable one sets it.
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
    if (v->is_string()) id = canonical_identifier(v->get_ref<const std::string&>());
    // The UUID form is tried first because token refuses text starting with a digit, as many UUIDs
    // do, and would keep the letter case as sent.
    if (!id) id = token(*v);
    if (id)
      d.provider_request_id = *id;
    else
      d.provider_request_invalid = true;
  }
  if (const json* v = layers.pick("provider_status")) {
    std::optional<std::uint64_t> number;
    // The sign is checked before the conversion, since a negative value read as unsigned would
    // wrap to a huge number.
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
      number = v->get<std::uint64_t>();
    } else if (v->is_string()) {
      auto parsed = text::parse_unsigned(utf8::trim_whitespace(v->get_ref<const std::string&>()), 65535);
      if (parsed) number = *parsed;
    }
    // 503 and " 503 " both give "503", and "timeout" is kept as a token. 700 is a number out of
    // range, so it is invalid and does not fall through to the token case.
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

std::optional<std::string> canonical_identifier(std::string_view text) {
  auto id = Uuid::parse_any(utf8::trim_whitespace(text));
  if (!id) return std::nullopt;
  return id->to_string();
}

FailureDiagnostic FailureDiagnostic::from_http(std::uint16_t status, std::string_view body,
                                               std::optional<std::string_view> first_fallback,
                                               std::optional<std::string_view> second_fallback) {
  auto parsed = parse_json(body);
  // An unparsable body becomes JSON null, on which every lookup misses, so the record keeps its
  // defaults apart from the status and the correlation fallbacks. No fallback is passed here
  // because two must be tried in order below.
  FailureDiagnostic d = from_layers(parsed ? *parsed : json(), nullptr, status, std::nullopt);
  if (d.correlation_id == "none") {
    d.correlation_id = canonical_or_none(first_fallback);
    if (d.correlation_id == "none") {
      d.correlation_id = canonical_or_none(second_fallback);
      // Reaching this line means the first fallback gave no id, so a non-blank first one was
      // malformed. First "abc" with a valid second gives the second's id with the flag set.
      d.correlation_invalid = !blank(first_fallback) || (!blank(second_fallback) && d.correlation_id == "none");
    }
  }
  d.http_status = status;
  return d;
}

FailureDiagnostic FailureDiagnostic::from_voice(const json& payload, std::optional<std::string_view> fallback) {
  return from_layers(payload, nullptr, std::nullopt, fallback);
}

std::optional<FailureDiagnostic> FailureDiagnostic::from_sse(const json& event,
                                                             std::optional<std::string_view> fallback) {
  std::optional<FailureDiagnostic> d;
  const json* error = member(&event, "error");
  // An error object is read first, with the event around it as the second layer. Any other
  // non-null error leaves the event itself as the only layer.
  if (error && !error->is_null()) {
    if (error->is_object()) {
      d = from_layers(*error, &event, std::nullopt, std::nullopt);
    } else {
      d = from_layers(event, nullptr, std::nullopt, std::nullopt);
      // A plain string error is itself the message, which from_layers does not look for under this
      // key.
      if (error->is_string()) d->message_present = true;
    }
  } else if (member(&event, "failure_code") || member(&event, "code")) {
    d = from_layers(event, nullptr, std::nullopt, std::nullopt);
  } else {
    return std::nullopt;
  }
  // An id found in the event's layers wins, then the event's request_id, then the caller's
  // fallback.
  if (d->correlation_id == "none") {
    if (const json* id = member(&event, "request_id"); id && id->is_string())
      d->correlation_id = canonical_or_none(id->get_ref<const std::string&>());
    if (d->correlation_id == "none") d->correlation_id = canonical_or_none(fallback);
  }
  return d;
}

std::optional<FailureDiagnostic> FailureDiagnostic::from_error(const Error& error) {
  // The record is copied, so the result does not depend on the lifetime of the error chain.
  if (const auto* backend = error.find<net::BackendHttpError>()) return backend->failure;
  return std::nullopt;
}

std::string_view FailureDiagnostic::retryable_text() const {
  if (!retryable) return "unspecified";
  return *retryable ? "true" : "false";
}

}  // namespace parlino::net
