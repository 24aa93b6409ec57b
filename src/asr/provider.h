// The speech provider as the dictation controller uses it: one speech session per recording on
// the capture's audio events, and the permit manager it holds. `asr::parlino::ParlinoAsrProvider`
// implements it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asr/lease/lease_manager.h"
#include "asr/parlino/session_context.h"
#include "asr/session_handle.h"
#include "audio/capture.h"
#include "diagnostics/session_metrics.h"
#include "output_mode/output_selection.h"

namespace parlino::asr {

using AsrEventSender = rt::Sender<parlino::SessionAsrEvent>;
using AsrEventReceiver = rt::Receiver<parlino::SessionAsrEvent>;

struct SessionStartRequest {
  lease::VoiceSessionStart start;
  std::string recording_id;
  audio::EventReceiver audio_events;
  AsrEventSender events;
  diagnostics::SharedSessionMetrics metrics;
  output_mode::OutputSelection selection;
  std::string purpose;  // "dictation" or "assistant_voice"
  std::optional<std::string> application;
  std::uint64_t account_revision = 0;
  // The recording's cleanup-context capture; the speech task keeps it for a dictation in a
  // cleaning mode and cancels it otherwise.
  std::optional<context::cleanup::CleanupContextCapture> cleanup_capture;
};

class AsrProvider {
 public:
  virtual ~AsrProvider() = default;
  virtual const lease::LeaseManager& lease_manager() const = 0;
  virtual void set_languages(std::vector<std::string> languages) = 0;
  // Spawns the speech session task and returns its handle at once; does not fail.
  virtual std::unique_ptr<AsrSessionHandle> start_session_with_cleanup_context(SessionStartRequest request) = 0;
};

}  // namespace parlino::asr
