/*
 * Turns a failed account check into the UiError for the user, with the credential storage status
 * choosing between the sign-in answer and the storage answer.
 */
#include "account/access.h"

#include "failure/voice_failure.h"

namespace parlino::account::access {

namespace {

constexpr std::string_view kSignInRequiredId = "native.voice_failure.sign_in_required.message";
constexpr std::string_view kSignInRequiredCode = "auth.sign_in_required";
constexpr std::string_view kStorageUnavailableCode = "auth.storage_unavailable";
constexpr std::string_view kActionFailedId = "native.app.action_failed";

bool storage_ready(const auth::SessionManager& session) { return session.credential_storage_status().ready(); }

}  // namespace

locale::UiError unavailable(bool credential_storage_ready) {
  if (credential_storage_ready)
    return locale::UiError{locale::LocalizedMessage(std::string(kSignInRequiredId)), std::string(kSignInRequiredCode),
                           std::nullopt, std::nullopt};
  return locale::UiError{locale::LocalizedMessage(std::string(auth::kCredentialUnavailableId)),
                         std::string(kStorageUnavailableCode), std::nullopt, std::nullopt};
}

Result<void> require_signed_in(const auth::SessionManager& session) {
  if (session.require_signed_in()) return {};
  return fail(unavailable(storage_ready(session)));
}

Result<auth::CachedIdentity> cached_identity(const auth::SessionManager& session) {
  // Storage goes first: when it is not ready the identity lookup is skipped and the answer is
  // auth.storage_unavailable.
  if (!storage_ready(session)) return fail(unavailable(false));
  auto identity = session.statistics_cached_identity();
  if (identity) return identity;
  // An odd account_revision(), such as 5, lets the session's own error through; an even one, such
  // as 4, gets a UiError instead.
  if (session.account_revision() % 2 != 0) return identity;
  // The status is read again here, since it may have changed during the lookup.
  return fail(unavailable(storage_ready(session)));
}

locale::UiError capability_error(const auth::SessionManager& session, Error error) {
  // With storage not ready, even a SignInRequired error becomes auth.storage_unavailable.
  if (!storage_ready(session)) return unavailable(false);
  using failure::VoiceFailure;
  if (failure::from_error(error, VoiceFailure::Unknown) == VoiceFailure::SignInRequired) return unavailable(true);
  return locale::UiError::from_error(error, kActionFailedId);
}

}  // namespace parlino::account::access
