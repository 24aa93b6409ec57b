// The dictation session controller: the single owner of all dictation state. It turns shortcut
// presses, page buttons and speech-session events into recordings, and runs as one task of the
// runtime (`run`); every handler is a method that runs on that task, so no field is locked.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "asr/provider.h"
#include "assistant/service.h"
#include "audio/engine.h"
#include "audio/microphone_test.h"
#include "audio/permissions.h"
#include "audio/session.h"
#include "auth/session_manager.h"
#include "config/app_config.h"
#include "context/cleanup/capture.h"
#include "context/target.h"
#include "delivery/delivery.h"
#include "dictionary/client.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ready_set.h"
#include "core/task.h"
#include "diagnostics/report_guard.h"
#include "diagnostics/session_metrics.h"
#include "history/durability.h"
#include "history/store.h"
#include "keyboard/controller_port.h"
#include "keyboard/events.h"
#include "locale/message.h"
#include "onboarding/service.h"
#include "session/audio_tee.h"
#include "session/finishing.h"
#include "session/history_copied.h"
#include "output_mode/output_selection.h"
#include "productivity/service.h"
#include "shell/shell.h"
#include "transforms/practice.h"
#include "tray/termination.h"
#include "updates/service.h"
#include "voice_bar/voice_bar.h"
#include "failure/voice_failure.h"

namespace parlino::session {

// Kinds of failure that mean the recording held no voice.
inline bool is_no_voice(voice_failure::VoiceFailure kind) {
  using enum voice_failure::VoiceFailure;
  return kind == NoAudio || kind == SilentAudio || kind == NoSpeech;
}

inline constexpr std::string_view kHookStopped = "global keyboard hook stopped unexpectedly";
inline constexpr std::string_view kMicrophoneStillOpening = "microphone is still opening";
inline constexpr std::string_view kPermissionChangedEvent = "parlino:microphone-permission-changed";
inline constexpr std::string_view kConnectingNotice = "native.session.connecting_recording_continues";

using Instant = rt::Clock::time_point;
using voice_failure::VoiceFailure;
using output_mode::OutputSelection;
using history::OutputMode;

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
  hotkey::ShortcutKind family = hotkey::ShortcutKind::Voice;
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
  hotkey::ShortcutKind family = hotkey::ShortcutKind::Voice;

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

  bool is_assistant() const { return std::holds_alternative<AssistantRun>(destination); }
};

// What a recording start is asked for.
struct StartRequest {
  Instant entry{};
  RecordingDestination destination;
  std::optional<context::TargetContext> target;
  std::string_view reason;
  // A selection fixed by the caller, with its translation flag.
  std::optional<std::pair<OutputSelection, bool>> selection;
  std::optional<onboarding::PracticeTarget> practice_target;
  std::optional<ShortcutPress> press;
};

// The running microphone test of the settings: a level-only capture.
struct MicrophoneTest {
  audio::AudioSession session;
  // The onboarding practice that was preparing when the test started; such a test ends after 60 s.
  std::optional<std::string> practice_run_id;
  Instant started_at{};
  audio::EventReceiver events;
  std::shared_ptr<audio::microphone_test::MicrophoneTestState> state;
};

// A keyboard input as the onboarding practice reads it.
struct PracticeInput {
  enum class Kind : std::uint8_t {
    WebviewVoiceDown,
    UiVoiceDown,
    UiVoiceUp,
    WebviewTranslationDown,
    UiTranslationDown,
    UiTranslationUp,
    UiAssistant,
    ShortcutDown,
    FamilyResolved,
    ShortcutUp,
    WebviewFocusChanged,
    EscapeDown,
    ShortcutCancelled,
    BindingHolds,
    Other,
  };
  Kind kind = Kind::Other;
  hotkey::ShortcutKind family = hotkey::ShortcutKind::Voice;  // ShortcutDown, FamilyResolved, ShortcutUp, BindingHolds
  std::uint64_t window = 0;                                   // WebviewFocusChanged
  std::array<std::optional<hotkey::HotkeyKey>, 3> binding{}, held{};  // BindingHolds

  // A release of the voice or translation shortcut reads as UiVoiceUp or UiTranslationUp.
  static PracticeInput of(const keyboard::KeyboardEvent& event);
  // A resolved press as the family decision describes it.
  static PracticeInput of_resolved(const ShortcutPressReport& report);
};

