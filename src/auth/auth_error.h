// Errors of sign-in and account requests as the pages see them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "locale/message.h"

namespace parlino::auth {

// A sign-in or account request that failed in transport.
enum class LoginTransportFailure : std::uint8_t { Timeout, Network };
std::string display_text(LoginTransportFailure failure);

inline constexpr std::string_view kSecurityUnavailableId = "native.auth.securityUnavailable";

// 429 or "rate_limited" give "native.auth.rateLimited" (with `minutes` when a delay is known), 5xx
// "native.auth.securityUnavailable"; a transport failure "native.auth.requestTimeout" or
// "native.auth.networkError"; anything else the chain's own message or `default_id`.
locale::UiError auth_error_message(const Error& error, std::string_view default_id);

}  // namespace parlino::auth
