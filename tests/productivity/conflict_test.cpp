// Conflict resolution on a real queue: which entities a conflict involves, the rebuilt batch of
// either choice, the rewritten queue under new ids, and refusals that change nothing.
#include "productivity/conflict.h"

#include <gtest/gtest.h>

#include "productivity/cache.h"
#include "productivity/queue.h"
#include "productivity/rules.h"
#include "toolkit_fixture.h"

namespace parlino::productivity {
namespace {

using namespace test;

constexpr auto kKeep = ConflictAction::KeepLocal;
constexpr auto kServer = ConflictAction::UseServer;

// What a queued mutation says, in a few words: "put s1 v4 'edited'", "del s2 v3", "settings raw v1".
std::string describe(const Mutation& m, const std::vector<std::string>& ids) {
  // Turns an id back into the number it was made from, such as s1 for uuid(1). An id outside the
  // list becomes "?", which then fails the comparison visibly.
  auto name = [&](const std::string& id, char kind) {
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == id) return fmt::format("{}{}", kind, i);
    return std::string("?");
  };
  // The mode name is looked up by the enum's numeric value, so the names have to stay in the order
  // of the enum.
  if (const auto* s = std::get_if<SettingsMutation>(&m.change))
    return fmt::format("settings {} v{}", rules::kModeNames[static_cast<int>(s->value.cleanup_mode)],
                       s->expected_version);
  // A deletion is described without touching its value; the replacement is read in the put branch
  // alone, where a value is expected.
  if (const auto* s = std::get_if<SnippetMutation>(&m.change))
    return s->deleted ? fmt::format("del {} v{}", name(s->id, 's'), s->expected_version)
                      : fmt::format("put {} v{} '{}'", name(s->id, 's'), s->expected_version, s->value->replacement);
  const auto& t = std::get<TransformMutation>(m.change);
  return t.deleted ? fmt::format("del {} v{}", name(t.id, 't'), t.expected_version)
                   : fmt::format("put {} v{} '{}'", name(t.id, 't'), t.expected_version, t.value->name);
}

class ToolkitConflictTest : public ToolkitStoreTest {
 protected:
  // The queue as `describe` writes it, one line per operation, mutations joined by "; ".
  std::vector<std::string> queued() {
    std::vector<std::string> ids;
    // Covers ids 0 to 59. The highest number used by the tests here is 51.
    for (int i = 0; i < 60; ++i) ids.push_back(uuid(i));
    std::vector<std::string> out;
    // Loading leaves out applied and discarded rows, so the result shows what is still to be sent,
    // in queue order.
    for (const auto& op : load().operations) {
      std::string line;
      for (const auto& m : op.mutations) line += (line.empty() ? "" : "; ") + describe(m, ids);
      out.push_back(line);
    }
    return out;
  }
  // Gives the failure code, or an empty string when the conflict was resolved, so success and
  // refusal compare the same way.
  std::string resolve(const CloudSnapshot& server, int operation, ConflictAction action) {
    auto connection = db();
    return failure_code(
        resolve_queued_conflict(connection, kAccount, server, batch(operation, {}).operation_id, action));
  }
  // One string of queue, snapshot and mirrored setting, for proving that a refusal changed
  // nothing. An absent setting is written as "-", so creating one would show as well.
  std::string everything() {
    return value("SELECT group_concat(operation_id||status||payload_json, '|') FROM productivity_operations") +
           value("SELECT snapshot_json FROM productivity_cache") +
           value("SELECT coalesce((SELECT value FROM settings WHERE key='voice_cleanup_enabled'),'-')");
  }
};

CloudSnapshot server_with(std::vector<Snippet> snippets, std::int64_t revision = 2) {
  CloudSnapshot s;
  s.revision = revision;
  s.snippets = std::move(snippets);
  return s;
}

TEST_F(ToolkitConflictTest, EachChoiceRewritesTheQueue) {
  struct Case {
    std::string name;
    CloudSnapshot cached;
    std::vector<SyncRequest> queue;  // the first one is in conflict
    CloudSnapshot server;
    ConflictAction action;
    std::vector<std::string> after;
  };
  // The cached snippet has version 3 and the server's has 4, so a local change that expects 3
  // conflicts. Keeping it means sending it again with 4 as the expected version.
  const CloudSnapshot s1 = server_with({snippet(1, "sig", 3)}, 1);
  const CloudSnapshot s1_moved = server_with({snippet(1, "sig", 4)});
  // Entities are involved when batches tie them together. Batch 2 changes s1 and s2, so s2 shares
  // the fate of s1: the server's choice drops both, the local one folds both into one batch with
  // the last text of each. In the third case batch 3 adds s3 through s2, while t7 is tied to none
  // and keeps its own operation. There s2 goes from expected version 1 back to 0, since the server
  // never got it.
  const Case cases[] = {
      {"use the server's s1, keep s2", s1,
       {batch(1, {put_snippet(1, "sig", 3, "mine")}), batch(2, {put_snippet(1, "sig", 4, "mine again"),
                                                                put_snippet(2, "new", 0, "created")})},
       s1_moved, kServer, {}},
      {"keep the local s1, then s2", s1,
       {batch(1, {put_snippet(1, "sig", 3, "mine")}), batch(2, {put_snippet(1, "sig", 4, "mine again"),
                                                                put_snippet(2, "new", 0, "created")})},
       s1_moved, kKeep, {"put s1 v4 'mine again'; put s2 v0 'created'"}},
      {"s1-s2-s3 transitively, t1 last", s1,
       {batch(1, {put_snippet(1, "sig", 3, "a")}), batch(2, {put_snippet(1, "sig", 4, "b"), put_snippet(2, "x", 0, "c")}),
        batch(3, {put_snippet(2, "x", 1, "d"), put_snippet(3, "y", 0, "e")}), batch(4, {put_transform(7, "T", 0)})},
       s1_moved, kKeep, {"put s1 v4 'b'; put s2 v0 'd'; put s3 v0 'e'", "put t7 v0 'T'"}},
      {"user deleted what the server has", s1, {batch(1, {delete_snippet(1, 3)})}, s1_moved, kKeep, {"del s1 v4"}},
      {"user created what the server lacks behind a tombstone", CloudSnapshot{},
       {batch(1, {put_snippet(5, "new", 0, "mine")})},
       [] {
         // The server has deleted the entity at version 6, so creating it again has to expect 6
         // and not 0.
         CloudSnapshot s = server_with({});
         s.tombstones = {Tombstone{EntityKind::Snippet, uuid(5), 6, "t"}};
         return s;
       }(),
       kKeep, {"put s5 v6 'mine'"}},
      {"deleted on both sides", s1, {batch(1, {delete_snippet(1, 3)}), batch(2, {put_transform(7, "T", 0)})},
       server_with({}), kKeep, {"put t7 v0 'T'"}},
      {"settings", CloudSnapshot{}, {batch(1, {put_settings(CleanupMode::Raw, 0)})},
       [] {
         // The queued change expects settings version 0 while the server is at 2; the rebuilt one
         // keeps raw mode and expects 2.
         CloudSnapshot s;
         s.revision = 3;
         s.settings.version = 2;
         return s;
       }(),
       kKeep, {"settings raw v2"}},
  };
  for (const auto& c : cases) {
    // The cases reuse the same operation ids, so rows discarded by the case before would collide
    // with the next queue.
    exec(store, "DELETE FROM productivity_cache; DELETE FROM productivity_operations");
    cache(kAccount, c.cached);
    for (std::size_t i = 0; i < c.queue.size(); ++i)
      queue(kAccount, c.queue[i], i == 0 ? "conflict" : "pending",
            i == 0 ? std::optional<std::string>("productivity_version_conflict") : std::nullopt);
    ASSERT_EQ(resolve(c.server, 1, c.action), "") << c.name;
    EXPECT_EQ(queued(), c.after) << c.name;
    // Old ids stay taken by discarded rows; every queued row is new.
    EXPECT_EQ(count("SELECT count(*) FROM productivity_operations WHERE status='discarded' AND payload_json=''"),
              static_cast<std::int64_t>(c.queue.size()))
        << c.name;
    // The remaining operations get new ids too, even those not involved such as t7, and each
    // starts again as pending.
    for (const auto& op : load().operations) {
      EXPECT_EQ(op.status, "pending") << c.name;
      for (const auto& old : c.queue) EXPECT_NE(op.operation_id, old.operation_id) << c.name;
    }
    EXPECT_EQ(load().snapshot, c.server) << c.name;
  }
  // After the settings case the mirrored setting follows the kept raw mode.
  EXPECT_EQ(cleanup_setting(), "false");
}

TEST_F(ToolkitConflictTest, FiftyOneInvolvedEntitiesRefuseKeepLocalOnly) {
  // The first batch fills ids 1 to 50. The second edits 50 again, which ties it to the first, and
  // adds 51, so 51 distinct entities would have to fit into one rebuilt batch.
  std::vector<Mutation> first, second;
  for (int i = 0; i < 50; ++i) first.push_back(put_snippet(i + 1, fmt::format("t{}", i), 0));
  second = {put_snippet(50, "t49", 1, "edited"), put_snippet(51, "t50", 0)};
  queue(kAccount, batch(1, first), "conflict", std::string(kCapacityExceeded));
  queue(kAccount, batch(2, second));
  const std::string before = everything();
  EXPECT_EQ(resolve(server_with({}), 1, kKeep), kConflictBatchTooLarge);
  EXPECT_EQ(everything(), before);
  // Using the server's side rebuilds no batch, so the size does not matter and both operations are
  // dropped. A repeated call then finds no conflict left and is refused.
  EXPECT_EQ(resolve(server_with({}), 1, kServer), "");
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(resolve(server_with({}), 1, kServer), kConflictUnavailable);
  EXPECT_EQ(count("SELECT count(*) FROM productivity_operations WHERE status='conflict'"), 0);
}

TEST_F(ToolkitConflictTest, OnlyTheConflictedHeadCanBeResolved) {
  cache(kAccount, server_with({}, 5));
  queue(kAccount, batch(1, {put_snippet(1, "a", 0)}));
  queue(kAccount, batch(2, {put_snippet(2, "b", 0)}), "conflict", std::string(kVersionConflict));
  const std::string before = everything();
  struct Case {
    CloudSnapshot server;
    int operation;
    std::string_view code;
  };
  // Operation 1 is the head but not in conflict, 2 is in conflict but not the head, and 3 does not
  // exist. The last case would be unavailable as well, yet revision 4 against the cached 5 is
  // reported first.
  const Case cases[] = {
      {server_with({}, 5), 1, kConflictUnavailable},
      {server_with({}, 5), 2, kConflictUnavailable},
      {server_with({}, 5), 3, kConflictUnavailable},
      {server_with({}, 4), 2, kStaleResponse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.server, c.operation, kServer), c.code);
    EXPECT_EQ(everything(), before);
  }
}

