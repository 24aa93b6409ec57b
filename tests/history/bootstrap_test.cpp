/*
 * Checks what opening the history database does to the file on disk, by opening it through the
 * store and then reading it with plain SQL, file modes or raw bytes. Many tests first write a file
 * by hand in the state an older, newer or damaged client could leave, then open the store on the
 * same path and look at the schema, settings and rows that result. The version number decides the
 * path: a negative one or one above 1 is refused, 0 goes through the whole bootstrap, and 1 opens
 * as it is. The last tests turn to what stores on one file share: finishing guards, pooled
 * connections and the write-ahead log.
 */
#include <algorithm>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "history/customer_experience.h"
#include "history/store.h"
#include "support/history_fixture.h"

namespace parlino::history {
namespace {

using test::HistoryTest;

// Adds ways to reach the file around the store: before it is opened, through its schema table, and
// as raw bytes.
class BootstrapTest : public HistoryTest {
 protected:
  // A database file written before the store opens it.
  sqlite::Connection raw_database() {
    // The path has to be the one the store opens for itself; the tests that seed a file rely on
    // both meaning the same history.db. No tables or version are set here, so a file made this way
    // has user_version 0 until a test changes it.
    auto c = sqlite::Connection::open(data_dir() / "history.db");
    EXPECT_TRUE(c.has_value());
    // The dereferenced result is an lvalue, so the move is what hands the connection itself to the
    // caller. The caller's scope then decides when it closes, which several tests use to finish
    // writing before the store opens.
    return std::move(*c);
  }

  // Returns the names of one kind of schema object, such as "table" or "trigger", in name order.
  // SQLite's own tables, such as sqlite_sequence, are listed too, so callers search or count by
  // prefix instead of comparing the whole list.
  std::vector<std::string> names(const HistoryStore& store, std::string_view type) {
    auto c = connect(store);
    auto stmt = c.prepare("SELECT name FROM sqlite_schema WHERE type = ?1 ORDER BY name");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind_all(type).has_value());
    std::vector<std::string> out;
    while (stmt->step().value_or(false)) out.push_back(*stmt->text(0));
    return out;
  }

