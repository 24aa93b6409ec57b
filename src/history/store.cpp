/*
 * Opens the history database, brings its schema to the supported version and hands out pooled
 * connections to it. Opening checks the path and narrows the file modes, then runs the bootstrap
 * in one transaction if the stored version is behind; the derived data and additive indexes are
 * checked at every open. Open fills at most one batch of summaries and of the search index, and
 * the maintenance methods carry that on in small steps, each on its own connection. Stores on the
 * same path share one pool.
 */
#include "history/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "history/batched_deletion.h"
#include "history/customer_experience.h"
#include "history/failure_log.h"
#include "history/hotkeys.h"
#include "history/indexes.h"
#include "history/list.h"
#include "history/output_settings.h"
#include "history/output_versions.h"
#include "history/recovery.h"
#include "history/search_index.h"
#include "history/summaries.h"
#include "history/target_applications.h"
#include "history/statistics_tables.h"
#include "history/text_transforms.h"
#include "history/voice_finish.h"
#include "platform/paths.h"
#include "productivity/toolkit.h"

namespace parlino::history {
namespace {

constexpr std::string_view kDatabaseFile = "history.db";
constexpr std::string_view kRecordingsDir = "recordings";
// Rows the summaries take per transaction while they are filled: short enough that a dictation's
// commit barely waits for one.
constexpr std::int64_t kSummaryBatch = 1000;
// Entries the search index takes, or documents of deleted entries it drops, per transaction.
constexpr std::int64_t kSearchBatch = 1000;
// Index pages one step of the search index's merge writes (about a tenth of a second at most).
constexpr std::int64_t kSearchMergePages = 400;

// New files get only the base columns of history here; session_id, source and the rest come from
// the column lists below, as they do for older files. Deleting a thread takes its messages and
// contexts along, while deleting a message keeps its contexts with message_id set to NULL. Both
// rely on foreign keys being on, which the pool sets for each connection.
constexpr std::string_view kCoreTables = R"sql(
CREATE TABLE IF NOT EXISTS history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  raw_text TEXT NOT NULL,
  clean_text TEXT NOT NULL,
  retry_raw_text TEXT,
  target_app TEXT NOT NULL,
  delivery_method TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS assistant_qa_threads (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  draft TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS assistant_qa_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  thread_id TEXT NOT NULL REFERENCES assistant_qa_threads(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK(role IN ('user', 'assistant')),
  content TEXT NOT NULL,
  created_at TEXT NOT NULL,
  reasoning TEXT NOT NULL DEFAULT '',
  thinking_ms INTEGER,
  sources_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(sources_json)),
  status TEXT NOT NULL DEFAULT 'completed' CHECK(status IN ('completed','cancelled','failed')),
  search_status TEXT,
  process_steps_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(process_steps_json))
);
CREATE TABLE IF NOT EXISTS assistant_qa_contexts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  thread_id TEXT NOT NULL REFERENCES assistant_qa_threads(id) ON DELETE CASCADE,
  message_id INTEGER REFERENCES assistant_qa_messages(id) ON DELETE SET NULL,
  source_app TEXT NOT NULL,
  text TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

// One column to add where a table lacks it. The definition goes into the ALTER TABLE text as
// written, so it has to be program text. SQLite refuses to add a NOT NULL column without a
// non-null default, so such entries need one.
struct ColumnSpec {
  std::string_view name;
  std::string_view definition;
};

// Added ahead of the later columns because the UPDATE of source in initialize needs them in place.
constexpr ColumnSpec kHistoryEarlyColumns[] = {
    {"session_id", "TEXT"},
    {"source", "TEXT NOT NULL DEFAULT 'speech'"},
};

// The core script already gives a new table retry_raw_text, so that entry takes effect only on an
// older table without it.
constexpr ColumnSpec kHistoryLaterColumns[] = {
    {"status", "TEXT NOT NULL DEFAULT 'completed'"},
    {"audio_path", "TEXT"},
    {"duration_ms", "INTEGER NOT NULL DEFAULT 0"},
    {"cleanup_strength", "TEXT"},
    {"processing_stage", "TEXT NOT NULL DEFAULT ''"},
    {"error_message", "TEXT NOT NULL DEFAULT ''"},
    {"error_code", "TEXT NOT NULL DEFAULT ''"},
    {"retry_raw_text", "TEXT"},
    {"cleanup_context_json", "TEXT"},
};

// The live tables carry qa_ in their names, so these drops do not touch them.
constexpr std::string_view kDropRetiredAssistantTables =
    "DROP TABLE IF EXISTS assistant_images;"
    "DROP TABLE IF EXISTS assistant_contexts;"
    "DROP TABLE IF EXISTS assistant_messages;"
    "DROP TABLE IF EXISTS assistant_threads;";

// Created after the retired tables are dropped. Dropping a table drops its indexes, and an index
// of the same name left on an old table would make IF NOT EXISTS skip the new one.
constexpr std::string_view kAssistantIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_assistant_contexts_thread ON assistant_qa_contexts(thread_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_assistant_contexts_message ON assistant_qa_contexts(thread_id, message_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_assistant_messages_thread ON assistant_qa_messages(thread_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_assistant_threads_updated ON assistant_qa_threads(updated_at DESC)",
};

constexpr std::string_view kAssistantHistory = R"sql(
CREATE TABLE IF NOT EXISTS assistant_history (
  id TEXT PRIMARY KEY,
  account TEXT,
  created_at TEXT NOT NULL,
  question TEXT NOT NULL,
  selection TEXT,
  answer TEXT NOT NULL,
  sources_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(sources_json)),
  thinking_ms INTEGER,
  status TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_assistant_history_created ON assistant_history(created_at DESC, id DESC);
)sql";

// Gives a recording without an owner the account of its voice task: a history row with session
// 's1' and a task ('voice', 's1', 'a') yield the owner row ('s1', 'a'). Existing owners stay, and
// blank accounts and text_transform rows are passed over. It reads history.source,
// history.session_id, statistics_tasks and recording_owners, so it has to run after the steps that
// create them.
constexpr std::string_view kOwnerBackfill = R"sql(
INSERT OR IGNORE INTO recording_owners(session_id, account)
SELECT history.session_id, statistics_tasks.account
FROM history
JOIN statistics_tasks ON statistics_tasks.kind = 'voice' AND statistics_tasks.task_id = history.session_id
WHERE history.session_id IS NOT NULL
  AND history.session_id <> ''
  AND history.source <> 'text_transform'
  AND trim(statistics_tasks.account) <> ''
  AND NOT EXISTS (SELECT 1 FROM recording_owners WHERE recording_owners.session_id = history.session_id)
)sql";

// Stops at the first failure; columns added before it are undone only if the caller's transaction
// rolls back.
Result<void> ensure_columns(sqlite::Connection& connection, std::string_view table, std::span<const ColumnSpec> columns) {
  for (const auto& c : columns) PARLINO_TRY(ensure_table_column(connection, table, c.name, c.definition));
  return {};
}

// The query is finalised on return: a statement left open on the connection would make every later
// DROP of an existing table or index fail with "database table is locked".
Result<bool> has_no_tables(sqlite::Connection& connection) {
  // The SELECT yields exactly one row, 1 without tables and 0 otherwise, so only the error of step
  // matters here.
  auto query = PARLINO_TRY(connection.prepare("SELECT NOT EXISTS (SELECT 1 FROM sqlite_schema WHERE type='table')"));
  PARLINO_TRY(query.step());
  return PARLINO_TRY(query.int64(0)) != 0;
}

}  // namespace

