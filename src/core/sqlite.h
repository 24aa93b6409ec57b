// The one wrapper over the SQLite C API: connections, prepared statements with typed binds and
// reads, transaction guards and application-defined scalar functions.
//
// SQL text handed to these functions is fixed text of the program; values always travel as bound
// parameters. The only places that splice names into SQL check them first (`is_identifier`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace parlino::sqlite {

// An error reported by SQLite: the primary and extended result codes with SQLite's message.
struct SqliteError {
  int code = 0;
  int extended_code = 0;
  std::string message;
};
std::string display_text(const SqliteError& e);

// A column or argument holding a value of an unexpected storage class.
struct TypeMismatch {
  int index = 0;
  std::string expected;
  std::string found;
};
std::string display_text(const TypeMismatch& e);

using Blob = std::vector<std::uint8_t>;
// A value that SQL can hold: NULL, INTEGER, REAL, TEXT, BLOB.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

enum class Type { Integer, Real, Text, Blob, Null };
std::string_view type_name(Type type);

// Read-write, create, URI, no-mutex (32838).
inline constexpr int kDefaultOpenFlags = 0x2 | 0x4 | 0x40 | 0x8000;

// True when every character is an ASCII letter, digit or "_" (and the text is not empty).
bool is_identifier(std::string_view name);

class Statement;
namespace detail {
struct PoolCore;
struct StatementCache;
}

// The arguments of one call of an application-defined function.
class FunctionArgs {
 public:
  FunctionArgs(int count, void** values) : count_(count), values_(values) {}
  int size() const noexcept { return count_; }
  Type type(int index) const;
  // Typed reads; a value of another storage class is an error.
  [[nodiscard]] Result<std::string_view> text(int index) const;
  [[nodiscard]] Result<std::int64_t> int64(int index) const;

 private:
  int count_;
  void** values_;
};

using ScalarFunction = std::function<Result<Value>(const FunctionArgs&)>;

class Connection {
 public:
  // Opens `path` with `flags`; failures carry the context "failed to open {path}".
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, int flags = kDefaultOpenFlags);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  // A connection from a pool goes back to it, cleaned (see `ConnectionPool`); any other closes.
  ~Connection();

  [[nodiscard]] Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // Runs one statement or a batch of statements separated by ";", without parameters.
  [[nodiscard]] Result<void> execute(std::string_view sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // The integer in the first column of the first row that `sql`, without parameters, answers; an
  // error when it answers no row.
  [[nodiscard]] Result<std::int64_t> single_int64(std::string_view sql);

  // `PRAGMA name` read as an integer or as text; `PRAGMA name=value` with an integer.
  [[nodiscard]] Result<std::int64_t> pragma_int(std::string_view name);
  [[nodiscard]] Result<std::string> pragma_text(std::string_view name);
  [[nodiscard]] Result<void> pragma_update(std::string_view name, std::int64_t value);
  // `PRAGMA name=value` with a keyword value; the text of the first row it answers, if any.
  [[nodiscard]] Result<std::optional<std::string>> pragma_assign(std::string_view name, std::string_view value);

  // Registers a deterministic UTF-8 scalar function for the life of this connection. An error
  // returned by `function` makes the calling statement fail with its message.
  [[nodiscard]] Result<void> create_scalar_function(std::string_view name, int arg_count, ScalarFunction function);

  bool is_autocommit() const noexcept;
  std::int64_t changes() const noexcept;
  std::int64_t last_insert_rowid() const noexcept;
  sqlite3* handle() const noexcept { return db_.get(); }

 private:
  friend struct detail::PoolCore;
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  void release() noexcept;
  std::unique_ptr<sqlite3, Closer> db_;
  std::shared_ptr<detail::PoolCore> pool_;
  // A pooled connection's prepared statements, kept across its uses.
  std::shared_ptr<detail::StatementCache> statements_;
  // Functions registered during this use; a pooled connection drops them when it goes back.
  std::vector<std::pair<std::string, int>> functions_;
};

