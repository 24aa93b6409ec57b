/*
 * Forges what a crashed run leaves behind, a marker plus an error segment, and checks which of its
 * recordings get reported as abnormal exits. One test goes through start, which reads the old
 * segment, reports and cleans up; the others call the scan and the failure logger directly. The
 * forged segment has to be in the folder before start, since that is when the dead run is looked
 * at.
 */
#include "log_fixture.h"

namespace parlino::development_log::test {
namespace {

class RecoveryTest : public ::testing::Test {
 protected:
  // An absent account leaves the key out of the record altogether instead of writing null.
  static nlohmann::json line(const std::string& run, std::uint64_t sequence, std::optional<std::string> account,
                             nlohmann::json fields) {
    nlohmann::json r = {{"diagnostic_run_id", run}, {"event_sequence", sequence}, {"kind", "trace"},
                        {"fields", std::move(fields)}};
    if (account) r["account"] = *account;
    return r;
  }
  static nlohmann::json started(const std::string& id) {
    return {{"operation", "recording_start"}, {"stage", "task_created"}, {"outcome", "started"},
            {"recording_id", id}, {"task_id", id}};
  }

  // A dead run's marker and one segment, eight days old, of the given lines.
  fs::path dead_run(const std::string& run, const std::vector<nlohmann::json>& lines, std::string tail = "") {
    // The run id stands in both the marker's name and its JSON.
    dir.write("run-0-" + run + ".marker", nlohmann::json{{"diagnostic_run_id", run}}.dump());
    std::string text;
    // Each line ends in a newline but the tail gets none, so a test can leave the segment cut off
    // in the middle of a record.
    for (const auto& l : lines) text += l.dump() + "\n";
    // The file itself is freshly written; its age lies in the milliseconds in its name. Eight days
    // is past the seven days of retention.
    const auto opened = wall_now() - std::chrono::days(8);
    return dir.write(fmt::format("error-{}-{}-00001.jsonl", opened.time_since_epoch().count(), run), text + tail);
  }
  std::vector<nlohmann::json> abnormal_exits() {
    std::vector<nlohmann::json> out;
    // Records of other kinds may have no fields, and indexing a missing key of a const json is
    // undefined, so contains has to come first.
    for (const auto& r : records(dir.path(), "error"))
      if (r.contains("fields") && r["fields"].value("outcome", "") == "abnormal_exit") out.push_back(r);
    return out;
  }

