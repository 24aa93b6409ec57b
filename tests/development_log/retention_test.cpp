/*
 * Checks what the log deletes, what it refuses to delete, and how it reports its own state. Some
 * tests run a started log and read its segments after flush_state; others use an idle state, so
 * that prune and status_of see just the files the test wrote. File names matter throughout: kind
 * and opening time are read from them, and a name that does not parse is neither pruned nor
 * counted.
 */
#include <unistd.h>

#include <cerrno>

#include "log_fixture.h"

namespace parlino::development_log::test {
namespace {

class RetentionTest : public ::testing::Test {
 protected:
  // A fresh UUID keeps two segments of the same kind, time and sequence from sharing a name.
  std::string segment(std::string_view kind, SystemTime opened, int sequence = 1) const {
    return fmt::format("{}-{}-{}-{:05}.jsonl", kind, opened.time_since_epoch().count(), Uuid::new_v4().to_string(),
                       sequence);
  }
  // Ages are taken from the clock the state itself is given, so they stay exact relative to prune.
  SystemTime clock_now() const { return SystemTime(std::chrono::milliseconds(seams.clock->load())); }

  parlino::test::TempDir dir;
  Seams seams;
};

TEST_F(RetentionTest, LegacyLogsAreRemovedAtTheFirstPruneAndNamedInTheNormalSegment) {
  // Just the first two are legacy logs. The others have a suffix of zero, above 65535, negative or
  // with a trailing letter, and must survive.
  for (std::string name : {"development.jsonl", "development.jsonl.3", "development.jsonl.0",
                           "development.jsonl.70000", "development.jsonl.-1", "development.jsonl.+0003x"})
    dir.write(name, "old\n");
  auto state = *start(test_config(), dir.path(), seams.environment());
  ASSERT_TRUE(flush_state(*state));
  EXPECT_EQ(names(dir.path(), "development.jsonl"),
            (std::vector<std::string>{"development.jsonl.+0003x", "development.jsonl.-1", "development.jsonl.0",
                                      "development.jsonl.70000"}));
  const auto normal = records(dir.path(), "normal");
  ASSERT_GE(normal.size(), 2u);
  // The removal record comes before the startup record, so the prune precedes the first queued
  // line.
  EXPECT_EQ(normal[0]["kind"], "legacy_logs_removed");
  EXPECT_EQ(normal[0]["removed_files"], 2);
  EXPECT_EQ(normal[1]["kind"], "startup");
  stop(*state);
}

TEST_F(RetentionTest, NamesTheLogRecognises) {
  // The plain name yields 0, a present value, which is distinct from the empty result for a
  // refused name. A suffix of 0 is refused.
  EXPECT_EQ(legacy_log_name("development.jsonl"), 0u);
  EXPECT_EQ(legacy_log_name("development.jsonl.65535"), 65535u);
  EXPECT_EQ(legacy_log_name("development.jsonl.+007"), 7u);
  for (std::string_view refused : {"development.jsonl.", "development.jsonl.65536", "development.jsonl.0",
                                   "development.jsonl.-1", "development.jsonl.+", "development.jsonl.1a"})
    EXPECT_FALSE(legacy_log_name(refused)) << refused;

  // The digits between the kind and the next dash are milliseconds since the epoch. A plus sign is
  // accepted; an empty, non-numeric or overflowing number is not, nor is another kind or
  // extension.
  EXPECT_EQ(segment_created_at("normal-1700000000000-x-00001.jsonl", "normal"),
            SystemTime(std::chrono::milliseconds(1700000000000)));
  EXPECT_TRUE(segment_created_at("error-+5-x.jsonl", "error"));
  for (std::string_view refused : {"normal-abc-x.jsonl", "normal--x.jsonl", "normal-+-x.jsonl", "normal-1-x.json",
                                   "error-1-x.jsonl", "normal-99999999999999999999-x.jsonl"})
    EXPECT_FALSE(segment_created_at(refused, "normal")) << refused;
}

TEST_F(RetentionTest, AgeAndBudgetPruningSpareProtectedFiles) {
  auto config = test_config();
  config.max_total_bytes = 40000;
  config.error_reserve_bytes = 10000;
  config.max_file_bytes = 10000;  // normal target 20000, error target 0
  auto state = idle_state(dir.path(), seams, config);
  const auto now = clock_now();
  const auto old_protected = dir.write(segment("normal", now - std::chrono::days(8)), std::string(100, 'a'));
  const auto old = dir.write(segment("normal", now - std::chrono::days(8)), std::string(100, 'a'));
  const auto n1 = dir.write(segment("normal", now - std::chrono::hours(3)), std::string(9000, 'a'));
  const auto n2 = dir.write(segment("normal", now - std::chrono::hours(2)), std::string(9000, 'a'));
  const auto n3 = dir.write(segment("normal", now - std::chrono::hours(1)), std::string(9000, 'a'));
  const auto e1 = dir.write(segment("error", now - std::chrono::hours(2)), std::string(10, 'a'));
  const auto e2 = dir.write(segment("error", now - std::chrono::hours(1)), std::string(10, 'a'));
  // At 50000 bytes this file would push the normal kind far over its target and cost n2 and n3
  // too, if it were counted.
  const auto odd = dir.write("normal-notanumber-x.jsonl", std::string(50000, 'a'));
  const auto marker = dir.write("run-1-abcdefg.marker", "{}");

  // The newer error file needs its protection, since a target of 0 would remove it as well.
  const std::array<std::optional<fs::path>, 2> protect{old_protected, e2};
  ASSERT_TRUE(prune(*state, protect));
  EXPECT_TRUE(fs::exists(old_protected));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(n1));  // oldest first until 18100 fit... 27100 - 9000 = 18100 <= 20000
  EXPECT_TRUE(fs::exists(n2));
  EXPECT_TRUE(fs::exists(n3));
  EXPECT_FALSE(fs::exists(e1));  // error target 0: every error file but the protected one
  EXPECT_TRUE(fs::exists(e2));
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(state->pruned_files, 3u);
  // Sums old, n1 and e1, 9110 bytes in three files.
  EXPECT_EQ(state->pruned_bytes, 100u + 9000u + 10u);
}

TEST_F(RetentionTest, OneHealthRecordPerChange) {
  auto state = *start(test_config(), dir.path(), seams.environment());
  // The first flush writes a health record; the second finds no counter changed and adds none.
  ASSERT_TRUE(flush_state(*state));
  ASSERT_TRUE(flush_state(*state));
  EXPECT_EQ(with_kind(records(dir.path(), "error"), "diagnostics_health").size(), 1u);
  // The refused record raises oversized_entries, which is the change that earns the second health
  // record.
  EXPECT_EQ(state->try_enqueue(nlohmann::json{{"kind", "x"}, {"pad", std::string(9000, 'x')}}, false), "oversized");
  ASSERT_TRUE(flush_state(*state));
  ASSERT_TRUE(flush_state(*state));
  const auto health = with_kind(records(dir.path(), "error"), "diagnostics_health");
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[1]["oversized_entries"], 1);
  EXPECT_EQ(health[1]["normal_rotations"], 0);
  EXPECT_FALSE(health[1].contains("writer_stage"));
  stop(*state);
}

