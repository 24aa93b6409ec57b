/*
 * Supplies the builder that carries this build's identification headers and decides whether an
 * answer demands an upgrade. The status is tested first, then the body, and the headers only fill
 * what the body leaves blank.
 */
#include "net/client_contract.h"

#include "core/json.h"
#include "core/running_release.h"
#include "core/utf8.h"
#include "net/http.h"

namespace parlino::net::client_contract {
namespace {

constexpr std::uint16_t kUpgradeRequiredStatus = 426;
constexpr std::string_view kUpgradeCode = "CLIENT_UPGRADE_REQUIRED";
constexpr std::string_view kAsciiWhitespace = " \t\n\f\r";

// The trimmed text when it is non-empty after trimming.
std::optional<std::string> usable(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = utf8::trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string_view client_version() { return running_release().version; }

net::ClientBuilder backend_client_builder() {
  net::ClientBuilder builder;
  builder.default_header(std::string(kChannelHeader), std::string(kChannel));
  builder.default_header(std::string(kClientVersionHeader), std::string(client_version()));
  return builder;
}

std::optional<UpgradeRequirement> parse_upgrade(std::uint16_t status, std::optional<std::string_view> min_version_header,
                                                std::optional<std::string_view> channel_header, std::string_view body) {
  if (status != kUpgradeRequiredStatus) return std::nullopt;

  std::optional<std::string> body_min_version;
  std::optional<std::string> body_channel;
  // A blank body skips the parser, so the status alone is enough and both fields come from the
  // headers.
  if (body.find_first_not_of(kAsciiWhitespace) != std::string_view::npos) {
    const auto parsed = parse_json(body);
    // A non-blank body that is not JSON, such as a proxy's HTML page, yields no requirement even
    // when the headers name a version.
    if (!parsed) return std::nullopt;
    if (string_member(*parsed, "code") != kUpgradeCode) return std::nullopt;
    body_min_version = usable(string_member(*parsed, "min_version"));
    body_channel = usable(string_member(*parsed, "channel"));
  }

  UpgradeRequirement requirement;
  // Body "2.1" with header "2.0" gives "2.1"; body "  " with header "2.0" gives "2.0". With
  // neither, the field is empty but the requirement is still returned.
  requirement.min_version = body_min_version.or_else([&] { return usable(min_version_header); }).value_or("");
  requirement.channel = body_channel.or_else([&] { return usable(channel_header); }).value_or("");
  return requirement;
}

}  // namespace parlino::net::client_contract
