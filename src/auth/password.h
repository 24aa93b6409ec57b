// Password recovery (signed out, by e-mail code) and password change (signed in, which signs this
// device out), with the one local rule for a new password.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/session_manager.h"
#include "core/error.h"
#include "core/task.h"

namespace parlino::auth {

inline constexpr std::size_t kMinPasswordCharacters = 12;
inline constexpr std::size_t kMaxPasswordBytes = 72;

// At least 12 characters and at most 72 UTF-8 bytes; else "native.auth.passwordMin" or
// "native.auth.passwordMax" with the limit as `count`.
[[nodiscard]] Result<void> validate_new_password(std::string_view password);

// The service's replies pass through unchanged.
[[nodiscard]] rt::Task<Result<nlohmann::json>> request_password_recovery(SessionManager session, std::string email);
[[nodiscard]] rt::Task<Result<nlohmann::json>> confirm_password_recovery(SessionManager session, std::string challenge_id,
                                                                         std::string code, std::string new_password);
[[nodiscard]] rt::Task<Result<nlohmann::json>> request_password_change(SessionManager session);
// Sends the new password for the account signed in when the call started, then clears the local
// session.
[[nodiscard]] rt::Task<Result<nlohmann::json>> confirm_password_change(SessionManager session, std::string challenge_id,
                                                                       std::string code, std::string new_password);

}  // namespace parlino::auth
