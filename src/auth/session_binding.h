// The saved session binding: account key, device id, refresh token, the refresh attempt in flight
// and the refresh token's expiry, stored as one text value in the secret store; and the names of
// the other items of the account store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "platform/secret_store.h"

namespace parlino::auth {

// Item names under the account store's service.
inline constexpr std::string_view kSessionItem = "auth-session-v1";
inline constexpr std::string_view kLegacyRefreshTokenItem = "refresh-token";
inline constexpr std::string_view kActiveAccountItem = "active-account";
inline constexpr std::string_view kDeviceIdItem = "device-id";
inline constexpr std::string_view kAccountDeviceIdItemPrefix = "device-id-account-";
inline constexpr std::string_view kBrowserLoginItem = "browser-login-v1";

struct SessionBinding {
  std::string account_key;  // empty, or 64 hexadecimal characters
  std::string device_id;    // 8 to 128 bytes
  std::string refresh_token;
  std::optional<std::string> refresh_attempt{};  // a UUID
  std::optional<SystemTime> refresh_expires_at{};

  bool operator==(const SessionBinding&) const = default;
};

// A stored value written by a newer client.
struct FutureSessionFormat {};
std::string display_text(const FutureSessionFormat&);

bool is_account_key(std::string_view text);        // exactly 64 hexadecimal digits, either case
bool is_stored_device_id(std::string_view text);   // 8 to 128 bytes
// A UUID in the hyphenated, simple, braced or URN form, as lower-case hyphenated text.
std::optional<std::string> canonical_uuid(std::string_view text);

// The account key of an e-mail address: SHA-256 of its trimmed, fully lower-cased UTF-8 text, as 64
// lower-case hexadecimal digits.
std::string account_key_for_email(std::string_view email);

std::string hex_encode(std::string_view text);
// Even length, hexadecimal digits of either case, decoding to UTF-8; none otherwise.
std::optional<std::string> hex_decode(std::string_view text);

// Fails with FutureSessionFormat when the value's version prefix is "v3" or later.
[[nodiscard]] Result<void> check_session_format(std::string_view stored);
// The v2 text of a valid binding; the validation and size errors otherwise.
[[nodiscard]] Result<std::string> encode_session_binding(const SessionBinding& binding);
// Reads a v1 or v2 value; FutureSessionFormat for a newer one, "stored auth session binding is
// invalid" for anything malformed.
[[nodiscard]] Result<SessionBinding> decode_session_binding(std::string_view stored);

// Reads and decodes the stored binding; none when no binding is stored.
[[nodiscard]] Result<std::optional<SessionBinding>> load_session_binding(platform::SecretStore& store,
                                                                         std::string_view service);

}  // namespace parlino::auth
