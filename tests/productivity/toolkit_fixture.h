// Records of the writing toolkit built in one line each, and a history store in a private data
// root with the toolkit's rows planted and read back directly.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/store.h"
#include "productivity/local_state.h"
#include "productivity/snapshot.h"
#include "support/history_fixture.h"

namespace parlino::productivity::test {

// The two accounts share an origin and differ only in the last letter, so a query that forgets to
// filter by the full account shows up.
inline constexpr std::string_view kAccount = "https://api.example:acct-a";
inline constexpr std::string_view kOtherAccount = "https://api.example:acct-b";
inline constexpr std::string_view kStamp = "2025-01-01T00:00:00.000Z";

inline std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
// repeat("ab", 3) gives "ababab"; zero times gives an empty string.
inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Title and text follow from n, so snippet(3, "sig") reads "title 3" and "text 3". The one stamp
// fills both time fields.
inline Snippet snippet(int n, std::string trigger, std::int64_t version = 1,
                       std::string created_at = std::string(kStamp)) {
  return Snippet{
      uuid(n),   fmt::format("title {}", n), std::move(trigger), fmt::format("text {}", n), true, version, created_at,
      created_at};
}
inline Transform transform(int n, std::string name, std::int32_t sort_order = 0, std::int64_t version = 1,
                           std::string created_at = std::string(kStamp)) {
  return Transform{uuid(n), std::move(name), "Rewrite it.", sort_order, version, created_at, created_at};
}

// The expected version is the one the edit builds on: 0 for a snippet that does not exist yet, 1
// for one made by snippet() with its default.
inline Mutation put_snippet(int n, std::string trigger, std::int64_t expected, std::string replacement = "text") {
  return Mutation{
      SnippetMutation{uuid(n), expected, false, SnippetValue{"", std::move(trigger), std::move(replacement), true}}};
}
// A deletion sets the flag and carries no value; the expected version is still needed.
inline Mutation delete_snippet(int n, std::int64_t expected) {
  return Mutation{SnippetMutation{uuid(n), expected, true, std::nullopt}};
}
inline Mutation put_transform(int n, std::string name, std::int64_t expected) {
  return Mutation{TransformMutation{uuid(n), expected, false, TransformValue{std::move(name), "Rewrite it.", 0}}};
}
inline Mutation delete_transform(int n, std::int64_t expected) {
  return Mutation{TransformMutation{uuid(n), expected, true, std::nullopt}};
}
// Settings have no id, and the mutation carries the whole profile. The message style is always
// Formal here.
inline Mutation put_settings(CleanupMode mode, std::int64_t expected, std::string prompt = "") {
  return Mutation{SettingsMutation{expected, CleanupProfile{MessageStyle::Formal, mode, std::move(prompt)}}};
}
// Operation ids start with 1 where uuid() starts with 0, so batch(1, ...) and record 1 never share
// an id.
inline SyncRequest batch(int operation, std::vector<Mutation> mutations) {
  return SyncRequest{fmt::format("10000000-0000-4000-8000-{:012}", operation), std::move(mutations)};
}

// Each helper opens a connection of its own for the length of the call, so it sees what has been
// committed and holds no lock between calls.
class ToolkitStoreTest : public parlino::test::HistoryTest {
 protected:
  // The base class is constructed before the members, so open_store() can already be used here.
  ToolkitStoreTest() : store(open_store()) {}

  sqlite::Connection db() { return connect(store); }

  // The first column of the first row as text: "NULL" for NULL, "<none>" without a row.
  std::string value(std::string_view sql) {
    // Declared before the query so that it is destroyed after it.
    auto connection = db();
    auto query = connection.prepare(sql);
    // The streamed text is evaluated only when the check fails, which is the one time error() may
    // be asked for.
    EXPECT_TRUE(query.has_value()) << query.error().report() << "\n" << sql;
    if (!query) return "<error>";
    auto row = query->step();
    if (!row || !*row) return "<none>";
    if (query->column_type(0) == sqlite::Type::Null) return "NULL";
    if (query->column_type(0) == sqlite::Type::Integer) return std::to_string(*query->int64(0));
    return query->text(0).value_or("<blob>");
  }
  std::int64_t count(std::string_view sql) { return std::stoll(value(sql)); }

