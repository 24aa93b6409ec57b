// The operation queue: idempotent and version-checked queuing, refusals that leave no trace,
// conflicts recorded from the service's refusal, and the commands' two guards.
#include "productivity/queue.h"

#include <gtest/gtest.h>

#include "net/backend_error.h"
#include "core/uuid.h"
#include "productivity/cache.h"
#include "toolkit_fixture.h"

namespace parlino::productivity {
namespace {

using namespace test;

class ToolkitQueueTest : public ToolkitStoreTest {
 protected:
  // Gives an empty string when the batch was queued and the refusal's code otherwise, so a test
  // can compare both outcomes in one expectation. Each call works on its own connection, so what a
  // later call sees has to come from the store.
  std::string enqueue(SyncRequest request, std::string_view account = kAccount) {
    auto connection = db();
    return failure_code(enqueue_operation(connection, account, std::move(request)));
  }
  // Every toolkit row and the cleanup setting, to show that a refusal wrote nothing.
  std::string trace() {
    // In SQL, joining text with NULL gives NULL, so without `coalesce` a missing setting would
    // wipe out both counts. The "-" also keeps a missing setting apart from a stored one.
    return value(
        "SELECT (SELECT count(*) FROM productivity_operations)||'/'||"
        "(SELECT count(*) FROM productivity_cache)||'/'||"
        "coalesce((SELECT value FROM settings WHERE key='voice_cleanup_enabled'),'-')");
  }
};

TEST_F(ToolkitQueueTest, ARepeatedBatchAddsNothingAndAChangedOneIsRefused) {
  SyncRequest first = batch(1, {put_snippet(1, " sig ", 0), put_transform(2, "Shorter", 0)});
  // These two ids are given hex letters so that upper-casing them below really changes the text.
  first.operation_id = "abcdef00-0000-4000-8000-0000000000ab";
  std::get<SnippetMutation>(first.mutations[0].change).id = "cdef0000-0000-4000-8000-0000000000cd";
  ASSERT_EQ(enqueue(first), "");
  EXPECT_EQ(rows(), (std::vector<std::string>{"pending"}));
  EXPECT_EQ(count("SELECT count(*) FROM productivity_cache"), 1);

  // The same batch with its ids in upper case has to count as a repeat, so ids are compared
  // without regard to case. The cast to `unsigned char` matters because `toupper` is undefined for
  // negative values other than EOF.
  SyncRequest upper = first;
  for (auto* id : {&upper.operation_id, &std::get<SnippetMutation>(upper.mutations[0].change).id,
                   &std::get<TransformMutation>(upper.mutations[1].change).id})
    for (char& c : *id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(enqueue(upper), "");
  EXPECT_EQ(rows(), (std::vector<std::string>{"pending"}));

  SyncRequest retitled = first;
  std::get<SnippetMutation>(retitled.mutations[0].change).value->title = "Signature";
  EXPECT_EQ(enqueue(retitled), kOperationConflict);
  // Also once the operation was applied.
  exec(store, "UPDATE productivity_operations SET status='applied',payload_json=''");
  // The stored payload is empty by now, so telling the repeat from the changed batch cannot depend
  // on reading it back.
  EXPECT_EQ(enqueue(first), "");
  EXPECT_EQ(enqueue(retitled), kOperationConflict);
  EXPECT_EQ(rows(), (std::vector<std::string>{"applied"}));
}

// The version a batch must name is the one reached after the changes queued before it, not the
// cached one. Snippet 1 starts at 4: the first edit makes it 5, the second 6, and the deletion
// leaves a tombstone at 7. Naming 4 again, or 0 after the deletion, is therefore refused.
TEST_F(ToolkitQueueTest, ExpectedVersionsFollowTheQueuedChanges) {
  CloudSnapshot server;
  server.revision = 3;
  server.snippets = {snippet(1, "sig", 4)};
  cache(kAccount, server);
  EXPECT_EQ(enqueue(batch(1, {put_snippet(1, "sig", 4, "first edit")})), "");
  EXPECT_EQ(enqueue(batch(2, {put_snippet(1, "sig", 4, "second edit")})), kVersionConflict);
  EXPECT_EQ(enqueue(batch(3, {put_snippet(1, "sig", 5, "second edit")})), "");
  EXPECT_EQ(enqueue(batch(4, {delete_snippet(1, 6)})), "");
  // Re-creating what a queued operation deleted names its tombstone's version.
  EXPECT_EQ(enqueue(batch(5, {put_snippet(1, "sig", 0)})), kVersionConflict);
  EXPECT_EQ(enqueue(batch(6, {put_snippet(1, "sig", 7)})), "");
  // A change queued behind an operation in conflict.
  exec(store, "UPDATE productivity_operations SET status='conflict' WHERE sequence=1");
  EXPECT_EQ(enqueue(batch(7, {put_snippet(2, "addr", 0)})), "");
  // Five rows remain for seven batches: 2 and 5 were refused and left none. The conflict on the
  // first row did not keep batch 7 from being queued.
  EXPECT_EQ(rows(), (std::vector<std::string>{"conflict", "pending", "pending", "pending", "pending"}));
}

TEST_F(ToolkitQueueTest, RefusalsLeaveNoRowCacheRowOrSetting) {
  CloudSnapshot full;
  // Ids 1 to 500 with distinct triggers fill the list without a clash, so the snippet 501 below
  // can only fail on capacity.
  for (int i = 0; i < 500; ++i) full.snippets.push_back(snippet(i + 1, fmt::format("t{}", i)));
  struct Case {
    std::string name;
    std::optional<CloudSnapshot> cached;
    SyncRequest request;
    std::string_view code;
  };
  // The trigger row shows that case and a trailing space do not make two triggers different. In
  // the last row the settings change would pass on its own; the snippet's wrong version 3 must
  // refuse the batch as a whole, before the raw mode reaches the cleanup setting.
  const Case cases[] = {
      {"not normalised", std::nullopt, batch(1, {put_snippet(1, "", 0)}), kInvalidSnippet},
      {"a stale version", std::nullopt, batch(1, {put_snippet(1, "a", 1)}), kVersionConflict},
      {"501 snippets", full, batch(1, {put_snippet(501, "new", 0)}), kTriggerOrCapacityConflict},
      {"\"Hello\" beside \"hello \"", std::nullopt, batch(1, {put_snippet(1, "Hello", 0), put_snippet(2, "hello ", 0)}),
       kTriggerOrCapacityConflict},
      {"a raw change refused", std::nullopt, batch(1, {put_settings(CleanupMode::Raw, 0), put_snippet(1, "a", 3)}),
       kVersionConflict},
  };
  for (const auto& c : cases) {
    exec(store,
         "DELETE FROM productivity_cache; DELETE FROM productivity_operations;"
         "DELETE FROM settings WHERE key='voice_cleanup_enabled'");
    if (c.cached) cache(kAccount, *c.cached, std::nullopt);
    // Taken after the case's own cache row is stored, so that row is part of the expected trace.
    const std::string before = trace();
    EXPECT_EQ(enqueue(c.request), c.code) << c.name;
    EXPECT_EQ(trace(), before) << c.name;
  }
}

// Two devices made the trigger "sig" offline: the working state already breaks the trigger rule.
// A batch is refused only when it makes that clash (or another rule) worse.
TEST_F(ToolkitQueueTest, AClashInTheWorkingStateRefusesOnlyBatchesThatMakeItWorse) {
  CloudSnapshot cloud;
  cloud.revision = 2;
  cloud.settings.version = 1;
  cloud.snippets = {snippet(3, "addr")};
  cache(kAccount, cloud);
  ASSERT_EQ(enqueue(batch(10, {put_snippet(1, "sig", 0)})), "");  // made here, offline
  cloud.revision = 3;
  cloud.snippets.push_back(snippet(2, "sig"));  // the other device's, synced meanwhile
  // The new snapshot replaces the cached one while the local operation stays queued, so the
  // working state now holds "sig" twice, as snippets 1 and 2.
  cache(kAccount, cloud);
  struct Case {
    std::string name;
    SyncRequest request;
    std::string_view code;
  };
  // The rows share one queue and depend on their order. Batch 3 lifts snippet 2 from version 1 to
  // 2, which batch 7 must name. Batch 2 adds "home", which "home " in batch 6 then clashes with.
  // Batch 7 leaves snippet 1 as the only "sig", so batch 8 brings in a new clash and is refused.
  const Case cases[] = {
      {"an unrelated style change", batch(1, {put_settings(CleanupMode::Custom, 1, "Be brief.")}), ""},
      {"an unrelated snippet", batch(2, {put_snippet(4, "home", 0)}), ""},
      {"a clashing snippet's text, trigger kept", batch(3, {put_snippet(2, "sig", 1, "new text")}), ""},
      {"a third \"sig\"", batch(4, {put_snippet(5, "Sig", 0)}), kTriggerOrCapacityConflict},
      {"\"addr\" made to clash", batch(5, {put_snippet(3, "sig", 1)}), kTriggerOrCapacityConflict},
      {"a new clash beside the old one", batch(6, {put_snippet(6, "home ", 0)}), kTriggerOrCapacityConflict},
      {"one renamed: the clash ends", batch(7, {put_snippet(2, "sig2", 2)}), ""},  // its text changed above
      {"then a new \"sig\" clashes again", batch(8, {put_snippet(7, "sig", 0)}), kTriggerOrCapacityConflict},
  };
  for (const auto& c : cases) EXPECT_EQ(enqueue(c.request), c.code) << c.name;
}

TEST_F(ToolkitQueueTest, TheFirstChangeStoresTheCacheRowAndARawChangeMirrorsAtOnce) {
  EXPECT_EQ(enqueue(batch(1, {put_snippet(1, "sig", 0)})), "");
  EXPECT_EQ(value("SELECT last_synced_at IS NULL FROM productivity_cache"), "1");
  // The cached snapshot stays empty because the queued snippet lives only in the operation row;
  // the cache row holds the service's state, not local changes.
  EXPECT_EQ(load().snapshot, CloudSnapshot{});
  EXPECT_EQ(cleanup_setting(), "true");
  EXPECT_EQ(enqueue(batch(2, {put_settings(CleanupMode::Raw, 0)})), "");
  EXPECT_EQ(count("SELECT count(*) FROM productivity_cache"), 1);
  EXPECT_EQ(cleanup_setting(), "false");
}

TEST_F(ToolkitQueueTest, OnlyA409WithAConflictCodeMarksTheOperation) {
  queue(kAccount, batch(1, {put_snippet(1, "a", 0)}));
  queue(kAccount, batch(2, {put_snippet(2, "b", 0)}), "applied");
  // The HTTP error is wrapped in a context, so the code under test has to find it beneath that
  // layer rather than at the top.
  auto refusal = [](std::uint16_t status, std::optional<std::string> code) {
    net::BackendHttpError e;
    e.status = status;
    e.code = std::move(code);
    return Error(std::move(e)).context("backend request failed");
  };
  struct Case {
    int operation;
    Error failure;
    bool conflict;
    std::vector<std::string> rows;
  };
  // Each of the first three rows lacks one condition: a conflict code, the status 409, or an HTTP
  // error at all. For the applied operation the answer is true but its row stays as it was. The
  // row that really marks operation 1 comes last, because the earlier ones expect it to be
  // pending.
  const Case cases[] = {
      {1, refusal(409, "productivity_invalid_batch"), false, {"pending", "applied"}},
      {1, refusal(422, "productivity_version_conflict"), false, {"pending", "applied"}},
      {1, Error("timed out"), false, {"pending", "applied"}},
      {2, refusal(409, "productivity_capacity_exceeded"), true, {"pending", "applied"}},
      {1, refusal(409, "productivity_capacity_exceeded"), true, {"conflict:productivity_capacity_exceeded", "applied"}},
  };
  for (const auto& c : cases) {
    auto connection = db();
    auto marked = record_operation_conflict(connection, kAccount, batch(c.operation, {}).operation_id, c.failure);
    ASSERT_TRUE(marked.has_value()) << marked.error().report();
    EXPECT_EQ(*marked, c.conflict);
    EXPECT_EQ(rows(), c.rows);
  }
}

TEST(ToolkitGuardsTest, WindowsAndRequestIds) {
  // Labels are matched exactly, so "Main" is refused although "main" passes.
  for (std::string_view label : {"main", "settings", "assistant", "transforms", "quick-dock"})
    EXPECT_TRUE(allowed_window(label).has_value()) << label;
  for (std::string_view label : {"Main", "voice-bar", "answer-card", ""})
    EXPECT_EQ(failure_code(allowed_window(label)), kInvalidWindow) << label;

  const auto fresh = checked_request_id(std::nullopt);
  ASSERT_TRUE(fresh.has_value());
  // A generated id is already in canonical form: parsing and writing it again changes nothing.
  EXPECT_EQ(Uuid::parse(*fresh)->to_string(), *fresh);
  EXPECT_NE(*checked_request_id(std::nullopt), *fresh);
  // Braces and upper case are accepted and brought to the canonical form, while surrounding spaces
  // are refused below.
  EXPECT_EQ(checked_request_id("{0A0B0C0D-0000-4000-8000-00000000000F}").value(),
            "0a0b0c0d-0000-4000-8000-00000000000f");
  EXPECT_EQ(failure_code(checked_request_id(" 0a0b0c0d-0000-4000-8000-00000000000f ")), kInvalidId);
}

}  // namespace
}  // namespace parlino::productivity
