// OpenSSL's default certificate bundle (and its directory's PEM files are not scanned).
#pragma once

#include "platform/root_store.h"

namespace parlino::platform::linux_desktop {

class SystemRootStore final : public RootStore {
 public:
  RootCertificates load() override;
};

}  // namespace parlino::platform::linux_desktop
