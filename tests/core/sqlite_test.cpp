#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>
#include <sqlite3.h>

#include "support/temp_dir.h"

namespace parlino::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  // Each call opens a further connection to the same file, so a test that calls it twice has two
  // that compete for locks.
  Connection open() {
    auto c = Connection::open(dir / "test.db");
    EXPECT_TRUE(c.has_value()) << c.error().report();
    return std::move(*c);
  }
  // Being a base-class member, the directory is built before the pool of PoolTest and removed
  // after it, so the pool closes while its files still exist.
  test::TempDir dir;
};

TEST_F(SqliteTest, TypedBindsAndReadsRoundTrip) {
  auto db = open();
  ASSERT_TRUE(db.execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)").has_value());
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert.has_value());
  const Blob bytes{0, 1, 255};
  std::optional<std::string> none;
  // The length of 8 counts bytes: é takes two in UTF-8, and the zero byte and the x after it
  // belong to the text. Without the length the string would stop at the zero byte.
  ASSERT_TRUE(insert->bind_all(std::int64_t{-7}, 2.5, std::string("héllo\0x", 8), std::span<const std::uint8_t>(bytes), none)
                  .has_value());
  ASSERT_TRUE(insert->run().has_value());
  EXPECT_EQ(db.changes(), 1);

  auto select = db.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(select.has_value());
  // The fallback is chosen so that an error fails the check too: false where a row is expected,
  // true where none is.
  ASSERT_TRUE(select->step().value_or(false));
  EXPECT_EQ(*select->int64(0), -7);
  EXPECT_EQ(*select->real(1), 2.5);
  EXPECT_EQ(*select->real(0), -7.0);  // INTEGER widens to REAL
  EXPECT_EQ(*select->text(2), std::string("héllo\0x", 8));
  EXPECT_EQ(*select->blob(3), bytes);
  EXPECT_EQ(*select->optional_text(4), std::nullopt);
  EXPECT_EQ(select->column_type(4), Type::Null);

  // A NULL or another storage class where a type is expected is an error, not a default.
  auto null_text = select->text(4);
  ASSERT_FALSE(null_text.has_value());
  ASSERT_NE(null_text.error().find<TypeMismatch>(), nullptr);
  EXPECT_EQ(null_text.error().message(), "invalid column type Null at index 4: expected Text");
  EXPECT_FALSE(select->int64(2).has_value());
  EXPECT_FALSE(select->uint64(0).has_value());  // negative
  EXPECT_FALSE(select->step().value_or(true));
}

TEST_F(SqliteTest, ParameterCountMustMatch) {
  auto db = open();
  auto stmt = db.prepare("SELECT ?1 + ?2");
  ASSERT_TRUE(stmt.has_value());
  auto bound = stmt->bind_all(std::int64_t{1});
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message(), "wrong number of parameters passed to query: got 1, needed 2");
}

TEST_F(SqliteTest, ErrorsCarrySqliteCodeAndMessage) {
  auto db = open();
  auto bad = db.execute("SELECT * FROM missing_table");
  ASSERT_FALSE(bad.has_value());
  const auto* e = bad.error().find<SqliteError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 1);  // SQLITE_ERROR
  EXPECT_EQ(bad.error().message(), "no such table: missing_table");

  ASSERT_TRUE(db.execute("CREATE TABLE u (k TEXT PRIMARY KEY)").has_value());
  ASSERT_TRUE(db.execute("INSERT INTO u VALUES ('a')").has_value());
  auto dup = db.execute("INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(dup.has_value());
  // The extended code keeps the primary code in its low byte: 1555 = 6 * 256 + 19, where 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(dup.error().find<SqliteError>()->extended_code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
}

