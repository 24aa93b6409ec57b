#include "auth/login.h"

#include "net/backend_error.h"
#include "auth/response.h"
#include "auth/session_binding.h"
#include "auth/session_state.h"
#include "auth/token_response.h"
#include "core/json.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "net/http.h"

namespace parlino::auth {

namespace {

constexpr std::string_view kInvalidCredentialsId = "native.auth.invalidCredentials";
constexpr std::string_view kInvalidCodeId = "native.auth.invalidCode";
constexpr std::string_view kLoginFailedId = "native.auth.loginFailed";
constexpr std::string_view kVerifyFailedId = "native.auth.verifyFailed";
constexpr std::string_view kPasswordTokensInvalid = "password login response did not contain valid tokens";
constexpr std::string_view kCodeTokensInvalid = "login response did not contain valid tokens";

// The backend error among the contexts and the root; the root's own causes are not searched.
const net::BackendHttpError* outer_backend_error(const Error& error) {
  const auto links = error.links();
  for (std::size_t i = 0; i <= error.root_index(); ++i)
    if (const auto* v = links[i].get<net::BackendHttpError>()) return v;
  return nullptr;
}

locale::UiError bare(std::string_view id) {
  return locale::UiError{locale::LocalizedMessage(std::string(id)), std::nullopt, std::nullopt, std::nullopt};
}

// One unauthenticated sign-in request on the account client, the answer's tokens decoded.
rt::Task<Result<TokenResponse>> send_login(const SessionManager& session, std::string_view path,
                                           const nlohmann::ordered_json& body, net::Duration timeout,
                                           std::optional<std::string> attempt_id, std::string_view invalid_tokens) {
  auto manager = session.state()->request_layer();
  net::Request request;
  request.method = "POST";
  request.url = manager->base_url() + std::string(path);
  request.timeout = timeout;
  if (attempt_id) request.add_header(kLoginAttemptHeader, *attempt_id);
  request.add_header(net::kDiagnosticIdHeader, Uuid::new_v4().to_string());
  request.set_json_body(body.dump());
  auto sent = co_await manager->account_client().send(std::move(request));
  if (!sent) co_return fail(classify_login_transport(std::move(sent.error())));
  auto answer = co_await parse_response<nlohmann::json>(std::move(*sent));
  if (!answer) co_return fail(classify_login_response(std::move(answer.error())));
  try {
    co_return answer->get<TokenResponse>();
  } catch (const nlohmann::json::exception& e) {
    co_return fail(Error(JsonError{parlino::detail::json_exception_message(e), 0, 0}).context(invalid_tokens));
  }
}

}  // namespace

Error classify_login_transport(Error error) {
  const auto* http = error.find<net::HttpError>();
  const auto kind = http && http->timeout ? LoginTransportFailure::Timeout : LoginTransportFailure::Network;
  return std::move(error).context(kind);
}

Error classify_login_response(Error error) {
  const auto* http = error.find<net::HttpError>();
  if (!http) return error;
  const auto kind = http->timeout ? LoginTransportFailure::Timeout : LoginTransportFailure::Network;
  return std::move(error).context(kind);
}

locale::UiError password_login_error_message(const Error& error) {
  if (const auto* backend = outer_backend_error(error);
      backend && (backend->status == 401 || backend->code == "password_invalid" || backend->code == "invalid_credentials"))
    return bare(kInvalidCredentialsId);
  return auth_error_message(error, kLoginFailedId);
}

locale::UiError login_error_message(const Error& error) {
  if (const auto* backend = outer_backend_error(error);
      backend && (backend->status == 401 || backend->code == "invalid_credentials"))
    return bare(kInvalidCodeId);
  return auth_error_message(error, kVerifyFailedId);
}

nlohmann::json public_login_result() { return nlohmann::json{{"authenticated", true}}; }

rt::Task<Result<nlohmann::json>> login_password(SessionManager session, std::string email, std::string password) {
  PARLINO_CO_TRY(session.preflight_credential_storage());
  auto signing_in = co_await session.state()->sign_in_lock.lock();
  const std::string account_key = account_key_for_email(email);
  const std::string device_id = PARLINO_CO_TRY(session.choose_login_device_id(account_key));
  nlohmann::ordered_json body{{"email", email},
                              {"password", password},
                              {"device_id", device_id},
                              {"device_name", session.device_name()},
                              {"platform", std::string(session.platform())}};
  auto tokens = co_await send_login(session, kPasswordLoginPath, body, kPasswordLoginTimeout, std::nullopt,
                                    kPasswordTokensInvalid);
  if (!tokens) co_return fail(std::move(tokens.error()));
  auto installed = co_await session.install_tokens(std::move(*tokens), device_id, account_key);
  if (!installed) co_return fail(std::move(installed.error()));
  co_return public_login_result();
}

rt::Task<Result<nlohmann::json>> request_code(SessionManager session, std::string email) {
  PARLINO_CO_TRY(session.preflight_credential_storage());
  const auto& state = session.state();
  nlohmann::json body{{"email", email}};
  auto answer = co_await state->request_layer()->request_json(kPost, std::string(kEmailRequestPath), std::move(body),
                                                              std::nullopt);
  if (!answer) co_return fail(std::move(answer.error()));
  if (answer->is_object()) {
    auto id = answer->find("challenge_id");
    if (id != answer->end() && id->is_string()) {
      auto held = co_await state->challenges_lock.lock();
      state->email_challenges[id->get<std::string>()] = std::string(utf8::trim_whitespace(email));
    }
  }
  co_return std::move(*answer);
}

rt::Task<Result<nlohmann::json>> verify_code(SessionManager session, std::string challenge_id, std::string code) {
  PARLINO_CO_TRY(session.preflight_credential_storage());
  const auto& state = session.state();
  auto signing_in = co_await state->sign_in_lock.lock();
  auto verifying = co_await state->verify_lock.lock();
  std::optional<std::string> address;
  {
    auto held = co_await state->challenges_lock.lock();
    if (auto it = state->email_challenges.find(challenge_id); it != state->email_challenges.end()) address = it->second;
  }
  if (!state->verify_attempt || state->verify_attempt->challenge_id != challenge_id) {
    const std::string account_key = address && !address->empty() ? account_key_for_email(*address) : std::string();
    std::string device_id = PARLINO_CO_TRY(session.choose_login_device_id(account_key));
    state->verify_attempt = VerifyAttempt{challenge_id, Uuid::new_v4().to_string(), account_key, std::move(device_id)};
  }
  const VerifyAttempt attempt = *state->verify_attempt;
  nlohmann::ordered_json body{{"challenge_id", challenge_id},
                              {"code", code},
                              {"device_id", attempt.device_id},
                              {"device_name", session.device_name()},
                              {"platform", std::string(session.platform())}};
  auto tokens = co_await send_login(session, kEmailVerifyPath, body, kVerifyCodeTimeout, attempt.attempt_id,
                                    kCodeTokensInvalid);
  if (!tokens) co_return fail(std::move(tokens.error()));
  auto installed = co_await session.install_tokens(std::move(*tokens), attempt.device_id, attempt.account_key);
  if (!installed) co_return fail(std::move(installed.error()));
  {
    // Under the session lock, as the installation's own steps are.
    auto session_held = co_await state->session_lock.lock();
    state->verify_attempt.reset();
    auto held = co_await state->challenges_lock.lock();
    state->email_challenges.erase(challenge_id);
  }
  co_return public_login_result();
}

}  // namespace parlino::auth
