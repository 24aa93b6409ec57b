#include "core/sqlite.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>


namespace parlino::sqlite {
namespace {

static_assert(kDefaultOpenFlags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

Error error_of(sqlite3* db, int rc) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // sqlite3_errmsg describes the most recent call; fall back to the code's text when it does not match.
  if (db != nullptr && (extended & 0xff) != (rc & 0xff)) {
    message = sqlite3_errstr(rc);
    extended = rc;
  }
  // A damaged or foreign file: say which one.
  if (db != nullptr && ((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT)) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr && *file != '\0') message = fmt::format("{}: {}", message, file);
  }
  return Error(SqliteError{rc & 0xff, extended, std::move(message)});
}

Type type_of(int storage_class) {
  switch (storage_class) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Real;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

Error mismatch(int index, Type expected, Type found) {
  return Error(TypeMismatch{index, std::string(type_name(expected)), std::string(type_name(found))});
}

}  // namespace

std::string display_text(const SqliteError& e) { return e.message; }

std::string display_text(const TypeMismatch& e) {
  return fmt::format("invalid column type {} at index {}: expected {}", e.found, e.index, e.expected);
}

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Integer: return "Integer";
    case Type::Real: return "Real";
    case Type::Text: return "Text";
    case Type::Blob: return "Blob";
    case Type::Null: return "Null";
  }
  return "Null";
}

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- FunctionArgs ----

Type FunctionArgs::type(int index) const {
  return type_of(sqlite3_value_type(static_cast<sqlite3_value*>(values_[index])));
}

Result<std::string_view> FunctionArgs::text(int index) const {
  auto* v = static_cast<sqlite3_value*>(values_[index]);
  if (Type t = type(index); t != Type::Text) return fail(mismatch(index, Type::Text, t));
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

Result<std::int64_t> FunctionArgs::int64(int index) const {
  if (Type t = type(index); t != Type::Integer) return fail(mismatch(index, Type::Integer, t));
  return static_cast<std::int64_t>(sqlite3_value_int64(static_cast<sqlite3_value*>(values_[index])));
}

// ---- Connection ----

void Connection::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& native = path.native();
  auto context = [&] { return fmt::format("failed to open {}", native); };
  if (native.find('\0') != std::string::npos)
    return fail(Error(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "path contains a NUL byte"}).context(context()));
  // Unless turned off before the library's first use, every allocation of every connection takes
  // one process-wide mutex to keep statistics that nothing here reads: searches counted on several
  // threads at once spent most of their time waiting for it. Refused (and left) once in use.
  [[maybe_unused]] static const int statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(native.c_str(), &db, flags, nullptr);
  Connection connection(db);  // closes the handle on every path, also after a failed open
  if (rc != SQLITE_OK) return fail(error_of(db, rc).context(context()));
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

Connection::~Connection() { release(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::move(other.db_);
    pool_ = std::move(other.pool_);
    statements_ = std::move(other.statements_);
    functions_ = std::move(other.functions_);
  }
  return *this;
}

namespace detail {

// The statements prepared on one pooled connection. A statement handed out comes back reset, with
// its parameters cleared, for the next `prepare` of the same text; the least recently used idle one
// makes room. Once the connection closes, statements still out are finalized as they come back.
struct StatementCache {
  static constexpr std::size_t kCapacity = 64;
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool out = false;
    std::uint64_t used = 0;
  };

