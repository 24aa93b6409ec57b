// The statistics commands of the pages: the signed-in account's statistics after a forced sync,
// and the feedback upload of a history entry.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "account/statistics_service.h"
#include "core/task.h"
#include "history/store.h"
#include "locale/message.h"
#include "shell/dispatcher.h"

namespace parlino::app {

// {"account_id", "data", "stale"}: the cached snapshot's view object after a forced sync; `stale`
// when the sync failed or no account identity was available. Errors are plain text.
rt::Task<std::expected<nlohmann::json, std::string>> ui_account_statistics(
    std::shared_ptr<account::statistics::AccountStatistics> statistics);

// The UiError of a failed feedback upload: a backend answer by its status (with its code, status and
// diagnostic id), else the chain's message, else "native.app.action_failed".
locale::UiError feedback_ui_error(const Error& error);

// {"id", "ticket_no"} of the uploaded feedback, or the UiError of feedback_ui_error.
rt::Task<std::expected<nlohmann::json, locale::UiError>> ui_submit_history_feedback(
    history::HistoryStore store, std::shared_ptr<auth::SessionManager> session,
    std::shared_ptr<auth::AuthManager> auth, nlohmann::json meta, std::optional<std::int64_t> history_id,
    std::optional<std::int64_t> audio_history_id);

void register_statistics_commands(shell::Dispatcher& d);

}  // namespace parlino::app