// The shortcut family a practice kind trains.
hotkey::ShortcutKind practice_family(onboarding::PracticeKind kind);

inline constexpr std::string_view kTransformsNeedSelection = "onboarding.course.transformsNeedSelection";
inline constexpr std::string_view kPracticeUnavailable = "onboarding.unavailable";
inline constexpr std::string_view kRewriteFailed = "rewriteToast.failed";

// The selection of an assistant practice as the onboarding page gave it.
struct PracticeSelection {
  enum class Kind : std::uint8_t { NotNeeded, Selected, Failed };
  Kind kind = Kind::NotNeeded;
  std::string text;  // with Selected
};

inline constexpr std::string_view kOnboardingSelectionRequestEvent = "parlino:onboarding-selection-request";
inline constexpr std::string_view kAssistantNeedSelection = "onboarding.course.assistantNeedSelection";
// How long an assistant practice waits for the page's selection.
inline constexpr auto kPracticeSelectionWait = std::chrono::milliseconds(250);
// The longest selection handed to the assistant as a question's context, in characters.
inline constexpr std::size_t kAssistantSelectionChars = 8000;

// The selection read for an assistant question and, when it can be proved later, its replacement.
struct AssistantSelection {
  assistant::SelectionCapture selection;
  std::optional<assistant::SelectionReplacement> replacement;
};
// Reads the target's selection for the assistant and logs the outcome. Blocks (accessibility reads).
AssistantSelection resolve_assistant_selection(context::TargetCapture& targets, const context::TargetContext& target);
// Resolves the selection and settles it into the assistant's run. Runs on the blocking pool.
void read_selection_in_background(std::shared_ptr<context::TargetCapture> targets, context::TargetContext target,
                                  std::optional<std::string> app_name,
                                  std::shared_ptr<assistant::AssistantService> assistant, std::uint64_t run_id);

// A microphone switch waiting for the microphone to be free.
struct PendingMicrophone {
  std::optional<std::string> device;  // none: the system default
};

// Everything the controller is built from besides the account, configuration and speech provider.
struct ControllerServices {
  history::HistoryStore history;
  std::shared_ptr<history::RecordingDurability> durability;
  std::unique_ptr<voice_bar::VoiceBar> voice_bar;
  std::shared_ptr<assistant::AssistantService> assistant;
  assistant::ActionReceiver assistant_actions;
  std::shared_ptr<tray::Termination> termination;
  tray::ActionReceiver tray_actions;
  rt::Receiver<keyboard::KeyboardEvent> ui_keyboard_events;
  rt::Receiver<HistoryResultCopied> history_copies;
  rt::Receiver<audio::microphone_test::AudioControl> audio_controls;
  std::shared_ptr<updates::UpdateService> online_updates;
  std::shared_ptr<updates::UpdateService> mac_updates;
  std::shared_ptr<onboarding::OnboardingService> onboarding;
  onboarding::ActionReceiver onboarding_actions;
  std::unique_ptr<keyboard::ControllerPort> keyboard;
  std::unique_ptr<VoiceFinishing> finishing;
  std::shared_ptr<context::TargetCapture> target_capture;
  std::shared_ptr<delivery::DeliveryEngine> delivery;
  // The transforms practice's rewrite toast and rewrite; none: the practice is unavailable.
  std::shared_ptr<transforms::PracticeToast> transforms;
  std::shared_ptr<productivity::ToolkitPort> productivity;
  // The metrics record of a new recording (id, entry instant).
  std::function<diagnostics::SharedSessionMetrics(const std::string&, Instant)> new_metrics;
  // Ctrl-C.
  rt::Receiver<std::monostate> interrupts;
  // Reads the forced-update flag and shows its window.
  std::function<bool()> forced_update_engaged;
  std::function<void()> present_forced_update;
  // Seeds the selection's random start; none: from the system.
  std::optional<std::uint64_t> seed;
};

class SessionController {
 public:
  [[nodiscard]] static Result<std::unique_ptr<SessionController>> create(auth::SessionManager auth,
                                                                         config::AppConfig config,
                                                                         std::shared_ptr<asr::AsrProvider> asr,
                                                                         ControllerServices services);
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;
  ~SessionController();

