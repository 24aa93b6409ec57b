// Signing out: this device (the local session first, then the service is told at best), or every
// device of the account (the service first, then the local session).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session_manager.h"
#include "core/task.h"

namespace parlino::auth {

inline constexpr auto kLogoutTimeout = std::chrono::seconds(5);
inline constexpr auto kLogoutAllTimeout = std::chrono::seconds(15);
inline constexpr auto kAccessTokenWait = std::chrono::seconds(5);

// "/v1/devices/" and the device id percent-encoded as one path segment; none for "", "." and "..",
// which no encoding keeps inside one segment.
std::optional<std::string> device_path(std::string_view device_id);

// Clears the local session (Keychain items included) and then, with an unexpired access token in
// hand, POSTs /v1/auth/logout with the saved refresh token; that request's outcome is ignored.
[[nodiscard]] rt::Task<Result<void>> logout(SessionManager session);
// POSTs /v1/auth/logout/all at `revision` (read before the call), then clears the local session.
[[nodiscard]] rt::Task<Result<void>> logout_all(SessionManager session, std::uint64_t revision);

}  // namespace parlino::auth
