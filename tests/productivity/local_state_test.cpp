// The local toolkit state: the effective snapshot's display order and the page state with its
// conflict list and sync status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "toolkit_fixture.h"

namespace parlino::productivity {
namespace {

using namespace test;

// The id is taken from `batch(n, {})`, so a test can name the same operation again by building an
// empty batch with that number.
PendingOperation operation(int n, std::vector<Mutation> mutations, std::string status = "pending",
                           std::optional<std::string> code = std::nullopt) {
  return PendingOperation{batch(n, {}).operation_id, std::move(mutations), std::move(status), std::move(code)};
}

TEST(LocalStateTest, SyncStatusFollowsTheFirstRuleThatHolds) {
  struct Case {
    std::string name;
    std::vector<PendingOperation> operations;
    bool syncing;
    std::optional<std::string> last_synced_at;
    std::optional<std::string> last_error;
    std::string status;
  };
  const auto pending = operation(1, {put_snippet(1, "a", 0)});
  const auto conflict = operation(2, {put_snippet(2, "b", 0)}, "conflict", "productivity_version_conflict");
  // Several rows also satisfy rules of lower rank, which pins the order. The conflict row is
  // syncing and carries the error "offline" as well, yet gives "conflict"; the syncing row keeps
  // that error and a queued operation. With an empty queue, no sync running and no error, the last
  // sync time alone decides between "pending" and "synced".
  const Case cases[] = {
      {"nothing cached, queued or failed", {}, false, std::nullopt, std::nullopt, "pending"},
      {"synced with an empty queue", {}, false, "t", std::nullopt, "synced"},
      {"a conflict while syncing", {conflict}, true, "t", "offline", "conflict"},
      {"syncing", {pending}, true, "t", "offline", "syncing"},
      {"offline with two pending", {pending, operation(3, {put_snippet(3, "c", 0)})}, false, "t", "offline", "offline"},
      {"another stored code", {}, false, "t", "productivity_invalid_cache", "error"},
      {"a queued operation", {pending}, false, "t", std::nullopt, "pending"},
  };
  for (const auto& c : cases) {
    LocalState state{CloudSnapshot{}, c.operations, c.last_synced_at, c.last_error};
    const auto value = state.value(6, c.syncing);
    EXPECT_EQ(value["sync"]["status"], c.status) << c.name;
    // An operation in conflict counts as well: the conflict row expects 1 here.
    EXPECT_EQ(value["sync"]["pending_operations"], c.operations.size()) << c.name;
    EXPECT_EQ(value["sync"]["last_synced_at"],
              c.last_synced_at ? nlohmann::json(*c.last_synced_at) : nlohmann::json(nullptr));
    EXPECT_EQ(value["sync"]["error_code"], c.last_error ? nlohmann::json(*c.last_error) : nlohmann::json(nullptr));
    // The account revision is the number handed to `value()`; the default snapshot does not hold
    // it.
    EXPECT_EQ(value["account_revision"], 6);
  }
}

TEST(LocalStateTest, PageStateListsConflictsAndShowsTheirChanges) {
  CloudSnapshot server;
  server.revision = 9;
  server.snippets = {snippet(1, "sig", 2)};
  // A conflict does not take a change out of the effective state. Operation 1 still deletes
  // snippet 1, so the list is empty and the tombstone carries version 2 + 1 = 3.
  LocalState state{server,
                   {operation(1, {delete_snippet(1, 2)}, "conflict"), operation(2, {put_transform(3, "Shorter", 0)})},
                   "t",
                   std::nullopt};
  const auto value = state.value(4, false);
  // This is the snapshot's own revision, not the account revision 4 passed above.
  EXPECT_EQ(value["revision"], 9);
  EXPECT_TRUE(value["snippets"].empty());
  ASSERT_EQ(value["tombstones"].size(), 1u);
  EXPECT_EQ(value["tombstones"][0]["version"], 3);
  ASSERT_EQ(value["transforms"].size(), 1u);
  EXPECT_EQ(value["transforms"][0]["name"], "Shorter");
  ASSERT_EQ(value["conflicts"].size(), 1u);
  EXPECT_EQ(value["conflicts"][0]["operation_id"], batch(1, {}).operation_id);
  EXPECT_EQ(value["conflicts"][0]["error_code"], nullptr);
  EXPECT_EQ(value["conflicts"][0]["mutations"][0]["kind"], "snippet");
  EXPECT_EQ(value["sync"]["pending_operations"], 2);
  EXPECT_EQ(value["sync"]["status"], "conflict");
}

TEST(LocalStateTest, EffectiveListsSortByteWise) {
  CloudSnapshot server;
  server.snippets = {snippet(3, "c", 1, "a"), snippet(2, "b", 1, "B"), snippet(1, "a", 1, "B")};
  // The number -1 puts "X" first although its last text, "z", is the greatest. Among the zeros
  // that text decides, and "W" and "Y", which share "a", come out as 1 before 5.
  server.transforms = {transform(4, "Z", 0, 1, "b"), transform(5, "Y", 0, 1, "a"), transform(6, "X", -1, 1, "z"),
                       transform(1, "W", 0, 1, "a")};
  LocalState state{
      server, {operation(1, {put_snippet(3, "c2", 1)}), operation(2, {put_snippet(3, "c3", 2)})}, "t", std::nullopt};
  const auto effective = state.effective();
  std::vector<std::string> snippets, transforms;
  for (const auto& s : effective.snippets) snippets.push_back(s.trigger);
  for (const auto& t : effective.transforms) transforms.push_back(t.name);
  // "B" sorts before "a"; the later queued change wins.
  EXPECT_EQ(snippets, (std::vector<std::string>{"a", "b", "c3"}));
  EXPECT_EQ(transforms, (std::vector<std::string>{"X", "W", "Y", "Z"}));
  // The server's version 1 is raised once by each queued change: the first expects 1 and gives 2,
  // the second expects 2 and gives 3.
  EXPECT_EQ(effective.snippets[2].version, 3);
}

}  // namespace
}  // namespace parlino::productivity
