// The interface state of one account: settings, statistics, activity and a page of history.
#include <nlohmann/json.hpp>

#include "history/entries.h"
#include "history/external.h"
#include "history/store.h"
#include "history/ui_settings.h"

namespace parlino::history {
namespace {

constexpr std::string_view kAppVersion = "0.1.20";
#ifndef PARLINO_BUILD_ID
#define PARLINO_BUILD_ID "00000000-0"
#endif
constexpr std::string_view kBuildId = PARLINO_BUILD_ID;

constexpr std::string_view kPageQuery =
    "SELECT id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, duration_ms, "
    "error_code, CASE WHEN audio_path IS NOT NULL AND audio_path != '' THEN 1 ELSE 0 END, retry_raw_text, source, "
    "processing_stage FROM history WHERE {0} AND source <> 'assistant_draft' ORDER BY id DESC LIMIT ?1 OFFSET ?2";

constexpr std::string_view kStatsQuery =
    "SELECT COUNT(CASE WHEN status = 'completed' THEN 1 END), "
    "COALESCE(SUM(CASE WHEN status = 'completed' THEN dictated_text_units(clean_text) ELSE 0 END), 0), "
    "COUNT(DISTINCT CASE WHEN status = 'completed' THEN target_app END), "
    "COALESCE(SUM(CASE WHEN status = 'completed' AND date(created_at, 'localtime') = date('now', 'localtime') "
    "THEN dictated_text_units(clean_text) ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status = 'completed' AND date(created_at, 'localtime') = date('now', 'localtime') "
    "THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status = 'completed' THEN duration_ms ELSE 0 END), 0) "
    "FROM history WHERE source <> 'text_transform' AND source <> 'assistant_draft' AND {0}";

constexpr std::string_view kAssistantCounters =
    "SELECT (SELECT COUNT(*) FROM assistant_qa_messages WHERE role = 'user'), "
    "(SELECT COUNT(*) FROM assistant_qa_contexts)";

constexpr std::string_view kActivityQuery =
    "SELECT activity_day, SUM(voice_count), SUM(assistant_count) FROM ( "
    "SELECT date(created_at, 'localtime') AS activity_day, COUNT(*) AS voice_count, 0 AS assistant_count "
    "FROM history WHERE status = 'completed' AND source <> 'text_transform' AND source <> 'assistant_draft' AND {0} "
    "GROUP BY activity_day UNION ALL "
    "SELECT date(created_at, 'localtime') AS activity_day, 0 AS voice_count, COUNT(*) AS assistant_count "
    "FROM assistant_qa_messages WHERE role = 'user' GROUP BY activity_day ) "
    "WHERE activity_day IS NOT NULL GROUP BY activity_day ORDER BY activity_day";

Result<std::vector<nlohmann::json>> history_page(sqlite::Connection& connection, std::uint32_t limit,
                                                 std::uint32_t offset, std::optional<std::string_view> account) {
  auto stmt = PARLINO_TRY(connection.prepare(
      fmt::format(fmt::runtime(kPageQuery), account_visible_predicate("history", "?3", "AND owner.discarded=0"))));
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

Result<nlohmann::json> statistics(sqlite::Connection& connection, std::optional<std::string_view> account) {
  auto stmt = PARLINO_TRY(
      connection.prepare(fmt::format(fmt::runtime(kStatsQuery), history_account_visible_predicate())));
  PARLINO_TRY(stmt.bind_all(account));
  PARLINO_TRY(stmt.step());
  nlohmann::json stats = nlohmann::json::object();
  stats["total_entries"] = PARLINO_TRY(stmt.int64(0));
  stats["total_characters"] = PARLINO_TRY(stmt.int64(1));
  stats["target_apps"] = PARLINO_TRY(stmt.int64(2));
  stats["today_characters"] = PARLINO_TRY(stmt.int64(3));
  stats["today_entries"] = PARLINO_TRY(stmt.int64(4));
  stats["total_duration_ms"] = PARLINO_TRY(stmt.int64(5));
  return stats;
}

Result<nlohmann::json> assistant_counters(sqlite::Connection& connection) {
  auto stmt = PARLINO_TRY(connection.prepare(kAssistantCounters));
  PARLINO_TRY(stmt.step());
  return nlohmann::json{{"questions", PARLINO_TRY(stmt.int64(0))}, {"contexts", PARLINO_TRY(stmt.int64(1))}};
}

Result<nlohmann::json> activity_days(sqlite::Connection& connection, std::optional<std::string_view> account) {
  auto stmt = PARLINO_TRY(
      connection.prepare(fmt::format(fmt::runtime(kActivityQuery), history_account_visible_predicate())));
  PARLINO_TRY(stmt.bind_all(account));
  auto days = nlohmann::json::array();
  while (PARLINO_TRY(stmt.step())) {
    auto voice = PARLINO_TRY(stmt.int64(1));
    auto assistant = PARLINO_TRY(stmt.int64(2));
    days.push_back({{"date", PARLINO_TRY(stmt.text(0))}, {"voice", voice}, {"assistant", assistant},
                    {"total", voice + assistant}});
  }
  return days;
}

}  // namespace

Result<nlohmann::json> HistoryStore::ui_state_for_account(std::string_view display_name, std::string_view product_id,
                                                          std::uint32_t limit, std::uint32_t offset,
                                                          std::optional<std::string_view> account) const {
  auto connection = PARLINO_TRY(connect());
  // Never committed: repairs that the reads make do not outlive this snapshot.
  auto transaction = PARLINO_TRY(sqlite::Transaction::deferred(connection));
  auto rows = PARLINO_TRY(history_page(connection, limit, offset, account));
  PARLINO_TRY(external::attach_output_versions(connection, rows));
  PARLINO_TRY(external::decorate_history_entries(connection, rows, account));
  PARLINO_TRY(register_dictated_text_units(connection));
  auto stats = PARLINO_TRY(statistics(connection, account));
  auto assistant = PARLINO_TRY(assistant_counters(connection));
  auto activity = PARLINO_TRY(activity_days(connection, account));
  auto settings = PARLINO_TRY(read_ui_settings(connection));
  transaction.rollback();

  const bool has_more = rows.size() == limit;
  nlohmann::json state = nlohmann::json::object();
  state["app_version"] = kAppVersion;
  state["brand"] = {{"display_name", display_name}, {"product_id", product_id}};
  state["build_id"] = kBuildId;
  state["dashboard"] = {{"activity_days", std::move(activity)}, {"assistant", std::move(assistant)},
                        {"tool_tasks_available", false}};
  state["history"] = std::move(rows);
  state["page"] = {{"limit", limit}, {"offset", offset}, {"has_more", has_more}};
  state["settings_revision"] = settings.contains("settings_revision") ? settings["settings_revision"] : nullptr;
  state["settings"] = std::move(settings);
  state["stats"] = std::move(stats);
  return state;
}

}  // namespace parlino::history
