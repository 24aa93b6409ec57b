// The interface state of one account: settings, statistics, activity and a page of history.
#include <nlohmann/json.hpp>

#include "core/build_id.h"
#include "core/running_release.h"
#include "core/log.h"
#include "history/entries.h"
#include "history/decoration.h"
#include "history/output_versions.h"
#include "history/store.h"
#include "history/summaries.h"
#include "history/ui_settings.h"

namespace parlino::history {
namespace {


// Two scalar subqueries give one row even when both tables are empty, so a single step is enough
// to read both counts. Neither count depends on an account.
constexpr std::string_view kAssistantCounters =
    "SELECT (SELECT COUNT(*) FROM assistant_qa_messages WHERE role = 'user'), "
    "(SELECT COUNT(*) FROM assistant_qa_contexts)";

// Columns are read by position, so the order 0 to 13 here must match the select list of
// `summaries::kPageQuery`, and the bind order of limit, offset and account must match its
// parameters. An offset past the last entry gives an empty vector, not an error.
Result<std::vector<nlohmann::json>> history_page(sqlite::Connection& connection, std::uint32_t limit,
                                                 std::uint32_t offset, std::optional<std::string_view> account) {
  auto stmt = PARLINO_TRY(connection.prepare(summaries::kPageQuery));
  PARLINO_TRY(stmt.bind_all(static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset), account));
  std::vector<nlohmann::json> rows;
  while (PARLINO_TRY(stmt.step())) {
    nlohmann::json row = nlohmann::json::object();
    row["id"] = PARLINO_TRY(stmt.int64(0));
    row["created_at"] = PARLINO_TRY(stmt.text(1));
    row["raw_text"] = PARLINO_TRY(stmt.text(2));
    row["clean_text"] = PARLINO_TRY(stmt.text(3));
    row["target_app"] = PARLINO_TRY(stmt.text(4));
    row["delivery_method"] = PARLINO_TRY(stmt.text(5));
    // A missing session stays null in the JSON, while a null in the other optional columns becomes
    // an empty string. Readers can rely on those being strings.
    auto session_id = PARLINO_TRY(stmt.optional_text(6));
    row["session_id"] = session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr);
    row["status"] = PARLINO_TRY(stmt.text(7));
    row["duration_ms"] = PARLINO_TRY(stmt.int64(8));
    row["error_code"] = PARLINO_TRY(stmt.optional_text(9)).value_or("");
    row["has_audio"] = PARLINO_TRY(stmt.int64(10)) != 0;
    row["retry_raw_text"] = PARLINO_TRY(stmt.optional_text(11)).value_or("");
    row["source"] = PARLINO_TRY(stmt.text(12));
    row["processing_stage"] = PARLINO_TRY(stmt.optional_text(13)).value_or("");
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<nlohmann::json> assistant_counters(sqlite::Connection& connection) {
  auto stmt = PARLINO_TRY(connection.prepare(kAssistantCounters));
  PARLINO_TRY(stmt.step());
  const auto questions = PARLINO_TRY(stmt.int64(0));
  const auto contexts = PARLINO_TRY(stmt.int64(1));
  return nlohmann::json{{"questions", questions}, {"contexts", contexts}};
}

}  // namespace

Result<nlohmann::json> HistoryStore::ui_state_for_account(std::string_view display_name, std::string_view product_id,
                                                          std::uint32_t limit, std::uint32_t offset,
                                                          std::optional<std::string_view> account) const {
  auto connection = PARLINO_TRY(connect());
  // Units of rows written since the last call are measured once and kept. This never waits for
  // another writer: when the write lock is taken, the snapshot measures them itself.
  if (PARLINO_TRY(summaries::text_units_pending(connection))) {
    // The lambda gives PARLINO_TRY its own function to return from. A failure in here ends the
    // fill, not the whole call.
    auto fill = [&]() -> Result<void> {
      PARLINO_TRY(connection.set_busy_timeout(std::chrono::milliseconds(0)));
      auto transaction = sqlite::Transaction::immediate(connection);
      // The zero timeout is meant for taking the write lock alone. It is put back before the
      // result is checked, so the connection has its normal timeout again when the lock was busy
      // too.
      PARLINO_TRY(connection.set_busy_timeout(kBusyTimeout));
      if (!transaction) return fail(std::move(transaction.error()));
      PARLINO_TRY(summaries::fill_text_units(connection));
      return transaction->commit();
    };
    if (auto filled = fill(); !filled)
      log::debug(kLogTarget, "text units not stored", {{"error", filled.error().message()}});
  }
  // Never committed: repairs that the reads make do not outlive this snapshot.
  auto transaction = PARLINO_TRY(sqlite::Transaction::deferred(connection));
  // All reads from here to the rollback share one transaction, so the page, the statistics and the
  // settings describe the same state of the database. The page comes first because the next two
  // calls work on its rows.
  auto rows = PARLINO_TRY(history_page(connection, limit, offset, account));
  PARLINO_TRY(output_versions::attach_batch(connection, rows));
  PARLINO_TRY(decorate_history_entries(connection, rows, account));
  auto stats = PARLINO_TRY(summaries::statistics(connection, account));
  auto assistant = PARLINO_TRY(assistant_counters(connection));
  auto activity = PARLINO_TRY(summaries::activity_days(connection, account));
  auto settings = PARLINO_TRY(read_ui_settings(connection));
  transaction.rollback();

  // Taken before `rows` is moved into the state. No total is counted: with a limit of 50, 50 rows
  // give true and 49 give false. A last page that is exactly full therefore also gives true, and
  // the page after it is empty.
  const bool has_more = rows.size() == limit;
  nlohmann::json state = nlohmann::json::object();
  state["app_version"] = running_release().version;
  state["brand"] = {{"display_name", display_name}, {"product_id", product_id}};
  state["build_id"] = build_id();
  state["dashboard"] = {{"activity_days", std::move(activity)}, {"assistant", std::move(assistant)},
                        {"tool_tasks_available", false}};
  state["history"] = std::move(rows);
  state["page"] = {{"limit", limit}, {"offset", offset}, {"has_more", has_more}};
  // Copied out of `settings` before the next line moves that object away. Swapping the two lines
  // would lose the revision. It is null when the settings carry none.
  state["settings_revision"] = settings.contains("settings_revision") ? settings["settings_revision"] : nullptr;
  state["settings"] = std::move(settings);
  state["stats"] = std::move(stats);
  return state;
}

}  // namespace parlino::history
