// getaddrinfo, every address in its order.
#pragma once

#include "platform/name_resolver.h"

namespace parlino::platform::linux_desktop {

class SystemNameResolver final : public NameResolver {
 public:
  Result<std::vector<ResolvedAddress>> resolve(const std::string& host, std::uint16_t port) override;
};

}  // namespace parlino::platform::linux_desktop