  // The loop; returns when the keyboard channel ends (error), an update installs or a quit is
  // approved (success).
  static rt::Task<Result<void>> run(std::unique_ptr<SessionController> controller);

  void set_app(shell::App app) { app_ = std::move(app); }
  void set_dictionary(std::shared_ptr<dictionary::DictionaryClient> dictionary) { dictionary_ = std::move(dictionary); }

  // ---- state operations ----
  void handle_history_result_copied(const HistoryResultCopied& message);
  void clear_pending_result_if_matches(const std::optional<std::string>& session_id, const std::string& text);

  // ---- keyboard input ----
  // Keeps the events of a batch that are still worth handling (see the .cpp).
  std::vector<keyboard::KeyboardEvent> drop_stale_queued_shortcuts(std::vector<keyboard::KeyboardEvent> events,
                                                                   Instant now);
  rt::Task<void> handle_keyboard_event(keyboard::KeyboardEvent event, std::string_view source);
  bool is_current_voice_stop(const ShortcutPressReport& report) const;
  rt::Task<void> commit_pending_recording();
  void sync_shortcut_context();
  // A keyboard event while a finish is in progress ("keyboard_channel" or "ui_channel").
  void handle_finishing_keyboard_event(const keyboard::KeyboardEvent& event, std::string_view source);
  // Gives up the finish in progress: the voice bar hides and the finish continues as cancelled.
  void abandon_finish();

  rt::Task<void> handle_resolved_shortcut(ShortcutPressReport report, std::string_view source);
  bool extends_shortcut_press(const ShortcutPress& existing, const ShortcutPress& candidate) const;

  // ---- recording start, tap and hold ----
  [[nodiscard]] Result<void> start_session_for(Instant entry, RecordingDestination destination,
                                               std::optional<context::TargetContext> target, std::string_view reason,
                                               std::optional<ShortcutPress> press);
  [[nodiscard]] Result<void> start_session_with_destination(StartRequest request);
  bool authorize_recording_entry(Instant entry);
  void report_start_failure(const Error& error);
  [[nodiscard]] Result<void> confirm_tap_recording(std::string_view reason);
  bool confirm_released_warm_up_on_conflict(Instant at);
  void show_hands_free_hint(const std::string& hotkey_display);

  // ---- assistant shortcut and onboarding practice input ----
  rt::Task<void> handle_assistant_hotkey(std::optional<ShortcutPress> press, Instant entry, std::string_view source);
  rt::Task<PracticeSelection> onboarding_assistant_selection(onboarding::PracticeTarget target);

  // ---- assistant and onboarding actions ----
  rt::Task<void> handle_assistant_action(assistant::AssistantAction action);
  rt::Task<void> handle_onboarding_action(onboarding::OnboardingAction action);
  rt::Task<void> start_onboarding_recording(onboarding::PracticeTarget target, Instant entry);
  // The saved shortcut of a practice kind as text; none for transforms or when unreadable.
  std::optional<std::string> prepare_configured_hotkey(onboarding::PracticeKind kind);

  // ---- onboarding practice input ----
  // True when the practice consumed the input.
  bool handle_onboarding_keyboard(const PracticeInput& input, const std::optional<ShortcutPress>& press);
  // True when the transforms practice took the resolved transforms shortcut.
  rt::Task<bool> handle_onboarding_transforms_shortcut(std::optional<ShortcutPress> press);
  enum class ShortcutTry : std::uint8_t { Down, Up, Reset };
  void apply_prepare_shortcut_try(const onboarding::PracticeTarget& target, const std::optional<ShortcutPress>& press,
                                  ShortcutTry mode);
  void sync_detect_held_keys(const onboarding::PracticeTarget& target);
  void apply_detect_binding_hold(const onboarding::PracticeTarget& target, hotkey::ShortcutKind family,
                                 const std::array<std::optional<hotkey::HotkeyKey>, 3>& binding,
                                 const std::array<std::optional<hotkey::HotkeyKey>, 3>& held);

  // ---- voice-bar actions ----
  rt::Task<void> handle_voice_bar_action(voice_bar::VoiceBarAction action);
  void emit_permission_request(std::string_view kind);
  void select_recording_translation_target(std::string language);

  // ---- translation target at the stop ----
  // Applies the voice-bar actions still queued: target picks, a cancel (true: the recording was
  // cancelled), the rest kept for the loop.
  bool absorb_queued_translation_targets();
  // Seals the recording's translation target with the one that holds now.
  [[nodiscard]] Result<void> apply_final_translation_target();
  [[nodiscard]] Result<void> restart_recognition(const OutputSelection& sealed);

