// The secret store on the freedesktop Secret Service (GNOME Keyring, KWallet ...) through libsecret.
// Items live in the default collection with the attributes "service" and "account".
#pragma once

#include "platform/secret_store.h"

namespace parlino::platform::linux_desktop {

class SecretServiceStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
  Result<void> write(std::string_view service, std::string_view account, std::string_view value) override;
  Result<void> remove(std::string_view service, std::string_view account) override;
};

}  // namespace parlino::platform::linux_desktop
