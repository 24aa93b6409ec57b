/*
 * Creates the table that ties a text transform to its history row, and rewrites listed entries of
 * that kind from it. Entries are changed in place: the stored texts and names replace what the
 * entry held, and members that only make sense for recordings are blanked. An entry that belongs
 * to another account, or to none given, fails the whole call.
 */
#include "history/text_transforms.h"

#include <nlohmann/json.hpp>

#include "history/decoration.h"

namespace parlino::history::text_transforms {

// The primary key allows one transform per history row, and the UNIQUE pair keeps an account from
// storing the same request id twice.
Result<void> initialize(sqlite::Connection& connection) {
  return connection.execute(R"sql(
CREATE TABLE IF NOT EXISTS history_text_transforms (
  history_id INTEGER PRIMARY KEY REFERENCES history(id) ON DELETE CASCADE,
  account TEXT NOT NULL,
  request_id TEXT NOT NULL,
  transform_id TEXT NOT NULL,
  transform_name TEXT NOT NULL,
  request_fingerprint TEXT NOT NULL,
  UNIQUE(account, request_id)
)
)sql");
}

Result<void> decorate_text_transforms(sqlite::Connection& connection, std::vector<nlohmann::json>& entries,
                                      std::optional<std::string_view> account) {
  // Prepared at the first transform entry and reused for the others; a list without transforms
  // never touches the database.
  std::optional<sqlite::Statement> query;
  for (auto& entry : entries) {
    auto source = entry.find("source");
    if (source == entry.end() || !source->is_string() || source->get_ref<const std::string&>() != "text_transform")
      continue;
    auto id_member = entry.find("id");
    const auto id = id_member == entry.end() ? std::nullopt : entry_id_of(*id_member);
    // Errors leave the entries before this one already rewritten, so a caller must not use the
    // list after a failure.
    if (!id) return fail("history entry ID is invalid");
    if (!query)
      query = PARLINO_TRY(connection.prepare(
          "SELECT transform.account, transform.transform_id, transform.transform_name, history.raw_text, "
          "history.clean_text FROM history_text_transforms AS transform JOIN history ON history.id = "
          "transform.history_id WHERE transform.history_id = ?1 AND history.source = 'text_transform'"));
    // SQLite refuses new bindings on a statement that has been stepped and not reset, which is its
    // state from the second transform entry on.
    PARLINO_TRY(query->reset());
    PARLINO_TRY(query->bind_all(*id));
    if (!PARLINO_TRY(query->step())) return fail("text transform metadata is unavailable");
    const std::string owner = PARLINO_TRY(query->text(0));
    // Without an account no owner can match, so a list that holds a transform fails then.
    if (!account || *account != owner) return fail("history entry is unavailable for this account");
    const std::string clean_text = PARLINO_TRY(query->text(4));
    entry["kind"] = "transform";
    entry["history_category"] = "transform";
    entry["transform_id"] = PARLINO_TRY(query->text(1));
    entry["transform_name"] = PARLINO_TRY(query->text(2));
    entry["raw_text"] = PARLINO_TRY(query->text(3));
    entry["clean_text"] = clean_text;
    entry["display_text"] = clean_text;
    entry["text_source"] = "clean";
    entry["has_audio"] = false;
    entry["duration_ms"] = 0;
    // Set to null rather than erased, so the members exist in every transform entry.
    for (auto key : {"output_mode", "target_language", "recording_output_mode", "recording_target_language",
                     "recording_entry_kind", "selected_version_id", "cleanup_mode"})
      entry[key] = nullptr;
    entry["output_versions"] = nlohmann::json::array();
  }
  return {};
}

}  // namespace parlino::history::text_transforms
