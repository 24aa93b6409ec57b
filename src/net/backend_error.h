// Backend HTTP errors and the response metadata read from account-service answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/failure_diagnostic.h"
#include "net/http.h"

namespace parlino::net {

inline constexpr std::string_view kDiagnosticIdHeader = "X-Parlino-Diagnostic-ID";
inline constexpr std::string_view kTraceIdHeader = "X-Parlino-Trace-ID";
inline constexpr std::string_view kRequestIdHeader = "X-Parlino-Request-Id";
inline constexpr std::string_view kIdempotencyKeyHeader = "idempotency-key";
inline constexpr std::string_view kXRequestIdHeader = "x-request-id";
inline constexpr std::string_view kMinClientVersionHeader = "X-Parlino-Min-Client-Version";
inline constexpr std::string_view kRetryAfterHeader = "Retry-After";

// Retry delays outside 1 s to 7 days are ignored by strict readers.
inline constexpr std::uint64_t kMaxRetryAfterSecs = 604800;

// The error of an account-service answer whose status is not 2xx.
struct BackendHttpError {
  std::uint16_t status = 0;
  std::optional<std::string> detail;
  std::optional<std::string> code;  // as sent; log it only through diagnostic_code()
  std::optional<std::string> diagnostic_id;
  std::optional<std::uint64_t> retry_after_secs;
  // An older backend's validation error that rejects only the newer usage-signal fields.
  bool legacy_usage_schema_rejection = false;
  net::FailureDiagnostic failure;

  // The code when it is 1 to 80 bytes of [a-z0-9_] starting with a letter; "none" without a code,
  // "other" for anything else.
  std::string diagnostic_code() const;
};
std::string display_text(const BackendHttpError& e);

// Builds the error, after handing a recognised upgrade requirement to the forced-update gate.
BackendHttpError backend_http_error_with_trace(std::uint16_t status, std::string_view body,
                                               std::optional<std::string> diagnostic_id,
                                               std::optional<std::string_view> trace_id,
                                               std::optional<std::string_view> min_client_version,
                                               std::optional<std::string_view> channel,
                                               std::optional<std::uint64_t> retry_after_secs);

// Header readers: the first value of the name (case-insensitive), treated as absent unless it is
// visible ASCII or tab.
std::optional<std::string> owned_header(const Headers& headers, std::string_view name);
std::optional<std::string> response_trace_id(const Headers& headers);
std::optional<std::string> response_diagnostic_id(const Headers& headers);
// Whole seconds: a decimal number (optional "+"), or an HTTP date as seconds from now rounded up
// and never below 0.
std::optional<std::uint64_t> retry_after_delay(const Headers& headers);
// The delay kept only from 1 s to 7 days.
std::optional<std::uint64_t> bounded_retry_delay(std::optional<std::uint64_t> secs);

// Sets X-Parlino-Request-Id, idempotency-key and x-request-id to the id, in this order.
void attach_request_id(Request& request, const std::optional<std::string>& request_id);

// The first BackendHttpError of the chain, outermost first.
const BackendHttpError* find_backend_http_error(const Error& error);

}  // namespace parlino::net