  // ---- speech sessions and failures ----
  rt::Task<void> handle_asr_event(asr::parlino::SessionAsrEvent event);
  void show_voice_failure(VoiceFailure kind);
  void persist_voice_failure(const std::string& recording_id, VoiceFailure kind, std::string_view phase);

  // ---- cancel and undo ----
  void cancel_active_session(std::string_view reason);
  // Closes a recording's history row as cancelled, with no text; a failure is logged under `step`.
  void finalize_cancelled(const std::string& recording_id, const std::string& application, std::string_view step);
  // Closes the cancel-undo card without cancelling; the notice that showed it, if any.
  std::optional<std::uint64_t> close_cancel_undo();
  void cancel_user_recording(std::uint8_t source);
  void expire_cancel_undo();
  bool reconcile_cancel_undo();
  void supersede_cancel_undo();
  bool dismiss_cancel_undo_notice(std::uint64_t notice_id);

  // ---- microphone ----
  void take_audio_prewarm(rt::Clock::duration wait);
  [[nodiscard]] Result<void> prepare_audio_device(std::optional<std::string> device);
  void handle_audio_control(audio::microphone_test::AudioControl control, bool finishing);
  void handle_audio_device_change(std::optional<std::string> device, bool finishing);
  [[nodiscard]] Result<void> start_microphone_test(std::shared_ptr<audio::microphone_test::MicrophoneTestState> state);
  void stop_microphone_test(std::optional<locale::LocalizedMessage> message);
  void poll_microphone_test();
  bool microphone_test_running() const { return microphone_test_.has_value(); }
  void finish_microphone_permission(MicrophonePermissionCompletion completion);
  void clear_recording_attempt();

  // ---- input while a stop waits ----
  // Awaits `operation` while serving the controller's input with the finishing rules: no recording
  // starts, cancels abandon the finish, the 250 ms tick abandons it on sign-out, an account change
  // or a forced update. Once the finish is abandoned, `cancellation` is cancelled. Speech events
  // of the task `key` move the processing view. Queued input is drained when the operation is done.
  template <class T>
  rt::Task<T> await_while_finishing_cancellable(std::string key, rt::Task<T> operation,
                                                std::shared_ptr<asr::SessionCancellation> cancellation) {
    auto out = std::make_shared<std::optional<T>>();
    auto [done_tx, done_rx] = rt::channel<std::monostate>();
    auto body = [](rt::Task<T> op, std::shared_ptr<std::optional<T>> o, rt::Sender<std::monostate> done) -> rt::Task<void> {
      o->emplace(co_await std::move(op));
      (void)done.send(std::monostate{});
    };
    (void)rt::spawn(body(std::move(operation), out, std::move(done_tx)));
    co_await serve_while_finishing(std::move(key), std::move(done_rx), std::move(cancellation));
    if (!*out) fatal("finishing operation ended without its result");
    co_return std::move(**out);
  }
  template <class T>
  rt::Task<T> await_while_finishing(std::string key, rt::Task<T> operation) {
    return await_while_finishing_cancellable(std::move(key), std::move(operation), nullptr);
  }
  // Handles the input queued now with the finishing rules, without waiting.
  void drain_finishing_input();
  void handle_finishing_assistant_action(const assistant::AssistantAction& action);
  // Ends an abandoned finish (queued input drained first): the assistant's question closed empty or
  // the dictation's row finalized as cancelled, the bar hidden. False when the finish goes on.
  bool finish_cancelled_recording(const std::string& recording_id, const RecordingDestination& destination,
                                  const std::string& app_name, const diagnostics::SharedSessionMetrics& metrics);
  // A spoken question that ended without a transcript: the assistant gets the failure and the
  // capsule shows it unless the prompt keeps it silent.
  void present_pipeline_failure(VoiceFailure kind, std::string_view stage, bool translating, std::string_view kept,
                                std::uint64_t run_id);
  // The samples of a recording whose audio could not be saved.
  std::optional<std::vector<std::int16_t>>& unsaved_audio() { return retained_pcm_; }

