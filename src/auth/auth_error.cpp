#include "auth/auth_error.h"

#include "auth/backend_error.h"
#include "net/http.h"

namespace parlino::auth {

namespace {

constexpr std::string_view kRateLimitedId = "native.auth.rateLimited";
constexpr std::string_view kRequestTimeoutId = "native.auth.requestTimeout";
constexpr std::string_view kNetworkErrorId = "native.auth.networkError";
constexpr std::string_view kRateLimitedCode = "rate_limited";

locale::UiError ui_error(locale::LocalizedMessage message) {
  return locale::UiError{std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

locale::UiError message_only(std::string_view id) { return ui_error(locale::LocalizedMessage(std::string(id))); }

}  // namespace

std::string display_text(LoginTransportFailure failure) {
  return failure == LoginTransportFailure::Timeout ? "the account request timed out"
                                                   : "the account request could not reach the service";
}

locale::UiError auth_error_message(const Error& error, std::string_view default_id) {
  if (const auto* backend = error.find<BackendHttpError>()) {
    if (backend->status == 429 || backend->code == kRateLimitedCode) {
      if (!backend->retry_after_secs) return message_only(kRateLimitedId);
      const auto minutes = (*backend->retry_after_secs + 59) / 60;
      return ui_error(locale::LocalizedMessage::with_values(
          std::string(kRateLimitedId), {{"minutes", locale::MessageValue::number(static_cast<double>(minutes))}}));
    }
    if (backend->status >= 500 && backend->status <= 599) return message_only(kSecurityUnavailableId);
    return message_only(default_id);
  }
  if (const auto* transport = error.find<LoginTransportFailure>())
    return message_only(*transport == LoginTransportFailure::Timeout ? kRequestTimeoutId : kNetworkErrorId);
  if (const auto* http = error.find<net::HttpError>())
    return message_only(http->timeout ? kRequestTimeoutId : kNetworkErrorId);
  return locale::UiError::from_error(error, default_id);
}

}  // namespace parlino::auth
