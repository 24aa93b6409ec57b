/*
 * Lets callers notice that settings, chats or voice history changed, by having SQLite triggers
 * raise numbers on each write. One row holds three global counters, and each thread and history
 * entry carries its own revision, which writes to its child rows raise too. Initialization has to
 * come before the counters are read. The voice signature hashes the row revisions, so it changes
 * when an affected entry does; the chat retention is parsed by one function whether it comes from
 * a caller or from the settings.
 */
#include "history/customer_experience.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "history/store.h"
#include "locale/message.h"

namespace parlino::history::customer_experience {
namespace {

constexpr std::string_view kInvalidRetentionId = "native.customer.invalid_retention";
constexpr std::uint64_t kMaxChatRetention = 100000;

// The CHECK and the primary key allow a single row, id 1, which the triggers update. INSERT OR
// IGNORE leaves its counters alone when the setup runs again.
constexpr std::string_view kCounterTable = R"sql(
CREATE TABLE IF NOT EXISTS customer_experience_revisions (
  id INTEGER PRIMARY KEY CHECK(id=1),
  settings_revision INTEGER NOT NULL DEFAULT 0,
  history_revision INTEGER NOT NULL DEFAULT 0,
  voice_revision INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO customer_experience_revisions(id) VALUES(1);
)sql";

struct CountedTable {
  std::string_view table;
  std::string_view counter;
};
// One statement can raise a counter more than once: a plain update of a history row fires its own
// trigger and, through the row revision's update, the same trigger's event again. Compare counters
// for equality and do not read them as a number of edits.
constexpr CountedTable kCountedTables[] = {
    {"assistant_qa_threads", "history_revision"},  {"assistant_qa_messages", "history_revision"},
    {"assistant_qa_contexts", "history_revision"}, {"history", "voice_revision"},
    {"history_output_versions", "voice_revision"}, {"history_view_state", "voice_revision"},
    {"settings", "settings_revision"},
};
constexpr std::string_view kEvents[] = {"INSERT", "UPDATE", "DELETE"};

// The WHEN clause ends the chain: the inner update changes customer_revision, so it does not match
// again. An update that sets the revision itself, as the parent triggers do, is not raised a
// second time.
constexpr std::string_view kRowTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS cx_row_assistant_qa_threads AFTER UPDATE ON assistant_qa_threads "
    "WHEN NEW.customer_revision=OLD.customer_revision BEGIN "
    "UPDATE assistant_qa_threads SET customer_revision=customer_revision+1 WHERE id=NEW.id; END",
    "CREATE TRIGGER IF NOT EXISTS cx_row_history AFTER UPDATE ON history "
    "WHEN NEW.customer_revision=OLD.customer_revision BEGIN "
    "UPDATE history SET customer_revision=customer_revision+1 WHERE id=NEW.id; END",
};

struct ChildTable {
  std::string_view child;
  std::string_view parent;
  std::string_view column;
};
// A write to one of these children counts as a change of the row its column points to, although
// the parent's own columns stay the same.
constexpr ChildTable kChildTables[] = {
    {"assistant_qa_messages", "assistant_qa_threads", "thread_id"},
    {"assistant_qa_contexts", "assistant_qa_threads", "thread_id"},
    {"history_output_versions", "history", "history_id"},
    {"history_view_state", "history", "history_id"},
};

// These two settings also affect the chat side, so writing them raises the history counter on top
// of the settings counter that the general triggers raise.
constexpr std::string_view kChatPolicyTriggers =
    "CREATE TRIGGER IF NOT EXISTS cx_chat_policy_update AFTER UPDATE ON settings "
    "WHEN NEW.key IN ('chat_retention','assistant_active_thread_id') BEGIN "
    "UPDATE customer_experience_revisions SET history_revision=history_revision+1 WHERE id=1; END;"
    "CREATE TRIGGER IF NOT EXISTS cx_chat_policy_insert AFTER INSERT ON settings "
    "WHEN NEW.key IN ('chat_retention','assistant_active_thread_id') BEGIN "
    "UPDATE customer_experience_revisions SET history_revision=history_revision+1 WHERE id=1; END;"
    "CREATE TRIGGER IF NOT EXISTS cx_chat_policy_delete AFTER DELETE ON settings "
    "WHEN OLD.key IN ('chat_retention','assistant_active_thread_id') BEGIN "
    "UPDATE customer_experience_revisions SET history_revision=history_revision+1 WHERE id=1; END;";

std::string_view counter_column(Counter counter) {
  switch (counter) {
    case Counter::Settings: return "settings_revision";
    case Counter::History: return "history_revision";
    case Counter::Voice: return "voice_revision";
  }
  // Reached only by a value outside the enumeration, as the switch returns for each named one.
  return "settings_revision";
}

Error invalid_retention() { return Error(locale::LocalizedMessage(std::string(kInvalidRetentionId))); }

// Every name spliced below comes from the fixed tables above.
std::string parent_bump(const ChildTable& t, std::string_view row) {
  // For history_view_state and NEW this gives "UPDATE history SET
  // customer_revision=customer_revision+1 WHERE id=NEW.history_id;". If the parent is already
  // gone, the update matches no row.
  return fmt::format("UPDATE {0} SET customer_revision=customer_revision+1 WHERE id={1}.{2};", t.parent, row, t.column);
}

}  // namespace

