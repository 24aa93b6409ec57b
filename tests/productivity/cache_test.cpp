// The toolkit's tables in a real history.db: schema and start-up repair, loading an account (with
// the cleanup seed and the size limits), storing server snapshots, recording sync failures,
// committing answers and mirroring the cleanup mode.
#include "productivity/cache.h"

#include <gtest/gtest.h>

#include "net/backend_error.h"
#include "productivity/local_state.h"
#include "productivity/queue.h"
#include "toolkit_fixture.h"

namespace parlino::productivity {
namespace {

using namespace test;

// 64 MiB (64 * 1024 * 1024 bytes), inclusive: a stored snapshot text of exactly this size loads
// and one byte more fails. The payload limit below is 1 MiB and works the same way for a queued
// request.
constexpr std::size_t kSnapshotLimit = 67'108'864;
constexpr std::size_t kPayloadLimit = 1'048'576;

// Puts the typed HTTP error under the same context text that the transport failure case uses, so
// the derived code has to come from the typed error inside and not from the message around it.
Error http_error(std::uint16_t status, std::optional<std::string> code) {
  net::BackendHttpError e;
  e.status = status;
  e.code = std::move(code);
  return Error(std::move(e)).context("backend request failed");
}

// A valid answer with one snippet. The settings version matters to the commit tests: at 0 the
// server holds no settings yet and a local raw mode may be seeded, at 1 it holds them and the seed
// is skipped.
CloudSnapshot server(std::int64_t revision, std::int64_t settings_version = 1) {
  CloudSnapshot s;
  s.revision = revision;
  s.settings.version = settings_version;
  s.snippets = {snippet(1, "sig")};
  return s;
}
// The server snapshot as the cycle hands it to a commit.
CheckedSnapshot answered(std::int64_t revision, std::int64_t settings_version = 1) {
  return checked(server(revision, settings_version)).value();
}

using ToolkitCacheTest = ToolkitStoreTest;

// Names are sorted in the inner query so that the joined list compares as one string. Tables, the
// index and the two retention triggers are all in it, so adding or renaming a toolkit object means
// updating the expected text.
TEST_F(ToolkitCacheTest, FreshFileHasTheToolkitSchemaAndReopeningChangesNothing) {
  const std::string schema_query =
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema WHERE name LIKE 'productivity%' OR "
      "name='idx_productivity_pending' ORDER BY name)";
  const std::string expected =
      "idx_productivity_pending,productivity_cache,productivity_deleted_history,productivity_discarded_recording,"
      "productivity_operations,productivity_retention_disabled_insert,productivity_retention_disabled_update";
  EXPECT_EQ(value(schema_query), expected);
  EXPECT_EQ(count("SELECT count(*) FROM pragma_table_info('recording_owners') WHERE name='productivity_snapshot_json'"),
            1);
  // Version 0 sends the next open through the bootstrap although the objects exist. The bootstrap
  // therefore has to cope with tables, triggers and the added column being there already.
  exec(store, "PRAGMA user_version=0");
  auto reopened = history::HistoryStore::open("parlino");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().report();
  EXPECT_EQ(value(schema_query), expected);
}

// Three rows tell the repair's reach apart: a remote rejection, which goes back to pending, a
// version conflict, which stays, and another account's pending row, which must not be touched.
TEST_F(ToolkitCacheTest, BootstrapRepairReturnsRemoteRejectionsToTheQueue) {
  cache(kAccount, server(1));
  cache(kOtherAccount, server(1));
  queue(kAccount, batch(1, {put_snippet(2, "a", 0)}), "conflict", std::string(kRemoteRejected));
  queue(kAccount, batch(2, {put_snippet(3, "b", 0)}), "conflict", std::string(kVersionConflict));
  queue(kOtherAccount, batch(3, {put_snippet(4, "c", 0)}), "pending");
  // Read before the repair and compared after it, so the check holds whatever error value the
  // helper put into the other account's row.
  const std::string other_row = value("SELECT last_error_code FROM productivity_cache WHERE account LIKE '%acct-b'");

  // An open at the current version repairs nothing: only the bootstrap does.
  ASSERT_TRUE(history::HistoryStore::open("parlino").has_value());
  EXPECT_EQ(rows(), (std::vector<std::string>{"conflict:productivity_remote_rejected",
                                              "conflict:productivity_version_conflict"}));

  // With the version back at 0 the same open now repairs. The account whose rejection is requeued
  // also gets "offline" as its last error, while the account without a rejection keeps its own
  // value.
  exec(store, "PRAGMA user_version=0");
  ASSERT_TRUE(history::HistoryStore::open("parlino").has_value());
  EXPECT_EQ(rows(), (std::vector<std::string>{"pending", "conflict:productivity_version_conflict"}));
  EXPECT_EQ(value("SELECT last_error_code FROM productivity_cache WHERE account LIKE '%acct-a'"), "offline");
  EXPECT_EQ(value("SELECT last_error_code FROM productivity_cache WHERE account LIKE '%acct-b'"), other_row);
  EXPECT_EQ(rows(kOtherAccount), (std::vector<std::string>{"pending"}));
}

// Without a cache row the mode comes from the old voice setting. The exact text "false" gives Raw;
// "False", "0" and an absent setting give Cleanup. Once another account is cached, even "false" no
// longer counts.
TEST_F(ToolkitCacheTest, AnAccountWithoutRowSeedsItsCleanupModeWithoutWriting) {
  struct Case {
    std::optional<std::string> setting;
    bool other_account_cached;
    CleanupMode mode;
  };
  const Case cases[] = {
      {"false", false, CleanupMode::Raw},    {"False", false, CleanupMode::Cleanup},
      {"0", false, CleanupMode::Cleanup},    {std::nullopt, false, CleanupMode::Cleanup},
      {"false", true, CleanupMode::Cleanup},
  };
  for (const auto& c : cases) {
    // Both tables are cleared for each case, since a setting or a cached account left from the
    // case before would change which mode is seeded.
    exec(store, "DELETE FROM productivity_cache; DELETE FROM settings WHERE key='voice_cleanup_enabled'");
    if (c.setting)
      exec(store,
           fmt::format("INSERT OR REPLACE INTO settings(key,value) VALUES('voice_cleanup_enabled','{}')", *c.setting));
    if (c.other_account_cached) cache(kOtherAccount, server(1));
    const auto local = load();
    EXPECT_EQ(local.snapshot.settings.cleanup_mode, c.mode) << c.setting.value_or("absent");
    // Version 0 marks settings that no server has confirmed. The row count below shows that
    // loading works the seed out in memory and inserts nothing.
    EXPECT_EQ(local.snapshot.settings.version, 0);
    EXPECT_FALSE(local.last_synced_at);
    EXPECT_EQ(count("SELECT count(*) FROM productivity_cache WHERE account LIKE '%acct-a'"), 0);
  }
}

TEST_F(ToolkitCacheTest, StoredTextsAreReadUpToTheirLimitsExactly) {
  const std::string snapshot = write_snapshot(server(1));
  // Trailing spaces lengthen the text without changing the JSON, so the two rounds differ in size
  // alone. The snapshot's own length is subtracted first to hit the limit to the byte.
  for (std::size_t size : {kSnapshotLimit, kSnapshotLimit + 1}) {
    cache_text(kAccount, snapshot + std::string(size - snapshot.size(), ' '));
    auto connection = db();
    EXPECT_EQ(failure_code(load_local(connection, kAccount)), size == kSnapshotLimit ? "" : kInvalidCache);
  }
  // Replaces the oversized row from the last round. Without this, the payload rounds would fail on
  // the snapshot before they say anything about payloads.
  cache(kAccount, server(1));
  const std::string payload = write_request(batch(1, {put_snippet(2, "a", 0)}));
  for (std::size_t size : {kPayloadLimit, kPayloadLimit + 1}) {
    // The second round inserts the same operation id again, so the first round's row has to go; it
    // also leaves the payload under test as the sole one in the queue.
    exec(store, "DELETE FROM productivity_operations");
    queue_text(kAccount, batch(1, {}).operation_id, payload + std::string(size - payload.size(), '\n'));
    auto connection = db();
    EXPECT_EQ(failure_code(load_local(connection, kAccount)), size == kPayloadLimit ? "" : kInvalidCache);
  }
}

TEST_F(ToolkitCacheTest, QueuedRowsLoadInSequenceOrderWithoutFinishedOnes) {
  cache(kAccount, server(1));
  queue(kAccount, batch(1, {put_snippet(2, "a", 0)}), "applied");
  queue(kAccount, batch(2, {put_snippet(3, "b", 0)}), "conflict", std::string(kTriggerConflict));
  queue(kAccount, batch(3, {put_snippet(4, "c", 0)}), "discarded");
  queue(kAccount, batch(4, {put_snippet(5, "d", 0)}), "pending");
  const auto local = load();
  ASSERT_EQ(local.operations.size(), 2u);
  // The id of a batch depends on its number and not on its mutations, so an empty batch(2, {}) is
  // enough to name the operation queued above.
  EXPECT_EQ(local.operations[0].operation_id, batch(2, {}).operation_id);
  EXPECT_EQ(local.operations[0].error_code, std::string(kTriggerConflict));
  EXPECT_EQ(local.operations[1].status, "pending");
}

// The head is the first pending or conflicted row of the account by sequence, mixed as they stand.
TEST_F(ToolkitCacheTest, TheQueueHeadIsItsFirstOpenRowWhateverItsStatus) {
  struct Case {
    std::vector<std::string> statuses;  // in sequence order
    // An index into the statuses, so {"applied", "conflict", "pending"} with head 1 expects the
    // conflicted row. None means that no open row exists, which counts as a success without a head
    // and not as an error.
    std::optional<int> head;            // the index of the expected head
  };
  const Case cases[] = {
      {{"applied", "conflict", "pending"}, 1},
      {{"pending", "conflict", "pending"}, 0},
      {{"discarded", "pending", "conflict"}, 1},
      {{"applied", "discarded"}, std::nullopt},
      {{}, std::nullopt},
  };
  // The counters run on across the cases to keep operation ids unique, with the other account's
  // ids from 1001 up. The account name uses the counter too: the five cases get account-0, -3, -6,
  // -9 and -11.
  int operation = 0, other = 1000;
  for (const auto& c : cases) {
    const std::string account = fmt::format("account-{}", operation);
    std::vector<std::string> ids;
    // It has a lower sequence number than the rows of the case, so a head lookup that ignored the
    // account would return this row and fail the test.
    queue(kOtherAccount, batch(++other, {put_snippet(1, "t", 0)}));  // another account's row, before them
    for (const auto& status : c.statuses) {
      ++operation;
      ids.push_back(batch(operation, {}).operation_id);
      queue(account, batch(operation, {put_snippet(operation, "t", 0)}), status,
            status == "conflict" ? std::optional<std::string>(std::string(kTriggerConflict)) : std::nullopt);
    }
    auto connection = db();
    auto head = load_head(connection, account);
    ASSERT_TRUE(head.has_value()) << head.error().report();
    // Two layers are checked here: the result outside tells whether the query worked, the optional
    // inside whether it found an open row.
    ASSERT_EQ(head->has_value(), c.head.has_value()) << account;
    if (c.head) {
      EXPECT_EQ((*head)->operation_id, ids[*c.head]) << account;
      EXPECT_EQ((*head)->status, c.statuses[*c.head]) << account;
    }
  }
}

TEST_F(ToolkitCacheTest, SaveServerStoresTheSameRevisionAndRefusesALowerOne) {
  // The old sync time and the error code set next are markers: a successful save has to replace
  // the first and clear the second.
  cache(kAccount, server(5), "2020-01-01T00:00:00.000Z");
  exec(store, "UPDATE productivity_cache SET last_error_code='offline'");
  auto connection = db();
  // Same revision but different content, to show that an equal revision is stored and not skipped
  // as already known.
  CloudSnapshot same = server(5);
  same.snippets[0].replacement = "renewed";
  ASSERT_TRUE(save_server(connection, kAccount, same).has_value());
  EXPECT_EQ(load().snapshot, same);
  EXPECT_EQ(value("SELECT last_error_code FROM productivity_cache"), "NULL");
  EXPECT_NE(value("SELECT last_synced_at FROM productivity_cache"), "2020-01-01T00:00:00.000Z");

  // Snapshot and sync time are joined into one string, so a refused save that changed either of
  // them would show up at the end.
  const std::string before = value("SELECT snapshot_json||last_synced_at FROM productivity_cache");
  EXPECT_EQ(failure_code(save_server(connection, kAccount, server(4))), kStaleResponse);
  // Revision 6 is newer than the stored 5, so it is not the revision that refuses this one but the
  // snippet version 0, which fails the check of the answer.
  CloudSnapshot invalid = server(6);
  invalid.snippets[0].version = 0;
  EXPECT_EQ(failure_code(save_server(connection, kAccount, invalid)), kInvalidResponse);
  EXPECT_EQ(value("SELECT snapshot_json||last_synced_at FROM productivity_cache"), before);
}

TEST_F(ToolkitCacheTest, SyncErrorsAreStoredUnderTheDerivedCode) {
  // Built from letters alone, so its length is what makes it unusable as a code.
  const std::string long_code(81, 'a');
  struct Case {
    std::string name;
    Error failure;
    std::string code;
  };
  // A usable code is kept for 409 and 503 but ignored for 404. When the code is unusable, 409
  // becomes a remote rejection, while 429 stays "offline", as do 429 and 500 without a code and a
  // failure that never got an HTTP status.
  const Case cases[] = {
      {"404 with a good code", http_error(404, "productivity_version_conflict"), "offline"},
      {"409 with a code", http_error(409, "productivity_version_conflict"), "productivity_version_conflict"},
      {"409 with a hyphenated code", http_error(409, "version-conflict"), "productivity_remote_rejected"},
      {"409 with an 81-byte code", http_error(409, long_code), "productivity_remote_rejected"},
      {"429 with an 81-byte code", http_error(429, long_code), "offline"},
      {"429 without code", http_error(429, std::nullopt), "offline"},
      {"500 without code", http_error(500, std::nullopt), "offline"},
      {"503 with a code", http_error(503, "maintenance_window"), "maintenance_window"},
      {"a transport failure", Error("connection refused").context("backend request failed"), "offline"},
  };
  cache(kAccount, server(3));
  const std::string snapshot = value("SELECT snapshot_json||last_synced_at FROM productivity_cache");
  // The cases write to the same row one after another, each replacing the code of the one before.
  // The comparison after the loop proves that no failure touched the snapshot or the sync time.
  for (const auto& c : cases) {
    auto connection = db();
    ASSERT_TRUE(record_sync_error(connection, kAccount, c.failure).has_value()) << c.name;
    EXPECT_EQ(value("SELECT last_error_code FROM productivity_cache"), c.code) << c.name;
  }
  EXPECT_EQ(value("SELECT snapshot_json||last_synced_at FROM productivity_cache"), snapshot);

  auto connection = db();
  // This account has no row yet. Recording a failure creates one with no sync time, and its
  // snapshot still loads as the default one.
  ASSERT_TRUE(record_sync_error(connection, kOtherAccount, http_error(500, std::nullopt)).has_value());
  EXPECT_EQ(value("SELECT last_synced_at IS NULL AND last_error_code='offline' FROM productivity_cache "
                  "WHERE account LIKE '%acct-b'"),
            "1");
  EXPECT_EQ(load(kOtherAccount).snapshot, CloudSnapshot{});
}

// The seed is a queued settings change that carries the local raw mode to a server without
// settings. It goes behind the operation that was already waiting, so the user's earlier change is
// still sent first.
TEST_F(ToolkitCacheTest, TheRawCleanupSeedIsQueuedOnceBehindExistingOperations) {
  exec(store, "INSERT OR REPLACE INTO settings(key,value) VALUES('voice_cleanup_enabled','false')");
  {
    auto connection = db();
    ASSERT_TRUE(enqueue_operation(connection, kAccount, batch(1, {put_snippet(1, "sig", 0)})).has_value());
  }
  // Revisions 0 and 1 both come with settings version 0, so the server lacks settings in both
  // rounds. The second commit has to notice the seed in the queue; otherwise three operations
  // would be left.
  for (int round = 0; round < 2; ++round) {
    auto connection = db();
    auto committed = commit_server_snapshot(connection, kAccount, answered(round, 0), std::nullopt);
    ASSERT_TRUE(committed.has_value()) << committed.error().report();
  }
  const auto local = load();
  ASSERT_EQ(local.operations.size(), 2u);
  EXPECT_EQ(local.operations[0].operation_id, batch(1, {}).operation_id);
  ASSERT_EQ(local.operations[1].mutations.size(), 1u);
  // The expected version 0 matches a server without settings, and the style and prompt are the
  // defaults: raw mode is all that is taken over.
  EXPECT_EQ(local.operations[1].mutations[0],
            (Mutation{SettingsMutation{0, CleanupProfile{MessageStyle::Formal, CleanupMode::Raw, ""}}}));
  // The committed snapshot itself says cleanup, but the queued raw seed outranks it when the
  // setting is mirrored, so the user's choice survives the commit.
  EXPECT_EQ(cleanup_setting(), "false");
}

TEST_F(ToolkitCacheTest, NoSeedOnceTheServerHoldsSettings) {
  exec(store, "INSERT OR REPLACE INTO settings(key,value) VALUES('voice_cleanup_enabled','false')");
  auto connection = db();
  // Operation 9 was never queued; naming an operation without a row does not make the commit fail.
  ASSERT_TRUE(commit_server_snapshot(connection, kAccount, answered(1, 1), batch(9, {}).operation_id).has_value());
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(load().snapshot, server(1, 1));
  // The server's cleanup mode is mirrored.
  EXPECT_EQ(cleanup_setting(), "true");
}

TEST_F(ToolkitCacheTest, CommitMarksThePushedOperationAppliedWithTheSnapshotInOneStep) {
  cache(kAccount, server(1));
  queue(kAccount, batch(1, {put_snippet(2, "a", 0)}));
  auto connection = db();
  // Revision 0 is below the cached 1, so the commit is refused and the pushed operation has to
  // stay pending. Marking it applied without storing its snapshot would lose the change locally.
  EXPECT_EQ(failure_code(commit_server_snapshot(connection, kAccount, answered(0), batch(1, {}).operation_id)),
            kStaleResponse);
  EXPECT_EQ(rows(), (std::vector<std::string>{"pending"}));
  ASSERT_TRUE(commit_server_snapshot(connection, kAccount, answered(2), batch(1, {}).operation_id).has_value());
  EXPECT_EQ(rows(), (std::vector<std::string>{"applied"}));
  // An applied row stays behind with an empty payload but with its hash, so the operation id
  // remains taken.
  EXPECT_EQ(value("SELECT payload_json='' AND payload_hash='h' FROM productivity_operations"), "1");
  EXPECT_EQ(load().snapshot.revision, 2);
}

// A commit hands on the row it left; the next one takes the cached settings from it only while
// the row still holds that text, and reads and checks the row whole once anything else wrote it.
TEST_F(ToolkitCacheTest, ACommitTrustsTheRowItLeftOnlyWhileTheRowStillHoldsIt) {
  auto connection = db();
  // Both are kept for the whole test because a commit takes the previous snapshot by pointer and
  // compares its text with the row.
  const CheckedSnapshot first = answered(1), second = answered(2);
  ASSERT_TRUE(commit_server_snapshot(connection, kAccount, first, std::nullopt).has_value());
  EXPECT_EQ(first.json, value("SELECT snapshot_json FROM productivity_cache"));
  // The last argument is what the commit before left in the row. It is the match with the stored
  // text that makes it usable, which is why the line above checks that both are identical.
  ASSERT_TRUE(commit_server_snapshot(connection, kAccount, second, std::nullopt, &first).has_value());
  EXPECT_EQ(load().snapshot, server(2));

  // The revision of the row it left stands for the stored one; a row replaced since is read.
  EXPECT_EQ(failure_code(commit_server_snapshot(connection, kAccount, answered(1), std::nullopt, &second)),
            kStaleResponse);
  // Revision 3 would pass against the 2 in `second` but not against the 5 now stored. The stale
  // result proves that the row was read again instead of trusting the pointer.
  cache(kAccount, server(5));
  EXPECT_EQ(failure_code(commit_server_snapshot(connection, kAccount, answered(3), std::nullopt, &second)),
            kStaleResponse);
  EXPECT_EQ(load().snapshot, server(5));

  plant_corrupt_cache(kAccount);
  const std::string planted = value("SELECT snapshot_json FROM productivity_cache");
  // Neither earlier snapshot matches the planted text, so both calls read the row, find it corrupt
  // and leave it as it is.
  EXPECT_EQ(failure_code(commit_server_snapshot(connection, kAccount, answered(3), std::nullopt, &second)),
            kInvalidCache);
  EXPECT_EQ(failure_code(commit_server_snapshot(connection, kAccount, answered(3), std::nullopt, &first)),
            kInvalidCache);
  EXPECT_EQ(value("SELECT snapshot_json FROM productivity_cache"), planted);
}

TEST_F(ToolkitCacheTest, MirroringAnUnchangedValueWritesNothing) {
  // The trigger logs each updated settings row. INSERT OR REPLACE inserts a row and does not fire
  // it, so the setup leaves the count at zero.
  exec(store,
       "CREATE TABLE settings_writes(n INTEGER);"
       "CREATE TRIGGER count_settings_writes AFTER UPDATE ON settings BEGIN INSERT INTO settings_writes VALUES(1); END;"
       "INSERT OR REPLACE INTO settings(key,value) VALUES('voice_cleanup_enabled','true')");
  cache(kAccount, server(1));
  auto connection = db();
  ASSERT_TRUE(mirror_cleanup_setting(connection, kAccount).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM settings_writes"), 0);
  // A queued change to custom counts although the cache says raw.
  CloudSnapshot raw = server(2);
  // Going by this snapshot alone the mirror would have to write "false". Custom mode maps to
  // "true", just as cleanup does, so with the queued change the value already fits.
  raw.settings.cleanup_mode = CleanupMode::Raw;
  cache(kAccount, raw);
  queue(kAccount, batch(1, {put_settings(CleanupMode::Custom, 1, "Be brief.")}));
  ASSERT_TRUE(mirror_cleanup_setting(connection, kAccount).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM settings_writes"), 0);
  EXPECT_EQ(cleanup_setting(), "true");
}

// The newest queued settings change decides, also behind operations whose texts only name
// "settings"; applied ones and other accounts' do not count.
TEST_F(ToolkitCacheTest, TheLastQueuedSettingsChangeIsFoundBehindOperationsThatOnlyNameSettings) {
  cache(kAccount, server(1));
  auto connection = db();
  auto last = [&]() -> std::optional<CleanupProfile> {
    // A failed lookup is reported by the expectation and then turned into "none", so the lambda
    // can return a plain optional.
    auto found = last_queued_settings(connection, kAccount);
    EXPECT_TRUE(found.has_value()) << found.error().report();
    return found.value_or(std::nullopt);
  };
  // Both the trigger and the replacement contain the word, the latter even in quotes. A search of
  // the payload text alone would take this snippet for a settings change.
  queue(kAccount, batch(1, {put_snippet(1, "settings", 0, "\"settings\"")}));
  EXPECT_FALSE(last().has_value());
  queue(kAccount, batch(2, {put_settings(CleanupMode::Custom, 1, "Be brief.")}));
  queue(kAccount, batch(3, {put_settings(CleanupMode::Raw, 1)}), "applied");
  queue(kOtherAccount, batch(4, {put_settings(CleanupMode::Raw, 1)}));
  // Going back from the newest, the search passes this operation, which holds no settings change,
  // then the other account's and the applied one, and stops at operation 2 with custom mode.
  queue(kAccount, batch(5, {put_snippet(5, "settings", 0), put_transform(6, "settings", 0)}));
  ASSERT_TRUE(last().has_value());
  EXPECT_EQ(last()->cleanup_mode, CleanupMode::Custom);
  EXPECT_EQ(last()->custom_cleanup_prompt, "Be brief.");
  // The settings change is the first of two mutations here, so a batch has to be searched whole
  // and not just at its end.
  queue(kAccount, batch(7, {put_settings(CleanupMode::Raw, 2), put_snippet(8, "x", 0)}));
  EXPECT_EQ(last()->cleanup_mode, CleanupMode::Raw);
}

TEST_F(ToolkitCacheTest, ACorruptCacheRowFailsEveryToolkitStepAndStays) {
  // Every step below reads the cached row before it writes. Failing there keeps the unreadable
  // text in place instead of overwriting it with a fresh snapshot or an error code.
  plant_corrupt_cache(kAccount);
  const std::string planted = value("SELECT snapshot_json FROM productivity_cache");
  auto connection = db();
  EXPECT_EQ(failure_code(load_local(connection, kAccount)), kInvalidCache);
  EXPECT_EQ(failure_code(enqueue_operation(connection, kAccount, batch(1, {put_snippet(1, "a", 0)}))), kInvalidCache);
  EXPECT_EQ(failure_code(record_sync_error(connection, kAccount, http_error(500, std::nullopt))), kInvalidCache);
  EXPECT_EQ(failure_code(commit_server_snapshot(connection, kAccount, answered(0), std::nullopt)), kInvalidCache);
  EXPECT_EQ(failure_code(mirror_cleanup_setting(connection, kAccount)), kInvalidCache);
  EXPECT_EQ(failure_code(store.productivity_snapshot(kAccount)), kInvalidCache);
  EXPECT_EQ(value("SELECT snapshot_json FROM productivity_cache"), planted);
  EXPECT_TRUE(rows().empty());

  // An unreadable queued payload does the same for its account only.
  cache(kAccount, server(1));
  // This is well-formed JSON that does not read as a request, so parsing it as JSON is not enough
  // to accept a queued row. The other account has no such row and still loads.
  queue_text(kAccount, batch(2, {}).operation_id, R"({"operation_id":"x","mutations":[],"extra":1})");
  EXPECT_EQ(failure_code(load_local(connection, kAccount)), kInvalidCache);
  EXPECT_EQ(failure_code(load_local(connection, kOtherAccount)), "");
}

}  // namespace
}  // namespace parlino::productivity
