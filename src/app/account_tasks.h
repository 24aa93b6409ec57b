// The shell's background work around the account: recovery of interrupted recordings after an
// account change, the sign-in notice that follows the session notice, and the credential check at
// start-up. All of it runs on the current runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/browser_login/browser_login.h"
#include "auth/session_manager.h"
#include "core/channel.h"
#include "core/runtime.h"
#include "history/events.h"
#include "history/store.h"
#include "shell/shell.h"

namespace parlino::app {

using auth::browser_login::kAccountChangeEvent;

// Whether an `accountchange` payload is a JSON object whose `transition` is true; any other
// payload, text that is not JSON included, is not a transition.
bool is_account_transition(std::string_view payload);

// The start-up recovery of the cached account: archives an ended process left as "<id>.wav.prev"
// are settled, the interrupted recordings of `identity` restored (none without one), then the
// audio of discarded recordings removed; the number restored.
[[nodiscard]] Result<std::size_t> recover_cached_account(const history::HistoryStore& store,
                                                         std::optional<std::string_view> identity);

// For every `accountchange` outside a transition, while an account is signed in and its identity
// is known: restores that account's interrupted recordings.
void listen_for_account_change_recovery(const shell::App& app, history::HistoryStore store,
                                        auth::SessionManager session);

// Restores the interrupted recordings of `identity` on the blocking pool while the account
// revision stays `revision`. A result that arrives after the revision moved is dropped silently;
// otherwise failures are logged and a restored recording makes the pages reload the history.
rt::JoinHandle<void> spawn_account_change_recovery(shell::App app, history::HistoryStore store,
                                                   auth::SessionManager session, std::string identity,
                                                   std::uint64_t revision);

// Fills the home view's summaries that an upgrade left incomplete, a batch at a time on the
// blocking pool; once a batch was added and none is missing, makes the pages reload the history.
// Then fills the history search index the same way. A failure is logged and the rest waits for
// the next start.
rt::JoinHandle<void> spawn_summary_backfill(shell::App app, history::HistoryStore store);

// Hands the session notice to `show` (true: a new sign-in is needed) now and after every change,
// until the notice's sender is gone.
rt::JoinHandle<void> spawn_session_notice_forwarder(rt::WatchReceiver<bool> notice, std::function<void(bool)> show);

// With ready credential storage and a saved refresh token, refreshes the access token once; then,
// for a signed-in account, emits `accountchange` {"transition": false} to listeners and pages.
rt::JoinHandle<void> spawn_startup_credentials(shell::App app, auth::SessionManager session);

}  // namespace parlino::app
