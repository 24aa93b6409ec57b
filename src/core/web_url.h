// URLs parsed as web browsers parse them (the WHATWG URL Standard). The http, https, ws and wss
// schemes: scheme and host in lower case, international domain names in their ASCII form, IPv4 and
// IPv6 hosts in their canonical text, default ports dropped, dot segments resolved and the path
// percent-encoded. Other schemes only with an authority ("scheme://host/path"): the host kept as
// written (opaque), no default port, the path without dot segments. Also the
// application/x-www-form-urlencoded query form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace parlino {

struct WebUrl {
  std::string scheme;                // lower case
  std::string username;              // percent-encoded; empty when none
  std::string password;              // percent-encoded; empty when none
  std::string host;                  // domain, dotted IPv4, or "[...]" IPv6
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                  // starts with "/"; empty only for another scheme without one
  std::optional<std::string> query;     // without "?"; present (maybe empty) when "?" was given
  std::optional<std::string> fragment;  // without "#"

  // The explicit port, else the scheme's default (443 for https and wss, 80 for http and ws).
  std::uint16_t effective_port() const;
};

[[nodiscard]] Result<WebUrl> parse_web_url(std::string_view input);
// The URL's text: scheme, "//", user information, host, port, path, query and fragment.
std::string serialize(const WebUrl& url);

// The name and value pairs of a query or form body, in order: "+" is a space and escapes are
// decoded (an invalid escape stays as written); empty pieces between "&" are skipped.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);
// One name or value in application/x-www-form-urlencoded form.
std::string form_encode(std::string_view text);

}  // namespace parlino