std::string display_text(const FutureHistorySchema& e) {
  return fmt::format("unsupported local history schema {}; this client supports up to {}", e.found, e.supported);
}

// Any version from 0 to one below the supported number counts as Uninitialised, so an older file
// goes through the same bootstrap as an empty one. A newer file gets its own error type, which
// carries both numbers.
Result<SchemaState> supported_version(sqlite::Connection& connection) {
  auto version = static_cast<std::int32_t>(PARLINO_TRY(connection.pragma_int("user_version")));
  if (version > kSupportedSchemaVersion) return fail(FutureHistorySchema{version, kSupportedSchemaVersion});
  if (version < 0) return fail(fmt::format("invalid local history schema {}", version));
  return version == kSupportedSchemaVersion ? SchemaState::Current : SchemaState::Uninitialised;
}

Result<bool> ensure_table_column(sqlite::Connection& connection, std::string_view table, std::string_view column,
                                 std::string_view definition) {
  if (!sqlite::is_identifier(table) || !sqlite::is_identifier(column)) return fail("database identifier is invalid");
  auto info = PARLINO_TRY(connection.prepare(fmt::format("PRAGMA table_info({})", table)));
  while (PARLINO_TRY(info.step())) {
    // Field 1 of a table_info row is the column's name. A table that does not exist gives no rows,
    // so the ALTER below then reports the error.
    if (PARLINO_TRY(info.text(1)) == column) return false;
  }
  PARLINO_TRY(connection.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition)));
  return true;
}

