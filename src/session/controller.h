// The dictation session controller: the single owner of all dictation state. It turns shortcut
// presses, page buttons and speech-session events into recordings, and runs as one task of the
// runtime (`run`); every handler is a method that runs on that task, so no field is locked. Debug
// builds check it: the mutators are fatal off the task's strand once `run` has bound it. The store
// and files are reached only in blocking jobs that hold copies of the handles they need, awaited by
// the handler (so its effects keep their order) or detached when nothing waits on them; the secret
// store's reads of the account identity and of the permit's binding still run on the task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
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
#include "core/runtime.h"
#include "core/sequence_checker.h"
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
#include "session/engine_work.h"
#include "session/finish_host.h"
#include "session/finishing.h"
#include "session/history_copied.h"
#include "session/recording.h"
#include "output_mode/output_selection.h"
#include "output_mode/output_settings.h"
#include "productivity_service/service.h"
#include "shell/shell.h"
#include "transforms/practice.h"
#include "tray/termination.h"
#include "updates/service.h"
#include "voice_bar/voice_bar.h"
#include "failure/voice_failure.h"

namespace parlino::session {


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
  platform::hotkey::ShortcutKind family =
      platform::hotkey::ShortcutKind::Voice;                  // ShortcutDown, FamilyResolved, ShortcutUp, BindingHolds
  std::uint64_t window = 0;                                   // WebviewFocusChanged
  std::array<std::optional<platform::hotkey::HotkeyKey>, 3> binding{}, held{};  // BindingHolds

  // A release of the voice or translation shortcut reads as UiVoiceUp or UiTranslationUp.
  static PracticeInput of(const keyboard::KeyboardEvent& event);
  // A resolved press as the family decision describes it.
  static PracticeInput of_resolved(const ShortcutPressReport& report);
};

// The shortcut family a practice kind trains.
platform::hotkey::ShortcutKind practice_family(onboarding::PracticeKind kind);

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

// The samples of the latest recording whose audio could not be saved: written by the cancel's save
// job on the blocking pool and by the finishing, read by the controller.
class UnsavedAudio {
 public:
  void keep(std::vector<std::int16_t> samples) {
    std::lock_guard lock(m_);
    samples_ = std::move(samples);
  }
  std::optional<std::vector<std::int16_t>> samples() const {
    std::lock_guard lock(m_);
    return samples_;
  }

 private:
  mutable std::mutex m_;
  std::optional<std::vector<std::int16_t>> samples_;
};

// The recovery spool of a recording whose capture runs: begun for the recording's row, then the
// capture writes to it. Blocks (the store and the spool file); either failure ends the start. What
// names the target's application is kept beside the row; a failure to keep it is only logged.
struct CaptureSpool {
  std::optional<Error> spool_failed, preserve_failed;
};
CaptureSpool start_capture_spool(const std::shared_ptr<history::RecordingDurability>& durability,
                                 audio::AudioSession& capture, const std::string& recording_id,
                                 const std::string& account_id, const std::string& application,
                                 const std::optional<context::TargetContext>& target, const OutputSelection& selection);

// Closes the row of a failed start with its failure. Blocks (the store).
struct RecordStartFailure {
  std::shared_ptr<history::RecordingDurability> durability;
  std::string recording_id, application;
  VoiceFailure kind;

  void operator()() const;
};

// A microphone switch waiting for the microphone to be free.
struct PendingMicrophone {
  std::optional<std::string> device;  // none: the system default
};

