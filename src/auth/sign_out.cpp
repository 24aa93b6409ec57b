/*
 * Ends sessions, on this device or on all of them, and builds the request path for a single
 * device. Signing out here clears the local session first and only then tells the server, whose
 * answer is ignored, so the result doesn't depend on the network call. Signing out everywhere goes
 * the other way: the server must accept before the local session is cleared. Both hold the sign-in
 * lock while they clear, which keeps out a sign-in that takes the same lock.
 */
#include "auth/sign_out.h"

#include <cctype>

#include <fmt/format.h>

#include "auth/session_binding.h"
#include "auth/session_state.h"
#include "core/runtime.h"

namespace parlino::auth {

namespace {

constexpr std::string_view kLogoutPath = "/v1/auth/logout";
constexpr std::string_view kLogoutAllPath = "/v1/auth/logout/all";

}  // namespace

std::optional<std::string> device_path(std::string_view device_id) {
  // `.` and `..` are refused because URL handling may resolve them as path steps. Bytes outside
  // the unreserved set are escaped, so `a/b` becomes `a%2Fb` and stays one segment.
  if (device_id.empty() || device_id == "." || device_id == "..") return std::nullopt;
  std::string path = "/v1/devices/";
  for (unsigned char c : device_id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      path += static_cast<char>(c);
    else
      path += fmt::format("%{:02X}", c);
  }
  return path;
}

rt::Task<Result<void>> logout(SessionManager session) {
  const auto& state = session.state();
  if (!session.pending_session()) {
    if (auto ready = session.preflight_credential_storage(); !ready && !session.pending_session())
      co_return fail(std::move(ready.error()));
  }
  state->browser_login_generation.fetch_add(1);
  session.set_session_verified(false);
  // A refresh already in flight may finish first; its outcome does not matter.
  (void)co_await rt::timeout(kAccessTokenWait, session.access_token());

  auto signing_in = co_await state->sign_in_lock.lock();
  if (auto removed = session.credential_remove(kBrowserLoginItem); !removed && !session.pending_session())
    co_return fail(std::move(removed.error()));
  session.set_session_verified(false);
  auto hold = co_await state->session_lock.lock();
  // Read before the clear, as the server call further down still needs the refresh token.
  auto saved = session.saved_refresh_token();
  if (!saved) co_return fail(std::move(saved.error()));
  std::optional<AccessToken> access;
  {
    auto read = co_await state->access_lock.read();
    access = state->access;
  }
  Result<void> cleared;
  {
    AccountChange change(state->request_layer());
    cleared = co_await session.clear_local_session();
  }
  // Both locks go before the network call, so a slow server can't block a new sign-in.
  hold.unlock();
  signing_in.unlock();
  log::info(kSessionTarget, "local session cleared by sign-out",
            {{"operation", "auth_session_cleared"},
             {"outcome", cleared ? "signed_out" : "failed"},
             {"reason", "user_sign_out"}});

  if (access && access->expires_at > wall_now()) {
    nlohmann::json body{{"refresh_token", *saved ? nlohmann::json(**saved) : nlohmann::json(nullptr)}};
    (void)co_await state->request_layer()->request_json_with_timeout(kPost, std::string(kLogoutPath), std::move(body),
                                                                      access->token, kLogoutTimeout);
  }
  co_return cleared;
}

rt::Task<Result<void>> logout_all(SessionManager session, std::uint64_t revision) {
  const auto& state = session.state();
  auto signing_in = co_await state->sign_in_lock.lock();
  // Checked after the wait, since the account may have changed by then and the caller meant the
  // earlier one.
  if (session.account_revision() != revision) co_return fail(account_changed_error());
  const nlohmann::json empty = nlohmann::json::object();
  auto answer = co_await state->request_layer()->request(AuthorizedCall{kPost, std::string(kLogoutAllPath), json_body(empty)}.at(revision).within(kLogoutAllTimeout));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return co_await session.clear_local_session_after_account_change();
}

}  // namespace parlino::auth