namespace {

// An existing database must be a regular file (not a link) that this process may write; SQLite
// would otherwise follow the link, or open the file read-only and create its side files read-only.
Result<void> check_database_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is fine: make_database_private creates it next.
    if (errno == ENOENT) return {};
    return fail(os_error(errno).context(fmt::format("cannot inspect the history database {}", path.string())));
  }
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("the history database {} is a symbolic link", path.string()));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("the history database {} is not a regular file", path.string()));
  // The mode bit is tested apart from access() because access() grants root write permission
  // whatever the mode says.
  const bool writable = (st.st_mode & S_IWUSR) != 0 && ::access(path.c_str(), R_OK | W_OK) == 0;
  if (!writable) {
    // With the owner's write bit missing, access() was never called and errno means nothing, hence
    // the fixed text. A file of mode 0400 gives "the file is read-only"; a 0600 file of another
    // user gives the errno of access().
    Error cause = (st.st_mode & S_IWUSR) == 0 ? Error("the file is read-only") : os_error(errno);
    return fail(std::move(cause).context(fmt::format("the history database {} cannot be written", path.string())));
  }
  return {};
}

// The database and its -wal and -shm companions are the user's alone. SQLite gives the companions
// the database file's mode, so a database made 0600 before the first open keeps them 0600; files of
// an earlier run with wider modes are narrowed.
Result<void> make_database_private(const std::filesystem::path& path) {
  // O_EXCL makes this succeed only if nothing has the name yet, not even a link. The empty file it
  // leaves is a valid empty SQLite database with user_version 0, so open goes on to bootstrap it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST)
    return fail(os_error(errno).context(fmt::format("cannot create the history database {}", path.string())));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path.string() + suffix;
    struct stat st {};
    // Missing companions, links and files already at 0600 are skipped; a 0644 file goes on to
    // chmod. The lstat matters because chmod would follow a link to its target.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) == 0600) continue;
    if (::chmod(file.c_str(), 0600) != 0)
      return fail(os_error(errno).context(fmt::format("cannot make {} private", file)));
  }
  return {};
}

// The process's one pool for the database file at `path`: the pool of an earlier open while any
// store still holds it, unless it was closed.
std::shared_ptr<sqlite::ConnectionPool> pool_for(const std::filesystem::path& path) {
  // Weak pointers keep the map from holding a pool open after its last store is gone. Paths are
  // compared as spelled, so two spellings of one file would get two pools.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::weak_ptr<sqlite::ConnectionPool>> pools;
  std::lock_guard lock(mutex);
  // Has to come before the lookup: pools[path] inserts an empty entry for a new path, which this
  // sweep would count as expired and erase, leaving the reference dangling.
  std::erase_if(pools, [](const auto& entry) { return entry.second.expired(); });
  auto& shared = pools[path];
  if (auto pool = shared.lock(); pool && !pool->closed()) return pool;
  // Every connection enforces foreign keys from its opening on; nothing turns them off.
  auto pool = std::make_shared<sqlite::ConnectionPool>(
      path, sqlite::kDefaultOpenFlags,
      [](sqlite::Connection& connection) { return connection.execute("PRAGMA foreign_keys=ON;"); });
  // Replaces a closed pool in the map only; a store that still holds the closed one keeps it.
  shared = pool;
  return pool;
}

}  // namespace

Result<sqlite::Connection> HistoryStore::connect() const {
  auto connection = PARLINO_TRY(pool_->acquire());
  // A use may shorten the wait for its own ends; each hand-out starts from the store's.
  PARLINO_TRY(connection.set_busy_timeout(kBusyTimeout));
  return connection;
}