// Everything the controller is built from besides the account, configuration and speech provider.
struct ControllerServices {
  history::HistoryStore history;
  std::shared_ptr<history::RecordingDurability> durability;
  std::shared_ptr<voice_bar::VoiceBar> voice_bar;
  std::shared_ptr<assistant::AssistantService> assistant;
  assistant::ActionReceiver assistant_actions;
  std::shared_ptr<tray::Termination> termination;
  tray::ActionReceiver tray_actions;
  rt::Receiver<keyboard::KeyboardEvent> ui_keyboard_events;
  rt::Receiver<HistoryResultCopied> history_copies;
  rt::Receiver<audio::microphone_test::AudioControl> audio_controls;
  std::shared_ptr<updates::UpdateService> online_updates;
  std::shared_ptr<updates::UpdateService> desktop_updates;
  std::shared_ptr<onboarding::OnboardingService> onboarding;
  onboarding::ActionReceiver onboarding_actions;
  std::shared_ptr<keyboard::ControllerPort> keyboard;
  // Built over the same neighbours and `speech_event_sender` (session/finishing.h).
  std::unique_ptr<VoiceFinishing> finishing;
  std::shared_ptr<context::TargetCapture> target_capture;
  std::shared_ptr<delivery::DeliveryEngine> delivery;
  // The transforms practice's rewrite toast and rewrite; none: the practice is unavailable.
  std::shared_ptr<transforms::PracticeToast> transforms;
  std::shared_ptr<productivity_service::ToolkitPort> productivity;
  // The metrics record of a new recording (id, entry instant).
  std::function<diagnostics::SharedSessionMetrics(const std::string&, Instant)> new_metrics;
  // The inbox of the speech sessions' events, and its sending end for the sessions a start opens.
  asr::AsrEventSender speech_event_sender;
  asr::AsrEventReceiver speech_events;
  // Ctrl-C.
  rt::Receiver<std::monostate> interrupts;
  // Reads the forced-update flag and shows its window.
  std::function<bool()> forced_update_engaged;
  std::function<void()> present_forced_update;
  // Seeds the selection's random start; none: from the system.
  std::optional<std::uint64_t> seed;
};

// The account revision and signed-in state the keyboard diagnostics were last bound for.
using DiagnosticAccountKey = std::optional<std::pair<std::uint64_t, bool>>;

class SessionController final : public FinishHost {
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
  rt::Task<Result<void>> start_session_for(Instant entry, RecordingDestination destination,
                                           std::optional<context::TargetContext> target, std::string_view reason,
                                           std::optional<ShortcutPress> press);
  rt::Task<Result<void>> start_session_with_destination(StartRequest request);
  bool authorize_recording_entry(Instant entry);
  void report_start_failure(const Error& error);
  // The rows and spool of a buffered recording are written on the blocking pool.
  rt::Task<Result<void>> confirm_tap_recording(std::string_view reason);
  rt::Task<bool> confirm_released_warm_up_on_conflict(Instant at);
  void show_hands_free_hint(const std::string& hotkey_display);

  // ---- assistant shortcut and onboarding practice input ----
  rt::Task<void> handle_assistant_hotkey(std::optional<ShortcutPress> press, Instant entry, std::string_view source);
  rt::Task<PracticeSelection> onboarding_assistant_selection(onboarding::PracticeTarget target);

  // ---- assistant and onboarding actions ----
  rt::Task<void> handle_assistant_action(assistant::AssistantAction action);
  rt::Task<void> handle_onboarding_action(onboarding::OnboardingAction action);
  // A practice recording for the target: started by the page (no press; it is hands-free at once)
  // or by a shortcut press, whose release makes it hands-free as for any tap. True when it runs.
  rt::Task<bool> start_onboarding_recording(onboarding::PracticeTarget target, Instant entry,
                                            std::optional<ShortcutPress> press = std::nullopt);
  // The practice run that a voice or translation press records for: the current run in its
  // practice phase, of the press's kind, that needs no selection.
  std::optional<onboarding::PracticeTarget> practice_for_press(platform::hotkey::ShortcutKind family);
  // The saved shortcut of a practice kind as text, read on the blocking pool; none for transforms
  // or when unreadable.
  rt::Task<std::optional<std::string>> prepare_configured_hotkey(onboarding::PracticeKind kind);

