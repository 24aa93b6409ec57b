/*
 * Answers a page's request for account statistics by syncing first and then reading the cached
 * snapshot into a view object. The account identity is taken before the sync and again after it,
 * and data is returned only when both readings match, so one account's figures never go out under
 * another's id. The command registration binds this coroutine to the managed "statistics" state.
 */
#include "app/statistics_commands.h"

#include "core/runtime.h"

namespace parlino::app {
namespace {

using nlohmann::json;

rt::Task<Result<std::optional<account_statistics::Snapshot>>> cached_snapshot(history::HistoryStore store,
                                                                              std::string account) {
  // The job owns copies of the store and the account, so it does not depend on the caller's
  // variables while it runs on the blocking pool.
  auto job = [store, account] { return account_statistics::cached(store, account); };
  return rt::spawn_blocking(std::move(job));
}

}  // namespace

rt::Task<std::expected<json, std::string>> ui_account_statistics(
    std::shared_ptr<account_statistics::AccountStatistics> statistics) {
  const auth::SessionManager& session = statistics->session();
  auto before = session.statistics_cached_identity();
  // Having no identity is a normal answer, not an error: null id, null data, stale true, and no
  // sync is tried.
  if (!before) co_return json{{"account_id", nullptr}, {"data", nullptr}, {"stale", true}};
  account_statistics::wake()->notify();
  // A failed sync only sets stale; the snapshot already cached is still read and returned.
  const bool stale = !(co_await statistics->sync(true));
  auto after = session.statistics_cached_identity();
  if (!after) co_return std::unexpected(after.error().message());
  // The same identity under another revision counts as a change too.
  if (after->identity != before->identity || after->revision != before->revision)
    co_return std::unexpected(std::string("account changed"));
  auto snapshot = co_await cached_snapshot(statistics->store(), after->identity);
  if (!snapshot) co_return std::unexpected(snapshot.error().message());
  // With nothing cached, "data" is null while "account_id" is still filled in.
  json data = *snapshot ? json(account_statistics::snapshot_ui(**snapshot)) : json(nullptr);
  co_return json{{"account_id", after->identity}, {"data", std::move(data)}, {"stale", stale}};
}

void register_statistics_commands(shell::Dispatcher& d) {
  using namespace shell;
  d.add("ui_account_statistics", Mode::Async,
        [](std::shared_ptr<account_statistics::AccountStatistics> statistics) -> rt::Task<CommandResult<Json>> {
          auto reading = ui_account_statistics(std::move(statistics));
          auto answer = co_await std::move(reading);
          if (!answer) co_return std::unexpected(CommandError(std::move(answer.error())));
          co_return std::move(*answer);
        },
        state<account_statistics::AccountStatistics>("statistics"));
}

}  // namespace parlino::app
