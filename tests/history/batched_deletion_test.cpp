// Clearing an account and lowering the retention over several batches on the real file: another
// connection's writes get in between batches, and nothing is lost or left half-deleted.
#include <atomic>
#include <fstream>
#include <ranges>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "history/audio_archive.h"
#include "history/batched_deletion.h"
#include "durability_fixture.h"

namespace parlino::history {
namespace {

using test::kAccountA;
using test::kAccountB;

// Batches at most double from the first: these many entries take at least five.
constexpr std::int64_t kFiveBatches = 31 * batched_deletion::kFirstBatch / 2;

class BatchedDeletionTest : public test::DurabilityTest {
 protected:
  // Entries `first` to `last` of `account`, each with its recording's owner, a selected output
  // version and, for every 100th, a WAV file.
  std::vector<std::filesystem::path> fill(std::int64_t first, std::int64_t last, std::string_view account) {
    const auto dir = store.recordings_dir().string();
    exec(store, fmt::format(
                    "WITH RECURSIVE k(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM k WHERE i < {1}) "
                    "INSERT INTO recording_owners (session_id, account) SELECT 'old-' || i, '{2}' FROM k;"
                    "WITH RECURSIVE k(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM k WHERE i < {1}) "
                    "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, "
                    "session_id, status, duration_ms, audio_path) SELECT i, '2026-01-01T00:00:00Z', 'text', 'text', "
                    "'Notes', 'paste', 'old-' || i, 'completed', 5, CASE WHEN i % 100 = 0 THEN '{3}/old-' || i || "
                    "'.wav' END FROM k;"
                    "INSERT INTO history_output_versions (id, history_id, task_id, output_mode, raw_text, text, "
                    "created_at) SELECT 'v' || id, id, 't', 'smart_cleanup', raw_text, clean_text, created_at "
                    "FROM history WHERE id BETWEEN {0} AND {1};"
                    "INSERT INTO history_view_state (history_id, selected_version_id) SELECT history_id, id "
                    "FROM history_output_versions WHERE history_id BETWEEN {0} AND {1}",
                    first, last, account, dir));
    std::vector<std::filesystem::path> files;
    for (std::int64_t i = (first + 99) / 100 * 100; i <= last; i += 100) {
      files.push_back(store.recordings_dir() / fmt::format("old-{}.wav", i));
      std::ofstream(files.back()) << "RIFF";
    }
    return files;
  }

  // As the file holds it (a connection outside a transaction answers what it read last).
  std::int64_t vacuum_mode() {
    auto connection = connect(store);
    EXPECT_TRUE(connection.execute("BEGIN; SELECT COUNT(*) FROM sqlite_schema;"));
    const auto mode = connection.pragma_int("auto_vacuum");
    EXPECT_TRUE(connection.execute("COMMIT"));
    return mode.value_or(-1);
  }

