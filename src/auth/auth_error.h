// Errors of sign-in and account requests as the pages see them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "locale/message.h"

namespace parlino::auth {

// An error whose root is the catalogue message `id` without values.
Error message_error(std::string_view id);

// A sign-in or account request that failed in transport.
enum class LoginTransportFailure : std::uint8_t { Timeout, Network };
std::string display_text(LoginTransportFailure failure);

inline constexpr std::string_view kSecurityUnavailableId = "native.auth.securityUnavailable";

// An account-service answer (found among the contexts and the root): 429 or "rate_limited" give
// "native.auth.rateLimitedTryAgainInMinutes" {minutes} with a delay of at least 1 s, else the
// chain's message or "native.auth.rateLimited"; 5xx the chain's message or
// "native.auth.securityUnavailable"; others the chain's message or `default_id`; the answer's
// code, status and diagnostic id are copied. A transport failure gives
// "native.auth.requestTimeout" or "native.auth.networkError"; anything else the chain's own
// message or `default_id`.
locale::UiError auth_error_message(const Error& error, std::string_view default_id);
// auth_error_message with a fallback chosen from the answer's code (an expired, revoked or
// disabled session), else "native.auth.securityUnavailable".
locale::UiError session_error_message(const Error& error);

}  // namespace parlino::auth