  // Reads in binary mode, so that two results are equal only if the file is the same byte for
  // byte.
  static std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(BootstrapTest, FreshFileIsCurrentWithDefaults) {
  auto store = open_store();
  auto c = connect(store);
  EXPECT_EQ(*c.pragma_int("user_version"), 1);
  EXPECT_EQ(*c.pragma_text("journal_mode"), "wal");
  // SQLite keeps this switch per connection, not in the file, so it shows how the connection was
  // set up. The version and the WAL mode above are stored in the database file.
  EXPECT_EQ(*c.pragma_int("foreign_keys"), 1);

  // Only a new file gets this marker; a file migrated from an older client ends up without the
  // key, as OlderClientFileIsMigratedOnce checks.
  EXPECT_EQ(setting(store, "autostart_default_seeded"), "pending");
  EXPECT_EQ(setting(store, "output_rules_version"), "1");
  EXPECT_EQ(setting(store, "voice_hotkey"), "AltRight");
  EXPECT_EQ(setting(store, "assistant_hotkey"), "AltRight+Space");
  EXPECT_EQ(setting(store, "translation_hotkey"), "AltRight+ShiftRight");
  EXPECT_EQ(setting(store, "transforms_hotkey"), "");
  EXPECT_EQ(setting(store, "voice_cleanup_enabled"), "true");
  EXPECT_EQ(setting(store, "translation_shortcut_cleanup_enabled"), "true");
  EXPECT_EQ(setting(store, "history_output_versions_migrated"), "1");
  EXPECT_EQ(*customer_experience::revision(c, customer_experience::Counter::Settings), 1u);
  EXPECT_EQ(*store.uses_default_hotkeys(), true);

  const std::vector<std::string> tables = names(store, "table");
  // Each name must be present, but further tables are allowed: a new table does not break this
  // loop, while a renamed or dropped one does.
  for (std::string_view table :
       {"history", "settings", "assistant_qa_threads", "assistant_qa_messages", "assistant_qa_contexts",
        "assistant_history", "recording_owners", "pending_recordings", "voice_final_commits",
        "history_output_versions", "history_view_state", "history_text_transforms", "customer_experience_revisions",
        "statistics_streams", "statistics_tasks", "statistics_outbox", "statistics_cache", "productivity_cache",
        "productivity_operations"})
    EXPECT_NE(std::ranges::find(tables, table), tables.end()) << table;
  const auto triggers = names(store, "trigger");
  // Triggers are counted exactly by prefix, here 38 in all, so adding or removing one means
  // changing the sum as well.
  EXPECT_EQ(std::ranges::count_if(triggers, [](const std::string& t) { return t.starts_with("cx_"); }), 21 + 2 + 12 + 3);
  EXPECT_EQ(std::ranges::count_if(triggers, [](const std::string& t) { return t.starts_with("productivity_"); }), 4);

  struct stat info {};
  ASSERT_EQ(::stat(store.recordings_dir().c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries. What remains must be full access
  // for the owner and none for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(store.recordings_dir(), store.database_path().parent_path() / "recordings");
}

// A foreign key whose child column leads no index makes every deleted parent row scan the child
// table (a clear of 90,000 entries held the write lock for minutes).
TEST_F(BootstrapTest, EveryForeignKeyLeadsAnIndex) {
  auto store = open_store();
  auto c = connect(store);
  // Lists each foreign key column that no index starts with. The seqno = 0 test matters: with an
  // index on (a, b), a key on b is still reported, because b comes second there. An INTEGER
  // primary key is exempt, since it is the rowid itself and appears in no index list. A key over
  // several columns gives a row per column, so each of them has to lead an index.
  auto keys = c.prepare(
      "SELECT m.name, k.\"from\" FROM sqlite_schema AS m, pragma_foreign_key_list(m.name) AS k "
      "WHERE m.type = 'table' AND NOT EXISTS (SELECT 1 FROM pragma_index_list(m.name) AS l, "
      "pragma_index_info(l.name) AS i WHERE i.seqno = 0 AND i.name = k.\"from\") "
      "AND NOT EXISTS (SELECT 1 FROM pragma_table_info(m.name) AS t "
      "WHERE t.name = k.\"from\" AND t.pk = 1 AND upper(t.type) = 'INTEGER')");
  ASSERT_TRUE(keys.has_value()) << keys.error().report();
  std::vector<std::string> unindexed;
  while (keys->step().value_or(false)) unindexed.push_back(*keys->text(0) + "." + *keys->text(1));
  // Comparing with an empty list, rather than checking the size, makes a failure print the
  // offending columns as table.column.
  EXPECT_EQ(unindexed, std::vector<std::string>{});
}

TEST_F(BootstrapTest, TheDatabaseAndItsCompanionsAreTheUsersAlone) {
  auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  };
  auto check = [&](const HistoryStore& store) {
    auto c = connect(store);  // an open connection keeps the -wal and -shm files
    // The write makes sure that the log holds something and exists on disk when its mode is read.
    // It replaces on conflict because the check runs twice on the same file, and the second run
    // finds the key already there.
    exec(store, "INSERT OR REPLACE INTO settings (key, value) VALUES ('mode_probe', '1')");
    const auto db = store.database_path();
    // SQLite forms the companion names by appending to the full file name, giving history.db-wal,
    // so the suffix is added to the string and does not replace the extension.
    for (const auto& file : {db, std::filesystem::path(db.string() + "-wal"), std::filesystem::path(db.string() + "-shm")})
      EXPECT_EQ(mode(file), 0600u) << file;
    EXPECT_EQ(mode(db.parent_path()), 0700u);
    EXPECT_EQ(mode(store.recordings_dir()), 0700u);
  };
  // The store is a temporary that ends with this statement, so the mode change below happens
  // between two openings and the second one has to correct it.
  check(open_store());

  // A file of an earlier run with a wider mode is narrowed (its companions follow it).
  ASSERT_EQ(::chmod((data_dir() / "history.db").c_str(), 0644), 0);
  check(open_store());
}

TEST_F(BootstrapTest, NewerSchemaFailsAndLeavesTheFileUnchanged) {
  {
    // The inner scope closes the connection before the bytes are read, so the snapshot is of a
    // finished file.
    auto c = raw_database();
    ASSERT_TRUE(c.execute("CREATE TABLE keep (v TEXT); INSERT INTO keep VALUES ('x'); PRAGMA user_version=7;").has_value());
  }
  const auto path = data_dir() / "history.db";
  // Taken before the open, because even a switch to WAL mode would rewrite the file header. A
  // refused file must stay usable by the newer client that wrote it, so equal tables alone would
  // not be enough.
  const auto before = file_bytes(path);
  auto opened = HistoryStore::open("parlino");
  ASSERT_FALSE(opened.has_value());
  // The error carries a typed detail besides its text, so a caller can tell a file that is too new
  // from other failures and read both versions from it.
  const auto* future = opened.error().find<FutureHistorySchema>();
  ASSERT_NE(future, nullptr);
  EXPECT_EQ(future->found, 7);
  EXPECT_EQ(future->supported, 1);
  EXPECT_EQ(opened.error().message(), "unsupported local history schema 7; this client supports up to 1");
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

TEST_F(BootstrapTest, NegativeSchemaIsInvalid) {
  ASSERT_TRUE(raw_database().execute("PRAGMA user_version=-1").has_value());
  auto opened = HistoryStore::open("parlino");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "invalid local history schema -1");
  // A negative version is a separate failure from a newer one: it must not carry the detail that
  // reports a future schema.
  EXPECT_EQ(opened.error().find<FutureHistorySchema>(), nullptr);
}

TEST_F(BootstrapTest, FailedStepRollsTheWholeBootstrapBack) {
  // Duplicate session ids make the unique index step fail, late in the bootstrap.
  ASSERT_TRUE(raw_database()
                  .execute("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL, "
                           "raw_text TEXT NOT NULL, clean_text TEXT NOT NULL, retry_raw_text TEXT, target_app TEXT "
                           "NOT NULL, delivery_method TEXT NOT NULL, session_id TEXT);"
                           "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                           "session_id) VALUES ('t', 'a', 'a', 'app', 'clipboard', 's1'), "
                           "('t', 'b', 'b', 'app', 'clipboard', 's1');")
                  .has_value());
  auto failed = HistoryStore::open("parlino");
  ASSERT_FALSE(failed.has_value());
  // The cause stays reachable as the SQLite error, so a failed step is not mistaken for a version
  // problem.
  EXPECT_NE(failed.error().find<sqlite::SqliteError>(), nullptr);
  {
    auto c = raw_database();
    EXPECT_EQ(*c.pragma_int("user_version"), 0);
    auto schema = c.prepare("SELECT group_concat(name) FROM sqlite_schema");
    ASSERT_TRUE(schema.has_value() && schema->step().value_or(false));
    // Tables created by steps before the failing one must be gone too. sqlite_sequence is no
    // leftover: SQLite made it for the AUTOINCREMENT column of the seeded table.
    EXPECT_EQ(*schema->text(0), "history,sqlite_sequence");
    // A directory is outside the database transaction and no rollback removes it, so its absence
    // needs a check of its own.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "recordings"));
    // Makes the two session ids differ, which removes the one obstacle to the unique index and
    // lets the next open succeed on the same file.
    ASSERT_TRUE(c.execute("UPDATE history SET session_id = 's2' WHERE raw_text = 'b'").has_value());
  }

  // The next start tries again.
  auto store = open_store();
  EXPECT_EQ(setting(store, "voice_hotkey"), "AltRight");
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "recordings"));
}

