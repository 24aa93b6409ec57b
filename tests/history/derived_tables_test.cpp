// Derived tables at a stored version, on a real SQLite file: a table of another version (or none) is
// rebuilt once, a current one is left alone, a rebuild that fails half way leaves the old tables and
// their version, and a history file opened again keeps its search index and summaries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/sqlite.h"
#include "history/derived_tables.h"
#include "support/history_fixture.h"
#include "support/temp_dir.h"

namespace parlino::history {
namespace {

// `names` derived from `items`, kept by one trigger.
constexpr DerivedTables kNames{"name", "names_meta", "names_", 2};
constexpr DerivedTables kOldNames{"name", "names_meta", "names_", 1};

struct File {
  test::TempDir dir;
  sqlite::Connection connection = *sqlite::Connection::open(dir / "derived.db");
  int builds = 0;

  File() { EXPECT_TRUE(connection.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)")); }

  DerivedTables::Build build(std::string label = "new") {
    return [this, label](sqlite::Connection& c) -> Result<void> {
      ++builds;
      PARLINO_TRY(c.execute("DROP TABLE IF EXISTS names"));
      PARLINO_TRY(c.execute("CREATE TABLE names (id INTEGER PRIMARY KEY, name TEXT, label TEXT)"));
      PARLINO_TRY(c.execute("CREATE TRIGGER names_" + label +
                            "_insert AFTER INSERT ON items BEGIN INSERT INTO names VALUES (NEW.id, NEW.name, '" +
                            label + "'); END"));
      return c.execute("INSERT INTO names SELECT id, name, '" + label + "' FROM items");
    };
  }
  std::int64_t count(const std::string& sql) { return connection.single_int64(sql).value_or(-1); }
  std::string labels() {
    auto rows = connection.prepare("SELECT group_concat(label) FROM (SELECT label FROM names ORDER BY id)");
    return rows && rows->step().value_or(false) ? rows->optional_text(0).value_or("?").value_or("") : "?";
  }
};

DerivedTables::Check stale_unless_at(const DerivedTables& tables) {
  return [&tables](sqlite::Connection& c) -> Result<bool> { return !PARLINO_TRY(tables.at_version(c)); };
}

TEST(DerivedTablesTest, AnotherVersionIsRebuiltOnceAndTheCurrentOneKept) {
  struct Case {
    std::string name;
    std::string stored;  // SQL run after the tables were built at version 1
    int builds;
  };
  const std::vector<Case> cases = {
      {"no tables yet", "DROP TABLE names; DROP TABLE names_meta; DROP TRIGGER names_old_insert;", 1},
      {"an older version", "", 1},
      {"a newer version", "UPDATE names_meta SET version = 3;", 1},
      {"the version as text", "UPDATE names_meta SET version = 'two';", 1},
      {"the version as a blob", "UPDATE names_meta SET version = x'02';", 1},
      {"two version rows", "UPDATE names_meta SET version = 2; INSERT INTO names_meta VALUES (2);", 1},
      {"no version row", "DELETE FROM names_meta;", 1},
      {"the current version", "UPDATE names_meta SET version = 2;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File file;
    ASSERT_TRUE(file.connection.execute("INSERT INTO items (name) VALUES ('a'), ('b')"));
    ASSERT_TRUE(kOldNames.rebuild(file.connection, file.build("old")));
    ASSERT_TRUE(file.connection.execute(c.stored));
    file.builds = 0;

    for (int call = 0; call < 2; ++call) {
      auto rebuilt = kNames.rebuild_if_stale(file.connection, stale_unless_at(kNames), file.build());
      ASSERT_TRUE(rebuilt) << rebuilt.error().report();
      EXPECT_EQ(*rebuilt, call == 0 && c.builds == 1);
    }
    EXPECT_EQ(file.builds, c.builds);
    EXPECT_EQ(kNames.at_version(file.connection).value_or(false), true);
    EXPECT_EQ(file.count("SELECT COUNT(*) FROM names_meta"), 1);
    const std::string kept = c.builds ? "new" : "old";
    EXPECT_EQ(file.labels(), kept + "," + kept);
    // The old layout's trigger went with it: one trigger keeps the rows.
    EXPECT_EQ(file.count("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger'"), 1);
    ASSERT_TRUE(file.connection.execute("INSERT INTO items (name) VALUES ('c')"));
    EXPECT_EQ(file.labels(), kept + "," + kept + "," + kept);
  }
}

TEST(DerivedTablesTest, ARebuildThatFailsHalfWayLeavesTheOldTablesAndVersion) {
  File file;
  ASSERT_TRUE(file.connection.execute("INSERT INTO items (name) VALUES ('a')"));
  ASSERT_TRUE(kOldNames.rebuild(file.connection, file.build("old")));
  const auto failing = [&](sqlite::Connection& c) -> Result<void> {
    PARLINO_TRY(file.build()(c));
    return fail("disk full");
  };

  auto rebuilt = kNames.rebuild_if_stale(file.connection, stale_unless_at(kNames), failing);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().message(), "disk full");
  EXPECT_TRUE(file.connection.is_autocommit()) << "the transaction was left open";
  EXPECT_EQ(kOldNames.at_version(file.connection).value_or(false), true);
  EXPECT_EQ(file.labels(), "old");
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND name = 'names_old_insert'"), 1);
  // The next attempt starts from the old tables again.
  auto again = kNames.rebuild_if_stale(file.connection, stale_unless_at(kNames), file.build());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(file.labels(), "new");
}

// The staleness is asked again under the write lock: tables another connection rebuilt while this
// one waited are not rebuilt a second time.
TEST(DerivedTablesTest, TablesRebuiltByAnotherConnectionMeanwhileAreKept) {
  File file;
  auto other = sqlite::Connection::open(file.dir / "derived.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(kOldNames.rebuild(file.connection, file.build("old")));
  file.builds = 0;
  int asked = 0;
  const auto stale = [&](sqlite::Connection& c) -> Result<bool> {
    if (++asked == 1) {
      const bool current = PARLINO_TRY(kNames.at_version(c));
      PARLINO_TRY(kNames.rebuild_if_stale(*other, stale_unless_at(kNames), file.build("other")));
      return !current;
    }
    return !PARLINO_TRY(kNames.at_version(c));
  };
  auto rebuilt = kNames.rebuild_if_stale(file.connection, stale, file.build());
  ASSERT_TRUE(rebuilt) << rebuilt.error().report();
  EXPECT_FALSE(*rebuilt);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(file.builds, 1);  // the other connection's
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND name = 'names_other_insert'"), 1);
}

class DerivedHistoryTablesTest : public test::HistoryTest {};

// The versions are stored as files of earlier builds hold them, and marks a rebuild would lose (a
// noted deletion of the search index, the summaries' list revision, which a rebuild moves on)
// survive opening the file again.
TEST_F(DerivedHistoryTablesTest, AnExistingFileOpensWithoutARebuild) {
  const auto revision = [&](const HistoryStore& store) {
    auto c = connect(store);
    return c.single_int64("SELECT revision FROM history_summary_revision").value_or(-1);
  };
  std::int64_t before = 0;
  {
    auto store = open_store();
    exec(store,
         "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
         "duration_ms, source) VALUES (1, '2024-03-01T10:00:00Z', 'r', 'one', 'Notes', 'paste', 'a1', 'completed', 5, "
         "'speech'); INSERT INTO history_search_gone (id) VALUES (4242);");
    before = revision(store);
  }
  auto store = open_store();
  EXPECT_EQ(revision(store), before);
  auto c = connect(store);
  for (const auto& [meta, version] : {std::pair{"history_search_meta", 4}, std::pair{"history_summary_meta", 2}}) {
    SCOPED_TRACE(meta);
    auto layout = c.prepare("SELECT sql FROM sqlite_schema WHERE name = ?1");
    ASSERT_TRUE(layout && layout->bind_all(std::string(meta)) && layout->step().value_or(false));
    EXPECT_EQ(layout->text(0).value_or(""), fmt::format("CREATE TABLE {} (version INTEGER NOT NULL)", meta));
    EXPECT_EQ(c.single_int64(fmt::format("SELECT version FROM {}", meta)).value_or(-1), version);
  }
  EXPECT_EQ(c.single_int64("SELECT COUNT(*) FROM history_search_gone WHERE id = 4242").value_or(-1), 1);
  EXPECT_EQ(c.single_int64("SELECT COUNT(*) FROM history_search WHERE rowid = 1").value_or(-1), 1);
}

}  // namespace
}  // namespace parlino::history