  // The idle statement prepared from `sql`, now handed out; null when there is none.
  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lock(mutex);
    for (auto& e : entries)
      if (!e.out && e.sql == sql) {
        e.out = true;
        e.used = ++clock;
        return e.stmt;
      }
    return nullptr;
  }

  // Keeps a freshly prepared statement as handed out; false when every place holds one in use.
  bool adopt(std::string_view sql, sqlite3_stmt* stmt) {
    std::lock_guard lock(mutex);
    if (!open) return false;
    if (entries.size() >= kCapacity) {
      auto oldest = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (!it->out && (oldest == entries.end() || it->used < oldest->used)) oldest = it;
      if (oldest == entries.end()) return false;
      sqlite3_finalize(oldest->stmt);
      entries.erase(oldest);
    }
    entries.push_back({std::string(sql), stmt, true, ++clock});
    return true;
  }

  void give_back(sqlite3_stmt* stmt) noexcept {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    std::lock_guard lock(mutex);
    auto it = std::ranges::find(entries, stmt, &Entry::stmt);
    if (it == entries.end()) {  // one prepared beside a full cache
      sqlite3_finalize(stmt);
      --loose;
      return;
    }
    if (open) {
      it->out = false;
      return;
    }
    sqlite3_finalize(stmt);
    entries.erase(it);
  }

  // Counts a statement prepared beside a full cache until it comes back.
  void lend_loose() {
    std::lock_guard lock(mutex);
    ++loose;
  }

  // True when no statement of the program's is out (cached or not). Statements that SQLite's own
  // modules keep prepared on the connection (FTS5's) are not counted.
  bool all_idle() {
    std::lock_guard lock(mutex);
    return loose == 0 && std::ranges::none_of(entries, &Entry::out);
  }

  // Finalizes the idle statements before the connection closes; the rest as they come back.
  void close() noexcept {
    std::lock_guard lock(mutex);
    open = false;
    std::erase_if(entries, [](const Entry& e) {
      if (e.out) return false;
      sqlite3_finalize(e.stmt);
      return true;
    });
  }

  std::mutex mutex;
  std::vector<Entry> entries;
  std::uint64_t clock = 0;
  std::size_t loose = 0;  // handed out, not kept
  bool open = true;
};

}  // namespace detail

namespace {

// Waits for a lock another connection holds, retrying after short sleeps: a writer of this process
// holds its lock for a few milliseconds, and SQLite's own handler sleeps up to 100 ms at a time,
// so a waiter would go on sleeping long after the lock was free. `limit` is the timeout in
// milliseconds; `count` the calls so far for this lock, from which the time slept is known.
int wait_while_busy(void* limit, int count) {
  // 0.1, 0.2, 0.4, 0.8, 1.6 ms, then 2 ms each.
  const std::int64_t limit_us = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(limit)) * 1000;
  const std::int64_t slept_us = count <= 5 ? 100 * ((std::int64_t{1} << count) - 1) : 3100 + 2000 * std::int64_t{count - 5};
  const std::int64_t step_us = count < 5 ? 100 << count : 2000;
  if (slept_us >= limit_us) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(std::min(step_us, limit_us - slept_us)));
  return 1;
}

}  // namespace

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, std::numeric_limits<int>::max());
  const int rc = ms == 0 ? sqlite3_busy_handler(db_.get(), nullptr, nullptr)
                         : sqlite3_busy_handler(db_.get(), wait_while_busy,
                                                reinterpret_cast<void*>(static_cast<std::intptr_t>(ms)));
  if (rc != SQLITE_OK) return fail(error_of(db_.get(), rc));
  return {};
}

Result<void> Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated string; the batch text is the program's own.
  std::string text(sql);
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(error_of(db_.get(), rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (statements_)
    if (sqlite3_stmt* cached = statements_->take(sql)) return Statement(cached, statements_);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(db_.get(), rc));
  }
  if (stmt == nullptr) return fail(Error(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "empty SQL statement"}));
  if (!statements_) return Statement(stmt);
  if (!statements_->adopt(sql, stmt)) statements_->lend_loose();
  return Statement(stmt, statements_);
}

Result<std::int64_t> Connection::single_int64(std::string_view sql) {
  auto stmt = PARLINO_TRY(prepare(sql));
  if (!PARLINO_TRY(stmt.step())) return fail(Error(SqliteError{SQLITE_DONE, SQLITE_DONE, "query returned no rows"}));
  return stmt.int64(0);
}

Result<std::int64_t> Connection::pragma_int(std::string_view name) {
  if (!is_identifier(name)) return fail("database identifier is invalid");
  return single_int64(fmt::format("PRAGMA {}", name));
}

