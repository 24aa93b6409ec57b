// The record of one voice task that its run loop, connections and recovery work on, the events
// the task sends to the dictation controller, and the task's transcript and final-result rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "asr/feedback.h"
#include "asr/lease/lease_manager.h"
#include "asr/parlino/protocol.h"
#include "asr/parlino/recovery_progress.h"
#include "asr/parlino/source.h"
#include "asr/transcript.h"
#include "context/cleanup/capture.h"
#include "core/channel.h"
#include "diagnostics/session_metrics.h"
#include "locale/message.h"

namespace parlino::asr::parlino {

namespace event {
struct Connecting {};
struct ConnectionRestored {};
struct ConnectionNotice {
  locale::LocalizedMessage message;
};
struct Processing {};
struct CaptureFailed {
  VoiceFailure failure;
};
struct Failed {
  AsrPhase phase;
  VoiceFailure failure;
};
struct Snapshot {
  std::string text;
};
struct Completed {
  std::string text;
};
struct RawComplete {};
struct CaptureCapReached {};
struct MuteUnavailable {
  std::string reason;
};
struct FinalAccepted {};
}  // namespace event

using AsrEvent = std::variant<event::Connecting, event::ConnectionRestored, event::ConnectionNotice, event::Processing,
                              event::CaptureFailed, event::Failed, event::Snapshot, event::Completed,
                              event::RawComplete, event::CaptureCapReached, event::MuteUnavailable,
                              event::FinalAccepted>;

struct SessionAsrEvent {
  std::string task_id;
  AsrEvent event;
};

struct ClaimedConnection;

// The positions of a connection that the audio-delivery milestones read.
struct DeliveryPositions {
  bool ready = false;
  std::uint64_t flushed_offset = 0;
  std::uint64_t acknowledged_samples = 0;
  bool finish_flushed = false;
};

struct SessionContext {
  // A fresh replay buffer, feedback, finish target and cancellation around the task's snapshot.
  SessionContext(std::string task_id, std::string recording_id, rt::Sender<SessionAsrEvent> events,
                 diagnostics::SharedSessionMetrics metrics, std::shared_ptr<SharedSnapshot> snapshot);

  std::optional<std::uint64_t> transcript_revision;
  std::optional<std::uint32_t> generation;
  std::optional<std::uint32_t> snapshot_generation;
  std::uint64_t snapshot_samples = 0;
  std::uint64_t acknowledged_samples = 0;
  bool raw_final_applied = false;
  recovery_progress::RecoveryProgressTracker recovery;
  std::string task_id;
  std::string recording_id;
  std::vector<std::string> languages;
  std::string client_connection_id;
  output_mode::OutputSelection output;
  std::optional<std::string> app_name;
  // The account check of every step: the permit manager's revision check at the task's revision.
  std::function<Result<void>()> ensure_account;
  std::shared_ptr<SharedSource> source;
  std::shared_ptr<SharedSnapshot> snapshot;
  rt::Sender<SessionAsrEvent> events;
  diagnostics::SharedSessionMetrics metrics;
  std::shared_ptr<SharedFinishTarget> finish_target;
  AsrFeedback feedback;
  std::shared_ptr<SessionCancellation> cancellation;
  std::string_view purpose = "dictation";
  std::uint64_t socket_epoch = 0;
  bool practice = false;
  // The permit claimed at the start (none for a cold start), taken by the run loop.
  std::optional<AsrLease> lease;
  std::optional<lease::LeaseManager> leases;
  std::uint64_t account_revision = 0;
  // The recording's cleanup-context capture (dictation in a cleaning mode only) and the permit's
  // policy for it.
  std::optional<context::cleanup::CleanupContextCapture> cleanup_capture;
  std::optional<context::cleanup::CleanupContextPolicy> cleanup_policy;
  // While true, the recording's audio is also kept for a second speech task that translates it;
  // null when the recording keeps none.
  std::shared_ptr<std::atomic<bool>> translation_replay;
  // A connection a candidate took the task over with, for the next connection attempt.
  std::shared_ptr<ClaimedConnection> pending_handoff;
  rt::Clock::duration audio_ack_gap_max{};  // over every transport epoch of the task
  std::uint64_t audio_backlog_peak_samples = 0;
  std::uint64_t audio_inflight_peak_samples = 0;

  StartIdentity start_identity() const;
  // UTC now: the permit manager's clock, else the system's.
  SystemTime wall_now() const;
  // Sends the event unless the account changed or the task was cancelled.
  void emit(AsrEvent event) const;
  // A "partial" or "asr_final" packet.
  [[nodiscard]] Result<void> update_transcript(const ServerEvent& packet);
  void mark_audio_delivery(const DeliveryPositions& positions) const;
  // The context of the finish message, decided on the first call and kept for the task.
  const std::optional<context::cleanup::CleanupContextV1>& finish_cleanup_context();
  // Validates the "final" event; on success the pending half of a receipt (recovery v2) goes to
  // `pending_receipt`.
  [[nodiscard]] Result<AsrTranscript> complete_with_receipt(const ServerEvent& final, const AsrLease& permit,
                                                            std::optional<PendingResultReceipt>& pending_receipt);

 private:
  std::optional<std::optional<context::cleanup::CleanupContextV1>> finish_context_;
};

}  // namespace parlino::asr::parlino