  // ---- onboarding practice input ----
  // True when the practice consumed the input.
  rt::Task<bool> handle_onboarding_keyboard(PracticeInput input, std::optional<ShortcutPress> press);
  // True when the transforms practice took the resolved transforms shortcut.
  rt::Task<bool> handle_onboarding_transforms_shortcut(std::optional<ShortcutPress> press);
  enum class ShortcutTry : std::uint8_t { Down, Up, Reset };
  rt::Task<void> apply_prepare_shortcut_try(onboarding::PracticeTarget target, std::optional<ShortcutPress> press,
                                            ShortcutTry mode);
  void sync_detect_held_keys(const onboarding::PracticeTarget& target);
  void apply_detect_binding_hold(const onboarding::PracticeTarget& target, platform::hotkey::ShortcutKind family,
                                 const std::array<std::optional<platform::hotkey::HotkeyKey>, 3>& binding,
                                 const std::array<std::optional<platform::hotkey::HotkeyKey>, 3>& held);

  // ---- voice-bar actions ----
  rt::Task<void> handle_voice_bar_action(voice_bar::VoiceBarAction action);
  void emit_permission_request(std::string_view kind);
  rt::Task<void> select_recording_translation_target(std::string language);

  // ---- translation target at the stop ----
  // Applies the voice-bar actions still queued: target picks, a cancel (true: the recording was
  // cancelled), the rest kept for the loop.
  rt::Task<bool> absorb_queued_translation_targets();
  // Seals the recording's translation target with the one that holds now.
  rt::Task<Result<void>> apply_final_translation_target();
  rt::Task<Result<void>> restart_recognition(OutputSelection sealed);

  // ---- speech sessions and failures ----
  rt::Task<void> handle_asr_event(asr::parlino::SessionAsrEvent event);

  // ---- cancel and undo ----
  void cancel_active_session(std::string_view reason);
  // Closes the cancel-undo card without cancelling; the notice that showed it, if any.
  std::optional<std::uint64_t> close_cancel_undo();
  void cancel_user_recording(std::uint8_t source);
  void expire_cancel_undo();
  bool reconcile_cancel_undo();
  void supersede_cancel_undo();
  bool dismiss_cancel_undo_notice(std::uint64_t notice_id);

  // ---- microphone ----
  // Engine work that waits on the audio server runs on the blocking pool: the engine goes with the
  // job and comes back when it ends. A switch with no recording is not awaited (`audio_job_`); who
  // needs the engine meanwhile reclaims it first.
  void take_audio_prewarm();
  void adopt_audio_prewarm(audio::PrepareReceiver::Status status, std::optional<Result<audio::AudioEngine>> result);
  rt::Task<void> wait_audio_prewarm(rt::Clock::duration wait);
  rt::Task<EngineWork::Done> run_engine_work(EngineWork::Step step, std::optional<std::string> device,
                                             std::string recording_id);
  rt::Task<void> reclaim_audio();
  // The engine is idle and here: not out with a switch or a preparation.
  bool engine_at_hand() const;
  std::optional<EngineWork::Step> switch_step(const std::optional<std::string>& device) const;
  [[nodiscard]] Result<void> complete_audio_switch(std::optional<std::string> device, Result<void> outcome);
  void begin_audio_switch(std::optional<std::string> device);
  rt::Task<Result<void>> prepare_audio_device(std::optional<std::string> device);
  // Serves the control; a test start that passed the checks comes back to be run.
  [[nodiscard]] std::optional<audio::microphone_test::StartTest> handle_audio_control(
      audio::microphone_test::AudioControl control, bool finishing);
  rt::Task<void> run_microphone_test_start(audio::microphone_test::StartTest start);
  void handle_audio_device_change(std::optional<std::string> device, bool finishing);
  rt::Task<Result<void>> start_microphone_test(std::shared_ptr<audio::microphone_test::MicrophoneTestState> state);
  void stop_microphone_test(std::optional<locale::LocalizedMessage> message);
  void poll_microphone_test();
  bool microphone_test_running() const { return microphone_test_.has_value(); }
  void finish_microphone_permission(MicrophonePermissionCompletion completion);

  // ---- input while a stop waits ----
  void drain_finishing_input() override;
  void handle_finishing_assistant_action(const assistant::AssistantAction& action);
  rt::Task<bool> finish_cancelled_recording(const std::string& recording_id, const RecordingDestination& destination,
                                            const std::string& app_name,
                                            const diagnostics::SharedSessionMetrics& metrics) override;
  void present_pipeline_failure(VoiceFailure kind, std::string_view stage, bool translating, std::string_view kept,
                                std::uint64_t run_id) override;
  rt::Task<void> serve_while_finishing(std::string key, rt::Receiver<std::monostate> done,
                                       std::shared_ptr<asr::SessionCancellation> cancellation) override;
  rt::Task<bool> practice_wait(const onboarding::PracticeTarget& target, const PracticeOperation& operation,
                               const std::shared_ptr<asr::SessionCancellation>& speech) override;