TEST_F(BootstrapTest, OlderClientFileIsMigratedOnce) {
  ASSERT_TRUE(raw_database()
                  .execute("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL, "
                           "raw_text TEXT NOT NULL, clean_text TEXT NOT NULL, retry_raw_text TEXT, target_app TEXT "
                           "NOT NULL, delivery_method TEXT NOT NULL);"
                           "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method) VALUES "
                           "('2024-01-01T00:00:00Z', 'draft', '', 'app', 'assistant_draft'), "
                           "('2024-01-02T00:00:00Z', 'spoken', 'Spoken.', 'app', 'clipboard');"
                           "INSERT INTO settings VALUES ('cleanup_strength', 'strong'), ('cleanup_enabled', 'false'), "
                           "('voice_hotkey', 'AltRight+Space'), ('assistant_hotkey', 'Space+AltRight'), "
                           "('translation_hotkey', 'AltRight+Space');")
                  .has_value());
  auto store = open_store();
  auto c = connect(store);
  // None of these columns exist in the seeded table; the bootstrap adds them and fills them for
  // old rows. The source follows the delivery method: 'assistant_draft' stays a draft, while
  // 'clipboard' becomes "speech".
  auto rows = c.prepare("SELECT source, status, duration_ms, error_code, customer_revision FROM history ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->step().value_or(false));
  EXPECT_EQ(*rows->text(0), "assistant_draft");
  EXPECT_EQ(*rows->text(1), "completed");
  EXPECT_EQ(*rows->int64(2), 0);
  EXPECT_EQ(*rows->text(3), "");
  ASSERT_TRUE(rows->step().value_or(false));
  EXPECT_EQ(*rows->text(0), "speech");

  EXPECT_EQ(setting(store, "autostart_default_seeded"), std::nullopt);
  EXPECT_EQ(setting(store, "cleanup_strength"), std::nullopt);
  EXPECT_EQ(setting(store, "cleanup_enabled"), std::nullopt);
  // The old switch was 'false', yet the new setting is "true": the retired cleanup keys are
  // removed and their value is not carried over.
  EXPECT_EQ(setting(store, "voice_cleanup_enabled"), "true");
  // The Assistant shortcut named the voice shortcut (in another key order); both collisions were
  // repaired with the first free candidates.
  EXPECT_EQ(setting(store, "voice_hotkey"), "AltRight+Space");
  // The voice shortcut keeps AltRight+Space, which is also the Assistant's value in a new file, so
  // the Assistant has to take another candidate.
  EXPECT_EQ(setting(store, "assistant_hotkey"), "ShiftRight+Space");
  // Translation collided with voice as well, but its value from a new file, AltRight+ShiftRight,
  // is still free after the Assistant's repair.
  EXPECT_EQ(setting(store, "translation_hotkey"), "AltRight+ShiftRight");

  // Both rows with text got a legacy version and a view state selecting it.
  auto versions = c.prepare("SELECT count(*) FROM history_view_state WHERE selected_version_id LIKE 'legacy:%'");
  ASSERT_TRUE(versions.has_value() && versions->step().value_or(false));
  // The draft counts although its clean_text is empty, because its raw_text is not.
  EXPECT_EQ(*versions->int64(0), 2);

  // A current file is opened without schema statements: the data stays as it is.
  exec(store, "UPDATE settings SET value='AltRight' WHERE key='assistant_hotkey'");
  auto again = open_store();
  EXPECT_EQ(setting(again, "assistant_hotkey"), "AltRight");
  EXPECT_EQ(setting(again, "autostart_default_seeded"), std::nullopt);
}

TEST_F(BootstrapTest, OlderIndexAndRetiredTablesAreReplaced) {
  ASSERT_TRUE(raw_database()
                  .execute("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL, "
                           "raw_text TEXT NOT NULL, clean_text TEXT NOT NULL, retry_raw_text TEXT, target_app TEXT "
                           "NOT NULL, delivery_method TEXT NOT NULL, session_id TEXT);"
                           "CREATE INDEX idx_history_session_id ON history(session_id);"
                           "CREATE TABLE assistant_threads (id TEXT PRIMARY KEY);"
                           "INSERT INTO assistant_threads VALUES ('t1');"
                           "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                           "session_id) VALUES ('t', 'a', 'a', 'app', 'clipboard', 's1');")
                  .has_value());
  auto opened = HistoryStore::open("parlino");
  ASSERT_TRUE(opened.has_value()) << opened.error().report();
  auto c = connect(*opened);
  EXPECT_EQ(*c.pragma_int("user_version"), 1);
  const auto tables = names(*opened, "table");
  // The retired table goes even though it still holds a row.
  EXPECT_EQ(std::ranges::find(tables, "assistant_threads"), tables.end());
  // The old index has the same name but is not unique, and IF NOT EXISTS looks only at the name,
  // so the stored SQL is what tells whether it was really replaced. The comparison is by exact
  // text, including the spacing of the statement.
  auto index = c.prepare("SELECT sql FROM sqlite_schema WHERE name = 'idx_history_session_id'");
  ASSERT_TRUE(index.has_value() && index->step().value_or(false));
  EXPECT_EQ(*index->text(0), "CREATE UNIQUE INDEX idx_history_session_id ON history(session_id)");
}

TEST_F(BootstrapTest, UnversionedCompleteSchemaIsBootstrappedAgain) {
  // A file whose version was lost still has every table, index and trigger of the bootstrap.
  {
    auto store = open_store();
    // Setting the version back to 0 sends a complete file through the bootstrap again, so its
    // steps must cope with objects that already exist. The row shows that they do so without
    // losing or doubling data.
    exec(store, "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id) "
                "VALUES ('t', 'a', 'a', 'app', 'clipboard', 's1'); PRAGMA user_version=0;");
  }
  auto opened = HistoryStore::open("parlino");
  ASSERT_TRUE(opened.has_value()) << opened.error().report();
  auto c = connect(*opened);
  EXPECT_EQ(*c.pragma_int("user_version"), 1);
  auto rows = c.prepare("SELECT count(*) FROM history");
  ASSERT_TRUE(rows.has_value() && rows->step().value_or(false));
  EXPECT_EQ(*rows->int64(0), 1);
}

TEST_F(BootstrapTest, TranslationShortcutSkipsCandidatesTakenByAssistant) {
  ASSERT_TRUE(raw_database()
                  .execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "INSERT INTO settings VALUES ('voice_hotkey', 'AltRight'), "
                           "('assistant_hotkey', 'AltRight+ShiftRight'), ('translation_hotkey', 'AltRight+ShiftRight');")
                  .has_value());
  auto store = open_store();
  // Translation is the one that moves and the Assistant keeps its value. AltRight+ShiftRight is
  // taken, so the next free candidate is used.
  EXPECT_EQ(setting(store, "translation_hotkey"), "ShiftLeft+AltRight");
  // Voice has the value of a new file, but the other two do not, and that is enough to make the
  // answer false.
  EXPECT_EQ(*store.uses_default_hotkeys(), false);
}

