// The home view read from the maintained summaries equals the one that rescans the whole history,
// through a table of changes (inserts, edits, owner changes, deletes, a prune) and in time zones
// with whole-hour, 45-minute and half-hour offsets and daylight saving; and summaries an upgrade
// left stale, filled in steps while rows change.
#include <time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/settings.h"
#include "history/store.h"
#include "support/history_fixture.h"
#include "support/history_rescan.h"

namespace parlino::history {
namespace {

using nlohmann::json;

// Reduces two computations of the home view to one comparable value, View, and expects them to be
// equal. The fixture's ours() fills a View from the store's JSON and rescanned() fills one from
// the rescan helper. expect_same() calls both across zones and accounts, while PrintTo shows a
// mismatch. The tests change the database through SQL on separate connections, so both sides meet
// only in the database file. The zone is state of the whole process: it has to be set before
// either side runs and is cleared when a fixture is destroyed.
struct View {
  // Row ids in the order returned, so a wrong sort order fails the comparison just as a missing
  // row does.
  std::vector<std::int64_t> first_page, second_page;
  json stats, activity;
  bool operator==(const View&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// View. Without it a failed comparison would not print the ids and the JSON in this readable form.
void PrintTo(const View& v, std::ostream* os) {
  *os << "pages " << json(v.first_page) << json(v.second_page) << " stats " << v.stats << " activity " << v.activity;
}

class UiStateSummariesTest : public test::HistoryTest {
 protected:
  // The base fixture is constructed before the members, so open_store() can already rely on what
  // the base has set up. The store is likewise destroyed before the base.
  UiStateSummariesTest() : store(open_store()) {}
  ~UiStateSummariesTest() override { set_zone(std::nullopt); }

  // Changes TZ for the whole process. The tzset() call makes the C library take up the new value,
  // since localtime_r is not required to look at TZ again by itself. Passing nullopt removes the
  // variable, which brings back the system's default zone.
  static void set_zone(const std::optional<std::string>& zone) {
    if (zone)
      ::setenv("TZ", zone->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  // Reads two neighbouring pages of three rows, at offsets 0 and 3, so a row repeated or skipped
  // at the page boundary shows up. The statistics and activity days are taken from the first read
  // alone.
  View ours(std::optional<std::string_view> account) {
    View v;
    auto first = store.ui_state_for_account("Parlino", "parlino", 3, 0, account);
    auto second = store.ui_state_for_account("Parlino", "parlino", 3, 3, account);
    // The streamed message is evaluated only when the expectation fails. One of the two results
    // then holds an error, and the first is reported if both do.
    EXPECT_TRUE(first && second) << (first ? second.error().report() : first.error().report());
    // EXPECT_TRUE does not leave the function, so this return keeps a failed result from being
    // dereferenced. The caller gets an empty View and the test is already marked as failed.
    if (!first || !second) return v;
    for (const auto& row : (*first)["history"]) v.first_page.push_back(row["id"]);
    for (const auto& row : (*second)["history"]) v.second_page.push_back(row["id"]);
    v.stats = (*first)["stats"];
    v.activity = (*first)["dashboard"]["activity_days"];
    return v;
  }

  // Uses the same page size and offsets as ours(); a change to one has to be made in the other. It
  // opens its own connection to the store's database and calls the rescan helper directly, not the
  // store's view.
  View rescanned(std::optional<std::string_view> account) {
    View v;
    auto c = connect(store);
    auto first = test::rescan_home_view(c, 3, 0, account);
    auto second = test::rescan_home_view(c, 3, 3, account);
    EXPECT_TRUE(first && second) << (first ? second.error().report() : first.error().report());
    if (!first || !second) return v;
    v.first_page = first->page;
    v.second_page = second->page;
    v.stats = first->stats;
    v.activity = first->activity;
    return v;
  }

  // Makes 21 comparisons per call, seven zones by three accounts, and leaves the process in the
  // last zone of the list. The third account value is nullopt, a view asked for without an
  // account, shown as "-" in messages.
  void expect_same(const std::string& step) {
    // The zones place the same instant on different local dates. In Kathmandu, at UTC+5:45, row 6
    // of the change table at 18:14Z falls at 23:59 on 1 June, and row 7 at 18:15Z falls at 00:00
    // on 2 June. Lord Howe moves its clock by only half an hour for daylight saving, and
    // Kiritimati is 14 hours ahead of UTC.
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kathmandu", "Australia/Lord_Howe",
                             "Pacific/Kiritimati", "America/St_Johns"}) {
      set_zone(zone);
      for (std::optional<std::string_view> account : {std::optional<std::string_view>("A"),
                                                      std::optional<std::string_view>("B"), std::optional<std::string_view>()}) {
        EXPECT_EQ(ours(account), rescanned(account)) << step << ", " << zone << ", account " << account.value_or("-");
      }
    }
  }

  HistoryStore store;
};

// Ends after VALUES, so each use appends its own tuples and closing semicolon in this column
// order. The rows here keep raw_text at 'r', unlike clean_text, so measuring the wrong column
// would change the character counts.
constexpr std::string_view kInsert =
    "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
    "duration_ms, source) VALUES ";

// Runs every step on the same store, so each comparison also covers what earlier steps left
// behind. Later steps name rows and sessions created earlier, so their order matters.
TEST_F(UiStateSummariesTest, MatchesTheRescanThroughChanges) {
  struct Step {
    std::string name;
    std::string sql;
  };
  // Several times are chosen for their local dates. Rows 3 and 4 lie on either side of Berlin's
  // change at 01:00Z, so local time jumps from 01:59:59 to 03:00. Row 21 at 23:30Z is already 1
  // January 1971 in Berlin, the date of row 22. Row 24 at 02:00Z is still 31 December 2037 in New
  // York, the date of row 23. Row 11 has no readable date, and row 14 has no session, so it gets
  // its account through history_text_transforms.
  const std::vector<Step> steps = {
      {"empty", ""},
      {"rows near UTC midnight, at daylight-saving changes and today",
       fmt::format(
           "{} (1, '2024-03-01T23:50:00Z', 'r', 'Hello there, world!', 'Notes', 'paste', 'a1', 'completed', 100, 'speech'),"
           "(2, '2024-03-02T00:10:00Z', 'r', '你好。', 'Mail', 'paste', 'a2', 'completed', 200, 'speech'),"
           "(3, '2024-03-31T00:59:59Z', 'r', 'one two', 'Notes', 'paste', 'a3', 'completed', 300, 'speech'),"
           "(4, '2024-03-31T01:00:00Z', 'r', 'three', 'Chat', 'paste', 'a4', 'completed', 400, 'speech'),"
           "(5, '2024-11-03T05:30:00Z', 'r', 'four 🙂', 'Notes', 'paste', 'a5', 'completed', 500, 'speech'),"
           "(6, '2024-06-01T18:14:00Z', 'r', 'five', 'Notes', 'paste', 'a6', 'completed', 600, 'speech'),"
           "(7, '2024-06-01T18:15:00Z', 'r', 'six', 'Notes', 'paste', 'a7', 'completed', 700, 'speech'),"
           "(8, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 'r', 'now text', 'Notes', 'paste', 'a8', 'completed', 800, 'speech'),"
           "(9, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-13 hours'), 'r', 'earlier', 'Chat', 'paste', 'a9', 'completed', 900, 'speech'),"
           "(10, '2024-04-06T15:45:00+02:00', 'r', 'offset given', 'Notes', 'paste', 'a10', 'completed', 10, 'speech'),"
           "(11, 'not a date', 'r', 'undated', 'Notes', 'paste', 'a11', 'completed', 11, 'speech'),"
           "(12, '2024-03-01T12:00:00Z', 'r', 'failed', 'Notes', 'paste', 'a12', 'error', 12, 'speech'),"
           "(13, '2024-03-01T12:00:00Z', 'r', 'draft', 'Notes', 'assistant_draft', 'a13', 'completed', 13, 'assistant_draft'),"
           "(14, '2024-03-01T12:00:00Z', 'r', 'transformed', 'Notes', 'paste', NULL, 'completed', 14, 'text_transform'),"
           "(15, '2024-03-02T09:00:00Z', 'r', 'Other account text.', 'Chat', 'paste', 'b1', 'completed', 15, 'speech'),"
           // Both sides of the years where local time is read natively, with local dates they share.
           "(21, '1970-12-31T23:30:00Z', 'r', 'before', 'Notes', 'paste', 'a21', 'completed', 21, 'speech'),"
           "(22, '1971-01-01T10:00:00Z', 'r', 'first', 'Notes', 'paste', 'a22', 'completed', 22, 'speech'),"
           "(23, '2037-12-31T12:00:00Z', 'r', 'last', 'Notes', 'paste', 'a23', 'completed', 23, 'speech'),"
           "(24, '2038-01-01T02:00:00Z', 'r', 'after', 'Notes', 'paste', 'a24', 'completed', 24, 'speech');",
           kInsert)},
      {"owners arrive after their rows",
       "INSERT INTO recording_owners (session_id, account, discarded) VALUES ('a1','A',0), ('a2','A',0), ('a3','A',0),"
       "('a4','A',0), ('a5','A',0), ('a6','A',0), ('a7','A',0), ('a8','A',0), ('a9','A',0), ('a10','A',0),"
       "('a11','A',0), ('a12','A',0), ('a13','A',0), ('b1','B',0), ('a21','A',0), ('a22','A',0), ('a23','A',0),"
       "('a24','A',0);"
       "INSERT INTO history_text_transforms VALUES (14, 'A', 'req', 'builtin:polish', 'Polish', 'fp');"
       "INSERT INTO assistant_qa_threads (id, title, created_at, updated_at) VALUES ('t', 'T', 'x', 'x');"
       "INSERT INTO assistant_qa_messages (thread_id, role, content, created_at) VALUES "
       "('t', 'user', 'q', '2024-03-01T23:30:00Z'), ('t', 'user', 'q', '2024-07-01T08:00:00Z');"},
      {"a row whose owner exists before it",
       "INSERT INTO recording_owners (session_id, account) VALUES ('b2', 'B');" + std::string(kInsert) +
           "(16, '2024-03-02T23:59:00Z', 'r', 'late one', 'Mail', 'paste', 'b2', 'completed', 16, 'speech');"},
      {"edits of text, status, time, application and duration",
       "UPDATE history SET clean_text = 'a much longer text than before' WHERE id = 1;"
       "UPDATE history SET status = 'completed' WHERE id = 12;"
       "UPDATE history SET status = 'error' WHERE id = 3;"
       "UPDATE history SET created_at = '2024-03-30T23:30:00Z', target_app = 'Mail', duration_ms = 42 WHERE id = 4;"},
      {"a row moves to another recording and the other account",
       "UPDATE history SET session_id = 'b1x' WHERE id = 6;"
       "INSERT INTO recording_owners (session_id, account) VALUES ('b1x', 'B');"},
      {"an owner is discarded, another changes account", "UPDATE recording_owners SET discarded = 1 WHERE session_id = 'a2';"
                                                         "UPDATE recording_owners SET account = 'B' WHERE session_id = 'a5';"},
      {"a row's id changes", "UPDATE history SET id = 40 WHERE id = 7;"},
      {"deletes of a row, an owner and a transform",
       "DELETE FROM history WHERE id = 9; DELETE FROM recording_owners WHERE session_id = 'a10';"
       "DELETE FROM history_text_transforms WHERE history_id = 14;"},
  };
  // The first step has no SQL and checks that both sides agree on an empty history.
  for (const auto& step : steps) {
    if (!step.sql.empty()) exec(store, step.sql);
    expect_same(step.name);
  }

  // A prune keeps the newest three rows of all accounts.
  {
    // The prune runs inside a transaction held by the caller and takes effect with the commit
    // below. The block ends the transaction and closes this connection before the views are read
    // again.
    auto c = connect(store);
    auto transaction = sqlite::Transaction::immediate(c);
    ASSERT_TRUE(transaction.has_value());
    ASSERT_TRUE(HistoryStore::prune(*store.finishing_guards(), c, RetentionCount{3}).has_value());
    ASSERT_TRUE(transaction->commit().has_value());
  }
  expect_same("after a prune to three rows");
}

// Damages the summaries in the file, opens it again and expects the views to match the rescan. The
// cases share one file and build on each other: row 2, added by the third case, stays for the
// later ones.
TEST_F(UiStateSummariesTest, MissingOrStaleSummariesAreRebuiltOnOpen) {
  exec(store, std::string(kInsert) +
                  "(1, '2024-03-01T10:00:00Z', 'r', 'one two three', 'Notes', 'paste', 'a1', 'completed', 5, 'speech');"
                  "INSERT INTO recording_owners (session_id, account) VALUES ('a1', 'A');");
  const auto before = ours("A");
  // Three words count as three here. This shows that the summaries hold real data before the first
  // damage, so the later comparisons do not merely match empty views.
  ASSERT_EQ(before.stats["total_characters"], 3);

  struct Case {
    std::string name;
    std::string damage;
  };
  // DROP TRIGGER without IF EXISTS fails when the trigger is absent. The first and third cases
  // drop the same one, so the reopen between them has to have restored it. The versions x'02' and
  // 'two' keep their blob and text types, because SQLite's integer affinity converts neither, and
  // the backfill mark x'01' stays a blob in the same way.
  const std::vector<Case> cases = {
      {"tables and triggers dropped (a file of a client without them)",
       "DROP TABLE history_summary_rows; DROP TABLE history_summary_meta; DROP TRIGGER history_summary_history_insert;"},
      {"a trigger missing", "DROP TRIGGER history_summary_owner_update;"},
      {"rows written around the triggers",
       "DROP TRIGGER history_summary_history_insert;" + std::string(kInsert) +
           "(2, '2024-03-02T10:00:00Z', 'r', 'four five', 'Mail', 'paste', 'a2', 'completed', 7, 'speech');"
           "INSERT INTO recording_owners (session_id, account) VALUES ('a2', 'A');"},
      {"a summary row lost", "DELETE FROM history_summary_rows WHERE history_id = 1;"},
      {"another layout version", "UPDATE history_summary_meta SET version = version + 1;"},
      {"a version that is not an integer", "UPDATE history_summary_meta SET version = x'02';"},
      {"a version that is text", "UPDATE history_summary_meta SET version = 'two';"},
      {"two versions", "INSERT INTO history_summary_meta SELECT version FROM history_summary_meta;"},
      {"the list revision lost", "DELETE FROM history_summary_revision;"},
      {"a backfill mark that is not an integer",
       "CREATE TABLE history_summary_backfill (upto INTEGER NOT NULL); INSERT INTO history_summary_backfill VALUES (x'01');"},
      {"the index on quarter hours missing (summaries of an earlier layout)",
       "DROP INDEX idx_history_summary_quarters_quarter;"},
  };
  // Reads through a new connection on each call. It gives -1 when the table or its row is missing
  // or the value cannot be read, which is below any revision counted from zero.
  auto revision = [&] {
    auto c = connect(store);
    auto stmt = c.prepare("SELECT revision FROM history_summary_revision");
    return stmt && stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : -1;
  };
  for (const auto& c : cases) {
    // Has to be read before the damage, because one case deletes the revision itself.
    const auto before_damage = revision();
    exec(store, c.damage);
    // The views below still go through the older store object. They therefore match only if the
    // repair reached the file, not just the state of the reopened object.
    auto reopened = HistoryStore::open("parlino");
    ASSERT_TRUE(reopened.has_value()) << c.name << ": " << reopened.error().report();
    EXPECT_EQ(ours("A"), rescanned("A")) << c.name;
    EXPECT_GE(revision(), before_damage) << c.name << ": the list revision never goes back";
  }
}

// Checks a fill that is interrupted by writes. Ids such as 10, 20, 31 and 40 are among the oldest
// rows, and 4990, 4980, 4970 and 4960 among the newest, so edits, deletes and owner changes each
// reach both ends of the history.
TEST_F(UiStateSummariesTest, StaleSummariesOfALargeHistoryFillInStepsWhileRowsChange) {
  // Times rise with the id, 5,000 seconds apart, which gives about 17 rows a day over some 289
  // days. Every third row belongs to B, leaving 3,334 for A. Raising the stored version at the end
  // is what makes the finished summaries count as stale.
  exec(store,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
       "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
       "duration_ms, source) SELECT i, strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 5000, 'unixepoch'), 'r', 'word ' || i, "
           "'App' || (i % 7), 'paste', 's' || i, 'completed', i, 'speech' FROM n;"
           "INSERT INTO recording_owners (session_id, account) "
           "SELECT 's' || id, CASE WHEN id % 3 = 0 THEN 'B' ELSE 'A' END FROM history;"
           "UPDATE history_summary_meta SET version = version + 1;");
  auto reopened = HistoryStore::open("parlino");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().report();

  // The reopen added the newest rows only: the view answers at once with them.
  set_zone("UTC");
  const auto early = ours("A");
  const auto full = rescanned("A");
  // Both pages need only the newest rows, so they have to be right even while the totals are still
  // short.
  EXPECT_EQ(early.first_page, full.first_page);
  EXPECT_EQ(early.second_page, full.second_page);
  // Proves that the fill is still partial. If the reopen had added every row, the steps below
  // would have nothing to do.
  EXPECT_LT(early.stats["total_entries"].get<std::int64_t>(), full.stats["total_entries"].get<std::int64_t>());

  // Writes meanwhile, to rows already added and to rows still missing.
  exec(store, std::string(kInsert) +
                  "(6000, '2024-05-01T10:00:00Z', 'r', 'newest', 'Notes', 'paste', 's6000', 'completed', 1, 'speech');"
                  "INSERT INTO recording_owners (session_id, account) VALUES ('s6000', 'A');"
                  "UPDATE history SET clean_text = 'a longer text than it was' WHERE id IN (10, 4990);"
                  "DELETE FROM history WHERE id IN (20, 4980);"
                  "UPDATE recording_owners SET discarded = 1 WHERE session_id IN ('s31', 's4970');"
                  "UPDATE recording_owners SET account = 'B' WHERE session_id IN ('s40', 's4960');");

  // Batches of more than one step's worth are left, then the last one.
  std::vector<summaries::Backfill> steps;
  // The limit of 100 turns a fill that does not end into a failed expectation on the last result
  // instead of a hang. Each result is stored before the break, so the last element is the one that
  // ended the loop.
  for (int i = 0; i < 100; ++i) {
    auto step = store.extend_summaries();
    ASSERT_TRUE(step.has_value()) << step.error().report();
    steps.push_back(*step);
    if (*step != summaries::Backfill::Progressed) break;
  }
  // Needed before front() and back() are read. It also requires a fill of more than one step,
  // since a single result could not be both Progressed and Finished.
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front(), summaries::Backfill::Progressed);
  EXPECT_EQ(steps.back(), summaries::Backfill::Finished);
  expect_same("after the steps");
  auto again = store.extend_summaries();
  ASSERT_TRUE(again.has_value());
  // Finished comes from the call that ends the fill, Complete from a call that finds nothing left
  // to do.
  EXPECT_EQ(*again, summaries::Backfill::Complete);

  // The next open finds them complete and starts no new fill.
  ASSERT_TRUE(HistoryStore::open("parlino").has_value());
  again = store.extend_summaries();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, summaries::Backfill::Complete);
}

// Checks that the view can be read while another connection holds the write lock, and that the
// totals still include a row whose text units have not been stored.
TEST_F(UiStateSummariesTest, UnmeasuredRowsCountWhileTheWriteLockIsTaken) {
  // The time is the current one, so the same three units have to appear in the total and in
  // today's count.
  exec(store, std::string(kInsert) +
                  "(1, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 'r', 'one two three', 'Notes', 'paste', 'a1', 'completed', 5, 'speech');"
                  "INSERT INTO recording_owners (session_id, account) VALUES ('a1', 'A');");
  auto writer = connect(store);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write. Other
  // connections can still read but cannot write until the rollback.
  ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE").has_value());
  const auto view = ours("A");  // cannot store the units, measures them instead
  EXPECT_EQ(view.stats["total_characters"], 3);
  EXPECT_EQ(view.stats["today_characters"], 3);
  ASSERT_TRUE(writer.execute("ROLLBACK").has_value());
  // With the lock released the view may store the units, and the result has to equal the rescan as
  // before.
  EXPECT_EQ(ours("A"), rescanned("A"));
}

}  // namespace
}  // namespace parlino::history
