// Credential storage status: why the secret store cannot be used, as reported to the pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "locale/message.h"

namespace parlino::auth {

inline constexpr std::string_view kAccountChangedId = "native.auth.accountChanged";
inline constexpr std::string_view kCredentialUnavailableId = "native.auth.credentialUnavailable";
inline constexpr std::string_view kUpdateRequiredId = "native.update.required.body";

inline constexpr std::string_view kNewerSessionFormatReason = "newer_session_format";
inline constexpr std::string_view kProviderErrorReason = "provider_error";

inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusCredentialUnavailable = "credential_unavailable";

// The error of every account-bound operation whose account revision moved.
Error account_changed_error();

// The reason recorded for a failed secret-store operation: "newer_session_format" for a stored
// session of a newer format, the kind's code for a SecureStoreError, else "provider_error".
std::string reason_code_of(const Error& error);
// "native.update.required.body" for "newer_session_format", else "native.auth.credentialUnavailable".
locale::LocalizedMessage storage_message_for(std::string_view reason);

struct CredentialStorageStatus {
  std::optional<std::string> reason;  // none: ready
  bool pending_persistence = false;

  bool ready() const noexcept { return !reason; }
  std::string_view status() const noexcept { return ready() ? kStatusReady : kStatusCredentialUnavailable; }
  bool retryable() const noexcept { return reason && *reason != kNewerSessionFormatReason; }
  locale::LocalizedMessage message() const { return storage_message_for(reason.value_or("")); }
  bool operator==(const CredentialStorageStatus&) const = default;
};
// Keys in the order status, reason, retryable, pending_persistence.
void to_json(nlohmann::ordered_json& j, const CredentialStorageStatus& s);
// Keys in alphabetical order, as embedded in the auth-state objects.
void to_json(nlohmann::json& j, const CredentialStorageStatus& s);

}  // namespace parlino::auth