TEST_F(BootstrapTest, OwnersAreBackFilledFromVoiceStatisticsTasks) {
  ASSERT_TRUE(raw_database()
                  .execute("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT NOT NULL, "
                           "raw_text TEXT NOT NULL, clean_text TEXT NOT NULL, retry_raw_text TEXT, target_app TEXT "
                           "NOT NULL, delivery_method TEXT NOT NULL, session_id TEXT);"
                           "CREATE TABLE statistics_tasks (kind TEXT NOT NULL, task_id TEXT NOT NULL, account TEXT "
                           "NOT NULL, occurred_at TEXT NOT NULL, duration_ms INTEGER NOT NULL DEFAULT 0, counted "
                           "INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(kind, task_id));"
                           "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                           "session_id) VALUES ('t', 'a', 'a', 'app', 'clipboard', 's1'), "
                           "('t', 'b', 'b', 'app', 'clipboard', 's2'), ('t', 'c', 'c', 'app', 'clipboard', 's3');"
                           "INSERT INTO statistics_tasks (kind, task_id, account, occurred_at) VALUES "
                           "('voice', 's1', 'acct-a', 't'), ('question', 's2', 'acct-a', 't'), "
                           "('voice', 's3', '  ', 't');")
                  .has_value());
  auto store = open_store();
  auto c = connect(store);
  auto owners = c.prepare("SELECT group_concat(session_id || '=' || account) FROM recording_owners");
  ASSERT_TRUE(owners.has_value() && owners->step().value_or(false));
  // Of three sessions only s1 gets an owner: the task of s2 is a 'question' and not a 'voice' one,
  // and the account of s3 is only spaces.
  EXPECT_EQ(*owners->text(0), "s1=acct-a");
}

