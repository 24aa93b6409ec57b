// The display options of an entry: original text, audio panel and selected output version.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/store.h"

namespace parlino::history {
namespace {

using nlohmann::json;

// The updates below change nothing when the row is missing, and they report no error for that.
// This call must come before them. An existing row keeps the options it already has.
Result<void> ensure_view_row(sqlite::Connection& connection, std::int64_t id) {
  auto insert = PARLINO_TRY(connection.prepare("INSERT OR IGNORE INTO history_view_state(history_id) VALUES(?1)"));
  PARLINO_TRY(insert.bind_all(id));
  return insert.run();
}

// A column name cannot be a bound parameter, so `key` becomes part of the SQL text. Callers pass
// their own literals and not a key taken from the JSON. The flag is stored as 0 or 1.
Result<void> store_flag(sqlite::Connection& connection, std::int64_t id, std::string_view key, bool value) {
  // `key` is one of the two fixed column names.
  auto update = PARLINO_TRY(connection.prepare(fmt::format("UPDATE history_view_state SET {}=?2 WHERE history_id=?1", key)));
  PARLINO_TRY(update.bind_all(id, static_cast<std::int64_t>(value)));
  return update.run();
}

// Stricter than `apply_history_view_state`: one key other than show_original refuses the whole
// change before a connection is opened. An empty object succeeds without touching the database.
Result<void> apply_transform_view_state(const HistoryStore& store, std::int64_t id, const json& changes) {
  if (!changes.is_object()) return fail("history view changes must be an object");
  for (const auto& [key, value] : changes.items())
    if (key != "show_original") return fail("text transforms do not have recording controls or output versions");
  auto it = changes.find("show_original");
  if (it == changes.end()) return {};
  if (!it->is_boolean()) return fail("show_original must be a boolean");
  auto connection = PARLINO_TRY(store.connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::deferred(connection));
  PARLINO_TRY(ensure_view_row(connection, id));
  PARLINO_TRY(store_flag(connection, id, "show_original", it->get<bool>()));
  return transaction.commit();
}

}  // namespace

// The write lock is taken before the existence check, so the entry cannot be deleted between the
// check and the updates. Changes that are not an object set no option and only make sure the row
// exists.
Result<void> HistoryStore::apply_history_view_state(std::int64_t id, const json& changes) const {
  auto connection = PARLINO_TRY(connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  auto exists = PARLINO_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM history WHERE id=?1)"));
  PARLINO_TRY(exists.bind_all(id));
  PARLINO_TRY(exists.step());
  if (PARLINO_TRY(exists.int64(0)) == 0) return fail("history entry does not exist");
  PARLINO_TRY(ensure_view_row(connection, id));
  if (changes.is_object()) {
    // Flags are written as they are found, and a later error returns before the commit. With
    // show_audio true and selected_version_id 5, the flag is written, the id fails its type check,
    // and neither is kept.
    for (std::string_view key : {"show_original", "show_audio"}) {
      auto it = changes.find(key);
      if (it == changes.end()) continue;
      if (!it->is_boolean()) return fail(fmt::format("{} must be a boolean", key));
      PARLINO_TRY(store_flag(connection, id, key, it->get<bool>()));
    }
    if (auto it = changes.find("selected_version_id"); it != changes.end()) {
      if (!it->is_string()) return fail("selected version id must be a string");
      const std::string version = it->get<std::string>();
      // The version is looked up together with the entry id, so an id that exists under another
      // entry is refused.
      auto owned = PARLINO_TRY(connection.prepare(
          "SELECT EXISTS(SELECT 1 FROM history_output_versions WHERE history_id=?1 AND id=?2)"));
      PARLINO_TRY(owned.bind_all(id, version));
      PARLINO_TRY(owned.step());
      if (PARLINO_TRY(owned.int64(0)) == 0) return fail("history version does not belong to this entry");
      auto update = PARLINO_TRY(
          connection.prepare("UPDATE history_view_state SET selected_version_id=?2 WHERE history_id=?1"));
      PARLINO_TRY(update.bind_all(id, version));
      PARLINO_TRY(update.run());
    }
  }
  return transaction.commit();
}

// The entry is read first because its kind decides which rules apply, and an error from that read
// ends the call before any write. A missing kind, or one that is not a string, counts as a
// recording. The second read returns the entry with the new options.
Result<json> HistoryStore::history_view_state_for_account(std::int64_t id, const json& changes,
                                                          std::optional<std::string_view> account) const {
  const std::string id_text = std::to_string(id);
  auto detail = PARLINO_TRY(history_detail_for_account(id_text, account));
  auto kind = detail.find("kind");
  if (kind != detail.end() && kind->is_string() && kind->get<std::string>() == "transform")
    PARLINO_TRY(apply_transform_view_state(*this, id, changes));
  else
    PARLINO_TRY(apply_history_view_state(id, changes));
  return history_detail_for_account(id_text, account);
}

}  // namespace parlino::history
