// The session metrics record and its report: first marks win, saturating counters and durations,
// the frozen record, the two report events in their order, and the capsule summary that follows.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "core/time.h"
#include "diagnostics/capsule_timing.h"
#include "diagnostics/report_guard.h"
#include "diagnostics/session_record.h"

namespace parlino::diagnostics {
namespace {

using namespace std::chrono_literals;
using M = Milestone;

// Field names of the performance event in output order, without the leading message. The
// comparison is exact, so a new field has to be added here at its position and the expected size
// raised with it.
constexpr std::string_view kPerformanceOrder[] = {
    "schema_version", "operation", "session_id", "app_version", "build_id", "outcome", "error_stage", "asr_status",
    "cleanup_status", "cleanup_source", "delivery_path", "delivery_reason", "delivery_strategy",
    "delivery_proof_failure", "failure", "audio_start_ms", "press_to_first_sample_ms", "first_packet_ms",
    "ws_ready_ms", "first_partial_ms", "recording_ms", "start_to_stop_ms", "stop_to_capture_stopped_ms",
    "audio_persist_ms", "lease_ms", "ws_connect_ms", "task_start_ms", "capture_to_first_packet_ms",
    "audio_drain_ms", "audio_ack_ms", "stop_to_audio_drained_ms", "stop_to_audio_acknowledged_ms",
    "audio_finalize_ms", "stop_to_finish_sent_ms", "finish_sent_to_asr_final_ms", "stop_to_asr_final_ms",
    "stop_to_asr_wait_end_ms", "asr_final_to_cleanup_start_ms", "cleanup_to_final_ms", "clean_ms",
    "stop_to_final_ms", "final_to_paste_ms", "delivery_ms", "delivery_attempt_ms", "delivery_to_paste_sent_ms",
    "paste_sent_to_delivery_end_ms", "post_delivery_finalize_ms", "stop_to_final_delivery_ms",
    "stop_to_paste_sent_ms", "stop_to_session_end_ms", "stop_to_foreground_timeout_ms", "stop_to_late_result_ms",
    "microphone_start_ms", "microphone_stop_ms", "session_setup_ms", "audio_save_attempt_ms",
    "audio_save_join_wait_ms", "client_clean_ms", "direct_delivery_ms", "modifier_wait_ms", "target_revalidate_ms",
    "clipboard_prepare_ms", "clipboard_restore_ms", "paste_send_ms", "paste_settle_wait_ms", "insert_verify_ms",
    "clipboard_copy_ms", "permit_hit", "audio_duration_ms", "pcm_samples_sent", "pcm_samples_queued",
    "pcm_samples_acknowledged", "pcm_frames_sent", "pcm_frames_queued", "audio_backlog_peak_samples",
    "audio_inflight_peak_samples", "audio_window_wait_ms", "audio_write_wait_ms", "audio_sendable_idle_ms",
    "audio_ack_wait_ms", "audio_ack_gap_max_ms", "audio_ack_stall_count", "audio_discontinuity_count",
    "last_audio_gap_ms", "voice_transport_reconnects", "voice_replay_count", "finish_source_seal_count"};

// The same for the terminal event. Several names occur in both lists, and the report test writes
// values under every name of each.
constexpr std::string_view kTerminalOrder[] = {
    "schema_version", "operation", "session_id", "task_id", "recording_id", "operation_id", "parent_task_id",
    "attempt", "outcome", "checkpoint_durable", "checkpoint_status", "checkpoint_elapsed_ms", "error_stage",
    "error_site", "failure", "stop_reason", "asr_status", "cleanup_status", "delivery_method", "delivery_path",
    "delivery_reason", "delivery_strategy", "delivery_proof_failure", "insert_preflight", "insert_preflight_reason",
    "insert_control_type", "insert_verify", "insert_verify_reason", "audio_save_status", "captured_audio",
    "asr_final_received", "cleanup_final_received", "audio_saved", "delivery_completed", "elapsed_ms",
    "pcm_samples_captured", "pcm_samples_retained", "pcm_samples_enqueued", "pcm_chunks_enqueued",
    "capture_callback_count", "capture_callback_error_count", "capture_fatal_error_count",
    "capture_error_kinds_mask", "capture_queue_closed_count", "capture_discontinuity_count",
    "capture_callback_gap_max_ms", "last_capture_error_kind", "replay_samples_enqueued", "replay_chunks_enqueued",
    "replay_samples_locally_retained", "replay_chunks_locally_retained", "pcm_samples_sent",
    "pcm_samples_acknowledged", "transport_failure_site", "transport_error_kind", "transport_phase", "server_code",
    "provider_error_code", "provider_error_class", "server_failure_stage", "failure_code", "failure_stage",
    "failure_retryable", "failure_phase", "correlation_id", "provider_request_id", "provider_status",
    "failure_cause", "transport_ws_close_code", "client_connection_id", "transport_socket_epoch",
    "transport_tcp_read_bytes", "transport_tcp_write_bytes", "transport_writer_received_bytes",
    "transport_sink_queued_bytes", "transport_local_flushed_bytes", "transport_acknowledged_samples"};

std::vector<std::string> names_of(const log::Event& e) {
  // The message is not among the event's fields, so it is put in front by hand to count as the
  // first name.
  std::vector<std::string> names{"message"};
  for (const auto& f : e.fields) names.push_back(f.name);
  return names;
}

std::optional<std::string> field(const log::Event& e, std::string_view name) {
  // Values are compared as text, whatever their type. An absent field gives nullopt, so
  // EXPECT_FALSE on the result means "not emitted" and not the text "false".
  const auto* v = e.field(name);
  return v ? std::optional(v->to_string()) : std::nullopt;
}

// The events of one session's report, by message.
struct Report {
  std::vector<log::Event> performance, terminal;
};
// Keeps only the events that carry the given session id, since a capture can also hold events of
// other sessions or with no session at all. The events are copied, so the result does not depend
// on the capture afterwards.
Report report_of(const log::Capture& capture, std::string_view session) {
  Report r;
  for (const auto& e : capture.events()) {
    if (!e.field("session_id") || e.field("session_id")->to_string() != session) continue;
    if (e.message == kSessionPerformanceMessage) r.performance.push_back(e);
    if (e.message == kVoiceTerminalMessage) r.terminal.push_back(e);
  }
  return r;
}

TEST(SessionRecord, TheFirstMarkWinsAndOnlyTheThreeAudioDeliveryMarksAreCleared) {
  const auto t0 = rt::Clock::now();
  SessionRecord record("s-marks", t0);
  log::Capture capture;
  // Walks all 27 milestones by number, which ties the test to the enum's order: inserting one in
  // the middle shifts 17, 18 and 19 below.
  for (int n = 0; n <= 26; ++n) record.mark(static_cast<M>(n), t0 + 10ms);
  record.mark(M::Stop, t0 + 1ms);  // earlier, still ignored
  record.clear_audio_delivery_marks();
  for (int n = 0; n <= 26; ++n) {
    const auto m = static_cast<M>(n);
    // Each mark is checked before it is set again in the same pass. The second mark can land only
    // on the three cleared ones; the rest keep t0+10 ms.
    EXPECT_EQ(record.has_mark(m), !(n == 17 || n == 18 || n == 19)) << n;
    record.mark(m, t0 + 20ms);
  }
  record.report();
  const auto r = report_of(capture, "s-marks");
  ASSERT_EQ(r.performance.size(), 1u);
  // Stop kept t0+10 ms; AudioDrained came back at t0+20 ms.
  EXPECT_EQ(field(r.performance[0], "start_to_stop_ms"), "10");
  EXPECT_EQ(field(r.performance[0], "stop_to_audio_drained_ms"), "10");
  // Both marks are at t0+10 ms. A time of zero is emitted; only a negative one is left out.
  EXPECT_EQ(field(r.performance[0], "stop_to_capture_stopped_ms"), "0");
}

TEST(SessionRecord, CountersAndDurationsAddUpAndSaturate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  SessionRecord record("s-sat", rt::Clock::now());
  log::Capture capture;
  record.increment("permit_hit", 2);  // from an absent counter
  // Unchecked, adding 5 to the maximum less one would wrap round to 3. The counter has to stop at
  // the maximum.
  record.increment("pcm_samples_sent", kMax - 1);
  record.increment("pcm_samples_sent", 5);
  record.count("pcm_frames_sent", 9);
  record.count("pcm_frames_sent", 4);  // the last write wins
  // The parts are added at full precision and cut to milliseconds once: 1500 and 2600 us make 4100
  // us, so 4 ms. Cutting each part first would give 3.
  record.add_stage_duration("paste_send_ms", 1500us);
  record.add_stage_duration("paste_send_ms", 2600us);
  // One nanosecond below the largest duration, so adding an hour would overflow the signed count,
  // which is undefined behaviour. The sum must stay at the largest duration.
  record.add_stage_duration("insert_verify_ms", rt::Clock::duration::max() - 1ns);
  record.add_stage_duration("insert_verify_ms", 1h);
  record.report();
  const auto report_e = report_of(capture, "s-sat");
  const auto& e = report_e.performance.at(0);
  EXPECT_EQ(field(e, "permit_hit"), "2");
  EXPECT_EQ(field(e, "pcm_samples_sent"), std::to_string(kMax));
  EXPECT_EQ(field(e, "pcm_frames_sent"), "4");
  EXPECT_EQ(field(e, "paste_send_ms"), "4");
  EXPECT_EQ(field(e, "insert_verify_ms"), std::to_string(parlino::whole_ms(rt::Clock::duration::max())));
}

TEST(SessionRecord, AfterTheReportWritersChangeNothingAndReadersStillRead) {
  const auto t0 = rt::Clock::now();
  auto metrics = new_session_metrics("s-frozen", t0);
  log::Capture capture;
  metrics.label("outcome", "completed");
  metrics.mark(M::Stop, t0 + 5ms);
  // The first report freezes the record. Every writer called from here on has to be harmless,
  // because callers may still hold the metrics when the session is over.
  metrics.report();
  {
    // The timer both starts and ends after the freeze, so its scope ends on a record that takes no
    // more durations.
    auto timer = metrics.time("paste_send_ms");
  }
  metrics.label("outcome", "late");
  metrics.remove_label("error_stage");
  metrics.count("permit_hit", 1);
  metrics.increment("attempt", 1);
  metrics.mark(M::AsrFinal, t0);
  metrics.clear_audio_delivery_marks();
  metrics.set_delivery_evidence_supported(true);
  metrics.report();

  EXPECT_EQ(metrics.label_value("outcome"), "completed");
  // The removal came after the report, so the initial label is still there.
  EXPECT_EQ(metrics.label_value("error_stage"), "none");
  EXPECT_TRUE(metrics.has_mark(M::Stop));
  // AsrFinal had no mark before the report, so a late mark would show here; first-mark-wins alone
  // could not hide it.
  EXPECT_FALSE(metrics.has_mark(M::AsrFinal));
  EXPECT_TRUE(metrics.delivery_evidence_supported());
  const auto r = report_of(capture, "s-frozen");
  EXPECT_EQ(r.performance.size(), 1u) << "a second report emits nothing";
  EXPECT_EQ(r.terminal.size(), 1u);
}

TEST(SessionRecord, TheReportHasBothEventsInTheirOrder) {
  const auto t0 = rt::Clock::now();
  SessionRecord record("11111111-1111-4111-8111-111111111111", t0);
  log::Capture capture;
  // Every milestone in the order a session reaches them, a millisecond apart.
  constexpr M kOrder[] = {M::LeaseStart,   M::LeaseReady,   M::WsConnectStart, M::WsConnected,  M::TaskStart,
                          M::WsReady,      M::AudioStart,   M::FirstPacket,    M::FirstPartial, M::Stop,
                          M::CaptureStopped, M::AudioSaved, M::AudioDrained,   M::AudioAcknowledged, M::FinishSent,
                          M::AsrFinal,     M::CleanupStart, M::Final,          M::CleanupFinal, M::DeliveryStart,
                          M::PasteSent,    M::DeliveryEnd,  M::DeliveryCompleted, M::AsrWaitEnd, M::ForegroundTimeout,
                          M::LateResult};
  // Distinct stamps make each difference traceable: LeaseStart is at 1 ms and LeaseReady at 2 ms,
  // so lease_ms is 1, and AudioStart, seventh in the list, gives audio_start_ms 7.
  for (std::size_t i = 0; i < std::size(kOrder); ++i) record.mark(kOrder[i], t0 + std::chrono::milliseconds(i + 1));
  record.mark(M::SessionEnd, t0 + 100ms);
  // Every name is written as a counter, a duration and a label, so each field finds a value
  // whichever kind it is read from. Writing too much is harmless: a name the report does not look
  // up as that kind has no effect.
  for (auto name : kPerformanceOrder) record.count(name, 7);
  for (auto name : kTerminalOrder) record.count(name, 7);
  for (auto name : kPerformanceOrder) record.add_stage_duration(name, 3ms);
  for (auto name : kPerformanceOrder) record.label(name, "x");
  for (auto name : kTerminalOrder) record.label(name, "x");
  // Two of these labels feed fields with other names: failure_kind appears as "failure" and
  // capture_error_kind as "last_capture_error_kind". The "y" tells them from the "x" written under
  // the field names. For recording_id it replaces the "x", as the last label wins.
  for (auto name : {"failure_kind", "capture_error_kind", "recording_id"}) record.label(name, "y");
  record.report();

  const auto r = report_of(capture, "11111111-1111-4111-8111-111111111111");
  ASSERT_EQ(r.performance.size(), 1u);
  ASSERT_EQ(r.terminal.size(), 1u);
  const auto& perf = r.performance[0];
  const auto& term = r.terminal[0];
  std::vector<std::string> perf_expected{"message"}, term_expected{"message"};
  perf_expected.insert(perf_expected.end(), std::begin(kPerformanceOrder), std::end(kPerformanceOrder));
  term_expected.insert(term_expected.end(), std::begin(kTerminalOrder), std::end(kTerminalOrder));
  // Comparing whole lists catches a missing, an extra and a moved field alike.
  EXPECT_EQ(names_of(perf), perf_expected);
  // The expected list comes from the table above, so the fixed size catches an accidental edit of
  // that table. It counts the message too: 87 names and one more.
  EXPECT_EQ(perf_expected.size(), 88u);
  EXPECT_EQ(names_of(term), term_expected);
  EXPECT_EQ(term_expected.size(), 78u);

  EXPECT_EQ(perf.level, log::Level::Info);
  EXPECT_EQ(perf.target, kDiagnosticsTarget);
  // The report sets the schema version and the operation itself; the 7 and "x" written under these
  // names must not get through.
  EXPECT_EQ(field(perf, "schema_version"), "5");
  EXPECT_EQ(field(perf, "operation"), "session_performance");
  // Spelled out here, so this line has to change whenever the reported version does.
  EXPECT_EQ(field(perf, "app_version"), "0.1.20");
  EXPECT_EQ(field(perf, "failure"), "y");
  EXPECT_EQ(field(perf, "audio_start_ms"), "7");
  EXPECT_EQ(field(perf, "lease_ms"), "1");
  EXPECT_EQ(field(perf, "post_delivery_finalize_ms"), "78");  // DeliveryEnd (22 ms) to SessionEnd (100 ms)
  // The duration of 3 ms is shown, not the counter of 7 stored under the same name.
  EXPECT_EQ(field(perf, "paste_send_ms"), "3");
  EXPECT_EQ(field(term, "schema_version"), "1");
  // Always the session id here, although a task_id label of "x" was written. The recording id, by
  // contrast, does follow its label.
  EXPECT_EQ(field(term, "task_id"), "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(field(term, "recording_id"), "y");
  // The counter holds 7, and any value above zero reads as true.
  EXPECT_EQ(field(term, "checkpoint_durable"), "true");
  EXPECT_EQ(field(term, "captured_audio"), "true");
  // Measured from the record's start to SessionEnd, which was marked at 100 ms.
  EXPECT_EQ(field(term, "elapsed_ms"), "100");
  EXPECT_EQ(field(term, "last_capture_error_kind"), "y");
}

TEST(SessionRecord, ARecordNobodyWroteShowsTheInitialLabelsAndLeavesTheRestOut) {
  SessionRecord record("s-empty", rt::Clock::now());
  log::Capture capture;
  record.report();
  const auto r = report_of(capture, "s-empty");
  const auto& perf = r.performance.at(0);
  const auto& term = r.terminal.at(0);
  // The full list of names also proves what is absent: no time, counter or delivery detail is
  // emitted as zero or as empty text when nothing was recorded.
  EXPECT_EQ(names_of(perf),
            (std::vector<std::string>{"message", "schema_version", "operation", "session_id", "app_version", "build_id",
                                      "outcome", "error_stage", "asr_status", "cleanup_status", "cleanup_source",
                                      "delivery_path"}));
  EXPECT_EQ(field(perf, "outcome"), "aborted");
  EXPECT_EQ(field(perf, "error_stage"), "none");
  EXPECT_EQ(field(perf, "asr_status"), "not_started");
  EXPECT_EQ(field(perf, "cleanup_status"), "not_started");
  EXPECT_EQ(field(perf, "cleanup_source"), "not_started");
  EXPECT_EQ(field(perf, "delivery_path"), "none");
  EXPECT_EQ(field(term, "delivery_method"), "none");
  // With no label of its own, the recording id falls back to the session id.
  EXPECT_EQ(field(term, "recording_id"), "s-empty");
  EXPECT_EQ(field(term, "task_id"), "s-empty");
  EXPECT_EQ(field(term, "captured_audio"), "false");
  EXPECT_EQ(field(term, "asr_final_received"), "false");
  // Unknown and false differ here: captured_audio reads "false" with no data, but a checkpoint
  // nobody counted is left out, and so is the elapsed time without a SessionEnd mark.
  EXPECT_FALSE(field(term, "checkpoint_durable"));
  EXPECT_FALSE(field(term, "elapsed_ms"));
}

TEST(SessionRecord, CheckpointDurableAndCapturedAudioFollowTheirCounters) {
  struct Case {
    std::optional<std::uint64_t> value;
    std::optional<std::string> durable;
    std::string captured;
  };
  // The two fields part ways only in the first case: without a counter one is absent and the other
  // "false". A stored zero gives "false" for both, and 42 shows that the value is a flag and not
  // limited to 1.
  const Case cases[] = {{std::nullopt, std::nullopt, "false"}, {0, "false", "false"}, {1, "true", "true"},
                        {42, "true", "true"}};
  int n = 0;
  for (const auto& c : cases) {
    // A separate session id per case, so the report picked out below can only be this case's own.
    const std::string id = "s-checkpoint-" + std::to_string(n++);
    SessionRecord record(id, rt::Clock::now());
    log::Capture capture;
    if (c.value) {
      record.count("checkpoint_durable", *c.value);
      record.count("pcm_samples_captured", *c.value);
    }
    record.report();
    const auto report_term = report_of(capture, id);
  const auto& term = report_term.terminal.at(0);
    EXPECT_EQ(field(term, "checkpoint_durable"), c.durable) << id;
    EXPECT_EQ(field(term, "captured_audio"), c.captured) << id;
  }
}

TEST(SessionRecord, ATimeWhoseLaterMilestoneCameFirstIsLeftOut) {
  const auto t0 = rt::Clock::now();
  SessionRecord record("s-negative", t0);
  log::Capture capture;
  // Stop at 50 ms and CaptureStopped at 40 ms would give -10 ms, which is left out and not clamped
  // to zero.
  record.mark(M::Stop, t0 + 50ms);
  record.mark(M::CaptureStopped, t0 + 40ms);
  record.mark(M::AudioStart, t0 - 5ms);  // before the start
  record.report();
  const auto report_perf = report_of(capture, "s-negative");
  const auto& perf = report_perf.performance.at(0);
  EXPECT_FALSE(field(perf, "stop_to_capture_stopped_ms"));
  EXPECT_FALSE(field(perf, "audio_start_ms"));
  // From AudioStart at -5 ms to CaptureStopped at 40 ms. A mark before the start loses only the
  // times that come out negative and still serves in the others.
  EXPECT_EQ(field(perf, "recording_ms"), "45");
  EXPECT_EQ(field(perf, "start_to_stop_ms"), "50");
}

TEST(SessionRecord, WithInfoEventsDisabledTheReportEmitsNothingAndStillFreezes) {
  // The report's events are at info level, so this filter drops them. The record must freeze all
  // the same, or its state would depend on the log settings.
  log::Capture capture("warn");
  auto metrics = new_session_metrics("s-quiet", rt::Clock::now());
  metrics.report();
  metrics.label("outcome", "completed");
  // The label written after the report was ignored, so the initial value still stands.
  EXPECT_EQ(metrics.label_value("outcome"), "aborted");
  EXPECT_TRUE(capture.events().empty());
}

TEST(SessionRecord, FinalAndDeliveryMarksReachTheCurrentTimingOfTheSameSessionOnly) {
  log::Capture capture;
  const auto t0 = rt::Clock::now();
  // Started before any mark, since marks are passed on to the timing that is current at that
  // moment.
  auto timing = CapsuleTiming::begin("s-forward", t0);
  auto metrics = new_session_metrics("s-forward", t0);
  auto other = new_session_metrics("s-other", t0);
  // Another session's mark: "delivery_start" must not show up in this timing's stages.
  other.mark(M::DeliveryStart, t0);
  // Final and AsrFinal both map to the stage "asr_final", and a stage is logged once. Three marks
  // therefore leave one entry, followed by the one for DeliveryEnd.
  metrics.mark(M::Final, t0);
  metrics.mark(M::Final, t0);
  metrics.mark(M::AsrFinal, t0);  // the same stage: already recorded
  metrics.mark(M::DeliveryEnd, t0);
  std::vector<std::string> stages;
  for (const auto& e : capture.with_message("capsule stage")) stages.push_back(e.field("stage")->to_string());
  EXPECT_EQ(stages, (std::vector<std::string>{"asr_final", "delivery_end"}));
}

TEST(SessionRecord, TheGuardsReportIsFollowedByOneCapsuleSummaryAbout800msLater) {
  // With a paused clock and no automatic advance, time moves only through the advance calls below,
  // so the delay can be tested to the millisecond without real waiting.
  rt::Runtime runtime({.start_paused = true, .auto_advance = false});
  rt::CurrentRuntime current(runtime);
  log::Capture capture;
  // Read after the runtime is made current, so that the start time comes from the paused clock;
  // the elapsed time of exactly 800 ms relies on that.
  const auto t0 = rt::Clock::now();
  auto timing = CapsuleTiming::begin("s-summary", t0);
  auto metrics = new_session_metrics("s-summary", t0);
  constexpr std::string_view kStages[] = {
      "hotkey_press", "recording_start", "capsule_shown", "end_action", "finish_active", "commit_pending_done",
      "microphone_stopped", "show_processing_finalizing", "processing_ui_applied", "asr_final", "delivery_start",
      "paste_sent", "delivery_end", "success_or_copied", "large_capsule_hidden", "mini_capsule_shown"};
  // Only end_action gets a source, and the summary shows that source as its stop_reason.
  for (auto stage : kStages)
    timing.stage_with_source(stage, stage == "end_action" ? std::optional<std::string_view>("shortcut_up")
                                                          : std::nullopt);
  { SessionReportGuard guard(metrics); }
  // The session report is already there when the guard's scope has ended, before any time has
  // passed. Only the summary waits.
  EXPECT_EQ(report_of(capture, "s-summary").performance.size(), 1u);
  // One millisecond short of the delay nothing may appear; the next advance reaches 800 ms and
  // brings the summary.
  runtime.block_on(rt::advance(799ms));
  EXPECT_TRUE(capture.with_message("capsule timing summary").empty());
  runtime.block_on(rt::advance(1ms));
  auto summaries = capture.with_message("capsule timing summary");
  ASSERT_EQ(summaries.size(), 1u);
  // The names are read from the fields directly, so the message is not in this list, unlike in
  // names_of. Each stage adds one "_ms" field in the order it was recorded.
  std::vector<std::string> expected{"operation", "task_id", "stage", "stop_reason"};
  for (auto stage : kStages) expected.push_back(std::string(stage) + "_ms");
  expected.push_back("elapsed_ms");
  std::vector<std::string> names;
  for (const auto& f : summaries[0].fields) names.push_back(f.name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(field(summaries[0], "stop_reason"), "shortcut_up");
  EXPECT_EQ(field(summaries[0], "task_id"), "s-summary");
  EXPECT_EQ(field(summaries[0], "elapsed_ms"), "800");
  // Well past the delay the count is still one, so the summary is not repeated.
  runtime.block_on(rt::advance(2s));
  EXPECT_EQ(capture.with_message("capsule timing summary").size(), 1u);
}

}  // namespace
}  // namespace parlino::diagnostics