TEST_F(BootstrapTest, QueueRepairReturnsRemoteRejectionsToPending) {
  ASSERT_TRUE(raw_database()
                  .execute("CREATE TABLE productivity_cache (account TEXT PRIMARY KEY, snapshot_json TEXT NOT NULL, "
                           "last_synced_at TEXT, last_error_code TEXT);"
                           "CREATE TABLE productivity_operations (sequence INTEGER PRIMARY KEY AUTOINCREMENT, account "
                           "TEXT NOT NULL, operation_id TEXT NOT NULL, payload_json TEXT NOT NULL, payload_hash TEXT "
                           "NOT NULL, status TEXT NOT NULL DEFAULT 'pending', error_code TEXT, created_at TEXT NOT "
                           "NULL, UNIQUE(account, operation_id));"
                           "INSERT INTO productivity_cache VALUES ('A', '{}', NULL, NULL), ('B', '{}', NULL, NULL);"
                           "INSERT INTO productivity_operations (account, operation_id, payload_json, payload_hash, "
                           "status, error_code, created_at) VALUES "
                           "('A', 'op1', '{}', 'h', 'conflict', 'productivity_remote_rejected', 't'), "
                           "('A', 'op2', '{}', 'h', 'conflict', 'productivity_version_conflict', 't');")
                  .has_value());
  auto store = open_store();
  auto c = connect(store);
  // The inner ordered select fixes the order in which the rows are joined. The coalesce is needed
  // because joining text with NULL gives NULL, which group_concat skips, so a repaired row would
  // vanish from the result.
  auto ops = c.prepare("SELECT group_concat(status || ':' || coalesce(error_code, '-'), ',') FROM "
                       "(SELECT * FROM productivity_operations ORDER BY sequence)");
  ASSERT_TRUE(ops.has_value() && ops->step().value_or(false));
  // Only the remote rejection is queued again, with its error cleared. A version conflict stays a
  // conflict and keeps its code.
  EXPECT_EQ(*ops->text(0), "pending:-,conflict:productivity_version_conflict");
  auto caches = c.prepare("SELECT group_concat(account || ':' || coalesce(last_error_code, '-')) FROM "
                          "(SELECT * FROM productivity_cache ORDER BY account)");
  ASSERT_TRUE(caches.has_value() && caches->step().value_or(false));
  // Account A had an operation put back and is marked offline; B has no operations and its cache
  // row is left alone.
  EXPECT_EQ(*caches->text(0), "A:offline,B:-");
}