TEST_F(SqliteTest, OpenFailureNamesThePath) {
  // SQLite creates a missing database file but not a missing directory, so this open must fail.
  auto missing = dir / "no-such-dir" / "x.db";
  auto c = Connection::open(missing);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "failed to open " + missing.string());
  EXPECT_NE(c.error().find<SqliteError>(), nullptr);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = open();
  ASSERT_TRUE(db.execute("CREATE TABLE t (v INTEGER)").has_value());
  {
    // The guard goes out of scope without a commit, and its end has to undo the insert and return
    // the connection to autocommit.
    auto tx = Transaction::immediate(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)").has_value());
    EXPECT_FALSE(db.is_autocommit());
  }
  EXPECT_TRUE(db.is_autocommit());
  {
    auto tx = Transaction::deferred(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  // Joining the values shows which insert survived, which a row count of 1 would not.
  auto count = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(count.has_value());
  ASSERT_TRUE(count->step().value_or(false));
  EXPECT_EQ(*count->text(0), "2");
}

TEST_F(SqliteTest, ImmediateTransactionWaitsForTheWriteLockThenTimesOut) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(second.set_busy_timeout(std::chrono::milliseconds(30)).has_value());
  auto held = Transaction::immediate(first);
  ASSERT_TRUE(held.has_value());
  const auto started = std::chrono::steady_clock::now();
  auto blocked = Transaction::immediate(second);
  // Only the lower bound is checked, as the time beyond the 30 ms depends on the machine's load.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().find<SqliteError>()->code, 5);  // SQLITE_BUSY
  ASSERT_TRUE(second.set_busy_timeout(std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(Transaction::immediate(second).has_value());
}

TEST_F(SqliteTest, AWaitingWriterTakesTheLockWhenItIsReleased) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(second.set_busy_timeout(std::chrono::seconds(5)).has_value());
  // Each try of the waiter holds a shared lock for a moment, which the commit's exclusive lock
  // waits out.
  ASSERT_TRUE(first.set_busy_timeout(std::chrono::seconds(5)).has_value());
  auto held = Transaction::immediate(first);
  ASSERT_TRUE(held.has_value());
  // A thread of its own is forced, since a deferred call would not run until get(). The lambda
  // returns just a bool, so the transaction it obtained ends inside it and leaves no lock behind.
  auto waiter = std::async(std::launch::async, [&] { return Transaction::immediate(second).has_value(); });
  // Whether the waiter is already waiting or not, it must get the lock.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ASSERT_TRUE(held->commit().has_value());
  EXPECT_TRUE(waiter.get());
}

TEST_F(SqliteTest, ScalarFunctionResultsAndErrors) {
  auto db = open();
  auto registered = db.create_scalar_function("twice", 1, [](const FunctionArgs& args) -> Result<Value> {
    // On a wrong argument type the macro returns the error from the callback, and that error
    // becomes the result of the SQL call.
    auto text = PARLINO_TRY(args.text(0));
    return Value(std::string(text) + std::string(text));
  });
  ASSERT_TRUE(registered.has_value());
  auto ok = db.prepare("SELECT twice('ab')");
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->step().value_or(false));
  EXPECT_EQ(*ok->text(0), "abab");

  auto bad = db.prepare("SELECT twice(5)");
  ASSERT_TRUE(bad.has_value());
  // The mismatch appears at the step, not at the prepare, because the function runs only when the
  // row is computed.
  auto stepped = bad->step();
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error().message(), "invalid column type Integer at index 0: expected Text");
}

TEST_F(SqliteTest, PragmaHelpersRefuseOtherThanIdentifiers) {
  auto db = open();
  ASSERT_TRUE(db.pragma_update("user_version", 3).has_value());
  EXPECT_EQ(*db.pragma_int("user_version"), 3);
  // The result is the mode SQLite answers with, in its own lower-case spelling, not an echo of the
  // text passed in.
  EXPECT_EQ(*db.pragma_assign("journal_mode", "WAL"), std::optional<std::string>("wal"));
  EXPECT_EQ(*db.pragma_text("journal_mode"), "wal");
  auto injected = db.pragma_int("user_version; DROP TABLE x");
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().message(), "database identifier is invalid");
}

// ---- ConnectionPool ----

