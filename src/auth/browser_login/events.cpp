// What the browser sign-in tells the pages, and the entry of callback links.
#include <algorithm>
#include <vector>

#include "auth/auth_error.h"
#include "auth/browser_login/browser_login.h"
#include "auth/session_state.h"
#include "core/runtime.h"

namespace parlino::auth::browser_login {

namespace {

// Completes one callback link and reports its outcome while its generation is current.
rt::Task<void> complete_task(shell::App app, SessionManager session, std::string text, std::uint64_t generation) {
  auto completed = co_await complete_browser_login(session, std::move(text), generation);
  if (completed && *completed) {
    co_await emit_browser_login_completed_if_current(app, session, generation);
  } else if (!completed) {
    log::warn(kTarget, "browser login callback failed", {{"error", completed.error().message()}});
    locale::LocalizedMessage reported = auth_error_message(completed.error(), "native.auth.loginFailed").message;
    co_await emit_browser_login_error_if_current(app, session, generation, std::move(reported));
  }
  if (session.browser_login_generation() == generation) focus_main_window(app);
}

}  // namespace

void focus_main_window(const shell::App& app) {
  auto main = app.window("main");
  if (!main) return;
  (void)app.post([w = *main]() mutable {
    (void)w.show();
    (void)w.unminimize();
    (void)w.focus();
    log::info(kTarget, "main window brought to the front");
  });
}

void emit_browser_login_completed(const shell::App& app, const SessionManager& session) {
  (void)app.emit(kAccountChangeEvent, nlohmann::json{{"transition", false}});
  (void)app.emit(kStatusEvent, nlohmann::json{{"account_revision", session.account_revision()},
                                              {"new_user", session.has_browser_login_entry()},
                                              {"status", "completed"}});
  (void)app.emit(kAccountRefreshEvent, nullptr);
  focus_main_window(app);
}

void emit_browser_login_error(const shell::App& app, const locale::LocalizedMessage& message) {
  (void)app.emit(kStatusEvent, nlohmann::json{{"message", message}, {"status", "error"}});
  focus_main_window(app);
}

rt::Task<void> emit_browser_login_completed_if_current(shell::App app, SessionManager session, std::uint64_t generation) {
  auto signing_in = co_await session.state()->sign_in_lock.lock();
  if (session.browser_login_generation() == generation) emit_browser_login_completed(app, session);
}

rt::Task<void> emit_browser_login_error_if_current(shell::App app, SessionManager session, std::uint64_t generation,
                                                   locale::LocalizedMessage message) {
  auto signing_in = co_await session.state()->sign_in_lock.lock();
  if (session.browser_login_generation() == generation) emit_browser_login_error(app, message);
}

void handle_browser_login_callback(const shell::App& app, std::span<const std::string> texts) {
  const bool has_protocol =
      std::ranges::any_of(texts, [](const std::string& t) { return t.starts_with("parlino:"); });
  log::info(kTarget, "browser login activation", {{"argument_count", texts.size()}, {"has_protocol", has_protocol}});
  const auto link = std::ranges::find_if(texts, [](const std::string& t) { return t.starts_with(kCallbackPrefix); });
  if (link == texts.end()) return;
  auto registered = app.state<SessionManager>();
  if (!registered) return;
  SessionManager session = *registered;
  const std::uint64_t generation = session.browser_login_generation();
  (void)rt::spawn(complete_task(app, std::move(session), *link, generation));
}

}  // namespace parlino::auth::browser_login