  std::int64_t listed_total(std::string_view account) {
    auto page = store.history_list_for_account(account, "voice", "", std::nullopt, 50);
    EXPECT_TRUE(page.has_value()) << page.error().report();
    return page ? (*page)["total"].get<std::int64_t>() : -1;
  }
};

// Another connection writing all along, as a dictation finishing would: each write an entry of
// account A in its own immediate transaction under the store's busy timeout, noting how many of
// the entries up to `old` it saw.
struct Writer {
  Writer(const HistoryStore& store, std::int64_t old)
      : thread([this, &store, old] {
          for (int i = 0; !stop; ++i) {
            auto seen = [&]() -> Result<std::int64_t> {
              auto connection = PARLINO_TRY(store.connect());
              auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
              auto left = PARLINO_TRY(connection.prepare("SELECT COUNT(*) FROM history WHERE id <= ?1"));
              PARLINO_TRY(left.bind_all(old));
              PARLINO_TRY(left.step());
              const auto count = PARLINO_TRY(left.int64(0));
              auto add = PARLINO_TRY(connection.prepare(
                  "INSERT INTO recording_owners (session_id, account) VALUES (?1, ?2);"));
              PARLINO_TRY(add.bind_all(fmt::format("new-{}", i), kAccountA));
              PARLINO_TRY(add.run());
              auto entry = PARLINO_TRY(connection.prepare(
                  "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id, "
                  "status, duration_ms) VALUES ('2026-02-01T00:00:00Z', 'new', 'new', 'Notes', 'paste', ?1, "
                  "'completed', 5)"));
              PARLINO_TRY(entry.bind_all(fmt::format("new-{}", i)));
              PARLINO_TRY(entry.run());
              PARLINO_TRY(transaction.commit());
              return count;
            }();
            if (!seen) {
              failures.push_back(seen.error().report());
              continue;
            }
            if (*seen > 0 && *seen < old) {
              ++between;
              if (!first_between) first_between = i;
            }
            if (first_between) ++since_first_between;
          }
        }) {}
  void finish() {
    stop = true;
    thread.join();
  }
  std::atomic<bool> stop = false;
  std::vector<std::string> failures;
  int between = 0;  // writes that found the clear under way
  std::optional<int> first_between;
  int since_first_between = 0;  // writes from the first of them on
  std::thread thread;
};

TEST_F(BatchedDeletionTest, ClearingLetsAWriterInBetweenBatchesAndKeepsWhatItWrote) {
  const std::int64_t old_a = kFiveBatches;
  const auto files = fill(1, old_a, kAccountA);
  fill(old_a + 1, old_a + 300, kAccountB);
  exec(store, fmt::format("INSERT INTO assistant_history (id, account, created_at, question, answer, status) VALUES "
                          "('x', '{}', 'now', 'q', 'a', 'completed'), ('y', '{}', 'now', 'q', 'a', 'completed')",
                          kAccountA, kAccountB));

  Writer writer(store, old_a);
  auto cleared = store.clear_history_for_account(kAccountA);
  writer.finish();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().report();

  EXPECT_EQ(writer.failures, std::vector<std::string>{});
  EXPECT_GT(writer.between, 0) << "no write got in while the clear was under way";
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM history WHERE id <= {}", old_a)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_output_versions WHERE history_id NOT IN (SELECT id FROM history)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_view_state WHERE history_id NOT IN (SELECT id FROM history)"), 0);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM recording_owners WHERE account = '{}' AND session_id LIKE 'old-%' "
                              "AND discarded = 0",
                              kAccountA)),
            0);
  for (const auto& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(value("SELECT group_concat(id) FROM assistant_history"), "y");

  // What the writer added once the clear was under way stays, shown and counted (what it added
  // before may have gone with the rest); the other account is untouched.
  ASSERT_TRUE(writer.first_between.has_value());
  const auto meanwhile = fmt::format("session_id LIKE 'new-%' AND CAST(substr(session_id, 5) AS INTEGER) >= {}",
                                     *writer.first_between);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history WHERE " + meanwhile), writer.since_first_between);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_owners WHERE discarded = 1 AND " + meanwhile), 0);
  EXPECT_EQ(listed_total(kAccountA), count("SELECT COUNT(*) FROM history WHERE session_id LIKE 'new-%'"));
  EXPECT_EQ(listed_total(kAccountB), 300);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM history_view_state WHERE history_id > {}", old_a)), 300);

  // Clearing every account goes through the same batches.
  ASSERT_TRUE(store.clear_history_all().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_owners WHERE discarded = 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_history"), 0);
  EXPECT_EQ(listed_total(kAccountB), 0);
}