// The tables named above must exist, since SQLite refuses a trigger on a missing table. It can be
// run again, but IF NOT EXISTS keeps a trigger already stored under the same name, so changed
// trigger text does not reach an existing database by itself.
Result<void> initialize(sqlite::Connection& connection) {
  PARLINO_TRY(ensure_table_column(connection, "assistant_qa_threads", "customer_revision", "INTEGER NOT NULL DEFAULT 0"));
  PARLINO_TRY(ensure_table_column(connection, "history", "customer_revision", "INTEGER NOT NULL DEFAULT 0"));
  PARLINO_TRY(connection.execute(kCounterTable));
  for (const auto& t : kCountedTables) {
    for (auto event : kEvents) {
      PARLINO_TRY(connection.execute(fmt::format(
          "CREATE TRIGGER IF NOT EXISTS cx_{0}_{1} AFTER {1} ON {0} BEGIN "
          "UPDATE customer_experience_revisions SET {2}={2}+1 WHERE id=1; END",
          t.table, event, t.counter)));
    }
  }
  for (auto sql : kRowTriggers) PARLINO_TRY(connection.execute(sql));
  for (const auto& t : kChildTables) {
    PARLINO_TRY(connection.execute(fmt::format("CREATE TRIGGER IF NOT EXISTS cx_parent_{0}_INSERT AFTER INSERT ON {0} "
                                               "BEGIN {1} END",
                                               t.child, parent_bump(t, "NEW"))));
    PARLINO_TRY(connection.execute(fmt::format("CREATE TRIGGER IF NOT EXISTS cx_parent_{0}_DELETE AFTER DELETE ON {0} "
                                               "BEGIN {1} END",
                                               t.child, parent_bump(t, "OLD"))));
    // The old parent is raised on each update and the new one only on a move: changing thread_id
    // from 3 to 7 raises both threads, while an edit inside thread 3 raises it once.
    PARLINO_TRY(connection.execute(fmt::format(
        "CREATE TRIGGER IF NOT EXISTS cx_parent_{0}_UPDATE AFTER UPDATE ON {0} BEGIN {1} "
        "UPDATE {2} SET customer_revision=customer_revision+1 WHERE id=NEW.{3} AND NEW.{3} != OLD.{3}; END",
        t.child, parent_bump(t, "OLD"), t.parent, t.column)));
  }
  return connection.execute(kChatPolicyTriggers);
}

Result<std::uint64_t> revision(sqlite::Connection& connection, Counter counter) {
  auto stmt = PARLINO_TRY(connection.prepare(
      fmt::format("SELECT {} FROM customer_experience_revisions WHERE id=1", counter_column(counter))));
  if (!PARLINO_TRY(stmt.step())) return fail("query returned no rows");
  return stmt.uint64(0);
}

// Accepts "forever", a count as text or a whole JSON number. Negative numbers, fractions and other
// types leave n empty and end in the same error as a count out of range.
Result<Retention> parse_chat_retention(const nlohmann::json& value) {
  std::optional<std::uint64_t> n;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "forever") return Retention(RetentionForever{});
    n = parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
  } else if (value.is_number_unsigned()) {
    // The library holds integers as signed or unsigned depending on how the value was made, hence
    // the two branches.
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  // 1 and 100000 pass, 0 and 100001 do not. The upper bound also makes the cast to 32 bits below
  // lossless.
  if (!n || *n < 1 || *n > kMaxChatRetention) return fail(invalid_retention());
  return Retention(RetentionCount{static_cast<std::uint32_t>(*n)});
}

Result<Retention> chat_retention(sqlite::Connection& connection) {
  auto stored = PARLINO_TRY(get_setting(connection, kChatRetentionKey));
  // A missing setting means forever, but a stored value that does not parse is an error and is not
  // taken as forever.
  if (!stored) return Retention(RetentionForever{});
  return parse_chat_retention(nlohmann::json(*stored));
}

// Gives a form that parse_chat_retention reads back to the same retention.
nlohmann::json retention_value(const Retention& retention) {
  if (const auto* count = std::get_if<RetentionCount>(&retention)) return count->n;
  return "forever";
}

// With ids 1 to 5 and a limit of 2, the candidates are 1, 2 and 3; a limit of 0 takes all rows.
// The outer ORDER BY matters, as the digest depends on the order of the array.
Result<std::string> voice_retention_signature(sqlite::Connection& connection, std::uint32_t limit) {
  auto stmt = PARLINO_TRY(connection.prepare(
      "SELECT id,customer_revision FROM history WHERE id NOT IN "
      "(SELECT id FROM history ORDER BY id DESC LIMIT ?1) ORDER BY id"));
  PARLINO_TRY(stmt.bind_all(static_cast<std::int64_t>(limit)));
  auto candidates = nlohmann::json::array();
  while (PARLINO_TRY(stmt.step()))
    candidates.push_back(nlohmann::json::array({PARLINO_TRY(stmt.int64(0)), PARLINO_TRY(stmt.uint64(1))}));
  // The limit is part of the document, so two limits differ in signature even when neither leaves
  // a candidate.
  nlohmann::json document = {{"limit", limit}, {"candidates", std::move(candidates)}};
  return digest(document);
}

std::string digest(const nlohmann::json& value) {
  // nlohmann::json keeps object members sorted by key, which is the canonical order.
  const std::string text = value.dump();
  return sha256::hex(text);
}

}  // namespace parlino::history::customer_experience
