// History rows of recordings that end outside the voice-finish commit, and their failure details.
#include "history/durability_support.h"
#include "history/external.h"
#include "history/recovery.h"
#include "history/store.h"
#include "history/voice_finish.h"
#include "core/uuid.h"
#include "productivity/cache.h"
#include "productivity/local_state.h"

namespace parlino::history {

// Ends a recording's row in one transaction: the row is updated if the session has one and
// inserted otherwise, then retention is applied. Success does not prove that a row exists. The
// call also succeeds without writing when retention keeps nothing, or when the capture was
// discarded.
Result<void> HistoryStore::finalize_session(std::string_view recording_id, std::string_view raw_text,
                                            std::string_view clean_text, std::string_view target_app,
                                            std::string_view delivery_method, std::string_view status) const {
  // Declared outside the block because `prune` fills it under the transaction, while
  // `settle_prune` uses it only after the commit, when the connection of the block is gone too.
  PruneResult pruned;
  {
    auto connection = PARLINO_TRY(connect());
    // An immediate transaction takes the write lock at once, so no other connection can change the
    // retention, the discard mark or the row's existence between the checks below and the write
    // that relies on them.
    auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
    if (PARLINO_TRY(durability::retention_keeps_nothing(connection))) return {};
    if (PARLINO_TRY(recovery::capture_discarded(connection, recording_id))) return {};
    // An insert or an update rather than one upsert: SQLite 3.40 lets an upsert's update override the
    // "OR IGNORE" of the summary triggers it fires.
    auto existing = PARLINO_TRY(connection.prepare("SELECT 1 FROM history WHERE session_id=?1"));
    PARLINO_TRY(existing.bind_all(recording_id));
    const bool exists = PARLINO_TRY(existing.step());
    // The update leaves `created_at` and `duration_ms` alone, so a row that already exists keeps
    // its own time and length. Only a new row gets the current timestamp and a duration of 0.
    auto write = PARLINO_TRY(connection.prepare(
        exists ? "UPDATE history SET raw_text = ?2, clean_text = ?3, target_app = ?4, delivery_method = ?5, "
                 "status = ?6 WHERE session_id = ?1"
               : "INSERT INTO history (session_id, raw_text, clean_text, target_app, delivery_method, status, "
                 "created_at, duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)"));
    // The two statements differ in their parameters: the update has ?1 to ?6, the insert also ?7
    // for the timestamp. The order of the arguments must follow the numbers in both.
    if (exists)
      PARLINO_TRY(write.bind_all(recording_id, raw_text, clean_text, target_app, delivery_method, status));
    else
      PARLINO_TRY(write.bind_all(recording_id, raw_text, clean_text, target_app, delivery_method, status,
                                 durability::history_timestamp()));
    PARLINO_TRY(write.run());
    // `source` is in neither statement above, so this one delivery method sets it in a further
    // update. With other methods the row keeps the source it has, or the column's default when it
    // is new.
    if (delivery_method == "assistant_draft") {
      auto source = PARLINO_TRY(connection.prepare("UPDATE history SET source='assistant_draft' WHERE session_id=?1"));
      PARLINO_TRY(source.bind_all(recording_id));
      PARLINO_TRY(source.run());
    }
    // Pruning runs after the write, so the finished row is already there when old ones are chosen.
    // A retention that cannot be read returns its error here, before the commit.
    pruned = PARLINO_TRY(prune(*finishing_guards_, connection, PARLINO_TRY(read_retention(connection))));
    PARLINO_TRY(transaction.commit());
  }
  settle_prune(pruned);
  return {};
}

// Records where and why a recording failed on the row it already has. It never creates one, so the
// row must have been written first, for example by `finalize_session`.
Result<void> HistoryStore::set_session_failure(std::string_view recording_id, std::string_view stage,
                                               std::string_view code, std::string_view message) const {
  auto connection = PARLINO_TRY(connect());
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE history SET processing_stage = ?2, error_code = ?3, error_message = ?4 WHERE session_id = ?1"));
  PARLINO_TRY(update.bind_all(recording_id, stage, code, message));
  PARLINO_TRY(update.run());
  // SQLite counts the rows matched by the WHERE, even if the values stay the same. Reporting the
  // same failure twice therefore succeeds, and zero means only that no row has this session id.
  if (connection.changes() == 0) return fail("history session does not exist");
  return {};
}

namespace {

// 12 KiB, counted in bytes of JSON. Writing and loading share this limit: lowering it would make
// longer contexts that are already stored read as absent.
constexpr std::int64_t kCleanupContextMaxBytes = 12'288;
// 64 MiB, likewise applied both when storing and when loading.
constexpr std::int64_t kFrozenProductivityMaxBytes = 67'108'864;

// The text `sql` answers for history row ?1 of account ?2 within ?3 bytes; none without a row.
Result<std::optional<std::string>> frozen_input(sqlite::Connection& connection, std::string_view sql,
                                                std::int64_t history_id, std::string_view account,
                                                std::int64_t max_bytes) {
  // The byte limit is part of the SQL, so an oversized text is filtered out by SQLite and never
  // copied into a string here. Each `sql` must use ?1, ?2 and ?3 in this order.
  auto query = PARLINO_TRY(connection.prepare(sql));
  PARLINO_TRY(query.bind_all(history_id, account, max_bytes));
  if (!PARLINO_TRY(query.step())) return std::nullopt;
  return PARLINO_TRY(query.text(0));
}

}  // namespace

// Stores the context once for a recording of `account`. False means that a rule refused it:
// invalid input, too many bytes, nothing kept, the setting turned off, no matching owner, or a
// context already there. Errors are left for failed serialization and database calls.
Result<bool> HistoryStore::persist_cleanup_context(std::string_view recording_id,
                                                   const context::cleanup::CleanupContextV1& context,
                                                   std::string_view account) const {
  if (account.empty() || !context.validate()) return false;
  std::string json;
  try {
    json = context::cleanup::write_compact(context);
  } catch (const nlohmann::json::exception&) {
    return fail("cleanup context could not be serialized");
  }
  // A text of exactly 12,288 bytes is still stored; one of 12,289 is refused. Serializing and
  // measuring come before the transaction, so the write lock is not held during that work.
  if (static_cast<std::int64_t>(json.size()) > kCleanupContextMaxBytes) return false;
  auto connection = PARLINO_TRY(connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  if (PARLINO_TRY(durability::retention_keeps_nothing(connection))) return false;
  // Only the exact text "false" turns storing off. A missing setting counts as on, which agrees
  // with `cleanup_context_enabled`.
  if (PARLINO_TRY(get_setting(connection, kCleanupContextEnabledKey)) == std::optional<std::string>("false"))
    return false;
  // Must be read before the update, since the value from before it is what
  // `keep_voice_delivery_revision` receives afterwards.
  const auto previous = PARLINO_TRY(voice_finish::history_revision(connection, recording_id));
  // `IS NULL` makes the first stored context final: a second call changes no row and returns
  // false. The EXISTS part demands that the recording belongs to this account and is not
  // discarded.
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE history SET cleanup_context_json=?2 WHERE session_id=?1 AND cleanup_context_json IS NULL AND EXISTS "
      "(SELECT 1 FROM recording_owners AS owner WHERE owner.session_id=history.session_id AND owner.account=?3 "
      "AND owner.discarded=0)"));
  PARLINO_TRY(update.bind_all(recording_id, json, account));
  PARLINO_TRY(update.run());
  // Taken right after the update, because `changes` tells of the latest write on the connection
  // and the next call may make another.
  const bool stored = connection.changes() > 0;
  if (stored) PARLINO_TRY(voice_finish::keep_voice_delivery_revision(connection, recording_id, previous.revision));
  PARLINO_TRY(transaction.commit());
  return stored;
}