// Takes one batch per call, so a caller repeats it for as long as the result is Progressed.
Result<summaries::Backfill> HistoryStore::extend_summaries() const {
  auto connection = PARLINO_TRY(connect());
  return summaries::backfill_step(connection, kSummaryBatch);
}

// Drops documents of deleted entries first and adds new ones only once that step no longer reports
// Progressed.
Result<summaries::Backfill> HistoryStore::extend_search_index() const {
  auto connection = PARLINO_TRY(connect());
  const auto collected = PARLINO_TRY(search_index::collect_step(connection, kSearchBatch));
  if (collected == summaries::Backfill::Progressed) return collected;
  const auto filled = PARLINO_TRY(search_index::fill_step(connection, kSearchBatch));
  // A finished fill must not hide the other step's result: if filled is Complete, collected is
  // returned, whatever it is. If filled is Progressed, the caller hears that and calls again.
  return filled == summaries::Backfill::Complete ? collected : filled;
}

Result<summaries::Backfill> HistoryStore::compact_search_index() const {
  auto connection = PARLINO_TRY(connect());
  return search_index::merge_step(connection, kSearchMergePages);
}

// Repeats the step until it reports anything but Progressed. A failure is logged and ends the
// loop, since the method has no result to return it in.
void HistoryStore::settle_search_index() const {
  for (;;) {
    auto step = extend_search_index();
    if (!step) {
      warn_failure("history maintenance", step.error(),
                   {{"event", "history_search_index"}, {"phase", "settle"}, {"code", "local_cleanup_failed"}});
      return;
    }
    if (*step != summaries::Backfill::Progressed) return;
    // No connection is held during the pause: the one the step used went out of scope when it
    // returned.
    batched_deletion::pause_for_waiting_writers();
  }
}

void HistoryStore::release_free_pages() const {
  // The lambda gives PARLINO_TRY a Result to return into, so a failed connect and a failed release
  // end in the same warning.
  auto released = [&]() -> Result<void> {
    auto connection = PARLINO_TRY(connect());
    return batched_deletion::release_free_pages(connection);
  }();
  if (!released)
    warn_failure("history maintenance", released.error(),
                 {{"event", "history_vacuum"}, {"phase", "cleanup"}, {"code", "local_cleanup_failed"}});
}

Result<HistoryStore> HistoryStore::open(std::string_view product_id) {
  auto data_dir =
      PARLINO_TRY(platform::paths::create_app_directory(product_id, platform::paths::AppDirectoryKind::Data));
  auto database_path = data_dir / kDatabaseFile;
  auto parent = database_path.parent_path();
  if (parent.empty()) return fail("history database has no parent directory");
  std::error_code ec;
  // If exists() itself fails it returns false and sets ec, so the directory is then attempted and
  // any real problem is reported from there.
  if (!std::filesystem::exists(parent, ec)) PARLINO_TRY(platform::paths::ensure_private_dir(parent));

  // The check must precede the next call, which creates the file or changes its mode, and both
  // must precede the first connection.
  PARLINO_TRY(check_database_file(database_path));
  PARLINO_TRY(make_database_private(database_path));
  HistoryStore store(database_path, parent / kRecordingsDir, pool_for(database_path));
  store.list_totals_ = std::make_shared<ListTotals>();
  {
    auto connection = PARLINO_TRY(store.connect());
    // This first check runs without a lock because SQLite cannot switch the journal mode to WAL
    // inside a transaction. Its answer may be stale by the time the lock is held, so it is
    // repeated below.
    if (PARLINO_TRY(supported_version(connection)) == SchemaState::Uninitialised) {
      // Both modes persist in the file, so only the bootstrap sets them; the vacuum mode only while
      // the file is still empty, before the journal mode writes its first page.
      PARLINO_TRY(connection.pragma_update("auto_vacuum", batched_deletion::kIncrementalVacuum));
      PARLINO_TRY(connection.pragma_assign("journal_mode", "WAL"));
      // Takes the write lock at once. The schema steps and the new user_version commit together,
      // so an interrupted bootstrap leaves the old version number and the next open runs it again.
      auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
      // Another process may have finished the bootstrap while this one waited for the lock.
      if (PARLINO_TRY(supported_version(connection)) == SchemaState::Uninitialised) {
        PARLINO_TRY(initialize(connection));
        PARLINO_TRY(summaries::reset(connection));
        // A new file gets its indexes in the bootstrap's commit; the later check finds them all.
        PARLINO_TRY(ensure_additive_indexes(connection));
        PARLINO_TRY(transaction.commit());
      }
    }
    // These steps sit outside the version check, so a file already at the supported version goes
    // through them too. The backfill here is a single batch, which bounds the time spent;
    // extend_summaries takes the rest.
    if (!PARLINO_TRY(summaries::ensure(connection))) PARLINO_TRY(summaries::backfill_step(connection, kSummaryBatch));
    PARLINO_TRY(search_index::ensure(connection));
    PARLINO_TRY(target_applications::ensure(connection));
    // The returned state is dropped and only an error stops the open; extend_search_index
    // continues the fill.
    PARLINO_TRY(search_index::fill_step(connection, kSearchBatch));
    PARLINO_TRY(ensure_additive_indexes(connection));
    PARLINO_TRY(repair_hotkey_collisions(connection));
  }
  PARLINO_TRY(platform::paths::ensure_private_dir(store.recordings_dir_));
  return store;
}

