// A recording as the controller holds it from its start to its stop: its destination, the press
// that started it, its capture and speech task, and what its finish needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "asr/provider.h"
#include "audio/engine.h"
#include "audio/session.h"
#include "context/cleanup/capture.h"
#include "context/target.h"
#include "core/clock.h"
#include "diagnostics/report_guard.h"
#include "diagnostics/session_metrics.h"
#include "failure/voice_failure.h"
#include "history/store.h"
#include "keyboard/events.h"
#include "locale/message.h"
#include "onboarding/service.h"
#include "output_mode/output_selection.h"
#include "productivity_service/service.h"
#include "session/audio_tee.h"
#include "session/voice_finish.h"

namespace parlino::session {

// Kinds of failure that mean the recording held no voice.
inline bool is_no_voice(failure::VoiceFailure kind) {
  using enum failure::VoiceFailure;
  return kind == NoAudio || kind == SilentAudio || kind == NoSpeech;
}

inline constexpr std::string_view kHookStopped = "global keyboard hook stopped unexpectedly";
inline constexpr std::string_view kMicrophoneStillOpening = "microphone is still opening";
inline constexpr std::string_view kPermissionChangedEvent = "parlino:microphone-permission-changed";
inline constexpr std::string_view kConnectingNotice = "native.session.connecting_recording_continues";

using Instant = rt::Clock::time_point;
using failure::VoiceFailure;
using output_mode::OutputMode;
using output_mode::OutputSelection;

using output_mode::kChooseTranslationLanguageFirst;
inline bool is_translating(OutputMode mode) { return output_mode::is_translation_mode(mode); }

// The runtime instant of a keyboard instant (both count steady-clock ticks from one epoch).
inline Instant from_keyboard(keyboard::Instant at) { return Instant(at.time_since_epoch()); }
inline keyboard::Instant to_keyboard(Instant at) { return keyboard::Instant(at.time_since_epoch()); }

struct Dictation {};
struct AssistantRun {
  std::uint64_t run_id = 0;
};
using RecordingDestination = std::variant<Dictation, AssistantRun>;

enum class CaptureState : std::uint8_t { Buffered, Live };
enum class TargetState : std::uint8_t { CapturedEditable, CapturedGeneric, Unavailable };
std::string_view target_state_name(TargetState state);

// A shortcut press as the engine reports it while its family decision is open or once resolved.
struct ShortcutPressReport {
  std::uint64_t continues_press = 0;  // 0: none
  std::optional<std::pair<std::uint64_t, std::uint64_t>> webview_window;  // window number, binding
  Instant observed_at{};
  Instant pressed_at{};
  keyboard::MatchedHotkey hotkey;
  std::uint64_t family_id = 0;
  std::uint64_t press_id = 0;
  bool resolved = false;
  platform::hotkey::ShortcutKind family = platform::hotkey::ShortcutKind::Voice;
};
ShortcutPressReport report_of(const keyboard::Pressed& pressed);
ShortcutPressReport report_of(const keyboard::ShortcutDecision& decision);

// The press that started a recording.
struct ShortcutPress {
  std::uint64_t continues_press = 0;
  Instant pressed_at{};
  keyboard::MatchedHotkey hotkey;
  std::uint64_t press_id = 0;
  std::uint64_t family_id = 0;
  bool resolved = false;
  platform::hotkey::ShortcutKind family = platform::hotkey::ShortcutKind::Voice;

  static ShortcutPress of(const ShortcutPressReport& report);
};

struct PendingAsrStart {
  asr::lease::VoiceSessionStart start;
  Instant entry_instant{};
  audio::EventReceiver events;
};

struct RecordingAttempt {
  RecordingDestination destination;
  std::string recording_id;
  std::string account_id;
  std::optional<onboarding::PracticeTarget> practice_target;
  OutputSelection selection;
  std::uint64_t account_revision = 0;
  bool translation = false;
};

struct MicrophonePermissionCompletion {
  Result<bool> result;  // the prompted flag of the request, or its error
  std::uint64_t account_revision = 0;
  Instant finished_at{};
};

// Speech status of the active recording as its session last reported it.
enum SpeechStatus : std::uint8_t {
  kSpeechNothingReported = 0,
  kSpeechRecovering = 1,
  kSpeechConnectedAgain = 2,
  kSpeechTranscriptSeen = 3,
  kSpeechCompleted = 5,
};

struct ActiveSession {
  RecordingDestination destination;
  std::optional<ShortcutPress> shortcut_press;
  std::optional<PendingAsrStart> pending_asr_start;
  std::string recording_id;
  std::string account_id;
  std::uint64_t account_revision = 0;
  std::string hotkey_display;
  audio::AudioSession capture;
  std::string diagnostic_id;
  std::optional<onboarding::PracticeTarget> practice_target;
  OutputSelection selection;
  bool translation = false;
  std::optional<productivity::FrozenProductivity> frozen_productivity;
  // The personal dictionary's hot terms for this recording.
  std::optional<std::vector<std::string>> hot_terms;
  std::optional<context::TargetContext> target;
  // The cleanup-context capture of a dictation in a cleaning mode, created by the start gate.
  std::optional<context::cleanup::CleanupContextCapture> cleanup_capture;
  TargetState target_state = TargetState::Unavailable;
  std::optional<locale::LocalizedMessage> connection_notice;
  Instant started_at{};
  Instant asr_started_at{};
  Instant capture_started_at{};
  diagnostics::SharedSessionMetrics metrics;
  // Reports the metrics when the recording's work ends (moved into its finish).
  std::optional<diagnostics::SessionReportGuard> report_guard;
  std::unique_ptr<asr::AsrSessionHandle> asr;
  // The task id of the current speech task (the recording id until a restart replaces it).
  std::string speech_task_id;
  // The copy of the audio kept for a translation restart.
  std::shared_ptr<AudioTee> tee;
  CaptureState capture_state = CaptureState::Live;
  bool history_disabled = false;
  bool hands_free = false;
  std::uint8_t speech_status = kSpeechNothingReported;
  std::optional<StopFailure> stop_failure;
  std::optional<rt::Clock::duration> stop_delay;
  // Keeps the recording out of pruning and clearing from its start until its finish ends.
  std::optional<history::FinishingRecordingGuard> protection;

  bool is_assistant() const { return std::holds_alternative<AssistantRun>(destination); }
};

}  // namespace parlino::session