// Gives none for a missing row, another account, a discarded recording, an absent or oversized
// context, and also for one that no longer parses or validates. The caller sees an error only when
// the database fails.
Result<std::optional<context::cleanup::CleanupContextV1>> HistoryStore::load_cleanup_context(
    std::int64_t history_id, std::string_view account) const {
  using Loaded = std::optional<context::cleanup::CleanupContextV1>;
  if (history_id <= 0 || account.empty()) return Loaded();
  auto connection = PARLINO_TRY(connect());
  // `length` of a text counts characters, so the cast to BLOB is needed to compare bytes: "é" has
  // length 1 as text but 2 as a BLOB in a UTF-8 database.
  const auto json = PARLINO_TRY(frozen_input(
      connection,
      "SELECT history.cleanup_context_json FROM history JOIN recording_owners AS owner ON "
      "owner.session_id=history.session_id WHERE history.id=?1 AND owner.account=?2 AND owner.discarded=0 AND "
      "history.cleanup_context_json IS NOT NULL AND length(CAST(history.cleanup_context_json AS BLOB)) <= ?3",
      history_id, account, kCleanupContextMaxBytes));
  if (!json) return Loaded();
  auto record = context::cleanup::read_cleanup_context(*json);
  if (!record || !record->validate()) return Loaded();
  return Loaded(std::move(*record));
}