  // ---- the stop and the hand-over (stop_active.cpp) ----
  // Stops the active recording and hands what it left to the finishing. Reasons: "capture_failure",
  // "duration_limit", "shutdown", "shortcut_down", "resolved_shortcut_down", "focus_loss" ...
  // `force_clipboard`: the text goes to the clipboard ("focus_loss", "shutdown").
  rt::Task<void> finish_active(std::string reason, bool force_clipboard);

  // ---- what the finishing reads and writes ----
  bool recording_active() const override { return active_.has_value(); }
  bool forced_update_engaged_now() const override { return forced_update_engaged_ && forced_update_engaged_(); }
  // The queued input it looks at: a key of the keyboard engine, a key of the pages, a voice-bar action.
  Interruptions delivery_interruptions() const override {
    return {{keyboard_events_.probe(), ui_keyboard_events_.probe(), voice_bar_actions_.probe()},
            forced_update_engaged_,
            !deferred_voice_bar_actions_.empty(),
            active_.has_value()};
  }
  void clear_recording_attempt() override;
  void release_pending_result_of(const std::string& recording_id) override;
  void hold_pending_result(std::string text, std::string recording_id) override {
    PARLINO_DCHECK_SEQUENCE(sequence_);
    pending_transcript_ = std::move(text);
    pending_transcript_session_ = std::move(recording_id);
  }
  void show_voice_failure(VoiceFailure kind) override;
  void note_failure_audio(std::optional<std::uint64_t> audio_ms) override {
    PARLINO_DCHECK_SEQUENCE(sequence_);
    last_failure_audio_ms_ = audio_ms;
  }
  void note_success() override {
    PARLINO_DCHECK_SEQUENCE(sequence_);
    silent_failure_streak_ = 0;
  }
  void keep_unsaved_audio(std::vector<std::int16_t> samples) override {
    PARLINO_DCHECK_SEQUENCE(sequence_);
    unsaved_audio_->keep(std::move(samples));
  }

  // ---- state, read ----
  const config::AppConfig& config() const { return config_; }
  const std::optional<audio::AudioEngine>& audio() const { return audio_; }
  const std::optional<ActiveSession>& active() const { return active_; }
  const std::optional<ShortcutPressReport>& pending_press() const { return pending_press_; }
  const std::optional<RecordingAttempt>& recording_attempt() const { return recording_attempt_; }
  const std::optional<RecordingAttempt>& retry_attempt() const { return retry_attempt_; }
  const std::optional<std::string>& pending_transcript() const { return pending_transcript_; }
  const std::optional<std::string>& pending_transcript_session() const { return pending_transcript_session_; }
  std::optional<std::uint64_t> last_failure_audio_ms() const { return last_failure_audio_ms_; }
  std::uint32_t silent_failure_streak() const { return silent_failure_streak_; }
  std::uint64_t last_finalized_press() const { return last_finalized_press_; }
  const std::optional<std::string>& selected_microphone() const { return selected_microphone_; }
  const std::deque<voice_bar::VoiceBarAction>& deferred_voice_bar_actions() const {
    return deferred_voice_bar_actions_;
  }
  // The finish in progress as the finishing records it.
  std::optional<std::uint64_t> last_audio_ms() const { return voice_finishing_->record().last_audio_ms; }
  bool finishing_cancel_requested() const { return voice_finishing_->record().cancel_requested; }
  const std::optional<onboarding::PracticeTarget>& finishing_practice_target() const {
    return voice_finishing_->record().practice_target;
  }
  bool cancel_undo_open() const { return cancel_undo_open_; }
  const std::optional<std::string>& cancel_undo_session() const { return cancel_undo_session_; }
  std::optional<std::vector<std::int16_t>> retained_pcm() const { return unsaved_audio_->samples(); }
  bool permission_request_in_flight() const { return permission_request_in_flight_; }
  std::optional<Instant> permission_completed_at() const { return permission_completed_at_; }
  const std::optional<audio::AudioSession>& reserved_capture() const { return reserved_capture_; }
  bool shortcuts_enabled() const { return shortcuts_enabled_; }
  std::uint8_t microphone_misses() const { return microphone_misses_; }
  const std::optional<std::string>& shortcut_try_target() const { return shortcut_try_target_; }
  std::optional<std::uint64_t> cancel_undo_notice() const { return cancel_undo_notice_; }

