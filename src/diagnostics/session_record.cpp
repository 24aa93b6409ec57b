/*
 * Gathers a dictation's marks, counters, labels and durations under one mutex and turns them into
 * two log events. Writers change the data until report sets reported_ and copies it; the field
 * builders then work from that copy through FieldsOf, without the lock. The key tables decide what
 * is logged and in which order, so a recorded key that neither builder names stays out of the
 * report. Some milestones are also passed on, at their first mark, to the current CapsuleTiming
 * when it belongs to the same session.
 */
#include "diagnostics/session_record.h"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "net/client_contract.h"
#include "core/build_id.h"
#include "core/log.h"
#include "core/time.h"
#include "diagnostics/capsule_timing.h"

namespace parlino::diagnostics {
namespace {

using M = Milestone;
using Snapshot = SessionRecord::Snapshot;

// These stand in the report unless a writer replaces or removes them, so a session that ends
// before setting an outcome is reported as "aborted".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kInitialLabels{{
    {"outcome", "aborted"},
    {"error_stage", "none"},
    {"asr_status", "not_started"},
    {"cleanup_source", "not_started"},
    {"cleanup_status", "not_started"},
    {"delivery_method", "none"},
    {"delivery_path", "none"},
}};

// The voice-bar stage that a milestone's first mark records, if any.
std::optional<std::string_view> forwarded_stage(Milestone m) {
  // Two milestones lead to "asr_final", and the timing keeps a stage only once, so whichever is
  // marked first sets its time. A session that reaches Final without AsrFinal therefore still gets
  // the stage.
  switch (m) {
    case M::AsrFinal:
    case M::Final:
      return "asr_final";
    case M::DeliveryStart:
      return "delivery_start";
    case M::DeliveryEnd:
      return "delivery_end";
    default:
      return std::nullopt;
  }
}

// One reported interval between two milestones, evaluated by FieldsOf::span.
struct Span {
  std::string_view field;
  std::optional<Milestone> from;  // none: the record's start
  Milestone to;
};

// session_performance fields 16 and 18 to 52, in order (17 is a counter between them).
constexpr std::array<Span, 36> kPerformanceSpans{{
    {"audio_start_ms", std::nullopt, M::AudioStart},
    {"first_packet_ms", std::nullopt, M::FirstPacket},
    {"ws_ready_ms", std::nullopt, M::WsReady},
    {"first_partial_ms", std::nullopt, M::FirstPartial},
    {"recording_ms", M::AudioStart, M::CaptureStopped},
    {"start_to_stop_ms", std::nullopt, M::Stop},
    {"stop_to_capture_stopped_ms", M::Stop, M::CaptureStopped},
    {"audio_persist_ms", M::CaptureStopped, M::AudioSaved},
    {"lease_ms", M::LeaseStart, M::LeaseReady},
    {"ws_connect_ms", M::WsConnectStart, M::WsConnected},
    {"task_start_ms", M::TaskStart, M::WsReady},
    {"capture_to_first_packet_ms", M::AudioStart, M::FirstPacket},
    {"audio_drain_ms", M::FirstPacket, M::AudioDrained},
    {"audio_ack_ms", M::AudioDrained, M::AudioAcknowledged},
    {"stop_to_audio_drained_ms", M::Stop, M::AudioDrained},
    {"stop_to_audio_acknowledged_ms", M::Stop, M::AudioAcknowledged},
    {"audio_finalize_ms", M::AudioDrained, M::FinishSent},
    {"stop_to_finish_sent_ms", M::Stop, M::FinishSent},
    {"finish_sent_to_asr_final_ms", M::FinishSent, M::AsrFinal},
    {"stop_to_asr_final_ms", M::Stop, M::AsrFinal},
    {"stop_to_asr_wait_end_ms", M::Stop, M::AsrWaitEnd},
    {"asr_final_to_cleanup_start_ms", M::AsrFinal, M::CleanupStart},
    {"cleanup_to_final_ms", M::CleanupStart, M::Final},
    {"clean_ms", M::AsrFinal, M::CleanupFinal},
    {"stop_to_final_ms", M::Stop, M::Final},
    {"final_to_paste_ms", M::Final, M::PasteSent},
    {"delivery_ms", M::CleanupFinal, M::DeliveryCompleted},
    {"delivery_attempt_ms", M::DeliveryStart, M::DeliveryEnd},
    {"delivery_to_paste_sent_ms", M::DeliveryStart, M::PasteSent},
    {"paste_sent_to_delivery_end_ms", M::PasteSent, M::DeliveryEnd},
    {"post_delivery_finalize_ms", M::DeliveryEnd, M::SessionEnd},
    {"stop_to_final_delivery_ms", M::Stop, M::DeliveryCompleted},
    {"stop_to_paste_sent_ms", M::Stop, M::PasteSent},
    {"stop_to_session_end_ms", M::Stop, M::SessionEnd},
    {"stop_to_foreground_timeout_ms", M::Stop, M::ForegroundTimeout},
    {"stop_to_late_result_ms", M::Stop, M::LateResult},
}};

