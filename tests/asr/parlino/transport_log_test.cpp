#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attempt_fixture.h"
#include "core/log.h"

namespace parlino::asr::parlino {
namespace {

using namespace test_support;

// The capture is searched by these texts, so they have to follow the wording of the logging code.
constexpr std::string_view kSocketRecord = "ASR local writer and socket checkpoint";
constexpr std::string_view kProgressRecord = "ASR connection progress checkpoint";

// Keeps the logged order, so a comparison with a list pins the order of the fields as well as
// their presence.
std::vector<std::string> names(const log::Event& e) {
  std::vector<std::string> out;
  for (const auto& f : e.fields) out.push_back(f.name);
  return out;
}

// The marker keeps a missing field apart from an empty one. Fields such as server_code are
// expected to be present with an empty value, and would otherwise pass when absent.
std::string field(const log::Event& e, std::string_view name) {
  const log::FieldValue* f = e.field(name);
  return f ? f->to_string() : "<absent>";
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Turns every value into text, so numbers, booleans and strings can be compared in one list.
Fields logged(const log::Event& e) {
  Fields out;
  for (const auto& f : e.fields) out.emplace_back(f.name, f.value.to_string());
  return out;
}

// The named fields as the record logged them, for values the test cannot know.
Fields as_logged(const log::Event& e, std::initializer_list<std::string_view> names) {
  // A name the record lacks still yields an entry, with the value "<absent>". The expected list is
  // then longer than the logged one, so a vanished field fails in expect_same even though its
  // value is taken from the record.
  Fields out;
  for (auto name : names) out.emplace_back(name, field(e, name));
  return out;
}

// The leading fields of both records at the end of the dictation's one connection.
Fields identity(std::string operation) {
  // The operation is what differs between the two records. The epochs and generation are those of
  // a finished dictation; at connection_started local_epoch is still 0.
  return {{"operation", std::move(operation)}, {"task_id", kAttemptTask}, {"recording_id", "rec"},
          {"client_connection_id", "conn-1"},  {"socket_epoch", "1"},      {"local_epoch", "1"},
          {"generation", "1"}};
}

// Compares by position, so a field that is missing, added or moved shifts the ones after it. A
// size mismatch does not stop the loop: the first differing index then shows where the lists part.
void expect_same(const Fields& logged, const Fields& expected) {
  EXPECT_EQ(logged.size(), expected.size());
  for (std::size_t i = 0; i < std::min(logged.size(), expected.size()); ++i)
    EXPECT_EQ(logged[i], expected[i]) << "field " << i;
}

// Looks fields up by name and ignores their order and any others, for tests that care about a few
// values.
void expect_fields(const log::Event& e, const Fields& fields) {
  for (const auto& [name, value] : fields) EXPECT_EQ(field(e, name), value) << name;
}

std::vector<std::string> checkpoints(const std::vector<log::Event>& records) {
  std::vector<std::string> out;
  for (const auto& e : records) out.push_back(field(e, "progress_event"));
  return out;
}

// Returns the first record of that checkpoint, by reference into the given vector, which has to
// outlive its use.
const log::Event& at(const std::vector<log::Event>& records, std::string_view checkpoint) {
  for (const auto& e : records)
    if (field(e, "progress_event") == checkpoint) return e;
  // Static because a reference to it is returned. It has no fields, so after the recorded failure
  // later lookups read "<absent>" and fail as ordinary expectations instead of crashing.
  static const log::Event none{log::Level::Error, "", "", {}};
  ADD_FAILURE() << "no checkpoint " << checkpoint;
  return none;
}

// Server heartbeats ahead of `ready`: progress of this connection, of another one, and unreadable.
std::vector<std::string> heartbeats() {
  // The doubled braces are literal braces to fmt. The progress argument is inserted as raw JSON,
  // so it has to be a complete object.
  const auto pong = [](std::string progress) {
    return fmt::format(R"({{"type":"pong","task_id":"{}","generation":0,"audio_progress":{}}})", kAttemptTask,
                       progress);
  };
  // In this order they lead to server_progress, server_progress_stale and server_progress_invalid.
  // The first matches the connection id conn-1, the second names conn-0, and the third has text
  // where a number belongs. All three count as received pongs, hence heartbeat_pong_received is 3.
  return {pong(R"({"client_connection_id":"conn-1","connection_seq":3,"generation":1,"decoded_samples":1600,)"
               R"("stage":"decoding","provider_ready":true})"),
          pong(R"({"client_connection_id":"conn-0","connection_seq":9})"), pong(R"({"connection_seq":"x"})")};
}

// Paused time that nothing moves: no ping or periodic report joins the records, while the
// sockets work in real time.
class TransportLogTest : public AttemptTest {
 protected:
  // With the clock held still, elapsed, idle and wait times can be expected to be exactly 0.
  TransportLogTest() : AttemptTest({.start_paused = true, .auto_advance = false}) {}

  // One dictation of 16001 samples (ten full frames and one of a single sample) to its final. With
  // `capture_open_until_sent`, the capture ends once the service holds the ten full frames, so the
  // last frame and the one finish follow them: the final cannot overtake an audio write.
  void dictate(bool capture_open_until_sent = false) {
    // The script is queued before the attempt starts, so that the connection it opens is served by
    // it.
    service_.enqueue(scripted([](test::SpeechScript& s) { s.after_start = heartbeats(); }));
    // By default the capture has already ended when the attempt begins, which is why capture_eof
    // appears among the first checkpoints and a finish may be submitted before ready.
    SessionContext ctx = context(16001, !capture_open_until_sent);
    // Declared after ctx, so it is destroyed and joined first, also when an assertion below
    // returns early. The thread uses ctx by reference and must not outlive it.
    std::jthread ender;
    if (capture_open_until_sent)
      ender = std::jthread([&] {
        // 16000 samples are the ten full frames. The one remaining sample stays unsent until the
        // capture ends.
        EXPECT_TRUE(service_.wait_for_audio(kAttemptTask, 16000, std::chrono::seconds(60)));
        ctx.source->update([](Source& s) {
          // Uses the runtime's clock, the paused one, so the end of the capture adds no elapsed
          // time to the records.
          s.capture_ended_at = rt::Clock::now();
          return 0;
        });
      });
    auto result = run(attempt(ctx, permit(service_.endpoint("s1"))));
    // A failed assertion leaves dictate but not the calling test, which then finds both vectors
    // empty.
    ASSERT_TRUE(result) << result.error().report();
    ASSERT_TRUE(service_.wait_for_ended(1));
    socket_ = capture_.with_message(kSocketRecord);
    progress_ = capture_.with_message(kProgressRecord);
  }

  // The progress records of a successful run are written at Info level, so a higher threshold
  // would lose them.
  log::Capture capture_{"info"};
  test::SpeechStandIn service_;
  std::vector<log::Event> socket_, progress_;
};

// The exact sequence varies between runs because writes and reads race. The test therefore fixes
// the first four checkpoints and the last, the number of times each may occur, and the order of
// those pairs that depend on each other.
TEST_F(TransportLogTest, EveryCheckpointOfADictationIsWrittenOnceInItsPlace) {
  dictate();
  const auto events = checkpoints(progress_);
  EXPECT_EQ(checkpoints(socket_), events) << "each checkpoint writes both records";
  // A finish submitted before `ready` (capture had ended) is submitted again after it, as `ready`
  // restarts the stream; each may or may not be taken back before the final ends the connection.
  const auto finishes = std::ranges::count(events, "finish_submitted");
  const auto flushed = std::ranges::count(events, "finish_flushed");
  EXPECT_TRUE(finishes == 1 || finishes == 2) << finishes;
  EXPECT_LE(flushed, finishes);
  // These must occur exactly once in any run. The finish checkpoints are left out because their
  // number depends on when ready arrives.
  const std::vector<std::string> once = {
      "connection_started",  "handshake_accepted",    "start_submitted",     "capture_eof",
      "start_flushed",       "server_progress",       "server_progress_stale", "server_progress_invalid",
      "ready",               "first_audio_submitted", "first_audio_flushed", "first_audio_ack",
      "asr_final",           "completed"};
  for (const auto& name : once) EXPECT_EQ(std::ranges::count(events, name), 1) << name;
  // Catches a checkpoint that is not named here. With 14 names, two finishes submitted and one
  // flushed, there must be 17 records in total.
  EXPECT_EQ(events.size(), once.size() + finishes + flushed) << fmt::format("{}", fmt::join(events, " "));
  // Stops the test before begin() + 4 could run past the end of a shorter list.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(std::vector(events.begin(), events.begin() + 4),
            (std::vector<std::string>{"connection_started", "handshake_accepted", "start_submitted", "capture_eof"}));
  EXPECT_EQ(events.back(), "completed");
  // Gives the index of the first match, or the list's size when there is none. A missing later
  // event would thus pass as being after the earlier one, which the counts above rule out.
  const auto pos = [&](std::string_view name) { return std::ranges::find(events, name) - events.begin(); };
  const auto last = [&](std::string_view name) {
    // Searches from the back. base() points one past the match, so one is taken off: a name at
    // indexes 1 and 4 gives base 5 and a result of 4.
    return std::ranges::find(events.rbegin(), events.rend(), name).base() - 1 - events.begin();
  };
  // The last finish is compared, since an earlier one may have been submitted before ready and so
  // before any audio.
  EXPECT_LT(pos("first_audio_flushed"), last("finish_submitted"));
  if (flushed > 0) {
    EXPECT_LT(pos("finish_submitted"), pos("finish_flushed"));
  }
  // A partial order. The flush and the acknowledgement of the first audio frame are each tied to
  // its submission but not to each other, because the service may answer before the local flush is
  // recorded.
  for (auto [before, after] : {std::pair{"server_progress", "server_progress_stale"},
                               {"server_progress_stale", "server_progress_invalid"},
                               {"start_submitted", "start_flushed"},
                               {"ready", "first_audio_submitted"},
                               {"first_audio_submitted", "first_audio_flushed"},
                               {"first_audio_submitted", "first_audio_ack"},
                               {"asr_final", "completed"}})
    EXPECT_LT(pos(before), pos(after)) << before << " before " << after;
  for (const auto& e : progress_) EXPECT_EQ(e.level, log::Level::Info);
}

TEST_F(TransportLogTest, WriterAndSocketRecordFieldByField) {
  dictate();
  const auto connection = service_.connections().at(0);
  // The service answers every finish; the client reads up to the first final.
  std::uint64_t text_in = 0, audio_bytes = 0, frames_out = 0, bytes_out = 0, last_out_bytes = 0;
  bool final_read = false;
  // inbound is seen from the service: those frames are the client's writes, the others are what
  // the client may read.
  for (const auto& f : connection.frames) {
    if (!f.inbound && f.text && !final_read) {
      ++text_in;
      // The final is counted before the flag is set, so text_in includes it and leaves out any
      // answer that follows.
      final_read = f.payload.find(R"("type":"final")") != std::string::npos;
    }
    if (f.inbound) {
      ++frames_out;
      bytes_out += f.payload.size();
      last_out_bytes = f.payload.size();
      if (!f.text) audio_bytes += f.payload.size();
    }
  }
  ASSERT_EQ(audio_bytes, 16001u * 2 + 11 * 12);

  const log::Event& started = at(socket_, "connection_started");
  // Some fields are absent until they have something to report: the first and last audio
  // positions, the heartbeat idle time and the probe age. The record of a finished dictation has
  // more fields than this one.
  EXPECT_EQ(names(started),
            (std::vector<std::string>{
                "operation", "task_id", "recording_id", "client_connection_id", "socket_epoch", "local_epoch",
                "generation", "progress_event", "transport_phase", "last_incoming_kind", "last_server_event",
                "incoming_text_frames", "incoming_binary_frames", "incoming_ping_frames", "incoming_pong_frames",
                "heartbeat_ping_flushed", "heartbeat_pong_received", "outcome", "audio_submitted_bytes",
                "audio_local_flushed_bytes", "pending_write_start_sample", "pending_write_bytes", "writer_stage",
                "binary_writer_received_frames", "binary_writer_received_bytes", "binary_sink_queued_frames",
                "binary_sink_queued_bytes", "binary_local_flushed_frames", "binary_local_flushed_bytes",
                "writer_received_frames", "writer_received_bytes", "sink_queued_frames", "sink_queued_bytes",
                "local_flushed_frames", "local_flushed_bytes", "queue_wait_ms", "tcp_read_bytes", "tcp_write_bytes",
                "tcp_read_calls", "tcp_write_calls", "tcp_read_pending", "tcp_write_pending", "tcp_read_errors",
                "tcp_write_errors", "tcp_eof_count", "tcp_read_observed", "tcp_write_observed", "tcp_read_idle_ms",
                "tcp_write_idle_ms"}));
  expect_fields(started,
                {{"local_epoch", "0"}, {"transport_phase", "connect_handshake"}, {"tcp_read_observed", "false"}});

  // The first audio frame, pending when its checkpoint is written.
  const log::Event& first = at(socket_, "first_audio_submitted");
  // 3212 bytes are 1600 samples of two bytes plus the 12-byte header. Submitted and pending bytes
  // are equal because nothing has been flushed yet.
  expect_fields(first, {{"audio_first_start_sample", "0"},
                        {"audio_first_end_sample", "1600"},
                        {"pending_write_start_sample", "0"},
                        {"pending_write_bytes", "3212"},
                        {"audio_submitted_bytes", "3212"}});

  const log::Event& done = at(socket_, "completed");
  // The final may be read before the last finish write is taken back.
  const bool finish_pending = field(at(progress_, "completed"), "pending_write_kind") == "finish";
  // Or the last finish frame is still being flushed: the service has it, the local count not yet.
  const bool last_in_flight = field(done, "writer_stage") == "sink_flush";
  // A frame still in the sink is already counted as received and queued, so just the local flush
  // totals lag by one frame. If the service read 13 frames, the record shows 12 flushed.
  const std::uint64_t flushed_frames = frames_out - (last_in_flight ? 1 : 0);
  const std::uint64_t flushed_bytes = bytes_out - (last_in_flight ? last_out_bytes : 0);
  // The list is built in the order of the record's fields, since expect_same compares by position.
  Fields expected = identity("asr_socket_progress");
  // The audio totals are the same whichever way the finish race went, as the audio is flushed
  // before the final is read. A pending finish shows up in its start sample, 16001, while its byte
  // count stays 0.
  expected.insert(expected.end(), {
      {"progress_event", "completed"},
      {"transport_phase", "terminal"},
      {"last_incoming_kind", "text"},
      {"last_server_event", "final"},
      {"incoming_text_frames", std::to_string(text_in)},
      {"incoming_binary_frames", "0"},
      {"incoming_ping_frames", "0"},
      {"incoming_pong_frames", "0"},
      {"heartbeat_ping_flushed", "0"},
      {"heartbeat_pong_received", "3"},
      {"heartbeat_received_idle_ms", "0"},
      {"outcome", "observed"},
      {"audio_first_start_sample", "0"},
      {"audio_first_end_sample", "1600"},
      {"audio_last_submitted_end_sample", "16001"},
      {"audio_last_submitted_generation", "1"},
      {"audio_last_flushed_end_sample", "16001"},
      {"audio_last_flushed_generation", "1"},
      {"audio_submitted_bytes", std::to_string(audio_bytes)},
      {"audio_local_flushed_bytes", std::to_string(audio_bytes)},
      {"pending_write_start_sample", finish_pending ? "16001" : "0"},
      {"pending_write_bytes", "0"},
      {"writer_stage", last_in_flight ? "sink_flush" : "flush_completed"},
      {"binary_writer_received_frames", "11"},
      {"binary_writer_received_bytes", std::to_string(audio_bytes)},
      {"binary_sink_queued_frames", "11"},
      {"binary_sink_queued_bytes", std::to_string(audio_bytes)},
      {"binary_local_flushed_frames", "11"},
      {"binary_local_flushed_bytes", std::to_string(audio_bytes)},
      {"writer_received_frames", std::to_string(frames_out)},
      {"writer_received_bytes", std::to_string(bytes_out)},
      {"sink_queued_frames", std::to_string(frames_out)},
      {"sink_queued_bytes", std::to_string(bytes_out)},
      {"local_flushed_frames", std::to_string(flushed_frames)},
      {"local_flushed_bytes", std::to_string(flushed_bytes)},
      {"queue_wait_ms", "0"}});
  // Byte and call counts depend on TLS overhead and on how the socket splits its reads and writes.
  // Copying them checks their presence and position; the write counts get loose bounds at the end.
  const Fields socket_counts = as_logged(
      done, {"tcp_read_bytes", "tcp_write_bytes", "tcp_read_calls", "tcp_write_calls", "tcp_read_pending",
             "tcp_write_pending"});
  expected.insert(expected.end(), socket_counts.begin(), socket_counts.end());
  expected.insert(expected.end(), {
      {"tcp_read_errors", "0"},
      {"tcp_write_errors", "0"},
      {"tcp_eof_count", "0"},
      {"tcp_read_observed", "true"},
      {"tcp_write_observed", "true"},
      {"tcp_read_idle_ms", "0"},
      {"tcp_write_idle_ms", "0"}});
  // Present once the socket was probed.
  if (done.field("tcp_probe_age_ms")) expected.emplace_back("tcp_probe_age_ms", "0");
  expect_same(logged(done), expected);
  // The socket counted at least the frames the service read, with their WebSocket headers.
  EXPECT_GT(std::stoull(field(done, "tcp_write_bytes")), bytes_out);
  // No exact count is expected, since one socket write may carry several frames or part of one.
  EXPECT_GE(std::stoull(field(done, "tcp_write_calls")), 1u);
}

// Keeps the capture open until the ten full frames have arrived, so there is exactly one finish
// and it comes after the audio. What stays open is whether its write has been taken back when the
// final is read.
TEST_F(TransportLogTest, ConnectionProgressRecordFieldByField) {
  dictate(true);
  // Time stands still: the finish the service read states the processing time the record shows.
  std::string processing;
  const auto connections = service_.connections();
  // If no finish is found, processing stays empty and the comparison with remaining_processing_ms
  // fails.
  for (const auto& f : connections.at(0).frames)
    if (f.inbound && f.text && f.payload.find(R"("type":"finish")") != std::string::npos)
      processing = std::to_string(nlohmann::json::parse(f.payload).at("remaining_processing_ms").get<std::uint64_t>());
  const log::Event& done = at(progress_, "completed");
  // The final may be read before the last finish write is taken back.
  const std::string pending = field(done, "pending_write_kind");
  // These are the two allowed outcomes. The one that occurred selects a whole set of values below,
  // so the finish flag and the pending write's generation, epoch and end sample have to agree with
  // each other.
  ASSERT_TRUE(pending == "none" || pending == "finish") << pending;
  const bool finish_pending = pending == "finish";
  // Server figures that no heartbeat reported are logged as 0, not left out. The names stand in
  // logged order, and the overrides below address them by index, so a new name in the middle
  // shifts those indexes.
  const auto zero_server = [] {
    Fields out;
    for (const char* name : {"server_connection_seq", "server_generation", "server_raw_binary_frames",
                             "server_raw_binary_bytes", "server_decoded_samples", "server_enqueued_samples",
                             "server_dequeued_samples", "server_provider_sent_samples", "server_committed_samples",
                             "server_ack_enqueued_samples", "server_ack_sent_samples", "server_ack_enqueued_generation",
                             "server_ack_sent_generation", "server_queue_samples", "server_queue_frames",
                             "server_control_queue_depth", "server_delivery_queue_depth", "server_receive_idle_ms",
                             "server_commit_idle_ms", "server_finish_remaining_ms", "server_permit_remaining_ms",
                             "server_last_received_offset", "server_last_received_generation",
                             "server_dropped_not_ready_frames", "server_dropped_generation_frames",
                             "server_invalid_audio_frames"})
      out.emplace_back(name, "0");
    return out;
  };
  Fields expected = identity("asr_transport_progress");
  // Every sample position ends at 16001 and every audio frame count at 11. The ten full frames
  // come to exactly 16000 samples, equal to max_inflight_samples. completed_write_end_sample is
  // 16001 in both outcomes, because the last audio frame and the finish end at the same sample.
  expected.insert(expected.end(), {
      {"generation_known", "true"},
      {"progress_event", "completed"},
      {"transport_phase", "terminal"},
      {"outcome", "observed"},
      {"error_site", "none"},
      {"error_class", "none"},
      {"transport_error", "none"},
      {"failure", "none"},
      {"os_error_available", "false"},
      {"os_error_code", "0"},
      {"status", "0"},
      {"ws_close_code", "0"},
      {"json_error_line", "0"},
      {"json_error_column", "0"},
      {"source_samples", "16001"},
      {"queued_offset", "16001"},
      {"flushed_offset", "16001"},
      {"local_submitted_end_sample", "16001"},
      {"local_flushed_end_sample", "16001"},
      {"acknowledged_samples", "16001"},
      {"queued_samples", "16001"},
      {"socket_queued_samples", "16001"},
      {"socket_flushed_samples", "16001"},
      {"socket_frames_queued", "11"},
      {"socket_frames_flushed", "11"},
      {"flushed_samples", "16001"},
      {"pcm_frames_queued", "11"},
      {"pcm_frames_sent", "11"},
      {"audio_backlog_samples", "0"},
      {"audio_inflight_samples", "0"},
      {"max_inflight_samples", "16000"},
      {"ready", "false"},
      {"start_flushed", "true"},
      {"finish_queued", "true"},
      {"finish_flushed", finish_pending ? "false" : "true"},
      {"capture_stopped", "true"},
      {"cancelled", "false"},
      {"elapsed_ms", "0"},
      {"stopped_elapsed_ms", "0"},
      {"remaining_processing_ms", processing},
      {"active_remaining_ms", "600000"},
      {"pending_write_kind", pending},
      {"pending_write_generation", finish_pending ? "1" : "0"},
      {"pending_write_epoch", finish_pending ? "1" : "0"},
      {"pending_write_end_sample", finish_pending ? "16001" : "0"},
      {"completed_write_generation", "1"},
      {"completed_write_epoch", "1"},
      {"completed_write_end_sample", "16001"},
      {"pending_write_ms", "0"},
      {"ack_idle_ms", "0"},
      {"last_incoming_ms", "0"},
      {"incoming_observed", "true"},
      {"audio_window_wait_ms", "0"},
      {"audio_ack_wait_ms", "0"},
      {"audio_write_wait_ms", "0"},
      {"audio_sendable_idle_ms", "0"},
      {"server_code", ""},
      {"server_code_invalid", "false"},
      {"server_code_truncated", "false"},
      {"provider_error_code", ""},
      {"provider_error_code_invalid", "false"},
      {"provider_error_code_truncated", "false"},
      {"provider_error_class", ""},
      {"provider_error_class_invalid", "false"},
      {"server_failure_stage", ""},
      {"server_failure_stage_invalid", "false"},
      {"failure_code", "unknown"},
      {"failure_stage", "unknown"},
      {"failure_phase", "none"},
      {"correlation_id", "none"},
      {"provider_request_id", "none"},
      {"provider_status", "none"},
      {"failure_retryable", "unspecified"},
      {"server_progress_available", "true"},
      // connection_seq, generation, decoded_samples, stage, provider_ready
      {"server_progress_fields", std::to_string(1 + 2 + 16 + (1 << 17) + (1 << 18))},
      {"server_progress_age_ms", "0"}});
  // Overrides the three figures the first heartbeat carried. Their indexes are also their bits in
  // server_progress_fields: 0, 1 and 4 stand for 1, 2 and 16. The stale and unreadable heartbeats
  // must leave no trace, so connection_seq stays 3 and does not become 9.
  auto server = zero_server();
  server[0].second = "3";   // connection_seq
  server[1].second = "1";   // generation
  server[4].second = "1600";  // decoded_samples
  expected.insert(expected.end(), server.begin(), server.end());
  // Stage and readiness are not numbers, so they are not part of the zeroed list and follow it in
  // the record.
  expected.insert(expected.end(), {{"server_stage", "decoding"}, {"server_stage_invalid", "false"},
                                   {"server_provider_ready", "true"}});
  expect_same(logged(done), expected);

  // Before any heartbeat the progress fields read as absent.
  expect_fields(at(progress_, "connection_started"), {{"server_progress_available", "false"},
                                                      {"server_connection_seq", "0"},
                                                      {"server_stage", ""},
                                                      {"server_provider_ready", "false"},
                                                      {"incoming_observed", "false"},
                                                      {"local_epoch", "0"}});
}

// A refused upgrade: the failure record reads the HTTP status from the chain.
TEST_F(AttemptTest, ARefusedUpgradeWritesTheFailureRecord) {
  log::Capture capture("info");
  test::SpeechStandIn service;
  service.enqueue(scripted([](test::SpeechScript& s) { s.reject_status = 401; }));
  SessionContext ctx = context(1600);
  auto result = run(attempt(ctx, permit(service.endpoint("s1"))));
  ASSERT_FALSE(result);
  const auto records = capture.with_message(kProgressRecord);
  // The exact list shows that a refusal ends the attempt at once, with no handshake_accepted and
  // no second connection. It also makes sure there is a last record to read.
  ASSERT_EQ(checkpoints(records), (std::vector<std::string>{"connection_started", "connection_failed"}));
  const log::Event& failed = records.back();
  EXPECT_EQ(failed.level, log::Level::Warn);
  // The 401 appears both as the status and as handshake_unauthorized. The OS error fields stay
  // empty because the server answered, and the 1600 source samples are reported although no audio
  // write was pending.
  expect_fields(failed, {{"operation", "asr_transport_failure"},
                         {"transport_phase", "websocket_upgrade"},
                         {"outcome", "failed"},
                         {"error_site", "handshake_rejected"},
                         {"error_class", "websocket"},
                         {"transport_error", "handshake_unauthorized"},
                         {"failure", std::string(failure::code(VoiceFailure::ConnectionLost))},
                         {"os_error_available", "false"},
                         {"os_error_code", "0"},
                         {"status", "401"},
                         {"source_samples", "1600"},
                         {"pending_write_kind", "none"}});
  // The socket record of the same checkpoint has to report the failure as well.
  EXPECT_EQ(field(capture.with_message(kSocketRecord).back(), "outcome"), "failed");
}

// A connection lost before or inside the 101 answer is a transport failure, never a refusal.
TEST_F(AttemptTest, AnUpgradeCutInsideItsAnswerIsATransportFailure) {
  for (const bool inside_answer : {false, true}) {
    SCOPED_TRACE(inside_answer ? "inside the answer" : "before the answer");
    log::Capture capture("info");
    test::SpeechStandIn service;
    service.enqueue(scripted([&](test::SpeechScript& s) {
      // Exactly one of the two cuts is set in each round.
      s.cut_in_upgrade = !inside_answer;
      s.cut_in_upgrade_answer = inside_answer;
    }));
    SessionContext ctx = context(1600);
    auto result = run(attempt(ctx, permit(service.endpoint("s1"))));
    ASSERT_FALSE(result);
    const auto records = capture.with_message(kProgressRecord);
    ASSERT_FALSE(records.empty());
    const log::Event& failed = records.back();
    // A refusal gives handshake_rejected and ConnectionLost instead, so these fields tell a broken
    // connection from an answer that said no.
    expect_fields(failed, {{"error_site", "handshake_transport"},
                           {"error_class", "websocket"},
                           {"failure", std::string(failure::code(VoiceFailure::ConnectionFailed))}});
    // rfind with position 0 returns 0 just when the text starts with the prefix. A value such as
    // handshake_unauthorized would therefore fail here.
    EXPECT_NE(field(failed, "transport_error").rfind("handshake_", 0), 0u) << field(failed, "transport_error");
    EXPECT_TRUE(capture.with_message("ASR handshake rejected").empty());
  }
}

}  // namespace
}  // namespace parlino::asr::parlino