// Freezes the account's effective local state for use with a recording.
// `persist_recording_productivity` can then store that value, so later changes to the local state
// do not alter it.
Result<productivity::FrozenProductivity> HistoryStore::productivity_snapshot(std::string_view account) const {
  using productivity::ProductivityFailure;
  if (account.empty()) return fail(ProductivityFailure{productivity::kAccountUnavailable});
  auto connection = PARLINO_TRY(connect());
  return productivity::write_transaction(connection, [&]() -> Result<productivity::FrozenProductivity> {
    const auto local = PARLINO_TRY(productivity::load_local(connection, account));
    // With OR IGNORE a row that is already cached stays as it is. The result does not depend on
    // which happened, as it is built from `local` and not read back from the cache.
    auto cache = PARLINO_TRY(
        connection.prepare("INSERT OR IGNORE INTO productivity_cache(account,snapshot_json) VALUES(?1,?2)"));
    PARLINO_TRY(cache.bind_all(account, productivity::write_snapshot(local.snapshot)));
    PARLINO_TRY(cache.run());
    auto frozen = productivity::freeze(local.effective());
    if (!frozen.validate()) return fail(ProductivityFailure{productivity::kInvalidCache});
    return frozen;
  });
}

// Stores the frozen state on the owner row and not in `history`, so the recording needs no history
// row yet. As with the cleanup context, the first stored value stays and false means refused, not
// failed.
Result<bool> HistoryStore::persist_recording_productivity(std::string_view recording_id, std::string_view account,
                                                          const productivity::FrozenProductivity& frozen) const {
  if (account.empty() || !Uuid::parse(recording_id) || !frozen.validate()) return false;
  std::string json;
  try {
    json = productivity::write_frozen(frozen);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (static_cast<std::int64_t>(json.size()) > kFrozenProductivityMaxBytes) return false;
  auto connection = PARLINO_TRY(connect());
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  if (PARLINO_TRY(get_setting(connection, kHistoryRetentionKey)) == std::optional<std::string>("0")) return false;
  // Owner, account and discard mark are tested in the same statement that writes, so a recording
  // of another account simply matches no row.
  auto update = PARLINO_TRY(connection.prepare(
      "UPDATE recording_owners SET productivity_snapshot_json=?3 WHERE session_id=?1 AND account=?2 AND discarded=0 "
      "AND productivity_snapshot_json IS NULL"));
  PARLINO_TRY(update.bind_all(recording_id, account, json));
  PARLINO_TRY(update.run());
  const bool stored = connection.changes() > 0;
  PARLINO_TRY(transaction.commit());
  return stored;
}

// Starts from a history id, while the snapshot lies on the owner row; the join over `session_id`
// connects them. Before the recording has its history row there is nothing to find and the result
// is none.
Result<std::optional<productivity::FrozenProductivity>> HistoryStore::load_recording_productivity(
    std::int64_t history_id, std::string_view account) const {
  using Loaded = std::optional<productivity::FrozenProductivity>;
  if (history_id <= 0 || account.empty()) return Loaded();
  auto connection = PARLINO_TRY(connect());
  const auto json = PARLINO_TRY(frozen_input(
      connection,
      "SELECT owner.productivity_snapshot_json FROM history JOIN recording_owners AS owner ON "
      "owner.session_id=history.session_id WHERE history.id=?1 AND owner.account=?2 AND owner.discarded=0 AND "
      "owner.productivity_snapshot_json IS NOT NULL AND length(CAST(owner.productivity_snapshot_json AS BLOB)) <= ?3",
      history_id, account, kFrozenProductivityMaxBytes));
  if (!json) return Loaded();
  auto frozen = productivity::read_frozen(*json);
  // A stored text that cannot be read or fails validation is treated as no snapshot, the same as
  // in `load_cleanup_context`.
  if (!frozen || !frozen->validate()) return Loaded();
  return Loaded(std::move(*frozen));
}

}  // namespace parlino::history
