#include "auth/auth_error.h"

#include <map>

#include "net/backend_error.h"
#include "locale/locale.h"
#include "net/http.h"

namespace parlino::auth {

namespace {

constexpr std::string_view kRateLimitedId = "native.auth.rateLimited";
constexpr std::string_view kRateLimitedMinutesId = "native.auth.rateLimitedTryAgainInMinutes";
constexpr std::string_view kRequestTimeoutId = "native.auth.requestTimeout";
constexpr std::string_view kNetworkErrorId = "native.auth.networkError";
constexpr std::string_view kRateLimitedCode = "rate_limited";

locale::UiError ui_error(locale::LocalizedMessage message) {
  return locale::UiError{std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

locale::UiError message_only(std::string_view id) { return ui_error(locale::LocalizedMessage(std::string(id))); }

// First link of type T among the contexts and the root; the root's own causes are not searched.
template <class T>
const T* find_outer(const Error& error) {
  const auto links = error.links();
  for (std::size_t i = 0; i <= error.root_index(); ++i)
    if (const T* v = links[i].get<T>()) return v;
  return nullptr;
}

}  // namespace

Error message_error(std::string_view id) { return Error(locale::LocalizedMessage(std::string(id))); }

std::string display_text(LoginTransportFailure failure) {
  return locale::format(failure == LoginTransportFailure::Timeout ? "native.auth.verifyTimeout" : "native.auth.verifyNetwork");
}

locale::UiError auth_error_message(const Error& error, std::string_view default_id) {
  if (const auto* backend = find_outer<net::BackendHttpError>(error)) {
    auto message = [&]() -> locale::UiError {
      if (backend->status == 429 || backend->code == kRateLimitedCode) {
        const auto seconds = backend->retry_after_secs.value_or(0);
        if (seconds < 1) return locale::UiError::from_error(error, kRateLimitedId);
        const std::uint64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);  // rounded up, never wraps
        return ui_error(locale::LocalizedMessage::with_values(
            std::string(kRateLimitedMinutesId), {{"minutes", locale::MessageValue::count(minutes)}}));
      }
      if (backend->status >= 500 && backend->status <= 599) return locale::UiError::from_error(error, kSecurityUnavailableId);
      return locale::UiError::from_error(error, default_id);
    };
    locale::UiError out = message();
    out.code = backend->code;
    out.status = backend->status;
    out.diagnostic_id = backend->diagnostic_id;
    return out;
  }
  if (const auto* transport = find_outer<LoginTransportFailure>(error))
    return message_only(*transport == LoginTransportFailure::Timeout ? kRequestTimeoutId : kNetworkErrorId);
  if (const auto* http = error.find<net::HttpError>())
    return message_only(http->timeout ? kRequestTimeoutId : kNetworkErrorId);
  return locale::UiError::from_error(error, default_id);
}

locale::UiError session_error_message(const Error& error) {
  static const std::map<std::string, std::string_view, std::less<>> kFallbacks = {
      {"session_expired", "native.auth.sessionExpired"},
      {"session_revoked", "native.auth.sessionRevoked"},
      {"refresh_replay_detected", "native.auth.sessionRevoked"},
      {"account_disabled", "native.auth.accountDisabled"},
      {"device_revoked", "native.auth.accountDisabled"},
      {"invalid_credentials", "native.auth.accountStateChanged"},
      {"refresh_recovery_unavailable", "native.auth.refreshRecoveryUnavailable"},
  };
  std::string_view fallback = kSecurityUnavailableId;
  if (const auto* backend = find_outer<net::BackendHttpError>(error); backend && backend->code) {
    if (auto it = kFallbacks.find(*backend->code); it != kFallbacks.end()) fallback = it->second;
  }
  return auth_error_message(error, fallback);
}

}  // namespace parlino::auth