// Open connections to one database file, reused so that an operation pays neither for opening one
// (the schema is parsed once per connection) nor for closing the last one (which checkpoints the
// write-ahead log). A connection handed out behaves as a new one: it goes back only when it is
// outside any transaction with no statement left open, and functions registered on it are
// dropped; `setup` runs once on each connection the pool opens (connection settings that no use
// changes). Each connection keeps the statements prepared on it, reset, for the next `prepare` of
// the same text. A commit that grows the log past a threshold checkpoints it on its own connection,
// the log file is cut back to a bounded size when it starts over, and the pool's last close
// checkpoints it fully.
class ConnectionPool {
 public:
  using Setup = std::function<Result<void>(Connection&)>;
  explicit ConnectionPool(std::filesystem::path path, int flags = kDefaultOpenFlags, Setup setup = {});
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // An idle connection, or a new one opened with the pool's flags.
  [[nodiscard]] Result<Connection> acquire();
  // Opens one more connection, reads its schema and keeps it idle; an `acquire` that finds none
  // idle meanwhile waits for it instead of opening another. Blocking: for a caller that will soon
  // use a second connection beside the first, so that its opening is paid beforehand, elsewhere.
  [[nodiscard]] Result<void> open_spare();
  // Closes the idle connections now, so that the last close checkpoints the log and removes it.
  // Connections in use close when their use ends, and none is kept idle from then on.
  void close();
  bool closed() const;
  const std::filesystem::path& path() const noexcept;

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement();

  int parameter_count() const noexcept;
  // Binds by 1-based index (?1, ?2 ...).
  [[nodiscard]] Result<void> bind(int index, std::nullptr_t);
  [[nodiscard]] Result<void> bind(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  [[nodiscard]] Result<void> bind(int index, double value);
  [[nodiscard]] Result<void> bind(int index, std::string_view text);
  [[nodiscard]] Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  [[nodiscard]] Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  [[nodiscard]] Result<void> bind(int index, std::span<const std::uint8_t> blob);
  [[nodiscard]] Result<void> bind(int index, const Value& value);
  template <class T>
  [[nodiscard]] Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds every argument in order to ?1, ?2 ...; the count must equal the statement's.
  template <class... A>
  [[nodiscard]] Result<void> bind_all(const A&... args) {
    PARLINO_TRY(check_parameter_count(static_cast<int>(sizeof...(A))));
    int index = 0;
    Result<void> result;
    ((result.has_value() ? (void)(result = bind(++index, args)) : (void)0), ...);
    return result;
  }

  // Advances; true when a row is available.
  [[nodiscard]] Result<bool> step();
  // Steps to the end, for statements without rows of interest.
  [[nodiscard]] Result<void> run();
  [[nodiscard]] Result<void> reset();

  int column_count() const noexcept;
  Type column_type(int index) const;
  // Typed reads of the current row (0-based); another storage class is a `TypeMismatch`.
  [[nodiscard]] Result<std::int64_t> int64(int index) const;
  [[nodiscard]] Result<std::uint64_t> uint64(int index) const;  // negative values fail
  [[nodiscard]] Result<double> real(int index) const;           // INTEGER is widened
  [[nodiscard]] Result<std::string> text(int index) const;
  [[nodiscard]] Result<Blob> blob(int index) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(int index) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> optional_int64(int index) const;
  Value value(int index) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt, std::shared_ptr<detail::StatementCache> cache = {})
      : stmt_(stmt, Finalizer{std::move(cache)}) {}
  [[nodiscard]] Result<void> check_parameter_count(int given) const;
  [[nodiscard]] Result<void> check_bind(int rc) const;
  [[nodiscard]] Result<void> expect_type(int index, Type expected) const;
  // Finalizes the statement, or resets it and gives it back to the cache it came from.
  struct Finalizer {
    std::shared_ptr<detail::StatementCache> cache;
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// A transaction that is rolled back when it ends without `commit`.
class Transaction {
 public:
  // "BEGIN IMMEDIATE": takes the write lock now.
  [[nodiscard]] static Result<Transaction> immediate(Connection& connection);
  // "BEGIN": the connection's default (deferred) kind.
  [[nodiscard]] static Result<Transaction> deferred(Connection& connection);

  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  // A failed commit leaves the transaction to the destructor's rollback.
  [[nodiscard]] Result<void> commit();
  // Rolls back when the connection is still inside a transaction; a failure of ROLLBACK is dropped.
  void rollback() noexcept;

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace parlino::sqlite