// Runs on empty and older files alike, inside the caller's transaction, and does not commit. Any
// step added here therefore has to cope with tables, columns and rows that already exist.
Result<void> HistoryStore::initialize(sqlite::Connection& connection) {
  // Must be read before the first step below creates a table, or it would be false for a new file
  // too.
  const bool fresh = PARLINO_TRY(has_no_tables(connection));

  PARLINO_TRY(recovery::initialize(connection));
  PARLINO_TRY(connection.execute(kCoreTables));
  // These two deletes need the settings table from the core script. With the keys absent, readers
  // are back at the default.
  PARLINO_TRY(connection.execute("DELETE FROM settings WHERE key = 'cleanup_strength'"));
  PARLINO_TRY(connection.execute("DELETE FROM settings WHERE key = 'input_delivery_mode'"));
  PARLINO_TRY(ensure_columns(connection, "history", kHistoryEarlyColumns));
  // Rows that just received the source column hold its default, 'speech'. Those delivered as
  // assistant_draft are relabelled; any other source stays, so a second run changes nothing.
  PARLINO_TRY(connection.execute(
      "UPDATE history SET source='assistant_draft' WHERE delivery_method='assistant_draft' AND source='speech'"));
  PARLINO_TRY(ensure_columns(connection, "history", kHistoryLaterColumns));
  PARLINO_TRY(voice_finish::initialize(connection));
  PARLINO_TRY(output_versions::initialize(connection));
  PARLINO_TRY(output_settings::initialize(connection));
  PARLINO_TRY(initialize_hotkeys(connection));
  PARLINO_TRY(connection.execute(kDropRetiredAssistantTables));
  PARLINO_TRY(customer_experience::initialize(connection));
  PARLINO_TRY(text_transforms::initialize(connection));
  // Dropped first because IF NOT EXISTS goes by name and would keep an index that is not unique.
  // SQLite treats NULLs as distinct, so many rows may lack a session_id, but two equal values make
  // the CREATE fail and the bootstrap with it.
  PARLINO_TRY(connection.execute("DROP INDEX IF EXISTS idx_history_session_id"));
  PARLINO_TRY(connection.execute("CREATE UNIQUE INDEX idx_history_session_id ON history(session_id)"));
  for (auto sql : kAssistantIndexes) PARLINO_TRY(connection.execute(sql));
  PARLINO_TRY(connection.execute(kAssistantHistory));
  PARLINO_TRY(initialize_statistics_tables(connection));
  PARLINO_TRY(connection.execute(kOwnerBackfill));
  PARLINO_TRY(productivity::initialize_history_schema(connection));
  // An older file does not get the key, so its absence is distinct from "pending".
  if (fresh) PARLINO_TRY(set_setting(connection, kAutostartDefaultSeededKey, "pending"));
  // Stays last: once this number is committed, later opens skip the whole method.
  PARLINO_TRY(connection.pragma_update("user_version", kSupportedSchemaVersion));
  return {};
}

}  // namespace parlino::history
