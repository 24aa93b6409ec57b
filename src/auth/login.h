// The direct sign-ins (password, e-mail code) and what every sign-in shares: the transport
// classification of a failed request, the message choice for the pages and the public result.
//
//   auto result = co_await auth::login_password(session, email, password);
//   if (!result) return password_login_error_message(result.error());
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_error.h"
#include "auth/session_manager.h"
#include "core/task.h"
#include "locale/message.h"

namespace parlino::auth {

inline constexpr auto kPasswordLoginTimeout = std::chrono::seconds(30);
inline constexpr auto kVerifyCodeTimeout = std::chrono::seconds(60);
inline constexpr std::string_view kPasswordLoginPath = "/v1/auth/password/login";
inline constexpr std::string_view kEmailRequestPath = "/v1/auth/email/request";
inline constexpr std::string_view kEmailVerifyPath = "/v1/auth/email/verify";
inline constexpr std::string_view kLoginAttemptHeader = "X-Parlino-Login-Attempt";

// The verification in progress: a repeat of its challenge goes out with the same attempt and
// device ids.
struct VerifyAttempt {
  std::string challenge_id;
  std::string attempt_id;
  std::string account_key;  // empty when no address was remembered for the challenge
  std::string device_id;
};

// `error` (a failed send) with Timeout or Network on top.
Error classify_login_transport(Error error);
// `error` with Timeout or Network on top when an HTTP client failure is in its chain; else as it is.
Error classify_login_response(Error error);

// invalidCredentials for 401, "password_invalid" or "invalid_credentials", else auth_error_message
// with "native.auth.loginFailed".
locale::UiError password_login_error_message(const Error& error);
// invalidCode for 401 or "invalid_credentials", else auth_error_message with
// "native.auth.verifyFailed".
locale::UiError login_error_message(const Error& error);

// {"authenticated": true}
nlohmann::json public_login_result();

// POST /v1/auth/password/login and the installation of its token pair as a new sign-in.
[[nodiscard]] rt::Task<Result<nlohmann::json>> login_password(SessionManager session, std::string email,
                                                              std::string password);
// POST /v1/auth/email/request; a challenge id of the answer is remembered with the address.
[[nodiscard]] rt::Task<Result<nlohmann::json>> request_code(SessionManager session, std::string email);
// POST /v1/auth/email/verify for the challenge and the installation of its token pair.
[[nodiscard]] rt::Task<Result<nlohmann::json>> verify_code(SessionManager session, std::string challenge_id,
                                                           std::string code);

}  // namespace parlino::auth