 private:
  SessionController(auth::SessionManager auth, config::AppConfig config, std::shared_ptr<asr::AsrProvider> asr,
                    ControllerServices services);

  // Tests set up and reach the state through their own `SessionControllerTestApi`.
  friend class SessionControllerTestApi;

  // The stop of the active recording: the pending press, the translation target, a cancel-undo card
  // and the capture seal. None when nothing is left to finish (no recording, or it ended another way).
  rt::Task<std::optional<StoppedRecording>> stop_active(std::string reason, bool force_clipboard);

  struct Loop;
  friend struct Loop;
  struct FinishingWait;
  // Whether the account changed since the finish in progress began.
  bool finish_account_changed();
  // Adds the user and speech input channels that every wait of the controller serves.
  void watch_input(rt::ReadySet& set);
  friend struct FinishingWait;

  // The tasks inside a finishing or practice wait of this controller. The destructor aborts each
  // and waits for its end before the state the wait uses goes; the loop's own waits have ended by
  // then, so it blocks only for tasks that drive the controller from outside its loop (tests).
  struct WaitingTasks {
    std::mutex m;
    std::map<std::uint64_t, rt::TaskRef> tasks;
    std::uint64_t next = 0;
  };
  // Registers the calling task in `waiting_` for the life of the entry.
  class WaitEntry {
   public:
    WaitEntry(WaitingTasks& waiting, std::optional<rt::TaskRef> task);
    WaitEntry(WaitEntry&& other) noexcept
        : waiting_(std::exchange(other.waiting_, nullptr)), id_(other.id_) {}
    WaitEntry& operator=(WaitEntry&&) = delete;
    ~WaitEntry();

   private:
    WaitingTasks* waiting_;
    std::uint64_t id_ = 0;
  };
  rt::Task<WaitEntry> enter_wait();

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
  rt::Task<Result<void>> retarget_warm_up(ShortcutPress press);
  void record_rejected_sign_in(std::string_view event, std::string_view source, Instant at, const Error& error,
                               bool report);
  std::optional<context::TargetContext> capture_page_target(std::pair<std::uint64_t, std::uint64_t> window);

  // voice-bar actions
  rt::Task<void> retry_failed_recording(Uuid task_id);
  void retry_insert(std::uint64_t card_id);
  rt::Task<void> copy_result(std::uint64_t card_id);
  rt::Task<void> undo_cancel(std::uint64_t card_id);
  void dismiss_card(std::uint64_t card_id, std::uint8_t reason);

  // onboarding practice
  // Reads on the blocking pool: whether a refresh token is saved, the output selection of a practice.
  rt::Task<bool> refresh_token_saved();
  rt::Task<Result<std::pair<OutputSelection, bool>>> practice_selection(onboarding::PracticeTarget target);

  // The saved output settings, read on the blocking pool.
  rt::Task<Result<output_mode::OutputSettings>> read_output_settings();

