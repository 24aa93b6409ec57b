#include "auth/browser_login/pending_login.h"

#include <nlohmann/json.hpp>

#include "core/strict_json.h"

namespace parlino::auth::browser_login {

std::string record_time(SystemTime time) {
  std::string text = format_rfc3339(time);
  if (text.ends_with(".000Z")) text.replace(text.size() - 5, 5, "Z");
  return text;
}

std::string write_pending_login(const PendingLogin& login) {
  nlohmann::ordered_json j{{"generation", login.generation},   {"request_id", login.request_id},
                           {"state", login.state},             {"verifier", login.verifier},
                           {"device_id", login.device_id},     {"expires_at", record_time(login.expires_at)}};
  if (login.provider) j["provider"] = *login.provider;
  return j.dump();
}

Result<PendingLogin> read_pending_login(std::string_view text) {
  const auto root = PARLINO_TRY(strict_json::parse(text));
  const auto fields = PARLINO_TRY(strict_json::Fields::of(
      root, "pending browser sign-in",
      {"generation", "request_id", "state", "verifier", "device_id", "expires_at", "provider"}));
  PendingLogin login;
  login.generation = PARLINO_TRY(fields.unsigned_or("generation", UINT64_MAX, 0));
  login.request_id = PARLINO_TRY(fields.text("request_id"));
  login.state = PARLINO_TRY(fields.text("state"));
  login.verifier = PARLINO_TRY(fields.text("verifier"));
  login.device_id = PARLINO_TRY(fields.text("device_id"));
  login.expires_at = PARLINO_TRY(fields.date_time("expires_at"));
  login.provider = PARLINO_TRY(fields.nullable("provider", [](const strict_json::Value& v) {
    return strict_json::as_text(v, "provider");
  }));
  return login;
}

}  // namespace parlino::auth::browser_login
