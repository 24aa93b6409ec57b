// Starting, reopening and cancelling a browser sign-in, and its pending record.
#include <cctype>

#include "auth/auth_error.h"
#include "net/backend_error.h"
#include "auth/browser_login/browser_login.h"
#include "auth/browser_login/pkce.h"
#include "auth/external_url.h"
#include "auth/login.h"
#include "auth/response.h"
#include "auth/session_binding.h"
#include "auth/session_state.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "core/web_url.h"
#include "locale/locale.h"
#include "platform/secret_store.h"

namespace parlino::auth::browser_login {

namespace {

constexpr std::string_view kStartPath = "/v1/auth/desktop-login/start";
constexpr std::string_view kPagePath = "/account/desktop-login";

// Two fresh UUIDs as 64 lower-case hexadecimal digits.
std::string random_hex64() {
  std::string out;
  for (int i = 0; i < 2; ++i)
    for (char c : Uuid::new_v4().to_string())
      if (c != '-') out += c;
  return out;
}

bool all_hex(std::string_view s) {
  return std::ranges::all_of(s, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::optional<std::string> normalize_provider(std::optional<std::string_view> provider) {
  if (!provider) return std::nullopt;
  std::string hint(utf8::trim_whitespace(*provider));
  for (char& c : hint)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (hint == "apple" || hint == "email" || hint == "google") return hint;
  return std::nullopt;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() == 45 && (text.starts_with("urn:uuid:") || text.starts_with("URN:UUID:"))) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 32) return all_hex(text);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

Result<std::string> pending_browser_login_url(const SessionManager& session, const PendingLogin& login) {
  std::string url = session.account_website() + std::string(kPagePath) + "?request_id=" + form_encode(login.request_id) +
                    "&state=" + form_encode(login.state) + "&lang=" + form_encode(locale::website_language());
  if (login.provider) url += "&provider=" + form_encode(*login.provider);
  PARLINO_TRY(validate_external_url(url));
  return url;
}

Result<std::optional<PendingLogin>> load_pending_browser_login(
    const SessionManager& session, std::optional<Result<std::optional<std::string>>> read_ahead) {
  if (auto status = session.credential_storage_status(); !status.ready()) return fail(Error(status.message()));
  const auto& state = session.state();
  auto text = session.credential_result(read_ahead ? std::move(*read_ahead)
                                                   : platform::get_secret(*state->store, state->service, kBrowserLoginItem));
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<PendingLogin>();
  auto login = read_pending_login(**text);
  if (!login) return fail(std::move(login.error()).context(locale::LocalizedMessage("native.auth.loginRequestExpired")));
  return std::optional<PendingLogin>(std::move(*login));
}

rt::Task<Result<Started>> begin_browser_login(SessionManager session, std::optional<std::string> provider) {
  PARLINO_CO_TRY(session.preflight_credential_storage());
  const auto& state = session.state();
  PendingLogin login;
  login.provider = normalize_provider(provider);
  login.state = random_hex64();
  login.verifier = random_hex64();
  login.device_id = Uuid::new_v4().to_string();
  const nlohmann::json body{{"state", login.state},
                            {"code_challenge", challenge(login.verifier)},
                            {"device_id", login.device_id},
                            {"device_name", session.device_name()},
                            {"platform", std::string(session.platform())}};
  auto answer = co_await state->request_layer()->request_json_with_timeout(kPost, std::string(kStartPath), body,
                                                                           std::nullopt, kStartTimeout);
  if (!answer) co_return fail(classify_login_response(std::move(answer.error())));

  auto signing_in = co_await state->sign_in_lock.lock();
  const auto request_id = answer->is_object() ? answer->find("request_id") : answer->end();
  if (!answer->is_object() || request_id == answer->end() || !request_id->is_string())
    co_return fail(message_error("native.auth.missingServerRequest"));
  login.request_id = request_id->get<std::string>();
  if (!is_uuid_text(login.request_id)) co_return fail(message_error("native.auth.invalidServerRequest"));
  const auto expires = answer->find("expires_at");
  const auto expires_at = expires != answer->end() && expires->is_string()
                              ? parse_rfc3339(expires->get<std::string>())
                              : std::nullopt;
  if (!expires_at) co_return fail("the sign-in request's expiry is missing or not an RFC 3339 date");
  login.expires_at = *expires_at;
  if (login.expires_at <= state->now() || login.expires_at > state->now() + kMaxLoginLifetime)
    co_return fail(message_error("native.auth.loginExpired"));

  login.generation = state->browser_login_generation.fetch_add(1) + 1;
  PARLINO_CO_TRY(session.credential_set(kBrowserLoginItem, write_pending_login(login)));
  std::string url = PARLINO_CO_TRY(pending_browser_login_url(session, login));
  co_return Started{std::move(url), login.expires_at, login.generation};
}

rt::Task<Result<Started>> reopen_browser_login(SessionManager session) {
  PARLINO_CO_TRY(session.preflight_credential_storage());
  const auto& state = session.state();
  auto signing_in = co_await state->sign_in_lock.lock();
  auto stored = load_pending_browser_login(session);
  if (!stored) co_return fail(std::move(stored.error()));
  if (!*stored) co_return fail(message_error("native.auth.startFromApp"));
  const PendingLogin& login = **stored;
  if (login.expires_at <= state->now()) co_return fail(message_error("native.auth.restartExpiredLogin"));
  std::uint64_t counted = state->browser_login_generation.load();
  if (counted != 0 && counted != login.generation) co_return fail(message_error("native.auth.loginCancelled"));
  if (counted == 0) state->browser_login_generation.compare_exchange_strong(counted, login.generation);
  const std::uint64_t generation = state->browser_login_generation.load();
  std::string url = PARLINO_CO_TRY(pending_browser_login_url(session, login));
  co_return Started{std::move(url), login.expires_at, generation};
}

rt::Task<Result<void>> cancel_browser_login(SessionManager session) {
  const auto& state = session.state();
  state->browser_login_generation.fetch_add(1);
  auto signing_in = co_await state->sign_in_lock.lock();
  co_return session.credential_remove(kBrowserLoginItem);
}

}  // namespace parlino::auth::browser_login
