/*
 * Saves an assistant question with its answer as a row of assistant_history, and reads rows back
 * as JSON for lists, counts and single lookups. A save holds one write transaction from reading
 * the retention setting through the insert and the pruning to the commit. Sources are stored as
 * JSON text and parsed again on read. The reads that return entries share one column list, and
 * assistant_history_value takes its values from it by position, so the two must change together.
 * Accounts are compared with IS, so an absent account selects the rows whose account is NULL.
 */
#include "history/assistant_history.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "core/uuid.h"
#include "history/decoration.h"
#include "history/durability_support.h"
#include "history/store.h"

namespace parlino::history {
namespace {

using nlohmann::json;

constexpr std::string_view kColumns = "id, created_at, question, answer, sources_json, thinking_ms, status";

// The first of the two names that holds a string wins. A null or a number under `key` is passed
// over like a missing member, so the alias still gets its turn; with neither, the result is empty.
std::string text_member(const json& j, std::string_view key, std::string_view alias = {}) {
  for (auto name : {key, alias}) {
    if (name.empty()) continue;
    auto it = j.find(name);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AssistantSourceRecord& s) {
  j = nlohmann::ordered_json::object();
  j["index"] = s.index;
  j["title"] = s.title;
  j["url"] = s.url;
  j["site_name"] = s.site_name;
  j["snippet"] = s.snippet;
  j["icon"] = s.icon;
  j["published_at"] = s.published_at ? nlohmann::ordered_json(*s.published_at) : nlohmann::ordered_json(nullptr);
}

void from_json(const json& j, AssistantSourceRecord& s) {
  s = AssistantSourceRecord{};
  if (!j.is_object()) return;
  // A negative, fractional or too large number leaves the index at 0. The range check comes before
  // the narrowing: 4294967297 would otherwise turn into 1.
  if (auto it = j.find("index"); it != j.end() && it->is_number_unsigned() &&
                                 it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    s.index = it->get<std::uint32_t>();
  s.title = text_member(j, "title");
  s.url = text_member(j, "url");
  s.site_name = text_member(j, "site_name", "siteName");
  s.snippet = text_member(j, "snippet");
  s.icon = text_member(j, "icon");
  for (auto key : {"published_at", "publishedAt"}) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) {
      s.published_at = it->get<std::string>();
      break;
    }
  }
}

Result<json> assistant_history_value(const sqlite::Statement& row) {
  const std::string id = PARLINO_TRY(row.text(0));
  const std::string created_at = PARLINO_TRY(row.text(1));
  const std::string question = PARLINO_TRY(row.text(2));
  // Parsing runs without exceptions, and text that isn't JSON becomes an empty list, so one
  // damaged row doesn't fail a whole listing.
  json sources = json::parse(PARLINO_TRY(row.text(4)), nullptr, false);
  if (sources.is_discarded()) sources = json::array();
  const auto thinking = PARLINO_TRY(row.optional_int64(5));
  auto answer = PARLINO_TRY(row.text(3));
  auto status = PARLINO_TRY(row.text(6));
  return json{{"answer", std::move(answer)},
              {"created_at", created_at},
              {"display_text", question},
              {"history_category", "assistant"},
              {"id", id},
              {"kind", "assistant"},
              {"last_message_at", created_at},
              {"question", question},
              {"sources", std::move(sources)},
              {"status", std::move(status)},
              {"thinking_ms", thinking ? json(*thinking) : json(nullptr)}};
}

// With n = 2 and rows at 10:00, 10:05 and 10:05, the subselect ranks both 10:05 rows first and the
// 10:00 row is deleted. Accounts aren't told apart, so a busy account can push out another's rows.
// An n of 0 would empty the table.
Result<void> prune_assistant_history(sqlite::Connection& connection, const Retention& retention) {
  const auto* count = std::get_if<RetentionCount>(&retention);
  if (count == nullptr) return {};
  // Times are whole seconds: within one, the later insertion is the newer answer.
  auto stmt = PARLINO_TRY(connection.prepare(
      "DELETE FROM assistant_history WHERE rowid NOT IN "
      "(SELECT rowid FROM assistant_history ORDER BY created_at DESC, rowid DESC LIMIT ?1)"));
  PARLINO_TRY(stmt.bind_all(static_cast<std::int64_t>(count->n)));
  return stmt.run();
}

Result<void> HistoryStore::record_assistant_qa(std::string_view account, std::string_view question,
                                               std::optional<std::string_view> selection, std::string_view answer,
                                               std::span<const AssistantSourceRecord> sources,
                                               std::optional<std::int64_t> thinking_ms,
                                               std::string_view status) const {
  auto connection = PARLINO_TRY(connect());
  // The write lock is taken before the retention setting is read, so no other connection can
  // change the setting between this read and the pruning.
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  const Retention retention = PARLINO_TRY(read_retention(connection));
  if (durability::keeps_nothing(retention)) return {};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& source : sources) list.push_back(source);
  // An absent selection stays absent rather than becoming an empty string. Question and selection
  // are cut to 20000 scalars, while the answer is stored at full length.
  std::optional<std::string_view> cut_selection;
  if (selection) cut_selection = first_scalars(*selection, kAssistantTextMaxScalars);
  auto insert = PARLINO_TRY(connection.prepare(
      "INSERT INTO assistant_history (id, account, created_at, question, selection, answer, sources_json, "
      "thinking_ms, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  PARLINO_TRY(insert.bind_all(Uuid::new_v4().to_string(), account, durability::history_timestamp(),
                              first_scalars(question, kAssistantTextMaxScalars), cut_selection, answer, list.dump(),
                              thinking_ms, status));
  PARLINO_TRY(insert.run());
  PARLINO_TRY(prune_assistant_history(connection, retention));
  return transaction.commit();
}

// Pages by position instead of offset. If the last entry shown had time T and id "m", passing both
// gives the rows at T with an id below "m", then the older ones; without `before_id`, the
// remaining rows at T are skipped. The lower bound is inclusive. The search text is matched
// literally by instr, so % and _ have no special meaning, and an empty text matches all rows.
Result<std::vector<json>> HistoryStore::assistant_history_rows(sqlite::Connection& connection, std::string_view query,
                                                               std::optional<std::string_view> account,
                                                               std::optional<std::string_view> before,
                                                               std::optional<std::string_view> before_id,
                                                               std::optional<std::string_view> lower_bound,
                                                               std::int64_t limit) {
  // The account's index (ensured at every open) whatever planner statistics the file holds: with
  // those of ANALYZE the count read the whole table instead.
  auto stmt = PARLINO_TRY(connection.prepare(fmt::format(
      "SELECT {} FROM assistant_history INDEXED BY idx_assistant_history_account WHERE account IS ?1 "
      "AND (?2 = '' OR instr(lower(question), lower(?2)) > 0 OR instr(lower(answer), lower(?2)) > 0) "
      "AND (?3 IS NULL OR created_at < ?3 OR (?6 IS NOT NULL AND created_at = ?3 AND id < ?6)) "
      "AND (?4 IS NULL OR created_at >= ?4) ORDER BY created_at DESC, id DESC LIMIT ?5",
      kColumns)));
  // Values go in by parameter number, not by their order in the signature: `before_id` is ?6 and
  // so comes last.
  PARLINO_TRY(stmt.bind_all(account, query, before, lower_bound, limit, before_id));
  std::vector<json> rows;
  while (PARLINO_TRY(stmt.step())) rows.push_back(PARLINO_TRY(assistant_history_value(stmt)));
  return rows;
}

// Repeats the account and search conditions of assistant_history_rows without its time bounds, so
// the total covers all pages; a change to the search belongs in both.
Result<std::int64_t> HistoryStore::assistant_history_count(sqlite::Connection& connection,
                                                           std::optional<std::string_view> account,
                                                           std::string_view query) {
  // The account's index, as above.
  auto stmt = PARLINO_TRY(connection.prepare(
      "SELECT COUNT(*) FROM assistant_history INDEXED BY idx_assistant_history_account WHERE account IS ?1 "
      "AND (?2 = '' OR instr(lower(question), lower(?2)) > 0 OR instr(lower(answer), lower(?2)) > 0)"));
  PARLINO_TRY(stmt.bind_all(account, query));
  PARLINO_TRY(stmt.step());
  return stmt.int64(0);
}

Result<std::vector<json>> HistoryStore::recent_assistant_qa(std::optional<std::string_view> account,
                                                            std::uint32_t limit) const {
  // Refuses 0 and 51 before a connection is opened, rather than clamping them.
  if (limit < 1 || limit > kRecentAssistantMax) return fail("assistant limit is out of range");
  auto connection = PARLINO_TRY(connect());
  return assistant_history_rows(connection, "", account, std::nullopt, std::nullopt, std::nullopt, limit);
}

// An id saved under another account gives the same error as an unknown id.
Result<json> HistoryStore::assistant_history_entry(std::string_view id, std::optional<std::string_view> account) const {
  auto connection = PARLINO_TRY(connect());
  auto stmt = PARLINO_TRY(
      connection.prepare(fmt::format("SELECT {} FROM assistant_history WHERE id = ?1 AND account IS ?2", kColumns)));
  PARLINO_TRY(stmt.bind_all(id, account));
  if (!PARLINO_TRY(stmt.step())) return fail("saved answer does not exist");
  return assistant_history_value(stmt);
}

}  // namespace parlino::history
