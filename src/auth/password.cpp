/*
 * Sends password recovery and password change requests to the service. Recovery goes through the
 * request layer's request_json, while a change goes out as an AuthorizedCall. Both confirm
 * functions check the new password locally first, so a refused one causes no request. Confirming a
 * change also touches local state: it takes the sign-in lock, sends for one account revision, and
 * clears the local session once the service has accepted.
 */
#include "auth/password.h"

#include "auth/session_state.h"
#include "core/utf8.h"

namespace parlino::auth {

namespace {

constexpr std::string_view kRecoveryRequestPath = "/v1/auth/password/recovery/request";
constexpr std::string_view kRecoveryConfirmPath = "/v1/auth/password/recovery/confirm";
constexpr std::string_view kChangeRequestPath = "/v1/auth/security/password/request";
constexpr std::string_view kChangeConfirmPath = "/v1/auth/security/password/confirm";

Error limit(std::string_view id, std::size_t count) {
  return Error(locale::LocalizedMessage::with_values(
      std::string(id), {{"count", locale::MessageValue::count(count)}}));
}

}  // namespace

Result<void> validate_new_password(std::string_view password) {
  std::size_t characters = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (C3 A9) adds one
  // character, not two.
  for (unsigned char c : password) characters += (c & 0xC0) != 0x80;
  if (characters < kMinPasswordCharacters) return fail(limit("native.auth.passwordMin", kMinPasswordCharacters));
  // This limit is in bytes while the minimum is in characters: 12 four-byte characters make 48
  // bytes and pass, 19 make 76 and fail.
  if (password.size() > kMaxPasswordBytes) return fail(limit("native.auth.passwordMax", kMaxPasswordBytes));
  return {};
}

rt::Task<Result<nlohmann::json>> request_password_recovery(SessionManager session, std::string email) {
  nlohmann::json body{{"email", std::move(email)}};
  co_return co_await session.state()->request_layer()->request_json(kPost, std::string(kRecoveryRequestPath),
                                                                    std::move(body), std::nullopt);
}

rt::Task<Result<nlohmann::json>> confirm_password_recovery(SessionManager session, std::string challenge_id,
                                                           std::string code, std::string new_password) {
  PARLINO_CO_TRY(validate_new_password(new_password));
  // The keys are in alphabetical order, which the unordered value keeps.
  nlohmann::json body{{"challenge_id", std::move(challenge_id)}, {"code", std::move(code)},
                      {"new_password", std::move(new_password)}};
  co_return co_await session.state()->request_layer()->request_json(kPost, std::string(kRecoveryConfirmPath),
                                                                    std::move(body), std::nullopt);
}

rt::Task<Result<nlohmann::json>> request_password_change(SessionManager session) {
  const nlohmann::json empty = nlohmann::json::object();
  co_return co_await session.state()->request_layer()->request(AuthorizedCall{kPost, std::string(kChangeRequestPath), json_body(empty)});
}

rt::Task<Result<nlohmann::json>> confirm_password_change(SessionManager session, std::string challenge_id,
                                                         std::string code, std::string new_password) {
  PARLINO_CO_TRY(validate_new_password(new_password));
  const auto& state = session.state();
  // Read before the wait for the lock, so that an account switch during the wait shows up in the
  // comparison below.
  const std::uint64_t revision = session.account_revision();
  auto signing_in = co_await state->sign_in_lock.lock();
  // Without this check the new password could be sent for an account that signed in while this
  // call was waiting.
  if (session.account_revision() != revision) co_return fail(account_changed_error());
  const nlohmann::json body{{"challenge_id", std::move(challenge_id)}, {"code", std::move(code)},
                            {"new_password", std::move(new_password)}};
  auto answer = co_await state->request_layer()->request(AuthorizedCall{kPost, std::string(kChangeConfirmPath), json_body(body)}.at(revision));
  // A failed request returns before the clearing step, so the local session is kept.
  if (!answer) co_return fail(std::move(answer.error()));
  auto cleared = co_await session.clear_local_session_after_account_change();
  if (!cleared) co_return fail(std::move(cleared.error()));
  co_return std::move(*answer);
}

}  // namespace parlino::auth
