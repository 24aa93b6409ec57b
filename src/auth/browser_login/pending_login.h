// The pending browser sign-in kept in the secret store item "browser-login-v1": one per
// installation, replaced by every start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace parlino::auth::browser_login {

struct PendingLogin {
  std::uint64_t generation = 0;  // browser_login_generation given to the attempt
  std::string request_id;        // as the service sent it
  std::string state;             // 64 lower-case hexadecimal digits
  std::string verifier;          // the PKCE verifier, 64 lower-case hexadecimal digits
  std::string device_id;         // a UUID made for the attempt
  SystemTime expires_at;
  std::optional<std::string> provider;  // "apple", "email" or "google"
  bool operator==(const PendingLogin&) const = default;
};

// Compact JSON, keys in the order generation, request_id, state, verifier, device_id, expires_at,
// provider (only with a hint).
std::string write_pending_login(const PendingLogin& login);
// Unknown keys are skipped; a repeated key, a missing required one or text after the object fail.
// A missing generation reads as 0; any RFC 3339 offset is taken to UTC.
[[nodiscard]] Result<PendingLogin> read_pending_login(std::string_view text);

// "2026-01-02T03:04:05Z", with ".mmm" before the "Z" when the instant has milliseconds.
std::string record_time(SystemTime time);

}  // namespace parlino::auth::browser_login
