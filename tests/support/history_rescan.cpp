/*
 * Computes the home view from the stored rows with three queries: a page of ids, one row of totals
 * and the counts per day. They run on the caller's connection inside one read transaction, and the
 * first error ends the function and is returned.
 */
#include "support/history_rescan.h"

#include <fmt/format.h>

#include "history/entries.h"

namespace parlino::test {
namespace {

// {0} is replaced by the account predicate before preparing, while ?1 to ?3 are bound values.
// Unlike the two queries below, the page keeps 'text_transform' rows.
constexpr std::string_view kPage =
    "SELECT id FROM history WHERE {0} AND source <> 'assistant_draft' ORDER BY id DESC LIMIT ?1 OFFSET ?2";
// Completion is tested inside each aggregate and not in WHERE. A CASE without ELSE yields NULL,
// which COUNT skips, and COALESCE turns the NULL sum of an empty history into 0.
constexpr std::string_view kStats =
    "SELECT COUNT(CASE WHEN status = 'completed' THEN 1 END), "
    "COALESCE(SUM(CASE WHEN status = 'completed' THEN dictated_text_units(clean_text) ELSE 0 END), 0), "
    "COUNT(DISTINCT CASE WHEN status = 'completed' THEN target_app END), "
    "COALESCE(SUM(CASE WHEN status = 'completed' AND date(created_at, 'localtime') = date('now', 'localtime') "
    "THEN dictated_text_units(clean_text) ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status = 'completed' AND date(created_at, 'localtime') = date('now', 'localtime') "
    "THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status = 'completed' THEN duration_ms ELSE 0 END), 0) "
    "FROM history WHERE source <> 'text_transform' AND source <> 'assistant_draft' AND {0}";
// Each half fills the other's column with 0, so the outer sums merge them by day: 3 dictations and
// 2 questions on one day give the rows (day, 3, 0) and (day, 0, 2), summed to (day, 3, 2). A day
// with only one kind still appears.
constexpr std::string_view kActivity =
    "SELECT activity_day, SUM(voice_count), SUM(assistant_count) FROM ( "
    "SELECT date(created_at, 'localtime') AS activity_day, COUNT(*) AS voice_count, 0 AS assistant_count "
    "FROM history WHERE status = 'completed' AND source <> 'text_transform' AND source <> 'assistant_draft' AND {0} "
    "GROUP BY activity_day UNION ALL "
    "SELECT date(created_at, 'localtime') AS activity_day, 0 AS voice_count, COUNT(*) AS assistant_count "
    "FROM assistant_qa_messages WHERE role = 'user' GROUP BY activity_day ) "
    "WHERE activity_day IS NOT NULL GROUP BY activity_day ORDER BY activity_day";

}  // namespace

Result<RescannedView> rescan_home_view(sqlite::Connection& connection, std::uint32_t limit, std::uint32_t offset,
                                       std::optional<std::string_view> account) {
  // Has to come before the statistics are prepared, since SQLite refuses to prepare a statement
  // that calls an unknown function.
  PARLINO_TRY(history::register_dictated_text_units(connection));
  // Holds one snapshot for all three queries; without it a write from another connection between
  // them could make the page and the totals disagree.
  auto transaction = PARLINO_TRY(sqlite::Transaction::deferred(connection));
  RescannedView view;
  auto page = PARLINO_TRY(connection.prepare(fmt::format(
      fmt::runtime(kPage), history::account_visible_predicate("history", "?3", "AND owner.discarded=0"))));
  // The order matters: limit is ?1, offset ?2 and the account ?3, the number given to the
  // predicate above.
  PARLINO_TRY(page.bind_all(std::int64_t{limit}, std::int64_t{offset}, account));
  while (PARLINO_TRY(page.step())) view.page.push_back(PARLINO_TRY(page.int64(0)));

  auto stats = PARLINO_TRY(
      connection.prepare(fmt::format(fmt::runtime(kStats), history::history_account_visible_predicate())));
  PARLINO_TRY(stats.bind_all(account));
  // An aggregate without GROUP BY yields exactly one row, even for an empty history, so whether a
  // row came is not checked.
  PARLINO_TRY(stats.step());
  view.stats = {{"total_entries", PARLINO_TRY(stats.int64(0))},    {"total_characters", PARLINO_TRY(stats.int64(1))},
                {"target_apps", PARLINO_TRY(stats.int64(2))},      {"today_characters", PARLINO_TRY(stats.int64(3))},
                {"today_entries", PARLINO_TRY(stats.int64(4))},    {"total_duration_ms", PARLINO_TRY(stats.int64(5))}};

  auto activity = PARLINO_TRY(
      connection.prepare(fmt::format(fmt::runtime(kActivity), history::history_account_visible_predicate())));
  PARLINO_TRY(activity.bind_all(account));
  view.activity = nlohmann::json::array();
  while (PARLINO_TRY(activity.step())) {
    auto voice = PARLINO_TRY(activity.int64(1));
    auto assistant = PARLINO_TRY(activity.int64(2));
    view.activity.push_back({{"date", PARLINO_TRY(activity.text(0))}, {"voice", voice}, {"assistant", assistant},
                             {"total", voice + assistant}});
  }
  // Nothing was written, so the rollback only ends the snapshot.
  transaction.rollback();
  return view;
}

}  // namespace parlino::test
