// The secret store on the freedesktop Secret Service (GNOME Keyring, KWallet ...) through libsecret.
// Items live in the default collection with the attributes "service" and "account".
#pragma once

#include <chrono>

#include "platform/secret_store.h"

namespace parlino::platform::linux_desktop {

// How long one call may wait, an unlock or keyring-creation prompt included; then it is cancelled
// and fails with UnlockCancelled, so that a prompt nobody answers cannot block the caller for ever.
inline constexpr std::chrono::milliseconds kSecretCallLimit = std::chrono::seconds(60);

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds call_limit = kSecretCallLimit) : call_limit_(call_limit) {}

  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
  Result<void> write(std::string_view service, std::string_view account, std::string_view value) override;
  Result<void> remove(std::string_view service, std::string_view account) override;
  // The items' searches, each as `read` makes it, run at once.
  Result<ItemReads> read_items(std::string_view service, std::span<const std::string_view> accounts) override;

 private:
  std::chrono::milliseconds call_limit_;
};

}  // namespace parlino::platform::linux_desktop