// Keys of the summed stage durations. A StageTimer must use exactly one of these names for its
// time to appear in the performance event.
constexpr std::array<std::string_view, 15> kPerformanceDurations{
    "microphone_start_ms", "microphone_stop_ms",    "session_setup_ms",    "audio_save_attempt_ms",
    "audio_save_join_wait_ms", "client_clean_ms",   "direct_delivery_ms",  "modifier_wait_ms",
    "target_revalidate_ms", "clipboard_prepare_ms", "clipboard_restore_ms", "paste_send_ms",
    "paste_settle_wait_ms", "insert_verify_ms",     "clipboard_copy_ms"};

// Counters are logged as the writers stored them. Names ending in "_ms" get no conversion here,
// unlike the durations above, so the writer must already supply milliseconds.
constexpr std::array<std::string_view, 20> kPerformanceCounters{
    "permit_hit",           "audio_duration_ms",        "pcm_samples_sent",          "pcm_samples_queued",
    "pcm_samples_acknowledged", "pcm_frames_sent",      "pcm_frames_queued",         "audio_backlog_peak_samples",
    "audio_inflight_peak_samples", "audio_window_wait_ms", "audio_write_wait_ms",    "audio_sendable_idle_ms",
    "audio_ack_wait_ms",    "audio_ack_gap_max_ms",     "audio_ack_stall_count",     "audio_discontinuity_count",
    "last_audio_gap_ms",    "voice_transport_reconnects", "voice_replay_count",      "finish_source_seal_count"};

// Labels copied into the terminal event under their own names; one that was not set produces no
// field.
constexpr std::array<std::string_view, 14> kTerminalLabels{
    "stop_reason",    "asr_status",       "cleanup_status",  "delivery_method",        "delivery_path",
    "delivery_reason", "delivery_strategy", "delivery_proof_failure", "insert_preflight", "insert_preflight_reason",
    "insert_control_type", "insert_verify", "insert_verify_reason", "audio_save_status"};

// "pcm_samples_captured" is also what decides the captured_audio flag in terminal_fields.
constexpr std::array<std::string_view, 11> kCaptureCounters{
    "pcm_samples_captured",        "pcm_samples_retained",       "pcm_samples_enqueued", "pcm_chunks_enqueued",
    "capture_callback_count",      "capture_callback_error_count", "capture_fatal_error_count",
    "capture_error_kinds_mask",    "capture_queue_closed_count", "capture_discontinuity_count",
    "capture_callback_gap_max_ms"};

// The last two keys are in kPerformanceCounters as well, so both events carry them, with equal
// values because both are built from one copy.
constexpr std::array<std::string_view, 6> kReplayCounters{
    "replay_samples_enqueued",        "replay_chunks_enqueued", "replay_samples_locally_retained",
    "replay_chunks_locally_retained", "pcm_samples_sent",       "pcm_samples_acknowledged"};