Result<std::string> Connection::pragma_text(std::string_view name) {
  if (!is_identifier(name)) return fail("database identifier is invalid");
  auto stmt = PARLINO_TRY(prepare(fmt::format("PRAGMA {}", name)));
  if (!PARLINO_TRY(stmt.step())) return fail(Error(SqliteError{SQLITE_DONE, SQLITE_DONE, "query returned no rows"}));
  return stmt.text(0);
}

Result<void> Connection::pragma_update(std::string_view name, std::int64_t value) {
  if (!is_identifier(name)) return fail("database identifier is invalid");
  return execute(fmt::format("PRAGMA {}={}", name, value));
}

Result<std::optional<std::string>> Connection::pragma_assign(std::string_view name, std::string_view value) {
  if (!is_identifier(name) || !is_identifier(value)) return fail("database identifier is invalid");
  auto stmt = PARLINO_TRY(prepare(fmt::format("PRAGMA {}={}", name, value)));
  if (!PARLINO_TRY(stmt.step())) return std::optional<std::string>();
  return stmt.optional_text(0);
}

namespace {

void call_scalar(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto& function = *static_cast<const ScalarFunction*>(sqlite3_user_data(ctx));
  Result<Value> result = function(FunctionArgs(argc, reinterpret_cast<void**>(argv)));
  if (!result) {
    std::string message = result.error().message();
    sqlite3_result_error(ctx, message.c_str(), static_cast<int>(message.size()));
    return;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          sqlite3_result_null(ctx);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          sqlite3_result_int64(ctx, v);
        else if constexpr (std::is_same_v<T, double>)
          sqlite3_result_double(ctx, v);
        else if constexpr (std::is_same_v<T, std::string>)
          sqlite3_result_text64(ctx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else
          sqlite3_result_blob64(ctx, v.data(), v.size(), SQLITE_TRANSIENT);
      },
      *result);
}

void destroy_scalar(void* p) { delete static_cast<ScalarFunction*>(p); }

}  // namespace

Result<void> Connection::create_scalar_function(std::string_view name, int arg_count, ScalarFunction function) {
  std::string fname(name);
  auto* holder = new ScalarFunction(std::move(function));
  // SQLite calls destroy_scalar on failure too, so the holder never leaks.
  int rc = sqlite3_create_function_v2(db_.get(), fname.c_str(), arg_count, SQLITE_UTF8 | SQLITE_DETERMINISTIC, holder,
                                      call_scalar, nullptr, nullptr, destroy_scalar);
  if (rc != SQLITE_OK) return fail(error_of(db_.get(), rc));
  if (pool_) functions_.emplace_back(std::move(fname), arg_count);
  return {};
}

bool Connection::is_autocommit() const noexcept { return sqlite3_get_autocommit(db_.get()) != 0; }
std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_.get()); }
std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_.get()); }

// ---- ConnectionPool ----

namespace detail {

namespace {
// As many as a history search reads with at once, so that each search finds them open.
constexpr std::size_t kMaxIdle = 8;
// A commit that leaves the log holding this many pages copies it back into the database (SQLite's
// own passive checkpoint, on the committing connection, which has read the schema); the next
// writer then starts the log over and cuts the file to the limit.
constexpr int kCheckpointPages = 1000;
constexpr std::int64_t kJournalSizeLimit = 4 << 20;
}  // namespace

struct PoolCore {
  PoolCore(std::filesystem::path p, int f, ConnectionPool::Setup s)
      : path(std::move(p)), flags(f), setup(std::move(s)) {}
  ~PoolCore() { close(); }

  struct Idle {
    sqlite3* db = nullptr;
    std::shared_ptr<StatementCache> statements;
  };

  Result<Idle> open_new() {
    auto opened = PARLINO_TRY(Connection::open(path, flags));
    if (setup) PARLINO_TRY(setup(opened));
    sqlite3_wal_autocheckpoint(opened.db_.get(), kCheckpointPages);
    PARLINO_TRY(opened.pragma_update("journal_size_limit", kJournalSizeLimit));
    return Idle{opened.db_.release(), std::make_shared<StatementCache>()};
  }

