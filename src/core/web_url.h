// URLs of the http, https, ws and wss schemes parsed as web browsers parse them (the WHATWG URL
// Standard): scheme and host in lower case, international domain names in their ASCII form,
// IPv4 and IPv6 hosts in their canonical text, default ports dropped, dot segments resolved and the
// path percent-encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino {

struct WebUrl {
  std::string scheme;                // "http", "https", "ws" or "wss"
  std::string username;              // percent-encoded; empty when none
  std::string password;              // percent-encoded; empty when none
  std::string host;                  // domain, dotted IPv4, or "[...]" IPv6
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                  // starts with "/"
  std::optional<std::string> query;     // without "?"; present (maybe empty) when "?" was given
  std::optional<std::string> fragment;  // without "#"

  // The explicit port, else the scheme's default (443 for https and wss, 80 for http and ws).
  std::uint16_t effective_port() const;
};

[[nodiscard]] Result<WebUrl> parse_web_url(std::string_view input);

}  // namespace parlino