constexpr std::array<std::string_view, 15> kTransportLabels{
    "transport_failure_site", "transport_error_kind", "transport_phase", "server_code", "provider_error_code",
    "provider_error_class",   "server_failure_stage", "failure_code",    "failure_stage", "failure_retryable",
    "failure_phase",          "correlation_id",       "provider_request_id", "provider_status", "failure_cause"};

constexpr std::array<std::string_view, 7> kTransportCounters{
    "transport_socket_epoch",          "transport_tcp_read_bytes",     "transport_tcp_write_bytes",
    "transport_writer_received_bytes", "transport_sink_queued_bytes", "transport_local_flushed_bytes",
    "transport_acknowledged_samples"};

// Builds one event's fields from the copied record, leaving absent values out.
class FieldsOf {
 public:
  // Keeps a reference to the snapshot, which must outlive the builder.
  FieldsOf(const Snapshot& s, rt::Clock::time_point start) : s_(s), start_(start) {}

  void text(std::string_view name, std::string_view value) { out_.push_back({std::string(name), value}); }
  void number(std::string_view name, std::uint64_t value) { out_.push_back({std::string(name), value}); }
  void flag(std::string_view name, bool value) { out_.push_back({std::string(name), value}); }
  // Field name and record key may differ: the label stored as "failure_kind" is logged as
  // "failure".
  void label(std::string_view field, std::string_view key) {
    if (auto it = s_.labels.find(key); it != s_.labels.end()) text(field, it->second);
  }
  void label(std::string_view key) { label(key, key); }
  void counter(std::string_view key) {
    if (auto value = counter_value(key)) number(key, *value);
  }
  // add_stage_duration already keeps totals at zero or above; the clamp here means the conversion
  // to an unsigned number does not depend on that.
  void duration(std::string_view key) {
    if (auto it = s_.durations.find(key); it != s_.durations.end())
      number(key, whole_ms(std::max(it->second, rt::Clock::duration::zero())));
  }
  // Needs both ends: a missing milestone drops the field instead of reporting zero. With Stop at
  // 2000 ms and AsrFinal at 2350 ms, "stop_to_asr_final_ms" is 350. A span without a starting
  // milestone counts from the record's input instant.
  void span(const Span& span) {
    auto to = s_.marks.find(span.to);
    if (to == s_.marks.end()) return;
    rt::Clock::time_point from = start_;
    if (span.from) {
      auto it = s_.marks.find(*span.from);
      if (it == s_.marks.end()) return;
      from = it->second;
    }
    // Milestones can be marked out of order, and a negative interval has no unsigned value. An end
    // at 880 ms with a start at 900 ms gives no field, while equal instants give 0.
    if (to->second < from) return;
    number(span.field, whole_ms(to->second - from));
  }
  bool has(Milestone m) const { return s_.marks.contains(m); }
  std::optional<std::uint64_t> counter_value(std::string_view key) const {
    auto it = s_.counters.find(key);
    if (it == s_.counters.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> label_value(std::string_view key) const {
    auto it = s_.labels.find(key);
    if (it == s_.labels.end()) return std::nullopt;
    return it->second;
  }
  // Moves the list out, so this has to be the last call on a builder.
  std::vector<log::Field> take() { return std::move(out_); }

 private:
  const Snapshot& s_;
  rt::Clock::time_point start_;
  std::vector<log::Field> out_;
};

// Builds the performance event. The order of the calls is the order of the fields, so moving a
// line changes the logged layout.
std::vector<log::Field> performance_fields(const std::string& session_id, const Snapshot& s,
                                           rt::Clock::time_point start) {
  FieldsOf f(s, start);
  f.number("schema_version", 5);
  f.text("operation", "session_performance");
  f.text("session_id", session_id);
  f.text("app_version", net::client_contract::client_version());
  f.text("build_id", build_id());
  for (std::string_view key :
       {"outcome", "error_stage", "asr_status", "cleanup_status", "cleanup_source", "delivery_path", "delivery_reason",
        "delivery_strategy", "delivery_proof_failure"})
    f.label(key);
  f.label("failure", "failure_kind");
  // With every value present this is field 16: five fixed fields, nine labels and "failure" come
  // before it. Absent values take no place, so the later fields move up. The first span is
  // separate from the loop because a counter sits between it and the second.
  f.span(kPerformanceSpans[0]);
  f.counter("press_to_first_sample_ms");
  for (std::size_t i = 1; i < kPerformanceSpans.size(); ++i) f.span(kPerformanceSpans[i]);
  for (auto key : kPerformanceDurations) f.duration(key);
  for (auto key : kPerformanceCounters) f.counter(key);
  return f.take();
}

// Builds the terminal event from the same snapshot. Labels and counters are left out when absent,
// but the five flags from captured_audio to delivery_completed are written every time, so their
// absence cannot be confused with false.
std::vector<log::Field> terminal_fields(const std::string& session_id, const Snapshot& s,
                                        rt::Clock::time_point start) {
  FieldsOf f(s, start);
  f.number("schema_version", 1);
  f.text("operation", "voice_terminal");
  f.text("session_id", session_id);
  f.text("task_id", session_id);
  // Falls back to the session id, so the field is present even when no writer set a recording id.
  f.text("recording_id", f.label_value("recording_id").value_or(session_id));
  f.label("operation_id");
  f.label("parent_task_id");
  f.counter("attempt");
  f.label("outcome");
  // The record has no boolean type, so this travels as a counter: 0 is logged as false, other
  // values as true, and an absent counter gives no field.
  if (auto durable = f.counter_value("checkpoint_durable")) f.flag("checkpoint_durable", *durable != 0);
  f.label("checkpoint_status");
  f.counter("checkpoint_elapsed_ms");
  f.label("error_stage");
  f.label("error_site");
  f.label("failure", "failure_kind");
  for (auto key : kTerminalLabels) f.label(key);
  // An absent counter is read as 0, so a session that captured nothing and one that did not count
  // its samples both log false.
  f.flag("captured_audio", f.counter_value("pcm_samples_captured").value_or(0) != 0);
  f.flag("asr_final_received", f.has(M::AsrFinal));
  f.flag("cleanup_final_received", f.has(M::CleanupFinal));
  f.flag("audio_saved", f.has(M::AudioSaved));
  f.flag("delivery_completed", f.has(M::DeliveryCompleted));
  // Runs from the input instant to SessionEnd, so it appears only when that milestone was marked
  // before the report.
  f.span({"elapsed_ms", std::nullopt, M::SessionEnd});
  for (auto key : kCaptureCounters) f.counter(key);
  // The capture error kind is stored under a shorter key than the one logged.
  f.label("last_capture_error_kind", "capture_error_kind");
  for (auto key : kReplayCounters) f.counter(key);
  for (auto key : kTransportLabels) f.label(key);
  f.counter("transport_ws_close_code");
  f.label("client_connection_id");
  for (auto key : kTransportCounters) f.counter(key);
  return f.take();
}

}  // namespace

SessionRecord::SessionRecord(std::string session_id, rt::Clock::time_point input_at)
    : session_id_(std::move(session_id)), input_at_(input_at) {
  // data_ is filled before the record can be shared, so no lock is needed here.
  for (auto [key, value] : kInitialLabels) data_.labels.emplace(key, value);
}

// Stores the instant and then, for a few milestones, records the matching voice-bar stage. The
// record's mutex is released in between, so it is not held while the timing takes its own locks
// and logs.
void SessionRecord::mark(Milestone milestone, rt::Clock::time_point at) {
  {
    std::lock_guard lock(m_);
    // The insertion fails when the milestone already has an instant, so a repeated mark neither
    // moves it nor forwards the stage again. The reported_ test comes first so that a frozen
    // record gains no entry.
    if (reported_ || !data_.marks.try_emplace(milestone, at).second) return;
  }
  auto stage = forwarded_stage(milestone);
  if (!stage) return;
  // The current timing may already belong to a newer dictation, hence the id check. The stage is
  // timed by the clock at this call and not by the instant passed as at.
  if (auto timing = CapsuleTiming::try_current(); timing && timing->session_id() == session_id_)
    timing->stage_with_source(*stage, std::nullopt);
}

bool SessionRecord::has_mark(Milestone milestone) const {
  std::lock_guard lock(m_);
  return data_.marks.contains(milestone);
}

void SessionRecord::count(std::string_view name, std::uint64_t value) {
  std::lock_guard lock(m_);
  // A write after the report is dropped silently; callers get no sign of it.
  if (!reported_) data_.counters.insert_or_assign(std::string(name), value);
}

void SessionRecord::increment(std::string_view name, std::uint64_t amount) {
  std::lock_guard lock(m_);
  if (reported_) return;
  // Indexing creates the counter at 0 when it is absent, which is why the reported_ check must
  // come before it.
  auto& counter = data_.counters[std::string(name)];
  // Compares against the room left instead of adding first, because an unsigned sum would wrap.
  // With a counter 2 below the maximum and an amount of 5, 5 is greater than 2 and the counter
  // stays at the maximum.
  counter = amount > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                          : counter + amount;
}

void SessionRecord::label(std::string_view name, std::string value) {
  std::lock_guard lock(m_);
  if (!reported_) data_.labels.insert_or_assign(std::string(name), std::move(value));
}

std::optional<std::string> SessionRecord::label_value(std::string_view name) const {
  std::lock_guard lock(m_);
  auto it = data_.labels.find(name);
  if (it == data_.labels.end()) return std::nullopt;
  return it->second;
}

void SessionRecord::remove_label(std::string_view name) {
  std::lock_guard lock(m_);
  if (reported_) return;
  // Removing an initial label takes its field out of the report altogether; the starting value
  // does not come back.
  if (auto it = data_.labels.find(name); it != data_.labels.end()) data_.labels.erase(it);
}

void SessionRecord::add_stage_duration(std::string_view stage, rt::Clock::duration elapsed) {
  std::lock_guard lock(m_);
  if (reported_) return;
  auto& total = data_.durations[std::string(stage)];
  // A negative duration adds nothing, so the total cannot shrink. That also keeps the subtraction
  // on the next line from overflowing, since the total is never below zero.
  const auto add = std::max(elapsed, rt::Clock::duration::zero());
  total = add > rt::Clock::duration::max() - total ? rt::Clock::duration::max() : total + add;
}

void SessionRecord::clear_audio_delivery_marks() {
  std::lock_guard lock(m_);
  // Erasing the entries lets these milestones be marked again, because mark refuses only those
  // already present. The spans that use them then measure the later attempt.
  if (!reported_) std::erase_if(data_.marks, [](const auto& entry) { return is_audio_delivery(entry.first); });
}

bool SessionRecord::delivery_evidence_supported() const {
  std::lock_guard lock(m_);
  return delivery_evidence_;
}

void SessionRecord::set_delivery_evidence_supported(bool supported) {
  std::lock_guard lock(m_);
  // The flag is kept outside Snapshot, so neither event shows it.
  delivery_evidence_ = supported;
}

// Freezes first and formats afterwards: the lock covers only the copy, so readers and late writers
// do not wait for the two events to be built and logged.
void SessionRecord::report() {
  Snapshot copy;
  {
    std::lock_guard lock(m_);
    if (reported_) return;
    // Setting the flag and copying happen in one locked section, so no write can be accepted and
    // yet be missing from the report.
    reported_ = true;
    copy = data_;
  }
  // Checked after the freeze, so the record stops accepting writes even when logging is off; only
  // the cost of building the fields is saved.
  if (!log::enabled(log::Level::Info, kDiagnosticsTarget)) return;
  log::emit(log::Level::Info, kDiagnosticsTarget, std::string(kSessionPerformanceMessage),
            performance_fields(session_id_, copy, input_at_));
  log::emit(log::Level::Info, kDiagnosticsTarget, std::string(kVoiceTerminalMessage),
            terminal_fields(session_id_, copy, input_at_));
}

SharedSessionMetrics new_session_metrics(std::string session_id, rt::Clock::time_point input_at) {
  return SharedSessionMetrics(std::make_shared<SessionRecord>(std::move(session_id), input_at));
}

}  // namespace parlino::diagnostics
