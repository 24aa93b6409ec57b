// The account state the pages read: who is signed in on this device and whether the stored
// session can be used, as one JSON object (keys in sorted order).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "auth/session_manager.h"
#include "core/task.h"

namespace parlino::auth {

inline constexpr auto kMeTimeout = std::chrono::seconds(15);

// Confirms the session with GET /v1/me and builds the signed-in, service-error, signed-out or
// credential-unavailable state, with the account revision it was taken under.
rt::Task<AuthStateSnapshot> state_snapshot(SessionManager session);

struct AuthStateRequest {
  bool main_window = false;                 // the calling window is "main"
  bool claim_browser_login_entry = false;   // hand over a new account's entry when there is one
  std::optional<std::uint64_t> consume_browser_login_entry{};  // the main window took that entry over
  // The signed-in account's onboarding state, embedded as `onboarding`; none: no onboarding.
  // Runs on the blocking pool.
  std::function<Result<nlohmann::json>()> onboarding_state{};
};

// A press or a window focus while the stored session could not be confirmed: the refresh back-off
// is ended and the session confirmed again at once, in the background (one check at a time). A
// failing check backs off further as any refresh does. Nothing happens while the session is
// confirmed, without a saved session, or without a runtime on this thread.
void recheck_unreachable_session(SessionManager session);

// The same check for a press that needs the account now: awaited, for at most `bound`. True when
// the session is confirmed afterwards; false at once without a saved session.
rt::Task<bool> confirm_unreachable_session(SessionManager session, rt::Clock::duration bound);

// The `auth_state` command: never fails; every problem is one of the state shapes.
rt::Task<nlohmann::json> auth_state(SessionManager session, AuthStateRequest request);

}  // namespace parlino::auth