TEST_F(BootstrapTest, EnsureTableColumnChecksIdentifiersAndReportsAdditions) {
  auto store = open_store();
  auto c = connect(store);
  auto invalid = ensure_table_column(c, "history", "bad-name", "TEXT");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "database identifier is invalid");
  // Table and column names cannot be bound as SQL parameters, so the table name is checked like
  // the column name and a second statement inside it is refused.
  EXPECT_FALSE(ensure_table_column(c, "history; DROP TABLE settings", "x", "TEXT").has_value());
  // True means that the column was added by this call, false that it was there already, so
  // repeating the call does no harm.
  EXPECT_EQ(*ensure_table_column(c, "history", "extra_note", "TEXT"), true);
  EXPECT_EQ(*ensure_table_column(c, "history", "extra_note", "TEXT"), false);
}

TEST_F(BootstrapTest, ClonesShareFinishingGuards) {
  auto store = open_store();
  HistoryStore clone = store;
  {
    // The lock must end with this block: the clone shares the same mutex, and the lock taken
    // through it below would otherwise wait on this one.
    std::lock_guard lock(store.finishing_guards()->mutex);
    store.finishing_guards()->counts["session"] = 1;
  }
  std::lock_guard lock(clone.finishing_guards()->mutex);
  EXPECT_EQ(clone.finishing_guards()->counts.at("session"), 1u);
  EXPECT_EQ(clone.database_path(), store.database_path());
}

