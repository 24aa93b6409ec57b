#include "platform/linux/name_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/io_error.h"

namespace parlino::platform::linux_desktop {

Result<std::vector<ResolvedAddress>> SystemNameResolver::resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    const int os = rc == EAI_SYSTEM ? errno : 0;
    return fail(Error(IoError{os}).context("failed to lookup address information: " + std::string(::gai_strerror(rc))));
  }
  std::vector<ResolvedAddress> out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      out.push_back({text, false, port});
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      out.push_back({text, true, port});
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace parlino::platform::linux_desktop
