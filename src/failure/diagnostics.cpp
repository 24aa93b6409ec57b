#include "failure/diagnostics.h"

#include <array>
#include <nlohmann/json.hpp>

#include "net/backend_error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "core/utf8.h"

namespace parlino::failure_diagnostics {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxTokenLength = 80;
constexpr std::array<std::string_view, 6> kStages = {"asr", "auth", "polish", "unknown", "assistant", "translation"};
constexpr std::array<std::string_view, 3> kProviderClasses = {"missing", "invalid", "supplied"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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

bool blank(std::optional<std::string_view> text) { return !text || utf8::trim_whitespace(*text).empty(); }

FailureDiagnostic from_layers(const json& layer, const json* outer, std::optional<std::uint16_t> status,
                              std::optional<std::string_view> fallback) {
  Layers layers;
  const json* detail = member(&layer, "detail");
  if (detail && detail->is_object()) {
    layers = {detail, &layer};
  } else {
    layers = {layer.is_object() ? &layer : nullptr, outer && outer->is_object() ? outer : nullptr};
  }

  FailureDiagnostic d;
  d.http_status = status;
  if (const json* v = layers.pick("code")) d.code = token(*v).value_or("none");
  if (const json* v = layers.pick("phase")) d.phase = token(*v).value_or("none");

  auto message_places = [](const json* object) {
    const json* det = member(object, "detail");
    return non_empty_string(det) || non_empty_string(member(det, "message")) || non_empty_string(member(object, "message"));
  };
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
      d.correlation_invalid = true;
      d.correlation_id = canonical_or_none(fallback);
    }
  } else {
    d.correlation_id = canonical_or_none(fallback);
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
    if (!id) id = token(*v);
    if (id)
      d.provider_request_id = *id;
    else
      d.provider_request_invalid = true;
  }
  if (const json* v = layers.pick("provider_status")) {
    std::optional<std::uint64_t> number;
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
      number = v->get<std::uint64_t>();
    } else if (v->is_string()) {
      auto parsed = text::parse_unsigned(utf8::trim_whitespace(v->get_ref<const std::string&>()), 65535);
      if (parsed) number = *parsed;
    }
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
  FailureDiagnostic d = from_layers(parsed ? *parsed : json(), nullptr, status, std::nullopt);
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

std::optional<FailureDiagnostic> FailureDiagnostic::from_sse(const json& event,
                                                             std::optional<std::string_view> fallback) {
  std::optional<FailureDiagnostic> d;
  const json* error = member(&event, "error");
  if (error && !error->is_null()) {
    if (error->is_object()) {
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
  if (const auto* backend = error.find<net::BackendHttpError>()) return backend->failure;
  return std::nullopt;
}

namespace {

constexpr std::string_view kFailureCause = "failure_cause";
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
  if (auto status = metrics.label_value("failure_http_status"))
    if (auto parsed = text::parse_unsigned(*status, 65535)) d.http_status = static_cast<std::uint16_t>(*parsed);
  d.failure_code_present = metrics.label_value("failure_code_present") != "false";
  d.failure_code_invalid = is_true("failure_code_invalid");
  d.stage = text_or("failure_stage", "unknown");
  d.stage_invalid = is_true("failure_stage_invalid");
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
