/*
 * Reads history pages and entry details from the store on behalf of the cached account. Both
 * readers pass their store call to for_cached_account, which picks the account scope and revision,
 * runs the call under with_stable_account_revision and logs a failure before turning it into a UI
 * error. The registered commands take the store from the desktop state and differ from the plain
 * functions just in their error type.
 */
#include "app/history_commands.h"

#include "app/desktop_state.h"
#include "app/log_target.h"
#include "app/ui_error.h"
#include "auth/session_manager.h"
#include "core/log.h"

namespace parlino::app {
namespace {

using nlohmann::json;

// The identity's account and revision; without one, no account at the current revision.
template <class F>
UiAnswer<json> for_cached_account(const auth::SessionManager& account, std::string_view action, F&& work) {
  // The current revision is read first as the fallback. With a cached identity, its own revision
  // replaces it so that scope and revision belong together: a fallback of 7 and an identity at 8
  // give a check against 8. A failed identity lookup is no error here; the scope stays empty.
  std::optional<std::string> scope;
  std::uint64_t revision = account.account_revision();
  if (auto identity = account.statistics_cached_identity()) {
    scope = std::move(identity->identity);
    revision = identity->revision;
  }
  auto answer = account.with_stable_account_revision(revision, [&] { return work(scope); });
  if (!answer) {
    log::warn(kTarget, "history action failed", {{"action", action}, {"error", answer.error().message()}});
    return std::unexpected(ui_error_ref(answer.error()));
  }
  return std::move(*answer);
}

}  // namespace

UiAnswer<json> ui_history_list(const history::HistoryStore& store, const auth::SessionManager& account,
                               std::string_view query, std::optional<std::string_view> cursor, std::uint32_t limit,
                               std::optional<std::string_view> category) {
  return for_cached_account(account, "history_list", [&](const std::optional<std::string>& scope) {
    // A missing category means "all"; query, cursor and limit go to the store as given.
    return store.history_list_for_account(scope, category.value_or("all"), query, cursor, limit);
  });
}

UiAnswer<json> ui_history_detail(const history::HistoryStore& store, const auth::SessionManager& account,
                                 std::string_view id) {
  return for_cached_account(account, "history_detail", [&](const std::optional<std::string>& scope) {
    return store.history_detail_for_account(id, scope);
  });
}

void register_history_commands(shell::Dispatcher& d) {
  using namespace shell;
  using Desktop = std::shared_ptr<DesktopState>;
  using Session = std::shared_ptr<auth::SessionManager>;
  // Captures nothing and is copied into both handlers, which outlive this function.
  auto answer = [](UiAnswer<json> result) -> CommandResult<Json> {
    if (!result) return std::unexpected(CommandError(std::move(result.error())));
    return std::move(*result);
  };
  d.add("ui_history_list", Mode::Task,
        [answer](Desktop s, Session account, std::string query, std::optional<std::string> cursor, std::uint32_t limit,
                 std::optional<std::string> category) {
          // The query, cursor and category are passed as views into the handler's own strings,
          // which live until this blocking call returns.
          return answer(ui_history_list(s->history, *account, query, cursor, limit, category));
        },
        state<DesktopState>("state"), state<auth::SessionManager>("auth"), arg<std::string>("query"),
        optional<std::string>("cursor"), arg<std::uint32_t>("limit"), optional<std::string>("category"));
  d.add("ui_history_detail", Mode::Task,
        [answer](Desktop s, Session account, std::string id) { return answer(ui_history_detail(s->history, *account, id)); },
        state<DesktopState>("state"), state<auth::SessionManager>("auth"), arg<std::string>("id"));
}

}  // namespace parlino::app
