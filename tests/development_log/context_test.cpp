#include "log_fixture.h"

namespace parlino::development_log::test {
namespace {

class ContextTest : public ::testing::Test {
 protected:
  std::shared_ptr<LogState> start_log(config::DiagnosticsMode mode = config::DiagnosticsMode::Jsonl) {
    auto started = start(test_config(mode), dir.path(), seams.environment());
    EXPECT_TRUE(started);
    return *started;
  }
  std::vector<nlohmann::json> traces(std::string_view kind, std::string_view operation) {
    std::vector<nlohmann::json> out;
    for (const auto& r : records(dir.path(), kind))
      if (r.contains("fields") && r["fields"].value("operation", "") == operation) out.push_back(r);
    return out;
  }

  parlino::test::TempDir dir;
  Seams seams;
  const std::string recording = "5a1b2c3d-0000-4000-8000-00000000abcd";
};

TEST_F(ContextTest, ACheckpointWithAHealthyWriterIsDurable) {
  auto state = start_log();
  bind_recording_in(*state, recording, "account-key");
  const auto result = checkpoint_voice_start_in(*state, recording, recording, std::nullopt);
  EXPECT_EQ(result.status, "durable");
  EXPECT_TRUE(result.durable);

  // The start record was on disk when the checkpoint answered.
  const auto started = traces("error", "recording_start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["level"], "INFO");
  EXPECT_EQ(started[0]["component"], "parlino_client::development_log");
  EXPECT_EQ(started[0]["fields"],
            (nlohmann::json{{"operation", "recording_start"}, {"stage", "task_created"}, {"outcome", "started"},
                            {"task_id", recording}, {"recording_id", recording}}));
  EXPECT_EQ(started[0]["account"], account_fingerprint("account-key"));
  ASSERT_TRUE(flush_state(*state));
  const auto checkpoints = traces("normal", "voice_log_checkpoint");
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0]["fields"]["checkpoint_status"], "durable");
  EXPECT_EQ(checkpoints[0]["fields"]["checkpoint_durable"], true);
  EXPECT_EQ(checkpoints[0]["account"], account_fingerprint("account-key"));
  // Every name and value passes the export filter unchanged.
  EXPECT_EQ(safe_export_fields(checkpoints[0]["fields"]), checkpoints[0]["fields"]);
  EXPECT_EQ(safe_export_fields(started[0]["fields"]), started[0]["fields"]);
  stop(*state);
}

TEST_F(ContextTest, ARetryNamesItsParentAndAnUpperCaseIdStillFindsItsAccount) {
  auto state = start_log();
  const std::string task = "0f0e0d0c-0000-4000-8000-000000000001";
  const std::string operation = "0F0E0D0C-0000-4000-8000-000000000002";
  bind_recording_in(*state, task, "retry-account");
  const auto upper_task = "0F0E0D0C-0000-4000-8000-000000000001";
  const auto result = checkpoint_voice_start_in(*state, upper_task, recording, operation);
  EXPECT_EQ(result.status, "durable");
  const auto started = traces("error", "recording_start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"]["parent_task_id"], recording);
  EXPECT_EQ(started[0]["fields"]["task_id"], upper_task);
  EXPECT_EQ(started[0]["fields"]["operation_id"], operation);
  EXPECT_EQ(started[0]["account"], account_fingerprint("retry-account"));
  stop(*state);
}

TEST_F(ContextTest, ACheckpointRefusesIdsThatAreNotUuidsAndWritesNothing) {
  auto state = idle_state(dir.path(), seams);
  const auto result = checkpoint_voice_start_in(*state, recording, recording, std::string_view("op-1"));
  EXPECT_EQ(result.status, "invalid_id");
  EXPECT_FALSE(result.durable);
  EXPECT_FALSE(state->queue->receive_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(state->event_sequence, 0u);
}

TEST_F(ContextTest, ACheckpointWithAStalledWriterTimesOutInAbout150Milliseconds) {
  const auto budget = Environment{}.checkpoint_budget;  // the product's 150 ms
  auto state = *start(test_config(), dir.path(), seams.environment(std::chrono::seconds(10), budget));
  ASSERT_TRUE(flush_state(*state));
  seams.files->stall();
  ASSERT_EQ(state->try_enqueue({{"kind", "e"}}, true), "queued");
  ASSERT_TRUE(seams.files->wait_until_blocked());
  const auto result = checkpoint_voice_start_in(*state, recording, recording, std::nullopt);
  EXPECT_EQ(result.status, "timed_out");
  EXPECT_FALSE(result.durable);
  EXPECT_GE(result.elapsed_ms, 150u);
  EXPECT_LT(result.elapsed_ms, 1000u);
  seams.files->release();
  ASSERT_TRUE(flush_state(*state));
  const auto checkpoints = traces("error", "voice_log_checkpoint");
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0]["level"], "WARN");
  EXPECT_EQ(checkpoints[0]["fields"]["checkpoint_status"], "timed_out");
  stop(*state);
}

TEST_F(ContextTest, AFailedWriteMakesTheCheckpointWriteFailed) {
  auto state = start_log();
  ASSERT_TRUE(flush_state(*state));
  seams.files->fail_with(ENOSPC, "error-");
  const auto result = checkpoint_voice_start_in(*state, recording, recording, std::nullopt);
  EXPECT_EQ(result.status, "write_failed");
  seams.files->fail_with(0);
  stop(*state);
}

TEST_F(ContextTest, WithoutARunningLogTheCheckpointIsDisabled) {
  const auto result = checkpoint_voice_start(recording, recording, std::nullopt);
  EXPECT_EQ(result.status, "disabled");
  EXPECT_FALSE(result.durable);
  EXPECT_EQ(result.elapsed_ms, 0u);
}

TEST_F(ContextTest, InterfaceEventsAreWrittenOnlyInModeJsonl) {
  for (auto mode : {config::DiagnosticsMode::Jsonl, config::DiagnosticsMode::Off}) {
    parlino::test::TempDir folder;
    auto state = *start(test_config(mode), folder.path(), seams.environment());
    record_ui_event_in(*state, "identity", "javascript_error");
    record_ui_event_in(*state, "identity", "error");
    record_ui_event_in(*state, "identity", "Unhandled_Rejection");
    ASSERT_TRUE(flush_state(*state));
    const auto events = with_kind(records(folder.path(), "error"), "ui_event");
    if (mode == config::DiagnosticsMode::Off) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["event"], "javascript_error");
      EXPECT_EQ(events[0]["account"], account_fingerprint("identity"));
      EXPECT_FALSE(events[0].contains("level"));
    }
    stop(*state);
  }
}

}  // namespace
}  // namespace parlino::development_log::test