  // ---- state read and written by the finishing code and the tests ----
  auth::SessionManager& auth() { return auth_; }
  const config::AppConfig& config() const { return config_; }
  history::HistoryStore& history() { return history_; }
  history::RecordingDurability& durability() { return *durability_; }
  const std::shared_ptr<history::RecordingDurability>& durability_handle() const { return durability_; }
  const std::shared_ptr<delivery::DeliveryEngine>& delivery_handle() const { return delivery_; }
  const std::shared_ptr<context::TargetCapture>& target_capture_handle() const { return target_capture_; }
  voice_bar::VoiceBar& voice_bar() { return *voice_bar_; }
  assistant::AssistantService& assistant() { return *assistant_; }
  keyboard::ControllerPort& keyboard() { return *keyboard_; }
  delivery::DeliveryEngine& delivery() { return *delivery_; }
  context::TargetCapture& target_capture() { return *target_capture_; }
  asr::AsrProvider& asr() { return *asr_; }
  std::optional<audio::AudioEngine>& audio() { return audio_; }
  std::optional<ActiveSession>& active() { return active_; }
  const std::optional<ActiveSession>& active() const { return active_; }
  std::optional<ShortcutPressReport>& pending_press() { return pending_press_; }
  std::optional<RecordingAttempt>& recording_attempt() { return recording_attempt_; }
  std::optional<RecordingAttempt>& retry_attempt() { return retry_attempt_; }
  std::optional<std::string>& pending_transcript() { return pending_transcript_; }
  std::optional<std::string>& pending_transcript_session() { return pending_transcript_session_; }
  std::optional<std::uint64_t>& last_failure_audio_ms() { return last_failure_audio_ms_; }
  std::uint32_t& silent_failure_streak() { return silent_failure_streak_; }
  std::uint64_t& last_finalized_press() { return last_finalized_press_; }
  std::optional<std::string>& selected_microphone() { return selected_microphone_; }
  std::optional<PendingMicrophone>& pending_microphone_selection() { return pending_microphone_selection_; }
  std::deque<voice_bar::VoiceBarAction>& deferred_voice_bar_actions() { return deferred_voice_bar_actions_; }
  std::optional<std::uint64_t>& finishing_account_revision() { return finishing_account_revision_; }
  std::optional<std::uint64_t>& finishing_assistant_run() { return finishing_assistant_run_; }
  OutputMode& finishing_output_mode() { return finishing_output_mode_; }
  std::optional<std::uint64_t>& last_audio_ms() { return last_audio_ms_; }
  bool& finishing_cancel_requested() { return finishing_cancel_requested_; }
  bool cancel_undo_open() const { return cancel_undo_open_; }
  const std::optional<std::string>& cancel_undo_session() const { return cancel_undo_session_; }
  const std::optional<std::vector<std::int16_t>>& retained_pcm() const { return retained_pcm_; }
  bool permission_request_in_flight() const { return permission_request_in_flight_; }
  std::optional<Instant> permission_completed_at() const { return permission_completed_at_; }
  std::optional<audio::AudioSession>& reserved_capture() { return reserved_capture_; }
  bool shortcuts_enabled() const { return shortcuts_enabled_; }
  std::uint8_t microphone_misses() const { return microphone_misses_; }
  const asr::AsrEventSender& asr_events_sender() const { return asr_events_tx_; }
  std::optional<shell::App>& app() { return app_; }
  std::optional<std::string>& shortcut_try_target() { return shortcut_try_target_; }
  std::optional<ShortcutPress>& prepared_shortcut_try() { return prepared_shortcut_try_; }
  std::optional<std::uint64_t> cancel_undo_notice() const { return cancel_undo_notice_; }
  bool forced_update_engaged_now() const { return forced_update_engaged_ && forced_update_engaged_(); }
  // Input waiting for the controller, looked at without taking it and without a lock, so that a
  // delivery the controller awaits may ask from another thread: a key of the keyboard engine, a key
  // of the pages, a voice-bar action (queued or deferred).
  bool keyboard_event_waiting() const { return !keyboard_events_.empty(); }
  bool page_key_waiting() const { return !ui_keyboard_events_.empty(); }
  bool voice_bar_action_waiting() const {
    return !voice_bar_actions_.empty() || !deferred_voice_bar_actions_.empty();
  }
  diagnostics::SharedSessionMetrics new_metrics(const std::string& task_id, Instant at) const {
    return new_metrics_(task_id, at);
  }
  // Clears the pending voice result when it is the recording's, releasing the updaters' wait.
  void release_pending_result_of(const std::string& recording_id);

