#include "auth/token_response.h"

#include <nlohmann/json.hpp>

namespace parlino::auth {

namespace {

SystemTime instant(const nlohmann::json& j, const char* key) {
  const std::string text = j.at(key).get<std::string>();
  auto parsed = parse_rfc3339(text);
  if (!parsed)
    throw nlohmann::json::other_error::create(501, std::string(key) + " is not an RFC 3339 date-time", &j);
  return *parsed;
}

}  // namespace

void from_json(const nlohmann::json& j, TokenResponse& t) {
  t.access_token = j.at("access_token").get<std::string>();
  t.access_expires_at = instant(j, "access_expires_at");
  t.refresh_token = j.at("refresh_token").get<std::string>();
  t.refresh_expires_at = instant(j, "refresh_expires_at");
}

}  // namespace parlino::auth