// The server gave the trigger to another device's snippet: keeping this device's makes the clash
// no worse than the queue already had it, so the choice is taken (the page then offers a rename);
// a later unrelated change is queued too.
TEST_F(ToolkitConflictTest, KeepingASnippetWhoseTriggerTheServerGaveAwayLocksNothing) {
  cache(kAccount, server_with({}, 1));
  queue(kAccount, batch(1, {put_snippet(1, "sig", 0)}), "conflict", std::string(kTriggerConflict));
  // "SIG" and "sig" count as the same trigger, so the clash remains after the choice. The local
  // snippet is queued with version 0, as the server does not know its id.
  EXPECT_EQ(resolve(server_with({snippet(2, "SIG")}), 1, kKeep), "");
  EXPECT_EQ(queued(), (std::vector<std::string>{"put s1 v0 'text'"}));
  auto connection = db();
  EXPECT_EQ(failure_code(enqueue_operation(connection, kAccount, batch(2, {put_snippet(3, "addr", 0)}))), "");
  // A third snippet with the same trigger adds a new clash, and that is refused, unlike the
  // unrelated "addr" before it.
  EXPECT_EQ(failure_code(enqueue_operation(connection, kAccount, batch(3, {put_snippet(4, "sig", 0)}))),
            kTriggerOrCapacityConflict);
}

}  // namespace
}  // namespace parlino::productivity