  // ---- practice finish (practice_finish.cpp, practice_wait.cpp) ----
  // Finishes a stopped practice recording on the controller task; returns when it ended.
  rt::Task<void> finish_practice(ActiveSession recording, std::string reason, FinishingServices services);
  // Awaits `operation` while serving the controller's input; none when the practice of `target`
  // was cancelled or left before it completed. The operation is then aborted, and a speech task
  // given by its cancellation is told to cancel first.
  template <class T>
  rt::Task<std::optional<Result<T>>> await_practice_operation(const onboarding::PracticeTarget& target,
                                                              rt::Task<T> operation,
                                                              std::shared_ptr<asr::SessionCancellation> speech = nullptr);
  // The same for a job of the blocking pool, which runs to its end when the wait gives up.
  template <class T>
  rt::Task<std::optional<Result<T>>> await_practice_operation(const onboarding::PracticeTarget& target,
                                                              rt::JoinHandle<T> job);
  const std::optional<onboarding::PracticeTarget>& finishing_practice_target() const {
    return finishing_practice_target_;
  }

 private:
  SessionController(auth::SessionManager auth, config::AppConfig config, std::shared_ptr<asr::AsrProvider> asr,
                    ControllerServices services);

  struct Loop;
  friend struct Loop;
  struct Start;
  friend struct Start;
  struct PracticeFinish;
  friend struct PracticeFinish;

  // An operation awaited while a practice finishes: whether its result can be taken now, and the
  // taking, which waits when needed and takes nothing when cancelled.
  struct PracticeOperation {
    std::function<bool()> done;
    std::function<rt::Task<void>()> take;
    std::function<void(rt::ReadySet&)> watch;  // adds the operation to a wait
  };
  // Serves the input until the operation is taken (true) or the practice is cancelled (false).
  rt::Task<bool> practice_wait(const onboarding::PracticeTarget& target, const PracticeOperation& operation,
                               const std::shared_ptr<asr::SessionCancellation>& speech);
  template <class T>
  rt::Task<std::optional<Result<T>>> await_practice_job(const onboarding::PracticeTarget& target,
                                                        rt::JoinHandle<T>& job,
                                                        std::shared_ptr<asr::SessionCancellation> speech);

  // Serves input until `done` delivers or ends (the operation's end).
  rt::Task<void> serve_while_finishing(std::string key, rt::Receiver<std::monostate> done,
                                       std::shared_ptr<asr::SessionCancellation> cancellation);
  struct FinishingWait;
  // Adds the user and speech input channels that every wait of the controller serves.
  void watch_input(rt::ReadySet& set);
  friend struct FinishingWait;

  // keyboard routing
  void log_keyboard_entry(std::string_view event, std::string_view source, Instant logged_at,
                          std::string_view outcome, std::string_view reason);
  void give_up_candidate();
  rt::Task<void> handle_shortcut_candidate(ShortcutPressReport report, std::string_view source);
  rt::Task<void> handle_release(keyboard::Released release, std::string_view source);
  rt::Task<void> handle_quick_dock_click(keyboard::QuickDockClick click, std::string_view source);
  rt::Task<void> handle_other_input(keyboard::KeyboardEvent event, std::string_view source);
  rt::Task<void> handle_voice_release(bool translation, Instant at, std::optional<ShortcutPress> press,
                                      std::string_view source);
  rt::Task<void> handle_extended_shortcut(ShortcutPress press, Instant at, std::string_view source);
  [[nodiscard]] Result<void> retarget_warm_up(const ShortcutPress& press);
  void record_rejected_sign_in(std::string_view event, std::string_view source, Instant at, const Error& error,
                               bool report);
  std::optional<context::TargetContext> capture_page_target(std::pair<std::uint64_t, std::uint64_t> window);

  // voice-bar actions
  void retry_failed_recording(const Uuid& task_id);
  void retry_insert(std::uint64_t card_id);
  rt::Task<void> copy_result(std::uint64_t card_id);
  rt::Task<void> undo_cancel(std::uint64_t card_id);
  void dismiss_card(std::uint64_t card_id, std::uint8_t reason);

