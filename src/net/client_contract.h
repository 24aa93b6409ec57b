// The agreement between this build and the account service: the identification headers stamped on
// every request and the recognition of an upgrade-required (426) answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlino::net {
class ClientBuilder;
}  // namespace parlino::net

namespace parlino::net::client_contract {

inline constexpr std::string_view kChannelHeader = "X-Parlino-Channel";
inline constexpr std::string_view kClientVersionHeader = "X-Parlino-Client-Version";
inline constexpr std::string_view kChannel = "mac";
// The application's own version, wherever the program names it: the running release's.
std::string_view client_version();

// A fresh HTTP client builder whose only setting is the default headers (the channel and the
// client version); each caller adds its own settings (net/http.h) and builds.
net::ClientBuilder backend_client_builder();

struct UpgradeRequirement {
  std::string min_version;  // may be empty
  std::string channel;      // may be empty
  friend bool operator==(const UpgradeRequirement&, const UpgradeRequirement&) = default;
};

// Recognises a 426 answer: an empty (or ASCII-blank) body, or a JSON object whose `code` is
// "CLIENT_UPGRADE_REQUIRED". Body fields win over the headers field by field; blank values fall back.
std::optional<UpgradeRequirement> parse_upgrade(std::uint16_t status, std::optional<std::string_view> min_version_header,
                                                std::optional<std::string_view> channel_header, std::string_view body);

}  // namespace parlino::net::client_contract
