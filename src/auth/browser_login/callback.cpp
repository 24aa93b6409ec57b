// The callback road of a browser sign-in and the token installation both roads share.
#include <cctype>

#include "auth/auth_error.h"
#include "auth/browser_login/browser_login.h"
#include "auth/session_binding.h"
#include "auth/session_state.h"
#include "core/json.h"
#include "core/utf8.h"
#include "core/web_url.h"

namespace parlino::auth::browser_login {

namespace {

constexpr std::string_view kRedeemPath = "/v1/auth/desktop-login/redeem";
constexpr std::string_view kMePath = "/v1/me";

bool token_text(std::string_view s) {
  if (s.size() < 20 || s.size() > 256) return false;
  return std::ranges::all_of(s, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// A string whose trimmed form is not empty.
std::optional<std::string> usable_email(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string text = it->get<std::string>();
  if (utf8::trim_whitespace(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

Result<Callback> parse_callback(std::string_view text) {
  if (text.size() > kMaxCallbackBytes) return fail(message_error("native.auth.invalidLoginLink"));
  auto url = parse_web_url(text);
  if (!url) return fail(std::move(url.error()).context(locale::LocalizedMessage("native.auth.invalidLoginLink")));
  if (url->scheme != "parlino" || url->host != "auth" || url->path != "/callback" || !url->username.empty() ||
      !url->password.empty() || url->port || url->fragment)
    return fail(message_error("native.auth.invalidLoginLink"));
  std::optional<std::string> request_id, state, code;
  for (auto& [key, value] : parse_form(url->query.value_or(""))) {
    std::optional<std::string>* slot = nullptr;
    if (key == "request_id") slot = &request_id;
    if (key == "state") slot = &state;
    if (key == "code") slot = &code;
    if (!slot || *slot) return fail(message_error("native.auth.invalidLoginLink"));
    *slot = std::move(value);
  }
  if (!request_id) return fail(message_error("native.auth.missingRequest"));
  if (!state) return fail(message_error("native.auth.missingState"));
  if (!code) return fail(message_error("native.auth.missingCode"));
  if (!is_uuid_text(*request_id)) return fail(message_error("native.auth.invalidRequestId"));
  if (!token_text(*state) || !token_text(*code)) return fail(message_error("native.auth.invalidLoginCode"));
  return Callback{std::move(*request_id), std::move(*state), std::move(*code)};
}

Result<BrowserLoginTokens> decode_tokens(const nlohmann::json& answer) {
  const auto invalid = [](Error e) { return std::move(e).context(locale::LocalizedMessage("native.auth.invalidLoginResult")); };
  if (!answer.is_object()) return fail(invalid(Error("the sign-in answer is not a JSON object")));
  BrowserLoginTokens out;
  try {
    out.tokens = answer.get<TokenResponse>();
    if (auto user = answer.find("user"); user != answer.end() && !user->is_null()) {
      if (!user->is_object()) return fail(invalid(Error("the sign-in answer's user is not an object")));
      for (auto [key, slot] : {std::pair{"id", &out.user_id}, std::pair{"email", &out.user_email}}) {
        auto it = user->find(key);
        if (it == user->end() || it->is_null()) continue;
        *slot = it->get<std::string>();
      }
    }
    if (auto fresh = answer.find("new_user"); fresh != answer.end() && !fresh->is_null()) out.new_user = fresh->get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return fail(invalid(Error(JsonError{parlino::detail::json_exception_message(e), 0, 0})));
  }
  return out;
}

rt::Task<Result<bool>> complete_browser_login(SessionManager session, std::string text, std::uint64_t generation) {
  const Callback callback = PARLINO_CO_TRY(parse_callback(text));
  log::info(kTarget, "browser login callback", {{"stage", "parsed"}});
  const auto& state = session.state();
  auto signing_in = co_await state->sign_in_lock.lock();
  if (state->browser_login_generation.load() != generation) co_return fail(message_error("native.auth.loginCancelled"));
  // Signed in (by this road, the poll, a password or a code): a link never replaces that session.
  if (session.require_signed_in()) co_return false;
  auto stored = load_pending_browser_login(session);
  if (!stored) co_return fail(std::move(stored.error()));
  if (!*stored) co_return fail(message_error("native.auth.startFromApp"));
  const PendingLogin login = std::move(**stored);
  if (login.generation != generation) co_return fail(message_error("native.auth.loginCancelled"));
  if (login.expires_at <= state->now()) co_return fail(message_error("native.auth.restartExpiredLogin"));
  if (login.request_id != callback.request_id || login.state != callback.state)
    co_return fail(message_error("native.auth.wrongLoginRequest"));
  log::info(kTarget, "browser login callback", {{"stage", "request_matched"}});
  PARLINO_CO_TRY(session.preflight_credential_storage());
  const std::uint64_t revision = session.account_revision();
  // Keys in alphabetical order, as they go out.
  nlohmann::json body{{"code", callback.code},
                              {"code_verifier", login.verifier},
                              {"request_id", login.request_id},
                              {"state", login.state}};
  auto answer = co_await state->request_layer()->request_json_with_timeout(
      kPost, std::string(kRedeemPath), std::move(body), std::nullopt, kRedeemTimeout);
  if (!answer) co_return fail(std::move(answer.error()));
  auto tokens = decode_tokens(*answer);
  if (!tokens) co_return fail(std::move(tokens.error()));
  log::info(kTarget, "browser login callback", {{"stage", "redeemed"}});
  auto installed = co_await install_browser_login_tokens(session, std::move(*tokens), login, generation, revision);
  if (!installed) co_return fail(std::move(installed.error()));
  log::info(kTarget, "browser login callback", {{"stage", "completed"}});
  co_return true;
}

rt::Task<Result<void>> install_browser_login_tokens(SessionManager session, BrowserLoginTokens tokens,
                                                    const PendingLogin& login, std::uint64_t generation,
                                                    std::uint64_t revision) {
  const auto& state = session.state();
  std::optional<std::string> email;
  if (tokens.user_email && !utf8::trim_whitespace(*tokens.user_email).empty()) email = tokens.user_email;
  if (!email) {
    auto me = co_await state->request_layer()->request_json_with_timeout(kGet, std::string(kMePath), std::nullopt,
                                                                         tokens.tokens.access_token, kRedeemTimeout);
    if (!me) co_return fail(std::move(me.error()));
    if (me->is_object() && me->contains("email"))
      email = usable_email(*me, "email");
    else if (me->is_object() && me->contains("user"))
      email = usable_email(me->at("user"), "email");
  }
  if (!email) co_return fail(message_error("native.auth.unverifiedAccount"));
  const std::string account_key = account_key_for_email(*email);

  std::function<Result<void>()> still_current = [&]() -> Result<void> {
    const bool moved = session.account_revision() != revision;
    if (!moved && state->browser_login_generation.load() == generation) return {};
    log::warn(kTarget, "late browser login result discarded",
              {{"operation", "browser_login"},
               {"request_id", login.request_id},
               {"outcome", "discarded"},
               {"reason", "account_changed"}});
    return fail(message_error(moved ? "native.auth.accountStateChanged" : "native.auth.loginCancelled"));
  };
  auto installed =
      co_await session.install_tokens(std::move(tokens.tokens), login.device_id, account_key, still_current);
  if (!installed) co_return fail(std::move(installed.error()));
  if (tokens.new_user)
    session.set_browser_login_entry(BrowserLoginEntry{*email, tokens.user_id, generation, session.account_revision()});
  else
    session.set_browser_login_entry(std::nullopt);
  session.set_session_verified(true);
  PARLINO_CO_TRY(session.credential_remove(kBrowserLoginItem));
  co_return Result<void>();
}

}  // namespace parlino::auth::browser_login
