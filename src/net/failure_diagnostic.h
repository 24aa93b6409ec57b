// The technical half of a failure: what the service said about it, reduced to safe tokens,
// canonical identifiers and fixed words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace parlino::net {

struct FailureDiagnostic {
  std::optional<std::uint16_t> http_status;
  std::string code = "none";
  std::string phase = "none";
  bool message_present = false;
  std::string failure_code = "unknown";
  bool failure_code_present = false;
  bool failure_code_invalid = false;
  std::string stage = "unknown";
  bool stage_invalid = false;
  std::optional<bool> retryable;
  bool retryable_invalid = false;
  std::string correlation_id = "none";
  bool correlation_invalid = false;
  std::string provider_error_code = "none";
  bool provider_error_code_invalid = false;
  std::string provider_request_id = "none";
  bool provider_request_invalid = false;
  std::string provider_status = "none";
  bool provider_status_invalid = false;
  std::string provider_error_class = "none";
  bool provider_error_class_invalid = false;

  // From the JSON body of a failed HTTP answer; the two identifiers are the fallbacks for the
  // correlation id, tried in order.
  static FailureDiagnostic from_http(std::uint16_t status, std::string_view body,
                                     std::optional<std::string_view> first_fallback,
                                     std::optional<std::string_view> second_fallback);

  // A failure the speech service reported (a "failed" event).
  static FailureDiagnostic from_voice(const nlohmann::json& payload, std::optional<std::string_view> fallback);
  // A streamed event; none when it carries no failure.
  static std::optional<FailureDiagnostic> from_sse(const nlohmann::json& event,
                                                   std::optional<std::string_view> fallback);
  // The record of the first backend HTTP error of the chain; none without one.
  static std::optional<FailureDiagnostic> from_error(const Error& error);

  // "true", "false" or "unspecified".
  std::string_view retryable_text() const;

  bool operator==(const FailureDiagnostic&) const = default;
};

// A UUID in the hyphenated, 32-digit, braced or URN form (either letter case), after trimming
// white space, as lower-case hyphenated text; none otherwise.
std::optional<std::string> canonical_identifier(std::string_view text);

}  // namespace parlino::net