  parlino::test::TempDir dir;
  Seams seams;
  const std::string account = account_fingerprint("owner");
};

TEST_F(RecoveryTest, AStartedUnterminatedRecordingOfADeadRunIsReportedOnce) {
  const auto run = Uuid::new_v4().to_string();
  const std::string a = "0a000000-0000-4000-8000-000000000001";
  const std::string b = "0b000000-0000-4000-8000-000000000002";
  const std::string c = "0c000000-0000-4000-8000-000000000003";
  const std::string d = "0d000000-0000-4000-8000-000000000004";
  // Only recording a qualifies: started at 5, last seen in capture at 9, no terminal. Its report
  // keeps the account of the start, not the later one. Recording b ended at 7, c has no valid
  // account on either start, and d's start belongs to another run. The cut-off tail is the one
  // malformed line.
  const auto segment = dead_run(run,
           {
               line(run, 5, account, started(a)),
               line(run, 9, account_fingerprint("later"), {{"recording_id", a}, {"stage", "capture"}}),
               line(run, 6, account, started(b)),
               line(run, 7, account, {{"operation", "voice_terminal"}, {"recording_id", b}}),
               line(run, 8, std::nullopt, started(c)),
               line(run, 10, "not-a-fingerprint", started(c)),
               line(run, 11, account, {{"recording_id", d}, {"stage", "capture"}}),
               line(Uuid::new_v4().to_string(), 1, account, started(d)),
           },
           R"({"diagnostic_run_id":)");

  auto state = *start(test_config(), dir.path(), seams.environment());
  EXPECT_TRUE(state->previous_exit_abnormal);
  // The dead run's segment was read before the writer's first prune deleted it for its age.
  EXPECT_FALSE(fs::exists(segment));
  EXPECT_TRUE(names(dir.path(), "run-0-").empty());
  // Nothing is flushed here: the report must already be in the error segment when start returns.
  auto reports = abnormal_exits();
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  EXPECT_EQ(report["level"], "ERROR");
  EXPECT_EQ(report["component"], "parlino_client::development_log");
  EXPECT_EQ(report["account"], account);
  EXPECT_EQ(report["diagnostic_run_id"], state->run_id_text);
  EXPECT_EQ(report["fields"], (nlohmann::json{{"recording_id", a},
                                              {"previous_diagnostic_run_id", run},
                                              {"operation", "voice_terminal"},
                                              {"outcome", "abnormal_exit"},
                                              {"reason", "process_exit"},
                                              {"recovery_malformed_lines", 1},
                                              {"recovery_oversized_lines", 0},
                                              {"stage", "capture"}}));
  // The export filter must let the report through unchanged.
  EXPECT_EQ(safe_export_fields(report["fields"]), report["fields"]);
  stop(*state);

  // The marker survived (a failed clean-up): the next start reads the report as the terminal record.
  dir.write("run-0-" + run + ".marker", nlohmann::json{{"diagnostic_run_id", run}}.dump());
  auto again = *start(test_config(), dir.path(), seams.environment());
  EXPECT_EQ(abnormal_exits().size(), 1u);
  stop(*again);
}

TEST_F(RecoveryTest, OversizedLinesAreCountedAndMarkersWithoutRunIdsNeedNoScan) {
  const auto run = Uuid::new_v4().to_string();
  const std::string a = "0a000000-0000-4000-8000-000000000001";
  // The 9000-byte line is not JSON either, yet it counts as oversized and not also as malformed.
  dead_run(run, {line(run, 1, account, started(a))}, std::string(9000, 'x') + "\n");
  const std::vector<StaleMarker> stale = {{dir.path() / "m", Uuid::parse(run)}};
  const auto found = scan_abnormal_recordings(dir.path(), stale);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["fields"]["recovery_oversized_lines"], 1);
  EXPECT_EQ((*found)[0]["fields"]["recovery_malformed_lines"], 0);

  // With no run id to look for, the missing folder is no error; with one, the same folder makes
  // the scan fail.
  const std::vector<StaleMarker> anonymous = {{dir.path() / "m", std::nullopt}};
  ASSERT_TRUE(scan_abnormal_recordings(dir.path() / "missing", anonymous));
  EXPECT_FALSE(scan_abnormal_recordings(dir.path() / "missing", stale));
}

TEST_F(RecoveryTest, ARecoveryFailureIsRecorded) {
  // No writer drains this queue, so both records can be taken out and checked in the order they
  // were logged.
  auto state = idle_state(dir.path(), seams);
  log_recovery_failure(*state, "recovery_flush", Error("diagnostic flush timed out"));
  log_recovery_failure(*state, "recovery_scan", io_error(EACCES, "failed to list"));
  EXPECT_EQ(state->write_failures, 2u);
  const auto first = nlohmann::json::parse(state->queue->receive_for(std::chrono::milliseconds(0))->line);
  EXPECT_EQ(first["level"], "WARN");
  // An error without an errno still carries the three OS keys, as none, false and null.
  EXPECT_EQ(first["fields"], (nlohmann::json{{"operation", "voice_log_recovery"},
                                             {"outcome", "failed"},
                                             {"error_site", "recovery_flush"},
                                             {"io_error_kind", "none"},
                                             {"os_error_available", false},
                                             {"os_error_code", nullptr}}));
  const auto second = state->queue->receive_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->error);
  const auto fields = nlohmann::json::parse(second->line)["fields"];
  EXPECT_EQ(fields["io_error_kind"], "permission_denied");
  EXPECT_EQ(fields["os_error_code"], EACCES);
}

}  // namespace
}  // namespace parlino::development_log::test