// The handle of a connection of `store`, given back at once.
sqlite3* pooled_handle(const HistoryStore& store) {
  // The connection goes back when this local ends, so the returned pointer serves only for
  // comparing identity and must not be used to run SQL.
  auto c = store.connect();
  EXPECT_TRUE(c.has_value());
  return c ? c->handle() : nullptr;
}

TEST_F(BootstrapTest, OpeningTheFileAgainSharesItsConnectionsUntilClosed) {
  auto first = open_store();
  sqlite3* handle = pooled_handle(first);
  auto again = open_store();
  EXPECT_EQ(pooled_handle(again), handle) << "the second open reuses the first one's idle connection";
  {
    auto c = connect(again);
    EXPECT_EQ(c.pragma_int("foreign_keys").value_or(-1), 1);
  }

  // A closed pool keeps nothing idle; a later open gets a pool of its own that does.
  first.close_connections();
  // SQLite removes the log when the last connection to a file closes. Its absence shows that
  // closing through one store also closed the connections shared with the other, which is why the
  // borrowed connection above had to be given back first.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "history.db-wal"));
  auto after_close = open_store();
  sqlite3* reopened = pooled_handle(after_close);
  // Equal handles from two borrowings show that the new pool keeps its connection idle. They are
  // not compared with the handle from before the close, since a new connection may happen to get
  // the same address.
  EXPECT_EQ(pooled_handle(after_close), reopened);
  auto c = connect(after_close);
  EXPECT_EQ(c.pragma_int("foreign_keys").value_or(-1), 1);
}

// Commits through the store's pool copy the write-ahead log back into the database as it grows: the
// log never holds more than the checkpoint threshold's pages (1,000 of 4 KiB) and one commit.
TEST_F(BootstrapTest, TheWriteAheadLogStaysBoundedOverManyCommits) {
  // 5 MiB is 5,242,880 bytes. The threshold's 1,000 pages take 4,096,000, and the rest leaves room
  // for frame headers and one commit. The loop is long enough to pass the bound if nothing were
  // copied back: 2,000 commits of at least one 4 KiB page each make 8,192,000 bytes.
  constexpr std::uintmax_t kBound = 5u << 20;
  auto store = open_store();
  const auto wal = data_dir() / "history.db-wal";
  const std::string text(1024, 'w');
  std::uintmax_t largest = 0;
  for (int i = 0; i < 2000; ++i) {
    // Each call commits by itself, and the counter keeps the session ids distinct, as the unique
    // index demands.
    exec(store, fmt::format("INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                            "session_id, status, duration_ms) VALUES ('2026-01-01T00:00:00Z', '{0}', '{0}', 'Notes', "
                            "'clipboard', 's{1}', 'completed', 5)",
                            text, i));
    // Without an exception, a failed size query returns the largest possible value, so the loop
    // stops at the error before that number is taken for a real size.
    std::error_code ec;
    largest = std::max(largest, std::filesystem::file_size(wal, ec));
    ASSERT_FALSE(ec) << ec.message();
  }
  RecordProperty("largest_log_bytes", std::to_string(largest));
  EXPECT_LE(largest, kBound) << "the log grew to " << largest << " bytes";
  auto c = connect(store);
  // A small log must not come at the cost of data, so the file has to be sound and hold all 2,000
  // rows.
  EXPECT_EQ(c.pragma_text("integrity_check").value_or("?"), "ok");
  auto rows = c.prepare("SELECT count(*) FROM history");
  ASSERT_TRUE(rows.has_value() && rows->step().value_or(false));
  EXPECT_EQ(rows->int64(0).value_or(0), 2000);
}

}  // namespace
}  // namespace parlino::history