  Result<Connection> acquire(const std::shared_ptr<PoolCore>& self) {
    Idle taken;
    {
      // A spare being opened is waited for: it is no later than one opened here.
      std::unique_lock lock(mutex);
      spare_opened.wait(lock, [&] { return !idle.empty() || spares_opening == 0 || closed; });
      if (!idle.empty()) {
        taken = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (taken.db == nullptr) taken = PARLINO_TRY(open_new());
    Connection connection(taken.db);
    connection.pool_ = self;
    connection.statements_ = std::move(taken.statements);
    return connection;
  }

  // Takes back a connection whose use has ended; one that cannot be made as new is closed. Its
  // cached statements are all idle (reset) when it goes back.
  void give_back(sqlite3* db, std::shared_ptr<StatementCache> statements,
                 const std::vector<std::pair<std::string, int>>& functions) noexcept {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    bool reusable = sqlite3_get_autocommit(db) != 0 && statements && statements->all_idle();
    for (const auto& [name, args] : functions) {
      if (sqlite3_create_function_v2(db, name.c_str(), args, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                     nullptr) != SQLITE_OK)
        reusable = false;
    }
    if (reusable) {
      // An idle connection keeps its schema and statements, not the pages its use read: a new
      // connection starts with none, and another's commit would make them stale meanwhile.
      sqlite3_db_release_memory(db);
      std::lock_guard lock(mutex);
      if (!closed && idle.size() < kMaxIdle) {
        idle.push_back({db, std::move(statements)});
        return;
      }
    }
    close_connection(db, statements.get());
  }

  static void close_connection(sqlite3* db, StatementCache* statements) noexcept {
    if (statements) statements->close();
    sqlite3_close_v2(db);
  }

  Result<void> open_spare() {
    {
      std::lock_guard lock(mutex);
      if (closed) return {};
      ++spares_opening;
    }
    auto opened = open_new();
    if (opened) {
      // The schema is read on a connection's first statement.
      if (int rc = sqlite3_exec(opened->db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr);
          rc != SQLITE_OK) {
        auto error = error_of(opened->db, rc);
        close_connection(opened->db, opened->statements.get());
        opened = fail(std::move(error));
      }
    }
    {
      std::lock_guard lock(mutex);
      --spares_opening;
      if (opened && !closed && idle.size() < kMaxIdle) {
        idle.push_back(std::move(*opened));
        opened = Idle{};
      }
    }
    spare_opened.notify_all();
    if (!opened) return std::unexpected(std::move(opened).error());
    if (opened->db) close_connection(opened->db, opened->statements.get());
    return {};
  }

  // Closes the idle connections; the last close checkpoints the log.
  void close() noexcept {
    std::vector<Idle> to_close;
    {
      std::lock_guard lock(mutex);
      closed = true;
      to_close.swap(idle);
    }
    spare_opened.notify_all();
    for (auto& c : to_close) close_connection(c.db, c.statements.get());
  }

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  const std::filesystem::path path;
  const int flags;
  const ConnectionPool::Setup setup;
  std::mutex mutex;
  std::condition_variable spare_opened;
  std::vector<Idle> idle;
  int spares_opening = 0;
  bool closed = false;
};

}  // namespace detail

void Connection::release() noexcept {
  if (!db_) return;
  if (!pool_) {
    db_.reset();
    return;
  }
  pool_->give_back(db_.release(), std::move(statements_), functions_);
  functions_.clear();
  pool_.reset();
}

ConnectionPool::ConnectionPool(std::filesystem::path path, int flags, Setup setup)
    : core_(std::make_shared<detail::PoolCore>(std::move(path), flags, std::move(setup))) {}

ConnectionPool::~ConnectionPool() { core_->close(); }

Result<Connection> ConnectionPool::acquire() { return core_->acquire(core_); }

Result<void> ConnectionPool::open_spare() { return core_->open_spare(); }

void ConnectionPool::close() { core_->close(); }

bool ConnectionPool::closed() const { return core_->is_closed(); }

const std::filesystem::path& ConnectionPool::path() const noexcept { return core_->path; }

// ---- Statement ----

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const noexcept {
  if (cache)
    cache->give_back(stmt);
  else
    sqlite3_finalize(stmt);
}

Statement::~Statement() = default;

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_.get()); }

