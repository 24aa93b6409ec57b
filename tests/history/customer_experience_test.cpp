/*
 * Checks the revision counters that database triggers keep for settings, history and voice, the
 * signature built from row revisions, and the parsing of the chat retention setting. The database
 * tests share a fixture that seeds a fresh store and then work through its one connection. Counter
 * checks compare snapshots taken before and after a statement, so they don't depend on what the
 * seeding already counted. The signature test does depend on it, because it spells out the seeded
 * rows' revisions. The retention test needs no database.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/customer_experience.h"
#include "history/store.h"
#include "locale/message.h"
#include "support/history_fixture.h"

namespace parlino::history::customer_experience {
namespace {

class RevisionsTest : public test::HistoryTest {
 protected:
  // Seeding fires the triggers too: adding version v1 leaves history row 1 at revision 1 while row
  // 2 stays at 0. The check is an EXPECT because GoogleTest's fatal assertions can't be used in a
  // constructor.
  RevisionsTest() : store(open_store()), db(connect(store)) {
    // Two threads, two history rows (one with a version and a view state).
    auto seeded = db.execute(R"sql(
      INSERT INTO assistant_qa_threads (id, title, created_at, updated_at) VALUES ('t1', 'a', 'x', 'x'), ('t2', 'b', 'x', 'x');
      INSERT INTO assistant_qa_messages (thread_id, role, content, created_at) VALUES ('t1', 'user', 'q', 'x');
      INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id)
        VALUES ('x', 'a', 'a', 'app', 'clipboard', 's1'), ('x', 'b', 'b', 'app', 'clipboard', 's2');
      INSERT INTO history_output_versions (id, history_id, task_id, output_mode, raw_text, text, created_at)
        VALUES ('v1', 1, 'task', 'raw', 'a', 'a', 'x');
    )sql");
    EXPECT_TRUE(seeded.has_value()) << seeded.error().report();
  }

  // The field order is a contract: snapshot() and the expected deltas below fill it by position.
  // The fields are unsigned, so a counter that went down would show up as a huge difference.
  struct Snapshot {
    std::uint64_t settings, history, voice, thread1, thread2, row1, row2;
    bool operator==(const Snapshot&) const = default;
  };
  std::int64_t single(std::string_view sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false)) << sql;
    return *stmt->int64(0);
  }
  // The COALESCE around a scalar subquery yields a row even after history row 2 is deleted, and
  // then reads 0. The other rows must exist.
  Snapshot snapshot() {
    return {*revision(db, Counter::Settings),
            *revision(db, Counter::History),
            *revision(db, Counter::Voice),
            static_cast<std::uint64_t>(single("SELECT customer_revision FROM assistant_qa_threads WHERE id='t1'")),
            static_cast<std::uint64_t>(single("SELECT customer_revision FROM assistant_qa_threads WHERE id='t2'")),
            static_cast<std::uint64_t>(single("SELECT customer_revision FROM history WHERE id=1")),
            static_cast<std::uint64_t>(single("SELECT COALESCE((SELECT customer_revision FROM history WHERE id=2), 0)"))};
  }

  // Declared before db because the constructor connects through it, and members are initialised in
  // declaration order.
  HistoryStore store;
  sqlite::Connection db;
};

TEST_F(RevisionsTest, TriggersMoveTheCounters) {
  struct Case {
    std::string_view sql;
    Snapshot delta;  // settings, history, voice, thread t1, thread t2, history row 1, history row 2
  };
  // The statements run in this order on one database and build on each other: v1 must be selected
  // before its view state is updated, and it must move to row 2 before deleting that row can
  // cascade to it. Moving the message from t1 to t2 counts 3 in history: the message itself plus
  // one revision update for each thread.
  const std::vector<Case> cases = {
      {"INSERT INTO settings VALUES ('appearance', 'dark')", {1, 0, 0, 0, 0, 0, 0}},
      {"UPDATE settings SET value='light' WHERE key='appearance'", {1, 0, 0, 0, 0, 0, 0}},
      {"DELETE FROM settings WHERE key='appearance'", {1, 0, 0, 0, 0, 0, 0}},
      {"INSERT INTO settings VALUES ('chat_retention', '25')", {1, 1, 0, 0, 0, 0, 0}},
      {"UPDATE settings SET value='forever' WHERE key='chat_retention'", {1, 1, 0, 0, 0, 0, 0}},
      {"DELETE FROM settings WHERE key='chat_retention'", {1, 1, 0, 0, 0, 0, 0}},
      {"INSERT INTO settings VALUES ('assistant_active_thread_id', 't1')", {1, 1, 0, 0, 0, 0, 0}},
      // A row update bumps its own revision once; the trigger's own update counts as a change too.
      {"UPDATE history SET clean_text='A' WHERE id=1", {0, 0, 2, 0, 0, 1, 0}},
      {"UPDATE assistant_qa_threads SET title='z' WHERE id='t2'", {0, 2, 0, 0, 1, 0, 0}},
      {"INSERT INTO history_view_state (history_id, selected_version_id) VALUES (1, 'v1')", {0, 0, 2, 0, 0, 1, 0}},
      {"UPDATE history_view_state SET show_audio=1 WHERE history_id=1", {0, 0, 2, 0, 0, 1, 0}},
      {"UPDATE history_output_versions SET history_id=2 WHERE id='v1'", {0, 0, 3, 0, 0, 1, 1}},
      {"UPDATE assistant_qa_messages SET thread_id='t2' WHERE thread_id='t1'", {0, 3, 0, 1, 1, 0, 0}},
      {"INSERT INTO assistant_qa_contexts (thread_id, source_app, text, created_at) VALUES ('t1', 'a', 'b', 'x')",
       {0, 2, 0, 1, 0, 0, 0}},
      {"DELETE FROM history_view_state WHERE history_id=1", {0, 0, 2, 0, 0, 1, 0}},
      {"DELETE FROM history WHERE id=2", {0, 0, 2, 0, 0, 0, 0}},  // its version goes by cascade
  };
  for (const auto& c : cases) {
    const auto before = snapshot();
    ASSERT_TRUE(db.execute(c.sql).has_value()) << c.sql;
    auto after = snapshot();
    // Row 2 is at revision 1 once v1 has moved to it, and reads 0 after its deletion. The unsigned
    // 0 - 1 would wrap to the largest value, so that case is set to 0.
    const Snapshot delta{after.settings - before.settings, after.history - before.history,
                         after.voice - before.voice,       after.thread1 - before.thread1,
                         after.thread2 - before.thread2,   after.row1 - before.row1,
                         c.sql.starts_with("DELETE FROM history WHERE") ? 0 : after.row2 - before.row2};
    // Snapshot has no stream operator, so GoogleTest would show only raw bytes; the message prints
    // the numbers in field order.
    EXPECT_EQ(delta, c.delta) << c.sql << "\n got " << delta.settings << "," << delta.history << "," << delta.voice
                              << "," << delta.thread1 << "," << delta.thread2 << "," << delta.row1 << "," << delta.row2;
  }
}

TEST_F(RevisionsTest, DigestOfTheCanonicalText) {
  // The keys are given out of order on purpose: nlohmann::json sorts object keys, so "candidates"
  // comes first in the text being hashed.
  const nlohmann::json example = {{"limit", 2}, {"candidates", {{1, 0}, {2, 3}}}};
  EXPECT_EQ(example.dump(), R"({"candidates":[[1,0],[2,3]],"limit":2})");
  // sha256sum of the text above
  EXPECT_EQ(digest(example), "c9e1c1b58332ab1ba75647e4dfdc620110187f045a93e5c751188ed68d104082");
}

TEST_F(RevisionsTest, SignatureCoversRowsOutsideTheKeptWindow) {
  // With two rows and a limit of 5, nothing falls outside the window. The array is explicit
  // because a bare {} would not make one.
  const nlohmann::json empty = {{"limit", 5}, {"candidates", nlohmann::json::array()}};
  EXPECT_EQ(*voice_retention_signature(db, 5), digest(empty));
  // A limit of 0 keeps no row, so both become candidates, as [id, revision] pairs in id order.
  const auto all = *voice_retention_signature(db, 0);
  // Row 1 is at revision 1: its output version was added after it.
  EXPECT_EQ(all, digest({{"limit", 0}, {"candidates", {{1, 1}, {2, 0}}}}));
  EXPECT_EQ(*voice_retention_signature(db, 0), all);
  // With a limit of 1, row 2 is kept and row 1 is the sole candidate. Changing row 2 must leave
  // the signature alone, while changing row 1 raises its revision and so must alter it.
  const auto outside = *voice_retention_signature(db, 1);
  ASSERT_TRUE(db.execute("UPDATE history SET raw_text='changed' WHERE id=2").has_value());  // inside the window
  EXPECT_EQ(*voice_retention_signature(db, 1), outside);
  ASSERT_TRUE(db.execute("UPDATE history SET raw_text='changed' WHERE id=1").has_value());
  EXPECT_NE(*voice_retention_signature(db, 1), outside);
}

TEST(ChatRetention, ParsesTheAcceptedForms) {
  struct Case {
    nlohmann::json value;
    // No value means that the input must be refused.
    std::optional<Retention> expected;
  };
  // Counts run from 1 to 100000, with both ends and their neighbours covered. Text may carry a
  // plus sign, but the word is case-sensitive, and fractions and booleans are not taken as counts.
  const std::vector<Case> cases = {
      {"forever", Retention(RetentionForever{})},
      {"+100000", Retention(RetentionCount{100000})},
      {"25", Retention(RetentionCount{25})},
      {1, Retention(RetentionCount{1})},
      {100001, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
      {1.5, std::nullopt},
      {"Forever", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_chat_retention(c.value);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.value.dump();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << c.value.dump();
      // The error is identified by its message id, not its wording, so a changed translation
      // doesn't break the test.
      const auto* message = r.error().find<locale::LocalizedMessage>();
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(message->id(), "native.customer.invalid_retention");
      EXPECT_TRUE(message->values().empty());
    }
  }
  EXPECT_EQ(retention_value(RetentionForever{}), "forever");
  // A count is written back as a JSON number, even though parsing also accepts it as text.
  EXPECT_EQ(retention_value(RetentionCount{7}), 7);
}

}  // namespace
}  // namespace parlino::history::customer_experience
