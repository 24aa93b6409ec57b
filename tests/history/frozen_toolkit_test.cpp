// The writing toolkit frozen on a recording: taken from the account's cached snapshot and queue,
// stored once on the owner row, read back only for that account.
#include <fmt/format.h>

#include "durability_fixture.h"
#include "productivity/snapshot.h"

namespace parlino::history {
namespace {

using productivity::CleanupMode;
using productivity::CloudSnapshot;
using productivity::FrozenProductivity;
using productivity::ProductivityFailure;
using productivity::Snippet;
using productivity::SnippetRule;
using test::kAccountA;
using test::kAccountB;
using test::selection;

// Zero padding to twelve digits makes a well-formed UUID of a small number, so uuid(7) ends in
// 000000000007. Storing a toolkit refuses a rule whose id is no UUID, so rules meant to be
// accepted take their ids from here.
std::string uuid(std::size_t n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// The replacement is derived from n, so snippet 499 carries "text 499" and a frozen rule can be
// traced back to its snippet. The one time fills both trailing members, which is why it is copied
// and not moved.
Snippet snippet(std::size_t n, std::string trigger, bool enabled = true,
                std::string created_at = "2025-01-01T00:00:00.000Z") {
  return Snippet{uuid(n), "", std::move(trigger), fmt::format("text {}", n), enabled, 1, created_at, created_at};
}

// The default is a toolkit that storing accepts: one valid rule, and a custom mode whose prompt is
// not blank. A case that passes its own rules therefore varies the list alone. Passing {} gives an
// empty list, not the default rule.
FrozenProductivity toolkit(std::vector<SnippetRule> rules = {{uuid(1), "sig", "Best, Ada"}}) {
  return FrozenProductivity{{productivity::MessageStyle::Casual, CleanupMode::Custom, "Keep it short."},
                            std::move(rules)};
}

// Keeps the frozen order and spelling, so comparing the result with a list checks both as well as
// the selection.
std::vector<std::string> triggers(const FrozenProductivity& frozen) {
  std::vector<std::string> out;
  for (const auto& rule : frozen.snippets) out.push_back(rule.trigger);
  return out;
}

class FrozenToolkitTest : public test::DurabilityTest {
 protected:
  void cache(std::string_view account, const CloudSnapshot& snapshot) { cache_text(account, write_snapshot(snapshot)); }
  // Takes raw text so that a test can also store a snapshot that breaks the format. A second call
  // overwrites the account's row, so a loop over cases need not clear the cache in between.
  void cache_text(std::string_view account, std::string_view json) {
    auto connection = connect(store);
    auto insert = connection.prepare("INSERT OR REPLACE INTO productivity_cache(account,snapshot_json) VALUES(?1,?2)");
    // A failed ASSERT leaves only this helper, not the test that called it; the test runs on and
    // fails again at its own checks.
    ASSERT_TRUE(insert && insert->bind_all(account, json) && insert->run());
  }
  // The operation id in the column is random and has no link to the one inside the payload, while
  // the hash and the time are fixed fillers. Only the payload and the status matter to the tests
  // that queue rows.
  void queue(std::string_view account, std::string_view payload, std::string_view status = "pending") {
    auto connection = connect(store);
    auto insert = connection.prepare(
        "INSERT INTO productivity_operations(account,operation_id,payload_json,payload_hash,status,created_at) "
        "VALUES(?1,lower(hex(randomblob(16))),?2,'h',?3,'t')");
    ASSERT_TRUE(insert && insert->bind_all(account, payload, status) && insert->run());
  }
  std::string cached(std::string_view account) {
    return value(fmt::format("SELECT snapshot_json FROM productivity_cache WHERE account='{}'", account));
  }
  // An owned recording with a history row; its history id.
  std::int64_t recording(const std::string& id, std::string_view account) {
    // The toolkit lives on the owner row and is loaded through the history id, so a test needs
    // both rows. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(store.save_recording_selection(id, account, selection(), "voice"));
    EXPECT_TRUE(store.finalize_session(id, "raw", "clean", "Notes", "clipboard", "completed"));
    return count(fmt::format("SELECT id FROM history WHERE session_id='{}'", id));
  }
  // A null column comes back as the text "NULL", which here means that no toolkit was stored.
  std::string stored(const std::string& id) {
    return value(fmt::format("SELECT productivity_snapshot_json FROM recording_owners WHERE session_id='{}'", id));
  }
};

// Each case lays queued snippets over a cached snapshot and compares the triggers that survive.
// Snippets that share a key while both are enabled cancel each other out, and neither is frozen; a
// disabled one neither becomes a rule nor blocks another.
TEST_F(FrozenToolkitTest, OnlyEnabledSnippetsWithATriggerKeyOfTheirOwnBecomeRules) {
  // A cached snapshot never holds two equal keys; a queued change laid over it can.
  struct Case {
    std::vector<Snippet> cached;
    std::vector<Snippet> queued;
    std::vector<std::string> frozen;
  };
  // "Hi" and the queued "hi" fold to one key, so only "bye" is left. In the second case the cached
  // "Sig" is disabled and "sig" stands alone. In the third, " SIG " has the same key once trimmed
  // and folded but is disabled, so "Sig" is kept in its own spelling.
  const Case cases[] = {
      {{snippet(1, "Hi"), snippet(3, "bye")}, {snippet(2, "hi")}, {"bye"}},
      {{snippet(1, "Sig", false)}, {snippet(2, "sig")}, {"sig"}},
      {{snippet(1, "Sig")}, {snippet(2, " SIG ", false)}, {"Sig"}},
      {{snippet(1, "Sig", false), snippet(2, "later", false)}, {}, {}},
      // Only ASCII letters fold: É and é are different keys.
      {{snippet(1, "École"), snippet(2, "école")}, {}, {"École", "école"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.frozen));
    exec(store, "DELETE FROM productivity_operations");
    CloudSnapshot snapshot;
    snapshot.snippets = c.cached;
    cache(kAccountA, snapshot);
    productivity::SyncRequest request{uuid(99), {}};
    // The queued ids differ from the cached ones, so each mutation adds a snippet beside the
    // cached ones and does not replace any of them.
    for (const auto& s : c.queued)
      request.mutations.push_back({productivity::SnippetMutation{
          s.id, 0, false, productivity::SnippetValue{s.title, s.trigger, s.replacement, s.enabled}}});
    // A request without mutations must not be queued: a freeze rejects such a batch as an invalid
    // cache.
    if (!c.queued.empty()) queue(kAccountA, write_request(request));
    const auto frozen = store.productivity_snapshot(kAccountA);
    ASSERT_TRUE(frozen) << frozen.error().report();
    EXPECT_EQ(triggers(*frozen), c.frozen);
  }
}

TEST_F(FrozenToolkitTest, QueuedChangesCountAndOnlyTheFirstFiveHundredInDisplayOrderAreFrozen) {
  // 500 cached snippets whose creation times run against their list order, and 100 queued ones
  // created now, so that they sort last.
  CloudSnapshot snapshot;
  // The seconds fall as i grows: c0 is created at 59.000 and c499 at 59.0 - 49.9 = 09.100. Sorting
  // by creation time must therefore reverse the list. The width of six keeps the leading zero, so
  // the time stays well formed.
  for (std::size_t i = 0; i < 500; ++i)
    snapshot.snippets.push_back(snippet(i, fmt::format("c{}", i), true, fmt::format("2025-01-01T00:00:{:06.3f}Z", 59.0 - 0.1 * double(i))));
  // Matches the expected_version of 3 in the settings change queued below.
  snapshot.settings.version = 3;
  cache(kAccountA, snapshot);
  // Two batches of 50 take the ids 1000 to 1049 and 1050 to 1099, so none of them meets a cached
  // id, which stays below 500.
  for (std::size_t batch = 0; batch < 2; ++batch) {
    std::string mutations;
    for (std::size_t i = 0; i < 50; ++i) {
      const auto n = 1000 + batch * 50 + i;
      mutations += fmt::format(R"({}{{"kind":"snippet","id":"{}","expected_version":0,"value":{{"trigger":"q{}","replacement":"r"}}}})",
                               i ? "," : "", uuid(n), n);
    }
    queue(kAccountA, fmt::format(R"({{"operation_id":"{}","mutations":[{}]}})", uuid(900 + batch), mutations),
          batch ? "conflict" : "pending");
  }
  // The members stand in another order than in the batches above, with the value before its kind
  // and the operation id last, so reading must not depend on their order.
  queue(kAccountA,
        fmt::format(R"({{"mutations":[{{"value":{{"message_style":"very_casual","cleanup_mode":"raw","custom_cleanup_prompt":""}},"expected_version":3,"kind":"settings"}}],"operation_id":"{}"}})",
                    uuid(950)));

  const auto frozen = store.productivity_snapshot(kAccountA);
  ASSERT_TRUE(frozen) << frozen.error().report();
  // This must be an ASSERT, because front and back below are undefined on an empty list.
  ASSERT_EQ(frozen->snippets.size(), 500u);
  // c499 is the oldest and comes first; c0 is the newest cached one and takes the 500th place. The
  // queued snippets sort after it, so the cut falls on them.
  EXPECT_EQ(frozen->snippets.front(), (SnippetRule{uuid(499), "c499", "text 499"}));
  EXPECT_EQ(frozen->snippets.back().trigger, "c0");
  // The profile comes from the queued settings change, not from the cached settings.
  EXPECT_EQ(frozen->cleanup_profile, (productivity::CleanupProfile{productivity::MessageStyle::VeryCasual, CleanupMode::Raw, ""}));
  EXPECT_EQ(cached(kAccountA), write_snapshot(snapshot)) << "the cache keeps the server snapshot";
}

TEST_F(FrozenToolkitTest, AnAccountWithoutACacheRowGetsTheSnapshotItWasFrozenFrom) {
  exec(store, "INSERT OR REPLACE INTO settings(key, value) VALUES('voice_cleanup_enabled', 'false')");
  auto frozen = store.productivity_snapshot(kAccountA);
  ASSERT_TRUE(frozen) << frozen.error().report();
  EXPECT_EQ(frozen->cleanup_profile.cleanup_mode, CleanupMode::Raw) << "the device's choice seeds the first account";
  EXPECT_TRUE(frozen->snippets.empty());
  // Kept as exact text, so that any rewrite of the row by a later freeze would show in the last
  // comparison.
  const auto first = cached(kAccountA);
  EXPECT_EQ(first, R"({"revision":0,"settings":{"message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":"","version":0,"updated_at":null},"snippets":[],"transforms":[],"tombstones":[]})");

  // A later account is not seeded; a second freeze leaves the row as it is.
  frozen = store.productivity_snapshot(kAccountB);
  ASSERT_TRUE(frozen);
  // The device setting is still false here, so Cleanup shows that account B gets the default and
  // not the device's choice.
  EXPECT_EQ(frozen->cleanup_profile.cleanup_mode, CleanupMode::Cleanup);
  // The setting now contradicts the raw mode in A's row; seeding it a second time would change the
  // cached text.
  exec(store, "UPDATE settings SET value='true' WHERE key='voice_cleanup_enabled'");
  ASSERT_TRUE(store.productivity_snapshot(kAccountA));
  EXPECT_EQ(cached(kAccountA), first);
}

TEST_F(FrozenToolkitTest, AFreezeFailsWithTheToolkitsCodeAndWritesNothing) {
  // Folds the outcomes into one text: "frozen" on success, the toolkit's own code on a known
  // failure, and the full report on any other error, so that an unexpected error is readable in
  // the test output.
  const auto code = [&](std::string_view account) -> std::string {
    auto frozen = store.productivity_snapshot(account);
    if (frozen) return "frozen";
    const auto* failure = frozen.error().find<ProductivityFailure>();
    return failure ? std::string(failure->code) : frozen.error().report();
  };
  EXPECT_EQ(code(""), "productivity_account_unavailable");

  // The triggers differ, so the repeated id is the fault the case is about.
  CloudSnapshot duplicate_ids;
  duplicate_ids.snippets = {snippet(1, "a"), snippet(1, "b")};
  struct Case {
    std::string_view what;
    std::optional<std::string> cache;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"cache text after the object", write_snapshot(CloudSnapshot{}) + "x", std::nullopt},
      {"cached snapshot that breaks a rule", write_snapshot(duplicate_ids), std::nullopt},
      {"cache without tombstones", R"({"revision":0,"settings":{"message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":"","version":0},"snippets":[],"transforms":[]})", std::nullopt},
      {"unreadable queued payload", std::nullopt, R"({"operation_id":"x","mutations":[)"},
      {"queued batch without mutations", std::nullopt, fmt::format(R"({{"operation_id":"{}","mutations":[]}})", uuid(7))},
      {"queued snippet with an unknown member", std::nullopt,
       fmt::format(R"({{"operation_id":"{}","mutations":[{{"kind":"snippet","id":"{}","expected_version":0,"deleted":true,"extra":1}}]}})",
                   uuid(7), uuid(8))},
  };
  // Each case spoils either the cache or the queue. With no cache row a freeze would normally
  // write one, so the count of 0 shows that a failed freeze leaves none behind; with a bad row,
  // the count of 1 shows that it is not removed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(store, "DELETE FROM productivity_cache; DELETE FROM productivity_operations");
    if (c.cache) cache_text(kAccountA, *c.cache);
    if (c.payload) queue(kAccountA, *c.payload);
    EXPECT_EQ(code(kAccountA), "productivity_invalid_cache");
    EXPECT_EQ(count("SELECT COUNT(*) FROM productivity_cache"), c.cache ? 1 : 0);
    // Applied operations are no longer read.
    exec(store, "UPDATE productivity_operations SET status='applied'");
    // Once the bad batch is applied, the same account freezes. The cache cases are left out
    // because their unreadable row is still there.
    if (!c.cache) {
      EXPECT_EQ(code(kAccountA), "frozen");
    }
  }
}

TEST_F(FrozenToolkitTest, TheToolkitIsStoredOnceOnlyOnItsOwnUndiscardedRecordingWhileHistoryIsKept) {
  const auto id = new_id();
  recording(id, kAccountA);
  EXPECT_EQ(store.persist_recording_productivity(id, kAccountA, toolkit()).value(), true);
  // The second toolkit has no rules, so the comparison of the stored text can tell which of the
  // two was kept. A repeated store is answered with false, not with an error.
  EXPECT_EQ(store.persist_recording_productivity(id, kAccountA, toolkit({})).value(), false);
  EXPECT_EQ(stored(id), productivity::write_frozen(toolkit()));

  // Distinct triggers and valid ids, so that the number of rules is the only thing that can get
  // the list refused.
  auto rules = [](std::size_t n) {
    std::vector<SnippetRule> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({uuid(i), fmt::format("t{}", i), "r"});
    return out;
  };
  struct Case {
    std::string_view what;
    std::string account;
    FrozenProductivity frozen;
    // The account is the one asking, the owner is the one the recording belongs to; the defaults
    // describe an undiscarded recording of account A.
    bool discarded = false;
    std::string_view owner = kAccountA;
  };
  const Case refused[] = {
      {"empty account", "", toolkit()},
      {"another account's recording", std::string(kAccountB), toolkit()},
      {"discarded recording", std::string(kAccountA), toolkit(), true},
      {"501 rules", std::string(kAccountA), toolkit(rules(501))},
      {"trigger ending in a space", std::string(kAccountA), toolkit({{uuid(1), "sig ", "x"}})},
      {"id that is no UUID", std::string(kAccountA), toolkit({{"sig-1", "sig", "x"}})},
      {"triggers differing in ASCII case", std::string(kAccountA), toolkit({{uuid(1), "Sig", "x"}, {uuid(2), "sIG", "y"}})},
      {"empty replacement", std::string(kAccountA), toolkit({{uuid(1), "sig", ""}})},
      {"blank custom prompt", std::string(kAccountA), FrozenProductivity{{productivity::MessageStyle::Formal, CleanupMode::Custom, " \t"}, {}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // A fresh recording for each case, so that a refusal cannot come from a toolkit stored
    // earlier.
    const auto other = new_id();
    recording(other, c.owner);
    if (c.discarded) exec(store, fmt::format("UPDATE recording_owners SET discarded=1 WHERE session_id='{}'", other));
    EXPECT_EQ(store.persist_recording_productivity(other, c.account, c.frozen).value(), false);
    EXPECT_EQ(stored(other), "NULL");
  }
  // 500 rules are still accepted, which puts the limit exactly between this and the refused 501.
  const auto five_hundred = new_id();
  recording(five_hundred, kAccountA);
  EXPECT_EQ(store.persist_recording_productivity(five_hundred, kAccountA, toolkit(rules(500))).value(), true);

  EXPECT_EQ(store.persist_recording_productivity("not-a-uuid", kAccountA, toolkit()).value(), false);
  // The recording is made while history is kept, so the refusal comes from the retention set
  // afterwards. This stays last because retention "0" would also refuse the earlier stores.
  const auto late = new_id();
  recording(late, kAccountA);
  set_retention("0");
  EXPECT_EQ(store.persist_recording_productivity(late, kAccountA, toolkit()).value(), false);
  EXPECT_EQ(stored(late), "NULL");
}

TEST_F(FrozenToolkitTest, AFrozenToolkitGoesWithItsEntryItsRecordingOrRetention) {
  std::vector<std::string> ids;
  // Grows the list up to n recordings and leaves those already there alone: after frozen_on(4),
  // frozen_on(5) adds just one.
  auto frozen_on = [&](std::size_t n) {
    while (ids.size() < n) {
      ids.push_back(new_id());
      recording(ids.back(), kAccountA);
      EXPECT_TRUE(store.persist_recording_productivity(ids.back(), kAccountA, toolkit()).value());
    }
  };
  // A pruned recording's owner row goes with its toolkit.
  auto kept = [&] {
    std::string out;
    // One character per recording in order of creation, so "-xxx" means that only the first has
    // lost its toolkit. A null column and a missing owner row count alike.
    for (const auto& id : ids) out += stored(id) == "NULL" || stored(id) == "<none>" ? '-' : 'x';
    return out;
  };
  frozen_on(4);
  exec(store, fmt::format("DELETE FROM history WHERE session_id='{}'", ids[0]));
  EXPECT_EQ(kept(), "-xxx");
  exec(store, fmt::format("UPDATE recording_owners SET discarded=1 WHERE session_id='{}'", ids[1]));
  EXPECT_EQ(kept(), "--xx");
  set_retention("1");
  // Writing the setting again with a value other than "0" must leave the toolkits in place.
  exec(store, "UPDATE settings SET value='1' WHERE key='history_retention'");
  EXPECT_EQ(kept(), "--xx");
  // A plain SQL update clears them with no store method called, so the rule is held by the
  // database itself.
  exec(store, "UPDATE settings SET value='0' WHERE key='history_retention'");
  EXPECT_EQ(kept(), "----");
  // History has to be kept again before the fifth recording, or its toolkit would be refused.
  set_retention("1");
  frozen_on(5);
  EXPECT_EQ(kept(), "----x");
  set_retention("0");
  EXPECT_EQ(kept(), "-----");
}

TEST_F(FrozenToolkitTest, TheStoredToolkitIsReadBackOnlyForItsAccountWhileItReadsAndValidates) {
  const auto id = new_id();
  const auto history_id = recording(id, kAccountA);
  ASSERT_EQ(store.persist_recording_productivity(id, kAccountA, toolkit()).value(), true);
  EXPECT_EQ(store.load_recording_productivity(history_id, kAccountA).value(), toolkit());
  // Another account, the ids 0 and -1, an empty account and an id without an entry all give a
  // successful result that holds nothing, not an error.
  for (auto [hid, account] : {std::pair<std::int64_t, std::string_view>{history_id, kAccountB}, {0, kAccountA},
                              {-1, kAccountA}, {history_id, ""}, {history_id + 1, kAccountA}})
    EXPECT_FALSE(store.load_recording_productivity(hid, account).value()) << hid << " " << account;

  const auto json = productivity::write_frozen(toolkit());
  struct Case {
    std::string_view what;
    std::string text;
  };
  const Case unusable[] = {
      {"text after the document", json + " x"},
      {"repeated key", R"({"cleanup_profile":{"message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":""},"snippets":[],"snippets":[]})"},
      {"capitalised style", R"({"cleanup_profile":{"message_style":"Formal","cleanup_mode":"raw","custom_cleanup_prompt":""},"snippets":[]})"},
      {"invalid rule", R"({"cleanup_profile":{"message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":""},"snippets":[{"id":"x","trigger":"a","replacement":"b"}]})"},
  };
  for (const auto& c : unusable) {
    // Writes past the checks made on storing, to reach the checks made on reading. The text is
    // spliced into the statement, so it must not contain a single quote.
    exec(store, fmt::format("UPDATE recording_owners SET productivity_snapshot_json='{}' WHERE session_id='{}'", c.text, id));
    EXPECT_FALSE(store.load_recording_productivity(history_id, kAccountA).value()) << c.what;
  }
  exec(store, fmt::format("UPDATE recording_owners SET productivity_snapshot_json='{}' WHERE session_id='{}'",
                          json + "  \n", id));
  EXPECT_EQ(store.load_recording_productivity(history_id, kAccountA).value(), toolkit()) << "white space may follow";
}

}  // namespace
}  // namespace parlino::history