class PoolTest : public SqliteTest {
 protected:
  // WAL mode is stored in the database file, so connections the pool opens later use it as well.
  // The pool member is constructed before this body runs, but tests acquire from it only once the
  // table exists.
  PoolTest() {
    auto db = open();
    EXPECT_TRUE(db.pragma_assign("journal_mode", "WAL").has_value());
    EXPECT_TRUE(db.execute("CREATE TABLE t (v INTEGER)").has_value());
  }
  Connection acquire() {
    auto c = pool->acquire();
    EXPECT_TRUE(c.has_value()) << c.error().report();
    return std::move(*c);
  }
  // Gives -1 when the count cannot be read, which no real count equals.
  std::int64_t count(Connection& c) {
    auto stmt = c.prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false));
    return stmt->int64(0).value_or(-1);
  }
  // Held by pointer so that a test can end the pool early or replace it with one that has a setup
  // function.
  std::unique_ptr<ConnectionPool> pool = std::make_unique<ConnectionPool>(dir / "test.db");
};

TEST_F(PoolTest, ReusesAConnectionAsIfItWereNew) {
  sqlite3* first = nullptr;
  {
    auto c = acquire();
    first = c.handle();
    // The connection goes back with a transaction open and a function registered, two kinds of
    // state that the next user must not see.
    ASSERT_TRUE(c.execute("BEGIN; INSERT INTO t VALUES (1)").has_value());  // left open
    ASSERT_TRUE(c.create_scalar_function("seven", 0, [](const FunctionArgs&) -> Result<Value> {
                   return Value(std::int64_t{7});
                 }).has_value());
  }
  auto c = acquire();
  EXPECT_EQ(c.handle(), first);
  EXPECT_TRUE(c.is_autocommit());
  EXPECT_EQ(count(c), 0);                           // the open transaction was rolled back
  EXPECT_FALSE(c.prepare("SELECT seven()").has_value());  // and the function dropped
}

TEST_F(PoolTest, AnIdleConnectionKeepsNoPagesOfItsLastUse) {
  const auto cache_used = [](sqlite3* db) {
    int used = 0, highest = 0;
    EXPECT_EQ(sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0), SQLITE_OK);
    return used;
  };
  sqlite3* first = nullptr;
  {
    auto c = acquire();
    first = c.handle();
    // 20000 rows of 100 random bytes are about 2 MB, well above the 1 MiB (1 << 20) checked below.
    ASSERT_TRUE(c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                          "INSERT INTO t SELECT randomblob(100) FROM n")
                    .has_value());
    EXPECT_EQ(count(c), 20000);
    ASSERT_GT(cache_used(first), 1 << 20);  // the table's pages, read and written
  }
  // The handle is read after its connection went back, which works because the pool keeps that
  // connection open while idle. The limit is 64 KiB, far less than the table's size.
  EXPECT_LT(cache_used(first), 64 << 10);
  auto c = acquire();
  EXPECT_EQ(c.handle(), first);
  EXPECT_EQ(count(c), 20000);
}

TEST_F(PoolTest, AReusedConnectionSeesWhatOthersCommitted) {
  {
    auto reader = acquire();
    EXPECT_EQ(count(reader), 0);
  }
  auto reader = acquire();  // the same connection, schema already read
  auto writer = open();
  ASSERT_TRUE(writer.execute("INSERT INTO t VALUES (1)").has_value());
  // Neither the cached schema nor an old snapshot may hide the other connection's commit, so the
  // count goes from 0 to 1.
  EXPECT_EQ(count(reader), 1);
}

TEST_F(PoolTest, ClosingThePoolCheckpointsTheLog) {
  {
    auto c = acquire();
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)").has_value());
  }
  // SQLite checkpoints and deletes this file when the last connection to the database closes, so
  // its presence shows that an idle connection is still open.
  EXPECT_TRUE(std::filesystem::exists(dir / "test.db-wal"));  // kept while the pool is open
  pool.reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "test.db-wal"));
  auto c = open();
  EXPECT_EQ(count(c), 1);
}