TEST_F(RetentionTest, StatusReportsTheFolderAndTheCounters) {
  // Before the log runs: the fixed defaults.
  const auto idle = status_json(status());
  EXPECT_EQ(idle.dump(),
            R"({"enabled":false,"voice_metadata_only":false,"retention_days":7,"capacity_bytes":52428800,)"
            R"("error_reserve_bytes":10485760,"dropped_entries":0,"write_failures":0,"queue_dropped_entries":0,)"
            R"("oversized_entries":0,"writer_lost_entries":0,"flush_failures":0,"pruned_files":0,"pruned_bytes":0,)"
            R"("previous_exit_abnormal":false,"oldest_retained_at":null,"newest_retained_at":null,"actual_bytes":null})");

  auto state = idle_state(dir.path(), seams, test_config(config::DiagnosticsMode::Off));
  auto empty = status_of(state.get());
  EXPECT_TRUE(empty.enabled);
  EXPECT_TRUE(empty.voice_metadata_only);
  // An empty folder gives 0 bytes, whereas one that cannot be listed gives no value.
  EXPECT_EQ(empty.actual_bytes, 0u);
  EXPECT_FALSE(empty.oldest_retained_at);
  dir.write(segment("normal", SystemTime(std::chrono::milliseconds(1000))), "");
  EXPECT_EQ(status_of(state.get()).actual_bytes, 0u);

  dir.write(segment("normal", SystemTime(std::chrono::milliseconds(1700000000123))), "12345");
  dir.write(segment("error", SystemTime(std::chrono::milliseconds(1800000000000))), "123");
  dir.write("development.jsonl.2", "12");
  dir.write("normal-x-y.jsonl", "1234567");
  const auto s = status_of(state.get());
  // 5 + 3 + 2 bytes: the legacy log counts, the 7 bytes under an unparsable name do not.
  EXPECT_EQ(s.actual_bytes, 10u);
  // The empty segment from 1970 is older but is passed over, so the oldest time is that of the
  // 5-byte one.
  EXPECT_EQ(s.oldest_retained_at, "2023-11-14T22:13:20.123Z");
  EXPECT_TRUE(s.newest_retained_at);

  fs::permissions(dir.path(), fs::perms::none);
  const auto unreadable = status_of(state.get());
  // Access is restored before the checks, so the folder can be removed even when one fails.
  fs::permissions(dir.path(), fs::perms::owner_all);
  // Root can list the folder whatever its permissions, so the check is skipped there.
  if (::geteuid() != 0) {
    EXPECT_FALSE(unreadable.actual_bytes);
  }
  EXPECT_TRUE(unreadable.enabled);
}

TEST_F(RetentionTest, IoErrorKindsFollowTheFixedTable) {
  struct Case {
    int error;
    std::string_view kind;
  };
  // The last five fall to other, among them EDQUOT, which is not treated as storage_full the way
  // ENOSPC is.
  for (const auto& c : {Case{ENOENT, "not_found"}, Case{EACCES, "permission_denied"}, Case{ENOSPC, "storage_full"},
                        Case{EROFS, "read_only_filesystem"}, Case{EAGAIN, "would_block"}, Case{ENOMEM, "out_of_memory"},
                        Case{ETIMEDOUT, "timed_out"}, Case{EDQUOT, "other"}, Case{ENOTDIR, "other"},
                        Case{EBUSY, "other"}, Case{EFBIG, "other"}, Case{EADDRINUSE, "other"}})
    EXPECT_EQ(io_error_kind(c.error), c.kind) << c.error;
}

}  // namespace
}  // namespace parlino::development_log::test
