// The operating system's name resolver, as the speech connection uses it: one host and port in,
// the addresses in the resolver's order out. Blocking: call it on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace parlino::platform {

struct ResolvedAddress {
  std::string ip;  // textual form, IPv6 without brackets
  bool v6 = false;
  std::uint16_t port = 0;
};

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // The addresses of a host name (never an IP literal); an IoError on failure.
  [[nodiscard]] virtual Result<std::vector<ResolvedAddress>> resolve(const std::string& host, std::uint16_t port) = 0;
};

// The process-wide resolver: the system's unless another one was installed.
std::shared_ptr<NameResolver> name_resolver();
void install_name_resolver(std::shared_ptr<NameResolver> resolver);

}  // namespace parlino::platform