  void cache(std::string_view account, const CloudSnapshot& snapshot,
             std::optional<std::string> last_synced_at = std::string(kStamp)) {
    cache_text(account, write_snapshot(snapshot), std::move(last_synced_at));
  }
  // Writes the text unchecked, so a test can plant a snapshot that write_snapshot would never
  // produce. OR REPLACE overwrites a row with the same key instead of failing.
  void cache_text(std::string_view account, std::string_view json,
                  std::optional<std::string> last_synced_at = std::string(kStamp)) {
    auto connection = db();
    auto insert = connection.prepare(
        "INSERT OR REPLACE INTO productivity_cache(account,snapshot_json,last_synced_at) VALUES(?1,?2,?3)");
    // The chain stops at the first failure, so nothing is bound to a statement that was not
    // prepared. ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_TRUE(insert && insert->bind_all(account, json, last_synced_at) && insert->run());
  }
  // A cache row that SQLite reads as JSON but no snapshot reader accepts.
  void plant_corrupt_cache(std::string_view account) { cache_text(account, R"({"revision":1,"settings":{}})"); }
  // The payload is stored as given and its hash is always 'h', so these rows do not suit a check
  // of the hash. The sequence is left to the database.
  void queue_text(std::string_view account, std::string_view operation_id, std::string_view payload,
                  std::string_view status = "pending", std::optional<std::string> error_code = std::nullopt) {
    auto connection = db();
    auto insert = connection.prepare(
        "INSERT INTO productivity_operations(account,operation_id,payload_json,payload_hash,status,error_code,"
        "created_at) VALUES(?1,?2,?3,'h',?4,?5,?6)");
    ASSERT_TRUE(insert && insert->bind_all(account, operation_id, payload, status, error_code, kStamp) &&
                insert->run());
  }
  void queue(std::string_view account, const SyncRequest& request, std::string_view status = "pending",
             std::optional<std::string> error_code = std::nullopt) {
    queue_text(account, request.operation_id, write_request(request), status, std::move(error_code));
  }

  LocalState load(std::string_view account = kAccount) {
    auto connection = db();
    auto local = load_local(connection, account);
    EXPECT_TRUE(local.has_value()) << local.error().report();
    // A failed load is recorded by the check above, and the test goes on with an empty state.
    return local.value_or(LocalState{});
  }
  // "status" per queued row of the account, in sequence order, with ":code" while one is stored.
  std::vector<std::string> rows(std::string_view account = kAccount) {
    auto connection = db();
    auto query =
        connection.prepare("SELECT status,error_code FROM productivity_operations WHERE account=?1 ORDER BY sequence");
    std::vector<std::string> out;
    // A failed prepare or bind gives an empty list, which looks the same as an account without
    // rows.
    if (!query || !query->bind_all(account)) return out;
    while (query->step().value_or(false)) {
      // Strips the outer result, so a failed read and a stored NULL both count as no code.
      auto code = query->optional_text(1).value_or(std::nullopt);
      // A conflict row with the code "x" becomes "conflict:x"; without a code it is just
      // "conflict".
      out.push_back(*query->text(0) + (code ? ":" + *code : ""));
    }
    return out;
  }
  std::optional<std::string> cleanup_setting() { return setting(store, "voice_cleanup_enabled"); }

  // Opened once per test and shared by all helpers; rows planted through one connection are read
  // through the next.
  history::HistoryStore store;
};

// The code of a ProductivityFailure in the chain, "" when there is none.
template <class T>
std::string failure_code(const Result<T>& result) {
  if (result) return "";
  const auto* failure = result.error().template find<ProductivityFailure>();
  // An error without a ProductivityFailure comes back as its report in angle brackets, so it
  // cannot be mistaken for success, which gives "".
  return failure ? std::string(failure->code) : "<" + result.error().report() + ">";
}

}  // namespace parlino::productivity::test
