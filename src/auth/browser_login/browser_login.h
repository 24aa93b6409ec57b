// The browser sign-in: a login request bound to a PKCE pair, its pending record, the sign-in page
// opened in the default browser, and its two roads back: the `parlino://auth/callback` link and
// the poll of the account service. Both install the session under the sign-in lock; the first one
// removes the record, and the other finds nothing left to do.
//
//   auto started = co_await browser_login::begin_browser_login(session, "email");
//   open_external_url(started->url);  // then spawn_browser_login_poll(app, session, started->generation)
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/browser_login/pending_login.h"
#include "auth/session_manager.h"
#include "auth/token_response.h"
#include "core/task.h"
#include "locale/message.h"
#include "shell/shell.h"

namespace parlino::auth::browser_login {

inline constexpr std::string_view kTarget = "parlino_client::auth::browser_login";
inline constexpr std::string_view kStatusEvent = "parlino:browser-login-status";
inline constexpr std::string_view kAccountRefreshEvent = "parlino:account-refresh";
inline constexpr std::string_view kAccountChangeEvent = "accountchange";
inline constexpr std::string_view kCallbackPrefix = "parlino://auth/";
inline constexpr std::size_t kMaxCallbackBytes = 2048;
inline constexpr auto kStartTimeout = std::chrono::seconds(5);
inline constexpr auto kRedeemTimeout = std::chrono::seconds(15);
inline constexpr auto kPollInterval = std::chrono::seconds(2);
inline constexpr auto kMaxLoginLifetime = std::chrono::seconds(660);

// ---- start, reopen, cancel ----

// Trimmed, ASCII letters lower-cased; "apple", "email" or "google", else no hint.
std::optional<std::string> normalize_provider(std::optional<std::string_view> provider);
// True for a UUID in hyphenated, plain 32-digit, braced or URN form.
bool is_uuid_text(std::string_view text);
// <website>/account/desktop-login?request_id=…&state=…&lang=…[&provider=…]
[[nodiscard]] Result<std::string> pending_browser_login_url(const SessionManager& session, const PendingLogin& login);

struct Started {
  std::string url;
  SystemTime expires_at;
  std::uint64_t generation = 0;
};
// Asks the service for a login request, stores the new record and answers the page to open.
[[nodiscard]] rt::Task<Result<Started>> begin_browser_login(SessionManager session, std::optional<std::string> provider);
// The page of the stored record again; adopts its generation when none was counted yet.
[[nodiscard]] rt::Task<Result<Started>> reopen_browser_login(SessionManager session);
// Moves the generation on and removes the record.
[[nodiscard]] rt::Task<Result<void>> cancel_browser_login(SessionManager session);

// The stored record; none when there is none. An unreadable one fails with loginRequestExpired.
// `read_ahead`: the item as a read made earlier found it (the start-up's), instead of a read now.
[[nodiscard]] Result<std::optional<PendingLogin>> load_pending_browser_login(
    const SessionManager& session, std::optional<Result<std::optional<std::string>>> read_ahead = std::nullopt);

// ---- callback ----

struct Callback {
  std::string request_id;
  std::string state;
  std::string code;
};
// The strict check of a callback link; failures carry their message id.
[[nodiscard]] Result<Callback> parse_callback(std::string_view text);

// The answer of a redeem or an approved poll.
struct BrowserLoginTokens {
  TokenResponse tokens;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;
  bool new_user = false;
};
// A JSON object with the token pair and optional `user` and `new_user`; else invalidLoginResult.
[[nodiscard]] Result<BrowserLoginTokens> decode_tokens(const nlohmann::json& answer);

// Redeems the callback of the pending attempt of `generation`: true when a session was installed,
// false when there was nothing to do (signed in meanwhile).
[[nodiscard]] rt::Task<Result<bool>> complete_browser_login(SessionManager session, std::string text,
                                                            std::uint64_t generation);
// Installs the tokens of the attempt `login` while the generation and the account `revision` are
// still those captured; the caller holds the sign-in lock.
[[nodiscard]] rt::Task<Result<void>> install_browser_login_tokens(SessionManager session, BrowserLoginTokens tokens,
                                                                  const PendingLogin& login, std::uint64_t generation,
                                                                  std::uint64_t revision);

// ---- poll ----

struct PollAnswer {
  enum class Kind { Pending, Approved, Ended } kind = Kind::Pending;
  std::optional<BrowserLoginTokens> tokens;  // Approved
};
[[nodiscard]] Result<PollAnswer> parse_poll_response(const nlohmann::json& answer);
// A time-out, connect or send failure of the HTTP client, or a 429 or 5xx answer.
bool is_transient_poll_error(const Error& error);

struct PollOutcome {
  enum class Kind { Pending, Completed, StoodDown, Ended, Failed } kind = Kind::Pending;
  std::optional<locale::LocalizedMessage> ended;  // Ended
  std::optional<Error> error;                     // Failed
};
[[nodiscard]] rt::Task<PollOutcome> poll_browser_login_once(SessionManager session, std::uint64_t generation);

// ---- reports to the pages ----

// accountchange {false}, "completed", parlino:account-refresh, then the main window to the front.
void emit_browser_login_completed(const shell::App& app, const SessionManager& session);
// "error" with the message, then the main window to the front.
void emit_browser_login_error(const shell::App& app, const locale::LocalizedMessage& message);
// The same under the sign-in lock while the generation is still current.
rt::Task<void> emit_browser_login_completed_if_current(shell::App app, SessionManager session, std::uint64_t generation);
rt::Task<void> emit_browser_login_error_if_current(shell::App app, SessionManager session, std::uint64_t generation,
                                                   locale::LocalizedMessage message);
// Shows, un-minimises and focuses the window "main" on the main thread.
void focus_main_window(const shell::App& app);

// ---- the application's entries ----

// Completes a browser sign-in when one of the texts is a callback link; returns at once.
void handle_browser_login_callback(const shell::App& app, std::span<const std::string> texts);
// One poll task for `generation` while it is current, a record exists and nobody is signed in.
void spawn_browser_login_poll(const shell::App& app, SessionManager session, std::uint64_t generation);
// At start: adopts the stored record's generation and polls for it.
void resume_browser_login_poll(const shell::App& app);
rt::Task<void> run_browser_login_poll(shell::App app, SessionManager session, std::uint64_t generation);

}  // namespace parlino::auth::browser_login
