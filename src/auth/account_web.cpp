#include "auth/account_web.h"

#include <cctype>

#include "auth/auth_error.h"
#include "auth/external_url.h"
#include "auth/session_state.h"
#include "core/runtime.h"
#include "core/web_url.h"
#include "locale/locale.h"

namespace parlino::auth {

namespace {

constexpr std::string_view kHandoffPath = "/v1/auth/web-handoff";

bool usable_code(std::string_view code) {
  if (code.size() < 20 || code.size() > 256) return false;
  return std::ranges::all_of(code, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

}  // namespace

Result<std::string> account_web_url(const SessionManager& session, std::string_view destination,
                                    std::optional<std::string_view> code) {
  const std::string language(locale::website_language());
  std::string_view path;
  if (destination == "overview")
    path = "/account";
  else if (destination == "security")
    path = "/account/security";
  else
    return fail(message_error("native.auth.unknownAccountPage"));
  const std::string origin = session.account_website();
  if (code) {
    if (!usable_code(*code)) return fail(message_error("native.auth.invalidWebCredential"));
    return origin + "/account?lang=" + language + "#handoff=" + std::string(*code);
  }
  return origin + "/account/login?next=" + std::string(path) + "&lang=" + language;
}

rt::Task<Result<bool>> account_open_web(SessionManager session, std::string destination) {
  std::string url = PARLINO_CO_TRY(account_web_url(session, destination, std::nullopt));
  const auto& state = session.state();
  const std::uint64_t start = session.account_revision();
  const nlohmann::json body{{"destination", destination}};
  auto answer = co_await state->request_layer()->request(AuthorizedCall{kPost, std::string(kHandoffPath), json_body(body)}.at(start));
  if (session.account_revision() != start) co_return fail(message_error("native.auth.accountChangedReopen"));
  bool single_sign_on = false;
  if (answer && answer->is_object()) {
    if (auto code = answer->find("code"); code != answer->end() && code->is_string()) {
      url = PARLINO_CO_TRY(account_web_url(session, destination, code->get<std::string>()));
      single_sign_on = true;
    }
  }
  // The launch blocks for up to 5 s: off the runtime's workers.
  auto launch = [url] { return open_account_web_url(url); };
  auto opened = co_await rt::spawn_blocking(std::move(launch));
  if (!opened) co_return fail(std::move(opened.error()));
  co_return single_sign_on;
}

Result<nlohmann::json> open_identity_link(const SessionManager& session, std::string_view provider) {
  PARLINO_TRY(session.require_signed_in());
  const std::string url = session.account_website() + "/account?link=" + form_encode(provider) +
                          "&lang=" + form_encode(locale::website_language());
  if (!open_external_url(url)) return fail(message_error(kBrowserOpenFailedId));
  return nlohmann::json{{"opened", true}, {"provider", provider}};
}

}  // namespace parlino::auth