  // onboarding practice
  bool refresh_token_saved() const;
  [[nodiscard]] Result<std::pair<OutputSelection, bool>> practice_selection(const onboarding::PracticeTarget& target);

  // start pieces
  [[nodiscard]] Result<void> start_session_with_reserved_capture(const StartRequest& request);
  void show_startup_recording(std::optional<Instant> entry, const std::string& hotkey_display, bool& startup_shown,
                              bool& meter_shown, std::shared_ptr<audio::AudioMeter> meter);
  void show_startup_hands_free_after_release(const std::optional<ShortcutPress>& press,
                                             const std::string& hotkey_display, bool& released, bool& startup_shown,
                                             bool& meter_shown, std::shared_ptr<audio::AudioMeter> meter);
  bool press_released(const ShortcutPress& press);
  void confirm_tap_if_shortcut_already_released(const std::optional<ShortcutPress>& press);
  [[nodiscard]] Result<void> commit_pending_asr();
  [[nodiscard]] Result<void> update_pending_destination(RecordingDestination destination,
                                                        std::optional<OutputSelection> selection, bool translation,
                                                        const ShortcutPress& press);
  void stop_reserved_capture();

  rt::Clock::duration max_session() const;
  rt::Clock::duration buffer_duration() const;
  rt::Task<void> update_recording_limit_notice();
  // The input device names, read on the blocking pool; none when the read failed or has not
  // finished within a short wait (it goes on, and a later check takes its answer).
  rt::Task<std::optional<Result<std::vector<std::string>>>> read_input_devices();
  rt::Task<bool> recording_check();
  rt::Task<void> housekeeping();
  rt::Task<bool> update_check();
  rt::Task<void> startup_watchdog();
  rt::Task<void> pending_press_decision();
  rt::Task<bool> handle_tray_action(tray::TrayAction action);
  void handle_interrupt();
  rt::Task<void> shutdown();
  void publish_recording_flags();
  void release_pending_result();
  void emit(std::string_view event, const nlohmann::json& payload);
  bool dictation_busy() const;

  auth::SessionManager auth_;
  config::AppConfig config_;
  std::shared_ptr<asr::AsrProvider> asr_;
  history::HistoryStore history_;
  std::shared_ptr<history::RecordingDurability> durability_;
  std::optional<shell::App> app_;
  std::unique_ptr<voice_bar::VoiceBar> voice_bar_;
  std::shared_ptr<assistant::AssistantService> assistant_;
  std::shared_ptr<tray::Termination> termination_;
  std::shared_ptr<onboarding::OnboardingService> onboarding_;
  std::shared_ptr<updates::UpdateService> online_updates_;
  std::shared_ptr<updates::UpdateService> mac_updates_;
  std::unique_ptr<keyboard::ControllerPort> keyboard_;
  std::unique_ptr<VoiceFinishing> voice_finishing_;
  std::shared_ptr<context::TargetCapture> target_capture_;
  std::shared_ptr<delivery::DeliveryEngine> delivery_;
  std::shared_ptr<dictionary::DictionaryClient> dictionary_;
  std::shared_ptr<transforms::PracticeToast> transforms_;
  std::shared_ptr<productivity::ToolkitPort> productivity_;
  std::function<diagnostics::SharedSessionMetrics(const std::string&, Instant)> new_metrics_;
  std::function<bool()> forced_update_engaged_;
  std::function<void()> present_forced_update_;
  std::mt19937_64 random_;

  std::optional<audio::AudioEngine> audio_;
  std::optional<audio::PrepareReceiver> audio_prepare_;
  std::optional<audio::AudioSession> reserved_capture_;

  rt::Receiver<keyboard::KeyboardEvent> keyboard_events_;
  rt::Receiver<keyboard::KeyboardEvent> ui_keyboard_events_;
  asr::AsrEventSender asr_events_tx_;
  asr::AsrEventReceiver asr_events_;
  voice_bar::ActionReceiver voice_bar_actions_;
  assistant::ActionReceiver assistant_actions_;
  onboarding::ActionReceiver onboarding_actions_;
  tray::ActionReceiver tray_actions_;
  rt::Receiver<audio::microphone_test::AudioControl> audio_controls_;
  rt::Receiver<HistoryResultCopied> history_copies_;
  rt::Sender<MicrophonePermissionCompletion> permission_tx_;
  rt::Receiver<MicrophonePermissionCompletion> permission_completions_;
  rt::Receiver<std::monostate> interrupts_;