TEST_F(PoolTest, ClosingWhileAnotherOwnerHoldsThePoolStillCheckpointsAndKeepsWorking) {
  {
    auto c = acquire();
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)").has_value());
  }
  pool->close();  // the pool object itself lives on, as a store clone kept by a global would
  EXPECT_FALSE(std::filesystem::exists(dir / "test.db-wal"));
  {
    auto c = acquire();
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)").has_value());
  }
  // After close() a returned connection is closed at once, and being the last one it takes the log
  // with it.
  EXPECT_FALSE(std::filesystem::exists(dir / "test.db-wal"));  // nothing is kept idle any more
  auto c = open();
  EXPECT_EQ(count(c), 2);
}

// Statements open on a connection, cached ones included.
std::size_t open_statements(const Connection& c) {
  std::size_t n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(c.handle(), s)) ++n;
  return n;
}

TEST_F(PoolTest, KeepsPreparedStatementsForTheNextUseResetAndUnbound) {
  // A connection outside the pool adds the rows, so the statement counts below include just what
  // the pool's connection prepared.
  ASSERT_TRUE(open().execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)").has_value());
  {
    auto c = acquire();
    auto rows = c.prepare("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(rows->bind(1, 2).has_value());
    ASSERT_TRUE(rows->step().value_or(false));  // left in the middle, bound
    // The first statement is still in use and cannot be shared, so the same text yields a second
    // one.
    auto other = c.prepare("SELECT v FROM t WHERE v >= ?1 ORDER BY v");  // the same text while one is out
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(open_statements(c), 2u);
  }
  auto c = acquire();
  EXPECT_EQ(open_statements(c), 2u);  // both kept
  auto rows = c.prepare("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(open_statements(c), 2u);  // one of them, not a new one
  // The comparison v >= NULL is never true. Had the earlier 2 stayed bound, the row with 2 would
  // have come back here.
  EXPECT_FALSE(rows->step().value_or(true)) << "the parameter reads as NULL: no row";
  ASSERT_TRUE(rows->reset().has_value());
  ASSERT_TRUE(rows->bind(1, 0).has_value());
  ASSERT_TRUE(rows->step().value_or(false));
  EXPECT_EQ(rows->int64(0).value_or(-1), 1) << "from the first row again";
}

TEST_F(PoolTest, AStatementKeptPastItsUseClosesTheConnectionInsteadOfSharingIt) {
  std::optional<Statement> kept;
  sqlite3* first = nullptr;
  {
    auto c = acquire();
    first = c.handle();
    // The statement is moved out of the scope of its connection, which therefore goes back with
    // one still in use.
    kept.emplace(*c.prepare("SELECT COUNT(*) FROM t"));
  }
  auto c = acquire();
  // Reuse would let two owners work on one connection, so the pool has to open another.
  EXPECT_NE(c.handle(), first);
  ASSERT_TRUE(kept->step().value_or(false));  // still usable on the closing connection
  EXPECT_EQ(kept->int64(0).value_or(-1), 0);
  kept.reset();  // finalized now, which ends the old connection
}

TEST_F(PoolTest, KeepsABoundedNumberOfStatements) {
  auto c = acquire();
  // Each pass prepares a different text and releases it, so without a limit 200 statements would
  // pile up. The lower bound below shows that some are kept at all.
  for (int i = 0; i < 200; ++i) {
    auto stmt = c.prepare(fmt::format("SELECT {}", i));
    ASSERT_TRUE(stmt.has_value() && stmt->step().value_or(false));
  }
  EXPECT_LE(open_statements(c), 64u);
  EXPECT_GE(open_statements(c), 1u);
}

// A full-text table keeps statements of its own prepared on the connection; they do not make it
// closed. A statement prepared beside a full cache and kept past the use still does.
TEST_F(PoolTest, ReusesAConnectionAFullTextTableWasUsedOnAndClosesOneWithAStatementBesideTheCache) {
  ASSERT_TRUE(open().execute("CREATE VIRTUAL TABLE f USING fts5(body, tokenize = 'trigram')").has_value());
  sqlite3* first = nullptr;
  {
    auto c = acquire();
    first = c.handle();
    // Writing to and deleting from the full-text table makes it prepare its internal statements,
    // which stay open when the connection goes back.
    ASSERT_TRUE(c.execute("INSERT INTO f (body) VALUES ('full text'); DELETE FROM f WHERE rowid = 1").has_value());
  }
  std::optional<Statement> kept;
  {
    auto c = acquire();
    EXPECT_EQ(c.handle(), first);
    // Declared after the connection and so destroyed before it: these 64 statements are all
    // released by the time it goes back, and only the kept one is still out.
    std::vector<Statement> held;
    // The texts 0 to 63 take all 64 places, which leaves none for the 65th statement prepared
    // next.
    for (int i = 0; i < 64; ++i) held.push_back(*c.prepare(fmt::format("SELECT {}", i)));
    kept.emplace(*c.prepare("SELECT 64"));  // the cache is full of statements in use
  }
  auto c = acquire();
  EXPECT_NE(c.handle(), first);
  ASSERT_TRUE(kept->step().value_or(false));
  EXPECT_EQ(kept->int64(0).value_or(-1), 64);
  kept.reset();
}

TEST(PoolSetupTest, RunsOnceOnEachConnectionThePoolOpens) {
  test::TempDir dir;
  int runs = 0;
  ConnectionPool pool(dir.path() / "setup.db", kDefaultOpenFlags, [&runs](Connection& c) -> Result<void> {
    ++runs;
    return c.execute("PRAGMA foreign_keys=ON");
  });
  // Each pass returns its connection before the next acquires, so one connection serves all three
  // and the setup runs once.
  for (int i = 0; i < 3; ++i) {
    auto c = pool.acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->pragma_int("foreign_keys").value_or(-1), 1);
  }
  EXPECT_EQ(runs, 1);
  {
    // Two held at the same time need a second connection: the idle one is reused and one more is
    // opened, which takes the runs from 1 to 2.
    auto a = pool.acquire();
    auto b = pool.acquire();
    ASSERT_TRUE(a.has_value() && b.has_value());
  }
  EXPECT_EQ(runs, 2);
  ConnectionPool failing(dir.path() / "setup.db", kDefaultOpenFlags,
                         [](Connection&) -> Result<void> { return fail("setup refused"); });
  // A connection whose setup fails is not handed out; the caller gets the setup's own error.
  auto refused = failing.acquire();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "setup refused");
}

