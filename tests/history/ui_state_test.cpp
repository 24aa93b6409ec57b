/*
 * Reads a seeded history database back as the JSON state of one account and checks what is listed,
 * what is counted and how pages are reported. The fixture's constructor fills the store by SQL,
 * state() asks for one page, and ids() cuts the answer down to row ids. GoogleTest builds a new
 * fixture for each test, so the seeding runs again every time. Two tests alter the seeded data
 * first, to reach a setting derived while reading and a column holding the wrong type.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "history/entries.h"
#include "history/store.h"
#include "support/history_fixture.h"

namespace parlino::history {
namespace {

using nlohmann::json;

// Account A: two completed dictations on two days (one today), one error entry, one assistant
// draft, one text transform and one recording whose owner was discarded. Account B: one entry.
class UiStateTest : public test::HistoryTest {
 protected:
  // Row 2 is stamped with the current time so that the counts for today hold whenever the tests
  // run; the other dates are fixed. Row 5 has no session, so its account comes from
  // history_text_transforms and not from recording_owners.
  UiStateTest() : store(open_store()) {
    exec(store, R"sql(
      INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, status,
                           duration_ms, audio_path, error_code, source)
      VALUES
        (1, '2024-03-01T10:00:00Z', 'hello world', 'Hello, world!', 'Notes', 'clipboard', 'a1', 'completed', 1000, '/x.wav', '', 'speech'),
        (2, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'), 'ni hao', '你好。', 'Mail', 'clipboard', 'a2', 'completed', 500, '', '', 'speech'),
        (3, '2024-03-01T11:00:00Z', 'x', 'x', 'Notes', 'clipboard', 'a3', 'error', 10, NULL, 'timeout', 'speech'),
        (4, '2024-03-01T12:00:00Z', 'draft', 'draft', 'Notes', 'assistant_draft', 'a4', 'completed', 0, NULL, '', 'assistant_draft'),
        (5, '2024-03-01T13:00:00Z', 'before', 'after', 'Notes', 'clipboard', NULL, 'completed', 0, NULL, '', 'text_transform'),
        (6, '2024-03-01T14:00:00Z', 'gone', 'gone', 'Notes', 'clipboard', 'a6', 'completed', 0, NULL, '', 'speech'),
        (7, '2024-03-02T09:00:00Z', 'other', 'Other account text.', 'Chat', 'clipboard', 'b1', 'completed', 700, NULL, '', 'speech');
      INSERT INTO recording_owners (session_id, account, discarded) VALUES
        ('a1', 'A', 0), ('a2', 'A', 0), ('a3', 'A', 0), ('a4', 'A', 0), ('a6', 'A', 1), ('b1', 'B', 0);
      INSERT INTO history_text_transforms VALUES (5, 'A', 'req', 'builtin:polish', 'Polish', 'fp');
      INSERT INTO assistant_qa_threads (id, title, created_at, updated_at) VALUES ('t', 'T', 'x', 'x');
      INSERT INTO assistant_qa_messages (thread_id, role, content, created_at) VALUES
        ('t', 'user', 'q1', '2024-03-01T08:00:00Z'), ('t', 'assistant', 'a', '2024-03-01T08:00:01Z'),
        ('t', 'user', 'q2', '2024-02-28T08:00:00Z');
      INSERT INTO assistant_qa_contexts (thread_id, source_app, text, created_at) VALUES ('t', 'Notes', 'ctx', 'x');
    )sql");
  }

  // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. A
  // failed read is recorded and the test goes on with a null JSON value.
  json state(std::uint32_t limit, std::uint32_t offset, std::optional<std::string_view> account) {
    auto s = store.ui_state_for_account("Parlino", "parlino", limit, offset, account);
    EXPECT_TRUE(s.has_value()) << s.error().report();
    return s.value_or(json());
  }
  // Keeps the order of the answer, so comparing the result with a list checks sorting as well as
  // membership.
  static std::vector<std::int64_t> ids(const json& s) {
    std::vector<std::int64_t> out;
    for (const auto& row : s["history"]) out.push_back(row["id"].get<std::int64_t>());
    return out;
  }

  HistoryStore store;
};

TEST_F(UiStateTest, ListsAndCountsOnlyTheAskedAccount) {
  const auto s = state(20, 0, "A");
  // The highest id comes first, not the newest date: row 2 carries today's date yet follows 5 and
  // 3. The error row 3 is listed although the statistics leave it out.
  EXPECT_EQ(ids(s), (std::vector<std::int64_t>{5, 3, 2, 1}));
  EXPECT_EQ(s["page"], json({{"limit", 20}, {"offset", 0}, {"has_more", false}}));
  EXPECT_EQ(s["app_version"], "0.1.20");
  EXPECT_EQ(s["brand"], json({{"display_name", "Parlino"}, {"product_id", "parlino"}}));
  EXPECT_EQ(s["settings"].size(), 28u);
  EXPECT_EQ(s["settings_revision"], s["settings"]["settings_revision"]);
  EXPECT_EQ(s["dashboard"]["tool_tasks_available"], false);
  // Three messages are seeded, but only the two with the role user count as questions.
  EXPECT_EQ(s["dashboard"]["assistant"], json({{"contexts", 1}, {"questions", 2}}));

  // Rows 1 and 2 count; the error, the draft, the transform and the discarded recording do not.
  const auto& stats = s["stats"];
  EXPECT_EQ(stats["total_entries"], 2);
  // A word, a punctuation mark and a Chinese character count one each: row 1 gives 2 words + 2
  // marks, row 2 gives 2 characters + 1 mark.
  EXPECT_EQ(stats["total_characters"], 4 + 3);
  EXPECT_EQ(stats["target_apps"], 2);
  EXPECT_EQ(stats["today_entries"], 1);
  EXPECT_EQ(stats["today_characters"], 3);
  EXPECT_EQ(stats["total_duration_ms"], 1500);

  const auto& row1 = s["history"][3];
  EXPECT_EQ(row1["has_audio"], true);
  EXPECT_EQ(row1["session_id"], "a1");
  const auto& row2 = s["history"][2];
  EXPECT_EQ(row2["has_audio"], false);  // empty audio path
  const auto& row3 = s["history"][1];
  EXPECT_EQ(row3["error_code"], "timeout");
  EXPECT_EQ(row3["retry_raw_text"], "");  // NULL
  EXPECT_EQ(row3["processing_stage"], "");
  // Row 5 has a NULL session id, which stays null in the JSON, while the NULL text of row 3 above
  // becomes an empty string.
  EXPECT_EQ(s["history"][0]["session_id"], nullptr);

  // Activity: A's completed dictations per local day plus every account's questions.
  const auto& days = s["dashboard"]["activity_days"];
  // Sums over all days are compared because the local day of a timestamp depends on the machine's
  // time zone.
  int voice = 0, assistant = 0;
  for (const auto& day : days) {
    EXPECT_EQ(day["total"], day["voice"].get<int>() + day["assistant"].get<int>());
    voice += day["voice"].get<int>();
    assistant += day["assistant"].get<int>();
  }
  EXPECT_EQ(voice, 2);
  EXPECT_EQ(assistant, 2);
  std::vector<std::string> dates;
  for (const auto& day : days) dates.push_back(day["date"]);
  EXPECT_TRUE(std::ranges::is_sorted(dates));

  const auto b = state(20, 0, "B");
  EXPECT_EQ(ids(b), std::vector<std::int64_t>{7});
  EXPECT_EQ(b["stats"]["total_entries"], 1);
  EXPECT_EQ(b["stats"]["total_characters"], 4);  // "Other account text." = 3 words + "."
}

TEST_F(UiStateTest, PagesReportHasMoreWhenFull) {
  struct Case {
    std::uint32_t limit, offset;
    std::vector<std::int64_t> ids;
    bool has_more;
  };
  // Account A has four visible rows. has_more only compares the rows returned with the limit: 3/2
  // returns two of three, so false; 0/0 returns none of none, so true.
  const std::vector<Case> cases = {
      {2, 0, {5, 3}, true},
      {2, 2, {2, 1}, true},  // exactly full, even though the next page is empty
      {2, 4, {}, false},
      {3, 2, {2, 1}, false},
      {0, 0, {}, true},
  };
  for (const auto& c : cases) {
    const auto s = state(c.limit, c.offset, "A");
    EXPECT_EQ(ids(s), c.ids) << c.limit << "/" << c.offset;
    EXPECT_EQ(s["page"]["has_more"], c.has_more) << c.limit << "/" << c.offset;
  }
}

TEST_F(UiStateTest, NoAccountSeesOnlyAssistantActivity) {
  const auto s = state(20, 0, std::nullopt);
  EXPECT_TRUE(s["history"].empty());
  for (const auto& [key, value] : s["stats"].items()) EXPECT_EQ(value, 0) << key;
  for (const auto& day : s["dashboard"]["activity_days"]) EXPECT_EQ(day["voice"], 0);
  // The two seeded questions lie 48 hours apart, so they fall on separate days in any time zone.
  EXPECT_EQ(s["dashboard"]["activity_days"].size(), 2u);
}

TEST_F(UiStateTest, ReadRepairsAreNotKept) {
  exec(store, "INSERT INTO settings VALUES ('target_language', 'fr')");
  const auto s = state(1, 0, "A");
  EXPECT_EQ(s["settings"]["target_language_favorites"], json({"fr"}));
  // The favourites in the answer were derived from target_language; the read must not have written
  // them to the settings table.
  EXPECT_EQ(setting(store, "target_language_favorites"), std::nullopt);
}

// The main page reads the state every few seconds: a repeated read runs the statements its
// connection keeps prepared, without compiling them again.
TEST_F(UiStateTest, ARepeatedReadCompilesNoStatementAgain) {
  const auto recompiled = [&] {
    auto connection = store.connect();  // the pool hands back the connection the read used last
    EXPECT_TRUE(connection) << connection.error().report();
    int total = 0;
    // Walks the statements open on this connection. The last argument 0 leaves the counters as
    // they are, so the totals of two calls can be compared.
    for (sqlite3_stmt* s = sqlite3_next_stmt(connection->handle(), nullptr); s; s = sqlite3_next_stmt(connection->handle(), s))
      total += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
    return total;
  };
  (void)state(50, 0, "A");
  (void)state(50, 0, "A");
  // Taken after two reads, so whatever SQLite had to regenerate while warming up is already part
  // of the baseline.
  const int before = recompiled();
  for (int i = 0; i < 3; ++i) (void)state(50, 0, "A");
  EXPECT_EQ(recompiled(), before);
}

TEST_F(UiStateTest, WrongColumnTypeFailsTheCall) {
  // target_app is NOT NULL; a BLOB is the storable value of a wrong type.
  exec(store, "UPDATE history SET target_app = x'00' WHERE id = 1");
  // Calls the store directly, since state() would record the expected error as a test failure. One
  // bad value in row 1 fails the whole read; the row is not skipped.
  auto s = store.ui_state_for_account("Parlino", "parlino", 20, 0, std::string_view("A"));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().find<sqlite::TypeMismatch>(), nullptr);
}

TEST_F(UiStateTest, VisibilityPredicateText) {
  // The text is compared character by character, spaces included. ?1 is the account in both
  // branches, so a query that embeds the predicate must bind the account as its first parameter.
  EXPECT_EQ(history_account_visible_predicate(),
            "((history.source = 'text_transform' AND EXISTS ( SELECT 1 FROM history_text_transforms AS transform "
            "WHERE transform.history_id=history.id AND transform.account=?1)) OR (history.source <> 'text_transform' "
            "AND EXISTS ( SELECT 1 FROM recording_owners AS owner WHERE owner.session_id=history.session_id AND "
            "owner.account=?1 AND owner.discarded=0)))");
}

}  // namespace
}  // namespace parlino::history