// Clearing deletes the recordings' owners with their entries and gives the freed pages back, so the
// file does not grow from clear to clear; what something still refers to stays: another account's
// entries, a recording being finished, an owner newer than the clear.
TEST_F(BatchedDeletionTest, ClearsGiveTheirSpaceBackAndKeepWhatIsStillReferredTo) {
  fill(1, 300, kAccountB);
  const auto finishing = new_id();
  exec(store, fmt::format("INSERT INTO recording_owners (session_id, account) VALUES ('{0}', '{1}');"
                          "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                          "session_id, status, duration_ms) VALUES ('2026-03-01T00:00:00Z', 'live', 'live', 'Notes', "
                          "'auto_insert', '{0}', 'completed', 5)",
                          finishing, kAccountA));
  auto guard = store.protect_finishing_recording(finishing);
  ASSERT_TRUE(guard.has_value()) << guard.error().report();
  EXPECT_EQ(vacuum_mode(), 2) << "a new file gives pages back in steps";

  const auto empty = count("PRAGMA page_count");
  for (std::int64_t round = 0; round < 3; ++round) {
    const auto first = 1000 + round * kFiveBatches;
    fill(first, first + kFiveBatches - 1, kAccountA);
    // An owner without an entry (a cancelled recording) goes with the clear too.
    exec(store, fmt::format("INSERT INTO recording_owners (session_id, account) VALUES ('cancelled-{}', '{}')", round,
                            kAccountA));
    const auto full = count("PRAGMA page_count");
    ASSERT_TRUE(store.clear_history_for_account(kAccountA).has_value());
    const auto left = count("PRAGMA page_count");
    EXPECT_LT(left * 2, full) << "round " << round;
    EXPECT_EQ(count("PRAGMA freelist_count"), 0) << "round " << round;
    // Back to about the size before the round: batch sizes follow the pace, so the tree left over
    // may take a few pages more or fewer from round to round, never what the round added.
    EXPECT_LE(left, empty + empty / 4) << "round " << round;
  }
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM recording_owners WHERE account = '{}'", kAccountA)), 1);
  EXPECT_EQ(value(fmt::format("SELECT discarded FROM recording_owners WHERE session_id = '{}'", finishing)), "0");
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM recording_owners WHERE account = '{}' AND discarded = 0",
                              kAccountB)),
            300);
  EXPECT_EQ(listed_total(kAccountB), 300);
  EXPECT_EQ(listed_total(kAccountA), 1);
}

// A file made before incremental vacuum turns to it at a clear that leaves little in it, and gives
// its free pages back there.
TEST_F(BatchedDeletionTest, AnOlderFileTurnsToIncrementalVacuumAtAClearThatLeavesLittle) {
  exec(store, "PRAGMA auto_vacuum = 0; VACUUM");
  ASSERT_EQ(vacuum_mode(), 0);
  fill(1, kFiveBatches, kAccountA);
  const auto full = count("PRAGMA page_count");
  ASSERT_TRUE(store.clear_history_all().has_value());
  EXPECT_EQ(vacuum_mode(), 2);
  EXPECT_EQ(count("PRAGMA freelist_count"), 0);
  EXPECT_LT(count("PRAGMA page_count") * 2, full);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_owners"), 0);
}

TEST_F(BatchedDeletionTest, LoweringTheRetentionPrunesEveryBatchAndKeepsTheProtectedRecording) {
  const std::int64_t entries = kFiveBatches;
  const auto files = fill(1, entries, kAccountA);
  // An old entry whose recording is being finished.
  const auto finishing = new_id();
  exec(store, fmt::format("UPDATE recording_owners SET session_id = '{0}' WHERE session_id = 'old-5';"
                          "UPDATE history SET session_id = '{0}' WHERE id = 5",
                          finishing));
  auto guard = store.protect_finishing_recording(finishing);
  ASSERT_TRUE(guard.has_value()) << guard.error().report();
  // An old entry whose recording an earlier run left pending.
  exec(store, fmt::format("INSERT INTO pending_recordings (session_id, account, target_app, created_at) VALUES "
                          "('old-7', '{}', 'Notes', '2026-01-01T00:00:00+00:00')",
                          kAccountA));

  const auto preview = store.history_retention_impact(10);
  ASSERT_TRUE(preview.has_value()) << preview.error().report();
  EXPECT_EQ((*preview)["records"], entries - 10);
  auto updated = store.update_ui_settings({{"retention", 10}, {"retention_expected_signature", (*preview)["signature"]}});
  ASSERT_TRUE(updated.has_value()) << updated.error().report();

  EXPECT_EQ(value("SELECT group_concat(id) FROM (SELECT id FROM history ORDER BY id)"),
            fmt::format("5,{}", fmt::join(std::views::iota(entries - 9, entries + 1), ",")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_owners"), 12) << "the pruned entries' owners go";
  EXPECT_EQ(value("SELECT discarded FROM recording_owners WHERE session_id = 'old-7'"), "1")
      << "a pending recording's owner stays, discarded, for its recovery to give it up";
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_output_versions"), 11);
  for (const auto& file : files) EXPECT_EQ(std::filesystem::exists(file), file.stem() == fmt::format("old-{}", entries));
  std::size_t invalidated = 0;
  for (const auto& call : cleanup_calls.invalidated) invalidated += call.size();
  EXPECT_EQ(invalidated, static_cast<std::size_t>(entries - 11));
  EXPECT_EQ(listed_total(kAccountA), 11);
}

}  // namespace
}  // namespace parlino::history
