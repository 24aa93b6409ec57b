#include "platform/secret_store.h"

#include "core/utf8.h"
#include "platform/installed.h"
#include "platform/linux/secret_store.h"

namespace parlino::platform {

namespace {

using Kind = SecureStoreError::Kind;

Installed<SecretStore>& installed_secret_store() {
  static Installed<SecretStore> store(
      []() -> std::shared_ptr<SecretStore> { return std::make_shared<linux_desktop::SecretServiceStore>(); });
  return store;
}

}  // namespace

std::string_view SecureStoreError::message() const noexcept {
  switch (kind) {
    case Kind::Unavailable:
      return "secure credential storage is unavailable; enable your operating system credential provider";
    case Kind::DefaultCollectionUnavailable:
      return "the default credential collection is unavailable; create or select a default keyring";
    case Kind::Locked:
      return "secure credential storage is locked";
    case Kind::PermissionDenied:
      return "access to secure credential storage was denied";
    case Kind::UnlockCancelled:
      return "unlocking secure credential storage was cancelled or interrupted";
    case Kind::BackendFailure:
      return "the secure credential provider could not complete the operation";
    case Kind::InvalidData:
      return "the stored credential is not valid UTF-8";
    case Kind::AmbiguousCredential:
      return "multiple credentials match the same service and account";
  }
  return "the secure credential provider could not complete the operation";
}

std::string_view SecureStoreError::reason_code() const noexcept {
  switch (kind) {
    case Kind::Unavailable: return "service_unavailable";
    case Kind::DefaultCollectionUnavailable: return "default_collection_unavailable";
    case Kind::Locked: return "locked";
    case Kind::PermissionDenied: return "permission_denied";
    case Kind::UnlockCancelled: return "unlock_cancelled";
    case Kind::BackendFailure: return "provider_error";
    case Kind::InvalidData: return "invalid_data";
    case Kind::AmbiguousCredential: return "ambiguous_credential";
  }
  return "provider_error";
}

std::string display_text(const SecureStoreError& e) { return std::string(e.message()); }

Error secure_store_error(Kind kind, std::optional<std::string> detail) {
  if (detail) return Error::with_cause(SecureStoreError{kind}, Error(std::move(*detail)));
  return Error(SecureStoreError{kind});
}

Result<std::optional<std::string>> get_secret(SecretStore& store, std::string_view service, std::string_view account) {
  std::optional<std::string> bytes = PARLINO_TRY(store.read(service, account));
  if (bytes && !utf8::is_valid(*bytes)) return fail(SecureStoreError{Kind::InvalidData});
  return bytes;
}

namespace {
thread_local bool prompts_refused = false;
}

SecretPromptsRefused::SecretPromptsRefused() : previous_(std::exchange(prompts_refused, true)) {}
SecretPromptsRefused::~SecretPromptsRefused() { prompts_refused = previous_; }
bool SecretPromptsRefused::active() { return prompts_refused; }

std::shared_ptr<SecretStore> secret_store() { return installed_secret_store().get(); }
void install_secret_store(std::shared_ptr<SecretStore> store) { installed_secret_store().install(std::move(store)); }

}  // namespace parlino::platform
