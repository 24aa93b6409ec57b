// Speech-session events of the active recording, and the stored failure of a recording.
#include "audio/capture_log.h"
#include "core/log.h"
#include "session/controller.h"

namespace parlino::session {

using namespace std::chrono_literals;

namespace {
// The return after the switch covers a value outside the three enumerators, so the log line of a
// Failed event still gets a phase text, "starting".
std::string_view phase_name(asr::AsrPhase phase) {
  switch (phase) {
    case asr::AsrPhase::Starting: return "starting";
    case asr::AsrPhase::Streaming: return "streaming";
    case asr::AsrPhase::Cleanup: return "cleanup";
  }
  return "starting";
}
}  // namespace

// Handles one speech event on the controller's sequence. The event is applied to the active
// recording only if its task id and the account revision both match; otherwise it goes to the
// finishing code. At most one branch of the chain below runs, and just two of them, a failed
// capture and a reached duration cap, end the recording.
rt::Task<void> SessionController::handle_asr_event(asr::parlino::SessionAsrEvent message) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  // Events of recordings whose stop is being processed belong to the finishing code.
  if (!active_ || active_->diagnostic_id != message.task_id || active_->account_revision != auth_.account_revision()) {
    voice_finishing_->update_voice_finish_stage(*this, message);
    co_return;
  }
  auto& s = *active_;
  // Buffered, practice and assistant recordings drop the event when the sign-in check fails. A
  // live dictation skips that check, so its events are still handled.
  if ((s.capture_state == CaptureState::Buffered || s.practice_target || s.is_assistant()) && !auth_.require_signed_in())
    co_return;
  if (s.practice_target && !onboarding_->is_target_current(*s.practice_target)) co_return;
  const std::optional<onboarding::PracticeTarget> practice = s.practice_target;
  const std::string id = s.recording_id;

  // Notes why the recording stops and a 100 ms stop delay in the active session. It writes through
  // s, so it has to run before finish_active is awaited; nothing reads s after that await.
  auto stop = [&](VoiceFailure kind) {
    s.stop_failure = StopFailure{kind, 1};
    s.stop_delay = 100ms;
  };
  const std::string_view cap_action = practice ? "onboarding_capture_cap" : "capture_cap";
  using namespace asr::parlino::event;
  auto& event = message.event;
  if (std::holds_alternative<Connecting>(event)) {
    s.speech_status = kSpeechNothingReported;
  } else if (std::holds_alternative<ConnectionRestored>(event)) {
    s.speech_status = kSpeechConnectedAgain;
    s.connection_notice.reset();
    voice_bar_->clear_connection_status();
  } else if (auto* notice = std::get_if<ConnectionNotice>(&event)) {
    // The notice is kept in the session as well as shown. A restored connection or the next
    // snapshot clears both, so the stored copy and the voice bar have to change together.
    s.speech_status = kSpeechRecovering;
    s.connection_notice = notice->message;
    log::info(kTarget, "ASR recovering while capture continues",
              {{"operation", "asr_recovery"}, {"task_id", id}, {"recording_continues", true}});
    voice_bar_->show_connection_status(notice->message);
    if (practice) onboarding_->publish(*practice, id, "recording", std::nullopt, notice->message);
  } else if (std::holds_alternative<Processing>(event)) {
    voice_bar_->show_processing();
  } else if (auto* failed = std::get_if<CaptureFailed>(&event)) {
    stop(failed->failure);
    co_await finish_active(std::string(cap_action), false);
  } else if (auto* failed = std::get_if<Failed>(&event)) {
    // A speech failure does not finish the recording: capture goes on, the speech status stays as
    // it was, and the user sees only a status notice.
    log::warn(kTarget, "ASR failed while local recording continues",
              {{"task_id", id}, {"failure", failure::code(failed->failure)}, {"phase", phase_name(failed->phase)}});
    voice_bar_->publish_status(failure::recording_notice(failed->failure));
  } else if (auto* snapshot = std::get_if<Snapshot>(&event)) {
    if (!practice)
      log::info(kTarget, "recording snapshot consumed",
                {{"operation", "voice_display"},
                 {"task_id", id},
                 {"capture_stopped", false},
                 {"text_bytes", snapshot->text.size()}});
    // Arriving text shows that the connection works, so a snapshot clears the notice just as a
    // restored connection does. The log above gets the byte count, not the text.
    s.speech_status = kSpeechTranscriptSeen;
    s.connection_notice.reset();
    voice_bar_->clear_connection_status();
    if (practice) onboarding_->publish(*practice, id, "recording", snapshot->text, std::nullopt);
  } else if (std::holds_alternative<Completed>(event) || std::holds_alternative<FinalAccepted>(event)) {
    s.speech_status = kSpeechCompleted;
  } else if (std::holds_alternative<RawComplete>(event)) {
    // The maximum only raises the status: a lower value becomes kSpeechTranscriptSeen, and a value
    // already above it is kept.
    s.speech_status = std::max<std::uint8_t>(s.speech_status, kSpeechTranscriptSeen);
  } else if (std::holds_alternative<CaptureCapReached>(event)) {
    log::info(kTarget, "audio duration cap reached", {{"session_id", id}});
    co_await finish_active(std::string(cap_action), false);
  } else if (auto* mute = std::get_if<MuteUnavailable>(&event)) {
    log::warn(kTarget, "background audio mute unavailable", {{"session_id", id}, {"warning", mute->reason}});
    voice_bar_->publish_status(locale::LocalizedMessage("native.audio.otherAudioMuteFailed"));
  }
}

// Stores the failure's code and its message text under the recording. A failed write is logged and
// not returned, so callers go on without learning of it.
void persist_voice_failure(history::RecordingDurability& durability, const std::string& recording_id,
                           VoiceFailure kind, std::string_view phase) {
  const std::string text = failure::message(kind, phase);
  if (auto stored = durability.set_session_failure(recording_id, phase, failure::code(kind), text); !stored)
    audio::log_local_failure(recording_id, kLocalStorage, "history_failure", stored.error());
}

}  // namespace parlino::session