  // start pieces
  rt::Task<Result<void>> start_session_with_reserved_capture(const StartRequest& request);
  // The start's lettered steps (start.cpp) over the locals they share; true: the start goes on.
  struct StartLocals;
  [[nodiscard]] Result<bool> start_entry(StartLocals& s);
  rt::Task<Result<bool>> start_output_selection(StartLocals& s);
  [[nodiscard]] Result<void> start_account_and_permit(StartLocals& s);
  void start_diagnostics(StartLocals& s);
  rt::Task<void> start_microphone_first(StartLocals& s);
  rt::Task<Result<void>> start_local_preparation(StartLocals& s);
  rt::Task<void> start_attempt_allocated(StartLocals& s);
  [[nodiscard]] Result<void> start_attempt_rows(StartLocals& s);
  rt::Task<Result<void>> start_microphone(StartLocals& s);
  rt::Task<Result<void>> start_session_setup(StartLocals& s);
  void start_cleanup_context_gate(StartLocals& s);
  void start_capsule_after_setup(StartLocals& s);
  void start_speech_session(StartLocals& s);
  rt::Task<void> commit_start(StartLocals& s);
  void show_startup_recording(std::optional<Instant> entry, const std::string& hotkey_display, bool& startup_shown,
                              bool& meter_shown, std::shared_ptr<audio::AudioMeter> meter);
  void show_startup_hands_free_after_release(const std::optional<ShortcutPress>& press,
                                             const std::string& hotkey_display, bool& released, bool& startup_shown,
                                             bool& meter_shown, std::shared_ptr<audio::AudioMeter> meter);
  bool press_released(const ShortcutPress& press);
  rt::Task<void> confirm_tap_if_shortcut_already_released(std::optional<ShortcutPress> press);
  rt::Task<Result<void>> commit_pending_asr();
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
  std::shared_ptr<voice_bar::VoiceBar> voice_bar_;
  std::shared_ptr<assistant::AssistantService> assistant_;
  std::shared_ptr<tray::Termination> termination_;
  std::shared_ptr<onboarding::OnboardingService> onboarding_;
  std::shared_ptr<updates::UpdateService> online_updates_;
  std::shared_ptr<updates::UpdateService> desktop_updates_;
  std::shared_ptr<keyboard::ControllerPort> keyboard_;
  DiagnosticAccountKey diagnostic_account_;  // what `keyboard_`'s diagnostics were last bound for
  std::unique_ptr<VoiceFinishing> voice_finishing_;
  std::shared_ptr<context::TargetCapture> target_capture_;
  std::shared_ptr<delivery::DeliveryEngine> delivery_;
  std::shared_ptr<dictionary::DictionaryClient> dictionary_;
  std::shared_ptr<transforms::PracticeToast> transforms_;
  std::shared_ptr<productivity_service::ToolkitPort> productivity_;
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
  // The hands-free finish hint has not been seen yet (read at creation).
  bool finish_hint_due_ = false;


  bool cancel_undo_open_ = false;
  std::optional<std::uint64_t> cancel_undo_notice_;
  std::optional<Instant> cancel_undo_opened_at_;
  std::optional<std::string> cancel_undo_session_;
  std::shared_ptr<UnsavedAudio> unsaved_audio_ = std::make_shared<UnsavedAudio>();

  std::optional<MicrophoneTest> microphone_test_;
  std::optional<std::string> selected_microphone_;
  std::optional<PendingMicrophone> pending_microphone_selection_;
  bool audio_prepare_requested_ = false;
  bool discard_prepared_audio_ = false;
  std::uint8_t microphone_misses_ = 0;
  rt::JoinHandle<Result<std::vector<std::string>>> device_list_read_;
  rt::JoinHandle<EngineWork::Done> audio_job_;
  std::optional<PendingMicrophone> switching_microphone_;

  std::optional<std::string> pending_transcript_;
  std::optional<std::string> pending_transcript_session_;

  // The task that owns this state: bound when `run` starts (tests bind the task that drives them).
  rt::SequenceChecker sequence_;
  WaitingTasks waiting_;
};

// Binds the signed-in account (or none) to the keyboard diagnostics, unless the account revision
// and the signed-in state are those of `bound` (the identity of one revision does not change, and
// reading it reads the secret store): the periodic syncs of an idle program read nothing.
void sync_keyboard_diagnostic_account(const auth::SessionManager& auth, keyboard::ControllerPort& keyboard,
                                      DiagnosticAccountKey& bound);

// SHA-256 of a device name as 64 lower-case hexadecimal digits ("system-default" for none).
std::string device_hash(const std::optional<std::string>& device);

}  // namespace parlino::session
