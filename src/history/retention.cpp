// History retention: the impact preview, pruning inside a caller's transaction and the removal of
// the pruned audio files after its commit.
#include <array>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "history/assistant_history.h"
#include "history/customer_experience.h"
#include "history/store.h"

namespace parlino::history {
namespace {

// All unprotected rows except the ?1 newest of them; ?2 is the JSON array of protected sessions.
constexpr std::string_view kVictims =
    "SELECT id FROM history WHERE NOT EXISTS (SELECT 1 FROM json_each(?2) WHERE value = history.session_id) "
    "ORDER BY id DESC LIMIT -1 OFFSET ?1";

Result<std::vector<std::string>> collect_texts(sqlite::Connection& connection, std::string_view column,
                                               std::int64_t keep, const std::string& protected_ids) {
  auto stmt = PARLINO_TRY(
      connection.prepare(fmt::format("SELECT {} FROM history WHERE id IN ({})", column, kVictims)));
  PARLINO_TRY(stmt.bind_all(keep, protected_ids));
  std::vector<std::string> out;
  while (PARLINO_TRY(stmt.step())) {
    auto value = PARLINO_TRY(stmt.optional_text(0));
    if (value && !value->empty()) out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace

Result<RetentionImpact> retention_impact(sqlite::Connection& connection, std::uint32_t limit) {
  auto stmt = PARLINO_TRY(connection.prepare(
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN audio_path IS NOT NULL AND audio_path != '' THEN 1 ELSE 0 END), 0) "
      "FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY id DESC LIMIT ?1)"));
  PARLINO_TRY(stmt.bind_all(static_cast<std::int64_t>(limit)));
  PARLINO_TRY(stmt.step());
  return RetentionImpact{PARLINO_TRY(stmt.uint64(0)), PARLINO_TRY(stmt.uint64(1))};
}

Result<nlohmann::json> HistoryStore::history_retention_impact(std::uint32_t limit) const {
  if (limit > kMaxRetention) return fail(std::string(kRetentionOutOfRange));
  auto connection = PARLINO_TRY(connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::deferred(connection));
  auto impact = PARLINO_TRY(retention_impact(connection, limit));
  auto signature = PARLINO_TRY(customer_experience::voice_retention_signature(connection, limit));
  PARLINO_TRY(transaction.commit());
  return nlohmann::json{{"records", impact.records}, {"recordings", impact.recordings}, {"signature", signature}};
}

Result<PruneResult> HistoryStore::prune(FinishingGuards& guards, sqlite::Connection& connection, Retention retention) {
  PARLINO_TRY(prune_assistant_history(connection, retention));
  const auto* count = std::get_if<RetentionCount>(&retention);
  if (count == nullptr) return PruneResult{};

  // Held to the end so no recording becomes protected or unprotected meanwhile.
  std::lock_guard lock(guards.mutex);
  auto protected_ids = nlohmann::json::array();
  if (count->n > 0)
    for (const auto& [session_id, uses] : guards.counts) protected_ids.push_back(session_id);
  const std::string protected_text = protected_ids.dump();
  const auto keep = static_cast<std::int64_t>(count->n);

  PruneResult result;
  result.audio_paths = PARLINO_TRY(collect_texts(connection, "audio_path", keep, protected_text));
  result.session_ids = PARLINO_TRY(collect_texts(connection, "session_id", keep, protected_text));
  const std::array<std::string, 2> removals = {
      fmt::format("UPDATE recording_owners SET discarded=1 WHERE session_id IN "
                  "(SELECT session_id FROM history WHERE id IN ({}))",
                  kVictims),
      fmt::format("DELETE FROM history WHERE id IN ({})", kVictims)};
  for (const auto& sql : removals) {
    auto stmt = PARLINO_TRY(connection.prepare(sql));
    PARLINO_TRY(stmt.bind_all(keep, protected_text));
    PARLINO_TRY(stmt.run());
  }
  return result;
}

}  // namespace parlino::history
