#include "auth/credential_storage.h"

#include "auth/session_binding.h"
#include "platform/secret_store.h"

namespace parlino::auth {

namespace {

template <class Json>
void fill(Json& j, const CredentialStorageStatus& s) {
  j = Json::object();
  j["status"] = s.status();
  j["reason"] = s.reason ? Json(*s.reason) : Json(nullptr);
  j["retryable"] = s.retryable();
  j["pending_persistence"] = s.pending_persistence;
}

}  // namespace

Error account_changed_error() { return Error(locale::LocalizedMessage(std::string(kAccountChangedId))); }

std::string reason_code_of(const Error& error) {
  if (error.find<FutureSessionFormat>()) return std::string(kNewerSessionFormatReason);
  if (const auto* e = error.find<platform::SecureStoreError>()) return std::string(e->reason_code());
  return std::string(kProviderErrorReason);
}

locale::LocalizedMessage storage_message_for(std::string_view reason) {
  return locale::LocalizedMessage(
      std::string(reason == kNewerSessionFormatReason ? kUpdateRequiredId : kCredentialUnavailableId));
}

void to_json(nlohmann::ordered_json& j, const CredentialStorageStatus& s) { fill(j, s); }
void to_json(nlohmann::json& j, const CredentialStorageStatus& s) { fill(j, s); }

}  // namespace parlino::auth
