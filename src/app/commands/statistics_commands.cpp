/*
 * Answers the statistics page and sends history feedback to the backend. The statistics path notes
 * the signed-in identity, syncs, checks that the identity is unchanged and then reads the cached
 * snapshot. The feedback path requires a signed-in session, awaits the upload and gives backend
 * status errors a message of their own. Both bodies are coroutines that hold their shared handles
 * by value, and the registered lambdas turn their errors into command errors.
 */
#include "app/commands/statistics_commands.h"

#include <cstdint>

#include "account/access.h"
#include "app/desktop_state.h"
#include "app/ui_error.h"
#include "auth/auth_manager.h"
#include "core/runtime.h"
#include "feedback/feedback.h"
#include "net/backend_error.h"

namespace parlino::app {
namespace {

using nlohmann::json;

// Returns the blocking job's task directly. The job captures copies of the store and the account
// name, so it does not depend on this function's parameters.
rt::Task<Result<std::optional<account::statistics::Snapshot>>> cached_snapshot(history::HistoryStore store,
                                                                               std::string account) {
  auto job = [store, account] { return account::statistics::cached(store, account); };
  return rt::spawn_blocking(std::move(job));
}

// The message of a backend answer to the upload, by its status.
locale::LocalizedMessage feedback_status_message(const net::BackendHttpError& backend) {
  using locale::LocalizedMessage;
  switch (backend.status) {
    case 401: return LocalizedMessage("historyFeedback.errorUnauthorized");
    case 413: return LocalizedMessage(std::string(feedback::kErrorTooLargeId));
    case 415: return LocalizedMessage("historyFeedback.errorUnsupportedType");
    case 422: return LocalizedMessage(std::string(feedback::kErrorInvalidId));
    case 429:
      // A missing wait time, or one of 0, falls through to the message without a number of
      // minutes.
      if (backend.retry_after_secs && *backend.retry_after_secs >= 1) {
        const std::uint64_t seconds = *backend.retry_after_secs;
        // 60 seconds give 1 minute and 61 give 2. Adding the remainder as a separate step avoids
        // the overflow that adding 59 first could cause near the top of the range.
        const std::uint64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);  // rounded up, never wraps
        return LocalizedMessage::with_values("historyFeedback.errorRateLimitedMinutes",
                                             {{"minutes", locale::MessageValue::count(minutes)}});
      }
      return LocalizedMessage("historyFeedback.errorRateLimited");
    default: return LocalizedMessage(std::string(feedback::kErrorGenericId));
  }
}

}  // namespace

// Starts from the general conversion and replaces just the message, and does so only if a backend
// HTTP error is found in the error.
locale::UiError feedback_ui_error(const Error& error) {
  locale::UiError ui = ui_error_ref(error);
  if (const net::BackendHttpError* backend = net::find_backend_http_error(error))
    ui.message = feedback_status_message(*backend);
  return ui;
}

rt::Task<std::expected<json, locale::UiError>> ui_submit_history_feedback(
    history::HistoryStore store, std::shared_ptr<auth::SessionManager> session,
    std::shared_ptr<auth::AuthManager> auth, json meta, std::optional<std::int64_t> history_id,
    std::optional<std::int64_t> audio_history_id) {
  // Must stay ahead of the submit call, which moves the session handle away. Without a sign-in
  // nothing is submitted.
  if (auto signed_in = account::access::require_signed_in(*session); !signed_in)
    co_return std::unexpected(ui_error_ref(signed_in.error()));
  auto submitting = feedback::submit(std::move(store), std::move(session), std::move(auth), std::move(meta),
                                     history_id, audio_history_id);
  auto sent = co_await std::move(submitting);
  if (!sent) co_return std::unexpected(feedback_ui_error(sent.error()));
  co_return json(*sent);
}

rt::Task<std::expected<json, std::string>> ui_account_statistics(
    std::shared_ptr<account::statistics::AccountStatistics> statistics) {
  // The reference stays valid across the awaits below because the coroutine frame holds
  // `statistics`.
  const auth::SessionManager& session = statistics->session();
  auto before = session.statistics_cached_identity();
  // Having no identity at the start is a normal answer with null data; losing it during the sync
  // is an error further down.
  if (!before) co_return json{{"account_id", nullptr}, {"data", nullptr}, {"stale", true}};
  account::statistics::wake()->notify();
  // A failed sync does not end the command: the cached data is still returned, marked as stale.
  const bool stale = !(co_await statistics->sync(true));
  auto after = session.statistics_cached_identity();
  if (!after) co_return std::unexpected(after.error().message());
  // The wait may have spanned an account change. Revision 4 before and 5 after is refused even if
  // the identity is the same, so the page never gets data read across a change.
  if (after->identity != before->identity || after->revision != before->revision)
    co_return std::unexpected(std::string("account changed"));
  auto snapshot = co_await cached_snapshot(statistics->store(), after->identity);
  if (!snapshot) co_return std::unexpected(snapshot.error().message());
  // An account with nothing cached yet gets null data, not an error.
  json data = *snapshot ? json(account::statistics::snapshot_ui(**snapshot)) : json(nullptr);
  co_return json{{"account_id", after->identity}, {"data", std::move(data)}, {"stale", stale}};
}

void register_statistics_commands(shell::Dispatcher& d) {
  using namespace shell;
  d.add(
      "ui_account_statistics", Mode::Async,
      [](std::shared_ptr<account::statistics::AccountStatistics> statistics) -> rt::Task<CommandResult<Json>> {
        auto reading = ui_account_statistics(std::move(statistics));
        auto answer = co_await std::move(reading);
        if (!answer) co_return std::unexpected(CommandError(std::move(answer.error())));
        co_return std::move(*answer);
      },
      state<account::statistics::AccountStatistics>("statistics"));
  // The state names do not follow the parameter names: "auth" is the SessionManager and "account"
  // the AuthManager. The extractors must keep the lambda's parameter order.
  d.add("ui_submit_history_feedback", Mode::Async,
        [](std::shared_ptr<DesktopState> desktop, std::shared_ptr<auth::SessionManager> session,
           std::shared_ptr<auth::AuthManager> auth, Json meta, std::optional<std::int64_t> history_id,
           std::optional<std::int64_t> audio_history_id) -> rt::Task<CommandResult<Json>> {
          // The store is copied into the task, while the session and auth handles are moved.
          auto submitting = ui_submit_history_feedback(desktop->history, std::move(session), std::move(auth),
                                                       std::move(meta), history_id, audio_history_id);
          auto answer = co_await std::move(submitting);
          if (!answer) co_return std::unexpected(CommandError(std::move(answer.error())));
          co_return std::move(*answer);
        },
        state<DesktopState>("state"), state<auth::SessionManager>("auth"), state<auth::AuthManager>("account"),
        arg<Json>("meta"), optional<std::int64_t>("historyId"), optional<std::int64_t>("audioHistoryId"));
}

}  // namespace parlino::app
