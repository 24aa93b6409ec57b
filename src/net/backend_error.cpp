/*
 * Turns a backend reply into a `BackendHttpError` and reads the reply headers that belong with it.
 * `backend_http_error_with_trace` first passes the reply to the forced-update code, then takes
 * detail and code from the body if that is JSON; status and failure diagnostics are set either
 * way. The header readers share `visible_header`, which treats a value with control or non-ASCII
 * bytes as absent. Request ids go the other way, onto outgoing requests.
 */
#include "net/backend_error.h"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "net/forced_update.h"

namespace parlino::net {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxCodeLength = 80;
constexpr std::uint16_t kUnprocessableStatus = 422;
constexpr std::string_view kExtraForbidden = "extra_forbidden";
constexpr std::array<std::string_view, 4> kLegacyUsageFields = {"default_hotkey", "install_channel",
                                                                 "permissions_granted", "onboarding_completed"};

std::optional<std::string> string_at(const json& body, const char* pointer) {
  const json::json_pointer p(pointer);
  // `at` throws for a path that doesn't exist, so presence is checked first. A value that isn't a
  // string counts as absent.
  if (!body.contains(p)) return std::nullopt;
  const json& v = body.at(p);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// True only if every item complains about a listed field: status 422 with type "extra_forbidden"
// and loc ["body", "default_hotkey"] passes, and one item of another kind makes the whole reply
// false. An empty list is ruled out up front because the loop would accept it.
bool is_legacy_usage_rejection(std::uint16_t status, const json& body) {
  if (status != kUnprocessableStatus || !body.is_object() || body.contains("code")) return false;
  const json* detail = find_member(body, "detail");
  if (!detail || !detail->is_array() || detail->empty()) return false;
  for (const json& item : *detail) {
    const json* type = find_member(item, "type");
    const json* loc = find_member(item, "loc");
    if (!type || *type != kExtraForbidden || !loc || !loc->is_array() || loc->size() != 2) return false;
    // The type of the second element is tested here because `get_ref` below throws on anything but
    // a string.
    if (!(*loc)[0].is_string() || (*loc)[0] != "body" || !(*loc)[1].is_string()) return false;
    const auto& field = (*loc)[1].get_ref<const std::string&>();
    if (std::find(kLegacyUsageFields.begin(), kLegacyUsageFields.end(), field) == kLegacyUsageFields.end()) return false;
  }
  return true;
}

bool visible(std::string_view value) {
  // Unsigned, so bytes from 0x80 up compare as greater than 0x7E; as signed chars they would be
  // negative. Tab is the one control character let through.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// The view points into `headers` and is valid only as long as that entry is unchanged.
std::optional<std::string_view> visible_header(const Headers& headers, std::string_view name) {
  const std::string* value = find_header(headers, name);
  if (!value || !visible(*value)) return std::nullopt;
  return std::string_view(*value);
}

}  // namespace

// "user_not_found" comes back unchanged, "E42" gives "other" and a missing code gives "none". A
// code of exactly 80 characters still passes.
std::string BackendHttpError::diagnostic_code() const {
  if (!code) return "none";
  const std::string& c = *code;
  if (c.empty() || c.size() > kMaxCodeLength || !(c.front() >= 'a' && c.front() <= 'z')) return "other";
  for (char ch : c)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return "other";
  return c;
}

std::string display_text(const BackendHttpError& e) {
  return e.detail ? *e.detail : fmt::format("backend request failed with HTTP {}", e.status);
}

BackendHttpError backend_http_error_with_trace(std::uint16_t status, std::string_view body,
                                               std::optional<std::string> diagnostic_id,
                                               std::optional<std::string_view> trace_id,
                                               std::optional<std::string_view> min_client_version,
                                               std::optional<std::string_view> channel,
                                               std::optional<std::uint64_t> retry_after_secs) {
  // Gets the raw body before any parsing, so replies that aren't JSON are noted too.
  net::forced_update::note_http(status, min_client_version, channel, body);
  BackendHttpError error;
  error.status = status;
  if (auto parsed = parse_json(body)) {
    const json& j = *parsed;
    // Two body shapes are read, {"detail": {"message": "m", "code": "c"}} and {"detail": "m",
    // "code": "c"}. The nested form wins, and each field falls back on its own.
    error.detail = string_at(j, "/detail/message");
    if (!error.detail) error.detail = string_member(j, "detail");
    error.code = string_at(j, "/detail/code");
    if (!error.code) error.code = string_member(j, "code");
    error.legacy_usage_schema_rejection = is_legacy_usage_rejection(status, j);
  }
  // Must precede the move below, since it is given a view into `diagnostic_id`.
  error.failure = net::FailureDiagnostic::from_http(
      status, body, diagnostic_id ? std::optional<std::string_view>(*diagnostic_id) : std::nullopt, trace_id);
  error.diagnostic_id = std::move(diagnostic_id);
  error.retry_after_secs = retry_after_secs;
  return error;
}

std::optional<std::string> owned_header(const Headers& headers, std::string_view name) {
  auto value = visible_header(headers, name);
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim_ascii(*value);
  // A blank header counts as absent, so a returned string is never empty.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> response_trace_id(const Headers& headers) {
  auto value = visible_header(headers, kTraceIdHeader);
  if (!value) return std::nullopt;
  return net::canonical_identifier(trim_ascii(*value));
}

std::optional<std::string> response_diagnostic_id(const Headers& headers) {
  auto value = visible_header(headers, kDiagnosticIdHeader);
  // Stricter than the trace id: a value with surrounding blanks is rejected instead of trimmed.
  if (!value || trim_ascii(*value).size() != value->size()) return std::nullopt;
  return net::canonical_identifier(*value);
}

std::optional<std::uint64_t> retry_after_delay(const Headers& headers) {
  auto value = visible_header(headers, kRetryAfterHeader);
  if (!value) return std::nullopt;
  const std::string_view text = trim_ascii(*value);
  // A plain number of seconds is tried first, then an HTTP date.
  if (auto secs = text::parse_unsigned(text)) return *secs;
  auto date = parse_http_date(text);
  if (!date) return std::nullopt;
  // Rounds up, so that a date 1.2 seconds ahead gives 2 and the wait doesn't end early.
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(time_between(wall_now(), *date)).count());
}

std::optional<std::uint64_t> bounded_retry_delay(std::optional<std::uint64_t> secs) {
  // Values outside 1 to kMaxRetryAfterSecs are dropped, not clamped; both ends are accepted.
  if (!secs || *secs < 1 || *secs > kMaxRetryAfterSecs) return std::nullopt;
  return secs;
}

void attach_request_id(Request& request, const std::optional<std::string>& request_id) {
  if (!request_id) return;
  // The same id goes out under three names. Headers are appended, not replaced, so a second call
  // on one request would add them again.
  for (auto name : {kRequestIdHeader, kIdempotencyKeyHeader, kXRequestIdHeader})
    request.headers.push_back({std::string(name), *request_id});
}

const BackendHttpError* find_backend_http_error(const Error& error) { return error.find<BackendHttpError>(); }

}  // namespace parlino::net