// Bytes of schema a connection holds: none until its schema is read.
int schema_bytes(const Connection& c) {
  int current = 0, highest = 0;
  sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_SCHEMA_USED, &current, &highest, 0);
  return current;
}

TEST_F(PoolTest, ASpareOpenedAheadServesTheNextUseWithItsSchemaRead) {
  int runs = 0;
  // Replaces the fixture's pool by one that counts its setups, so the counter tells how many
  // connections were opened.
  pool = std::make_unique<ConnectionPool>(dir / "test.db", kDefaultOpenFlags, [&runs](Connection& c) -> Result<void> {
    ++runs;
    return c.execute("PRAGMA foreign_keys=ON");
  });
  auto first = acquire();
  ASSERT_TRUE(pool->open_spare().has_value());
  // One run for the connection in use and one for the spare.
  EXPECT_EQ(runs, 2);
  {
    auto second = acquire();  // while the first is in use: the spare, not a third
    EXPECT_EQ(runs, 2);
    EXPECT_NE(second.handle(), first.handle());
    // Checked before the test runs a statement on this connection, so the schema must have been
    // read when the spare was opened.
    EXPECT_GT(schema_bytes(second), 0);
    EXPECT_EQ(second.pragma_int("foreign_keys").value_or(-1), 1);
    EXPECT_EQ(count(second), 0);
  }
  pool->close();
  ASSERT_TRUE(pool->open_spare().has_value());  // a closed pool keeps nothing idle: none is opened
  EXPECT_EQ(runs, 2);
}

TEST_F(PoolTest, AConnectionOutlivingItsPoolCloses) {
  auto c = acquire();
  // The connection is still out when its pool goes. It has to keep working without the pool and
  // close by itself at the end of the test.
  pool.reset();
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)").has_value());
}

}  // namespace
}  // namespace parlino::sqlite