Result<void> Statement::check_parameter_count(int given) const {
  int expected = parameter_count();
  if (given != expected)
    return fail(fmt::format("wrong number of parameters passed to query: got {}, needed {}", given, expected));
  return {};
}

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return fail(error_of(sqlite3_db_handle(stmt_.get()), rc));
  return {};
}

Result<void> Statement::bind(int index, std::nullptr_t) { return check_bind(sqlite3_bind_null(stmt_.get(), index)); }
Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}
Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}
Result<void> Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
  return check_bind(sqlite3_bind_blob64(stmt_.get(), index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}
Result<void> Statement::bind(int index, const Value& value) {
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Blob>)
          return bind(index, std::span<const std::uint8_t>(v));
        else if constexpr (std::is_same_v<T, std::string>)
          return bind(index, std::string_view(v));
        else
          return bind(index, v);
      },
      value);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_of(sqlite3_db_handle(stmt_.get()), rc));
}

Result<void> Statement::run() {
  while (PARLINO_TRY(step())) {
  }
  return {};
}

Result<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_.get());
  if (rc != SQLITE_OK) return fail(error_of(sqlite3_db_handle(stmt_.get()), rc));
  return {};
}

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_.get()); }

Type Statement::column_type(int index) const { return type_of(sqlite3_column_type(stmt_.get(), index)); }

Result<void> Statement::expect_type(int index, Type expected) const {
  if (index < 0 || index >= column_count())
    return fail(fmt::format("invalid column index {}", index));
  if (Type t = column_type(index); t != expected) return fail(mismatch(index, expected, t));
  return {};
}

Result<std::int64_t> Statement::int64(int index) const {
  PARLINO_TRY(expect_type(index, Type::Integer));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), index));
}

Result<std::uint64_t> Statement::uint64(int index) const {
  std::int64_t v = PARLINO_TRY(int64(index));
  if (v < 0) return fail(fmt::format("integer {} out of range at index {}", v, index));
  return static_cast<std::uint64_t>(v);
}

Result<double> Statement::real(int index) const {
  if (column_type(index) == Type::Integer) return static_cast<double>(sqlite3_column_int64(stmt_.get(), index));
  PARLINO_TRY(expect_type(index, Type::Real));
  return sqlite3_column_double(stmt_.get(), index);
}

Result<std::string> Statement::text(int index) const {
  PARLINO_TRY(expect_type(index, Type::Text));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index)));
}

Result<Blob> Statement::blob(int index) const {
  PARLINO_TRY(expect_type(index, Type::Blob));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), index));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index));
  return Blob(data, data + size);
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
  if (column_type(index) == Type::Null) return std::optional<std::string>();
  return text(index);
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int index) const {
  if (column_type(index) == Type::Null) return std::optional<std::int64_t>();
  return int64(index);
}

Value Statement::value(int index) const {
  switch (column_type(index)) {
    case Type::Integer: return *int64(index);
    case Type::Real: return sqlite3_column_double(stmt_.get(), index);
    case Type::Text: return *text(index);
    case Type::Blob: return *blob(index);
    case Type::Null: break;
  }
  return nullptr;
}

// ---- Transaction ----

Result<Transaction> Transaction::immediate(Connection& connection) {
  PARLINO_TRY(connection.execute("BEGIN IMMEDIATE"));
  return Transaction(connection);
}

Result<Transaction> Transaction::deferred(Connection& connection) {
  PARLINO_TRY(connection.execute("BEGIN"));
  return Transaction(connection);
}

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return fail("transaction already ended");
  PARLINO_TRY(connection_->execute("COMMIT"));
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  if (connection_ == nullptr) return;
  if (!connection_->is_autocommit()) (void)connection_->execute("ROLLBACK");
  connection_ = nullptr;
}

}  // namespace parlino::sqlite