  std::optional<ActiveSession> active_;
  std::optional<ShortcutPressReport> pending_press_;
  std::optional<RecordingAttempt> recording_attempt_;
  std::optional<RecordingAttempt> retry_attempt_;
  // The attempt the start in progress allocated; only its row is closed by a start failure.
  std::optional<std::string> start_attempt_;
  std::optional<std::uint64_t> last_failure_audio_ms_;
  std::uint32_t silent_failure_streak_ = 0;
  std::deque<voice_bar::VoiceBarAction> deferred_voice_bar_actions_;
  std::uint64_t last_finalized_press_ = 0;
  // The onboarding's configured-shortcut try and the id of the target it belongs to.
  std::optional<std::string> shortcut_try_target_;
  std::optional<ShortcutPress> prepared_shortcut_try_;
  std::optional<Instant> permission_completed_at_;
  bool permission_request_in_flight_ = false;
  bool shortcuts_enabled_ = true;

  std::optional<std::uint64_t> finishing_account_revision_;
  std::optional<std::uint64_t> finishing_assistant_run_;
  OutputMode finishing_output_mode_ = OutputMode::SmartCleanup;
  std::optional<std::uint64_t> last_audio_ms_;
  bool finishing_cancel_requested_ = false;
  // The practice being finished; the controller is not idle while it is set.
  std::optional<onboarding::PracticeTarget> finishing_practice_target_;

  bool cancel_undo_open_ = false;
  std::optional<std::uint64_t> cancel_undo_notice_;
  std::optional<Instant> cancel_undo_opened_at_;
  std::optional<std::string> cancel_undo_session_;
  std::optional<std::vector<std::int16_t>> retained_pcm_;

  std::optional<MicrophoneTest> microphone_test_;
  std::optional<std::string> selected_microphone_;
  std::optional<PendingMicrophone> pending_microphone_selection_;
  bool audio_prepare_requested_ = false;
  bool discard_prepared_audio_ = false;
  std::uint8_t microphone_misses_ = 0;
  rt::JoinHandle<Result<std::vector<std::string>>> device_list_read_;

  std::optional<std::string> pending_transcript_;
  std::optional<std::string> pending_transcript_session_;
};

template <class T>
rt::Task<std::optional<Result<T>>> SessionController::await_practice_job(const onboarding::PracticeTarget& target,
                                                                         rt::JoinHandle<T>& job,
                                                                         std::shared_ptr<asr::SessionCancellation> speech) {
  std::optional<Result<T>> result;
  auto take = [](rt::JoinHandle<T>* j, std::optional<Result<T>>* out) -> rt::Task<void> {
    out->emplace(co_await j->join());
  };
  const PracticeOperation operation{[&job] { return job.is_finished(); },
                                    [&job, &result, take] { return take(&job, &result); },
                                    [&job](rt::ReadySet& set) { set.add(job); }};
  if (!co_await practice_wait(target, operation, speech)) co_return std::nullopt;
  co_return std::move(result);
}

template <class T>
rt::Task<std::optional<Result<T>>> SessionController::await_practice_operation(
    const onboarding::PracticeTarget& target, rt::Task<T> operation, std::shared_ptr<asr::SessionCancellation> speech) {
  auto job = rt::spawn(std::move(operation));
  auto result = co_await await_practice_job(target, job, std::move(speech));
  if (!result) job.abort();
  co_return result;
}

template <class T>
rt::Task<std::optional<Result<T>>> SessionController::await_practice_operation(const onboarding::PracticeTarget& target,
                                                                               rt::JoinHandle<T> job) {
  co_return co_await await_practice_job(target, job, nullptr);
}

// Records why a recording failed on its history row; a failure to record is logged. Blocks.
void persist_voice_failure(history::RecordingDurability& durability, const std::string& recording_id,
                           VoiceFailure kind, std::string_view phase);

// Binds the signed-in account (or none) to the keyboard diagnostics.
void sync_keyboard_diagnostic_account(const auth::SessionManager& auth, keyboard::ControllerPort& keyboard);

// SHA-256 of a device name as 64 lower-case hexadecimal digits ("system-default" for none).
std::string device_hash(const std::optional<std::string>& device);

}  // namespace parlino::session
