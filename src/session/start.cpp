// Recording start: the gate, the start itself, entry authorisation, the startup capsule and the
// report of a failed start.
#include <filesystem>

#include "audio/capture_log.h"
#include "auth/auth_state.h"
#include "context/cleanup_epoch.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "development_log/log.h"
#include "diagnostics/capsule_timing.h"
#include "failure/prompt.h"
#include "history/output_settings.h"
#include "history/settings.h"
#include "keyboard/state.h"
#include "output_mode/languages.h"
#include "session/controller.h"
#include "session/finisher.h"

namespace parlino::session {

using namespace std::chrono_literals;
using hotkey::ShortcutKind;

inline constexpr std::string_view kIntentExpired = "recording intent expired while microphone permission was requested";

namespace {

std::uint64_t elapsed_ms(Instant since) {
  auto d = rt::Clock::now() - since;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The file stem of the target's executable (the whole path when the stem is empty or not text).
std::string application_of(const std::optional<context::TargetContext>& target, std::string_view fallback) {
  if (!target) return std::string(fallback);
  auto stem = std::filesystem::path(target->executable_path).stem().string();
  return stem.empty() || !utf8::is_valid(stem) ? target->executable_path : stem;
}

// A recording of a dictation mode whose cleanup may take the target's context.
bool cleanup_context_eligible(bool deferred, bool dictation, OutputMode mode) {
  return deferred || (dictation && (mode == OutputMode::SmartCleanup || mode == OutputMode::CleanupTranslate));
}

// The settings a start picks its output with, read on the blocking pool.
struct StartSettings {
  Result<bool> history_disabled{false};
  std::optional<Result<output_mode::OutputSettings>> output;
  std::optional<Result<std::string>> assistant_hotkey;
};

struct ReadStartSettings {
  history::HistoryStore history;
  bool history_setting = false, output = false, assistant_hotkey = false;

  StartSettings operator()() const {
    StartSettings read;
    if (assistant_hotkey) read.assistant_hotkey = history.assistant_hotkey();
    if (history_setting) read.history_disabled = history.voice_history_disabled();
    if (output && read.history_disabled) read.output = history.output_settings();
    return read;
  }
};

// The local preparation of an allocated recording, in the start's order: the frozen writing
// toolkit, the attempt's rows (none for a buffered recording), then the settings the capture's
// setup and the cleanup-context gate read.
struct PreparedStart {
  // An error ends the start; `refused` names an unreadable cache, which the recording goes without.
  Result<std::optional<productivity::FrozenProductivity>> frozen{std::nullopt};
  std::optional<std::string> refused;
  OutputSelection selection;
  std::optional<Result<void>> selection_saved;
  std::optional<Result<bool>> frozen_saved;
  std::optional<Result<void>> registered;
  Result<std::vector<std::string>> languages{std::vector<std::string>()};
  std::optional<Result<bool>> cleanup_context;
};

struct PrepareStart {
  history::HistoryStore history;
  std::shared_ptr<history::RecordingDurability> durability;
  auth::SessionManager auth;
  std::string recording_id, account_id;
  std::uint64_t revision = 0;
  OutputSelection selection;
  std::string_view kind;
  bool dictation = false, deferred = false, practice = false;

  PreparedStart operator()() const {
    PreparedStart out;
    out.selection = selection;
    if (dictation) {
      auto snapshot = durability->productivity_snapshot(account_id);
      const auto* refused = snapshot ? nullptr : snapshot.error().find<productivity::ProductivityFailure>();
      if (refused && refused->code == productivity::kInvalidCache) {
        out.refused = refused->code;
      } else if (!snapshot) {
        out.frozen = fail(std::move(snapshot.error()));
        return out;
      } else {
        if (out.selection.cleanup_profile) snapshot->cleanup_profile = *out.selection.cleanup_profile;
        apply_productivity_selection(out.selection, snapshot->cleanup_profile);
        out.frozen = std::optional(std::move(*snapshot));
      }
    }
    if (!deferred) {
      out.selection_saved = durability->save_recording_selection(recording_id, account_id, out.selection, kind);
      if (!*out.selection_saved) return out;
      if (out.frozen && *out.frozen) {
        out.frozen_saved = durability->persist_recording_productivity(recording_id, account_id, **out.frozen);
        if (!*out.frozen_saved) return out;
      }
      if (auth.account_revision() != revision) return out;
      if (dictation) out.registered = durability->register_voice_task(recording_id);
    }
    auto connection = history.connect();
    out.languages = connection ? history::input_languages_from_connection(*connection)
                               : Result<std::vector<std::string>>(fail(std::move(connection.error())));
    if (!practice && cleanup_context_eligible(deferred, dictation, out.selection.mode))
      out.cleanup_context = history.cleanup_context_enabled();
    return out;
  }
};

// The capture's setup: the target when none was given, then the recovery spool.
struct CaptureSetupResult {
  std::optional<Result<context::TargetContext>> captured;
  std::optional<Result<std::optional<std::filesystem::path>>> spool;
};

struct SetupCapture {
  std::shared_ptr<context::TargetCapture> targets;
  std::shared_ptr<history::RecordingDurability> durability;
  bool capture_target = false, begin_spool = false;
  std::optional<context::TargetContext> target;
  std::string recording_id, account_id;
  OutputSelection selection;

  CaptureSetupResult operator()() const {
    CaptureSetupResult out;
    std::optional<context::TargetContext> known = target;
    if (capture_target) {
      out.captured = targets->capture();
      if (*out.captured) known = **out.captured;
    }
    if (begin_spool)
      out.spool = durability->begin_capture_recovery(recording_id, account_id, application_of(known, "Parlino"), selection);
    return out;
  }
};

// A start the account service could not answer.
bool service_unreachable(VoiceFailure kind) {
  return kind == VoiceFailure::ConnectionFailed || kind == VoiceFailure::ConnectionLost ||
         kind == VoiceFailure::Timeout || kind == VoiceFailure::ServiceUnavailable;
}

}  // namespace

// ---- entry authorisation ----

bool SessionController::authorize_recording_entry(Instant entry) {
  if (permission_request_in_flight_) return false;
  if (permission_completed_at_ && entry <= *permission_completed_at_) return false;
  if (audio::permissions::status() == audio::permissions::MicrophoneAuthorization::Authorized) return true;
  if (!auth_.require_signed_in()) return false;
  const std::uint64_t revision = auth_.account_revision();
  permission_request_in_flight_ = true;
  give_up_candidate();
  auto sender = permission_tx_;
  auto task = [](rt::Sender<MicrophonePermissionCompletion> tx, std::uint64_t revision) -> rt::Task<void> {
    auto result = co_await audio::permissions::request_for_capture();
    tx.send(MicrophonePermissionCompletion{std::move(result), revision, rt::Clock::now()});
  };
  (void)rt::spawn(task(std::move(sender), revision));
  return false;
}

// ---- capsule ----

void SessionController::show_startup_recording(std::optional<Instant> entry, const std::string& hotkey_display,
                                               bool& startup_shown, bool& meter_shown,
                                               std::shared_ptr<audio::AudioMeter> meter) {
  if (startup_shown && (meter_shown || !meter)) return;
  const bool given = meter != nullptr;
  if (!meter) meter = std::make_shared<audio::AudioMeter>();
  voice_bar_->forget_view();
  voice_bar_->show_recording_view(meter, true);
  if (!startup_shown) {
    log::info(kTarget, "full recording capsule requested; not a paint or microphone-ready ACK",
              {{"operation", "recording_startup"},
               {"stage", "capsule_show_request"},
               {"elapsed_ms", entry ? elapsed_ms(*entry) : 0}});
    startup_shown = true;
  }
  if (given) {
    show_hands_free_hint(hotkey_display);
    meter_shown = true;
  }
}

void SessionController::show_hands_free_hint(const std::string& hotkey_display) {
  if (auto seen = history_.capsule_finish_hint_seen(); seen && !*seen) {
    voice_bar_->set_finish_hint(true);
    (void)history_.set_capsule_finish_hint_seen(true);
  }
  voice_bar_->show_hands_free(hotkey_display);
}

// ---- failures ----

void SessionController::report_start_failure(const Error& error) {
  const auto kind = voice_failure::from_error(error, VoiceFailure::Unknown);
  const auto own_attempt = std::exchange(start_attempt_, std::nullopt);
  if (recording_attempt_ && own_attempt == recording_attempt_->recording_id) {
    const RecordingAttempt attempt = *recording_attempt_;
    if (attempt.account_revision == auth_.account_revision() && auth_.require_signed_in()) {
      audio::log_local_failure(attempt.recording_id, "voice_capture", "recording_start", error);
      history::SessionOutcome outcome{.raw_text = "",
                                      .clean_text = "",
                                      .target_application = "unknown",
                                      .delivery_method = "start_error",
                                      .status = "error"};
      auto stored = durability_->finalize_session(attempt.recording_id, outcome);
      if (stored)
        stored = durability_->set_session_failure(attempt.recording_id, "record", voice_failure::code(kind),
                                                  voice_failure::message(kind, "record"));
      if (!stored)
        audio::log_local_failure(attempt.recording_id, "voice_local_storage", "history_start_failure", stored.error());
    }
  }
  if (service_unreachable(kind)) {
    // The account service could not be reached: the failure card says so, and the account is
    // checked again at once, so that the next press records once the service is back.
    auth::recheck_unreachable_session(auth_);
    retry_attempt_.reset();
    voice_bar_->set_retry_recording_task(std::nullopt);
    const auto prompt = failure_diagnostics::voice_finish_prompt(failure_diagnostics::FailureDiagnostic{}, kind,
                                                                 "permit", false, "none", false);
    const auto card = voice_bar_->show_notice_card_replacing(kNoticeFailure, voice_failure::code(kind));
    voice_bar_->update_voice_finish_failure(card, prompt);
    return;
  }
  show_voice_failure(kind);
}

// ---- the start ----

rt::Task<Result<void>> SessionController::start_session_for(Instant entry, RecordingDestination destination,
                                                            std::optional<context::TargetContext> target,
                                                            std::string_view reason, std::optional<ShortcutPress> press) {
  StartRequest request{.entry = entry,
                       .destination = std::move(destination),
                       .target = std::move(target),
                       .reason = reason,
                       .selection = std::nullopt,
                       .practice_target = std::nullopt,
                       .press = std::move(press)};
  auto started = co_await start_session_with_destination(std::move(request));
  if (!started) {
    log::info(kTarget, "recording entry failed before becoming active",
              {{"operation", "keyboard_controller"},
               {"keyboard_context_id", keyboard_->context_id()},
               {"keyboard_event_id", keyboard_->diagnostic_event_id(to_keyboard(entry)).to_string()},
               {"keyboard_source", "session"},
               {"keyboard_event", "recording_start"},
               {"keyboard_outcome", "rejected"},
               {"keyboard_reason", "start_failed"},
               {"failure", voice_failure::code(voice_failure::from_error(started.error(), VoiceFailure::Unknown))}});
  }
  co_return started;
}

void SessionController::stop_reserved_capture() {
  if (!reserved_capture_) return;
  auto capture = std::move(*reserved_capture_);
  reserved_capture_.reset();
  if (audio_) (void)audio_->stop_session(std::move(capture));
}

rt::Task<Result<void>> SessionController::start_session_with_destination(StartRequest request) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  start_attempt_.reset();
  if (voice_finishing_->running()) co_return Result<void>();
  if (auto authorized = audio::permissions::require_authorized(); !authorized) co_return authorized;
  if (!keyboard_->trusted()) {
    voice_bar_->show_notice_card_replacing(voice_bar::kNoticeAccessibility, "accessibility_required");
    co_return Result<void>();
  }
  if (permission_request_in_flight_ || (permission_completed_at_ && request.entry <= *permission_completed_at_))
    co_return fail(kIntentExpired);
  if (!keyboard_->try_begin_recording_capture()) {
    give_up_candidate();
    co_return Result<void>();
  }
  auto started = co_await start_session_with_reserved_capture(request);

  stop_reserved_capture();
  const bool failed = !started || !active_;
  const bool requested = std::exchange(audio_prepare_requested_, false);
  if (failed && requested) {
    discard_prepared_audio_ = audio_prepare_.has_value();
    take_audio_prewarm();
    if (audio_) audio_->release_for_undo();
  }
  if (failed)
    keyboard_->end_recording_capture();
  else
    start_attempt_.reset();
  co_return started;
}

// The store is reached on the blocking pool in three steps: the settings that pick the output, the
// local preparation once the microphone work is submitted, and the capture's setup once it runs.
rt::Task<Result<void>> SessionController::start_session_with_reserved_capture(const StartRequest& request) {
  const bool deferred = request.press.has_value() && !request.practice_target;
  const bool warm_up = deferred;
  const bool dictation = std::holds_alternative<Dictation>(request.destination);

  // B. Entry.
  clear_recording_attempt();
  PARLINO_CO_TRY(auth_.require_signed_in());
  if (request.practice_target && !onboarding_->is_target_current(*request.practice_target))
    co_return fail(locale::LocalizedMessage("native.session.previous_processing"));
  log::info(kTarget, "recording entry accepted; elapsed is from the real input instant",
            {{"operation", "recording_startup"},
             {"stage", "input_received"},
             {"reason", request.reason},
             {"elapsed_ms", elapsed_ms(request.entry)}});
  const std::uint64_t revision = auth_.account_revision();
  context::cleanup::advance_cleanup_epoch();

  const bool translation = request.selection ? request.selection->second
                                             : request.reason == "translation_shortcut" ||
                                                   (request.press && request.press->family == ShortcutKind::Translation);
  std::string hotkey_display;
  if (request.press) {
    hotkey_display = request.press->hotkey.display();
  } else if (dictation) {
    auto translation_display = translation ? keyboard_->configured_translation_hotkey_display() : std::nullopt;
    hotkey_display = translation_display ? *translation_display : keyboard_->configured_hotkey_display();
  }
  bool released = warm_up && press_released(*request.press);
  bool startup_shown = false, meter_shown = false;

  supersede_cancel_undo();
  voice_finishing_->supersede_voice_finish_cards(*this);
  voice_bar_->begin_recording_entry(request.entry);
  voice_bar_->set_waveform_function(std::nullopt);
  voice_bar_->set_translation_strip(false);
  if (warm_up) voice_bar_->arm_recording_release(request.press->family_id, request.press->pressed_at, revision);
  if (!request.practice_target && (!warm_up || released)) {
    show_startup_recording(request.entry, hotkey_display, startup_shown, meter_shown, nullptr);
  } else {
    voice_bar_->show_starting();
    if (warm_up && !released) released = press_released(*request.press);
  }

  // C. Output selection.
  const bool saved_output =
      !request.selection && dictation && !(request.press && request.press->family == ShortcutKind::Assistant);
  ReadStartSettings read{.history = history_,
                         .history_setting = !request.practice_target,
                         .output = saved_output,
                         .assistant_hotkey = !request.press && !dictation};
  StartSettings stored = co_await rt::spawn_blocking(std::move(read));
  if (stored.assistant_hotkey) {
    auto display = *stored.assistant_hotkey ? hotkey::voice_hotkey_display(**stored.assistant_hotkey)
                                            : Result<std::string>(fail("unread"));
    hotkey_display = display ? *display : "Right Alt + Space";
  }
  const bool history_disabled = request.practice_target ? false : PARLINO_CO_TRY(std::move(stored.history_disabled));
  OutputSelection selection;
  if (request.selection) {
    selection = request.selection->first;
  } else if (saved_output) {
    auto settings = PARLINO_CO_TRY(std::move(*stored.output));
    if (translation) {
      selection.mode = settings.translation_shortcut_cleanup_enabled ? OutputMode::CleanupTranslate
                                                                             : OutputMode::RawTranslate;
      if (settings.target_language) selection.target_language = output_mode::normalize_target_language(*settings.target_language);
    } else {
      selection.mode = settings.voice_cleanup_enabled ? OutputMode::SmartCleanup : OutputMode::Raw;
    }
  } else {
    selection.mode = OutputMode::Raw;
  }
  if (!deferred && is_translating(selection.mode) &&
      (!selection.target_language || utf8::trim_whitespace(*selection.target_language).empty())) {
    if (request.reason != "voice_bar_retry")
      log::info(kTarget, "recording entry requires a translation language",
                {{"operation", "keyboard_controller"},
                 {"keyboard_context_id", keyboard_->context_id()},
                 {"keyboard_event_id", keyboard_->diagnostic_event_id(to_keyboard(request.entry)).to_string()},
                 {"keyboard_source", "session"},
                 {"keyboard_event", "recording_start"},
                 {"keyboard_outcome", "rejected"},
                 {"keyboard_reason", "target_language_missing"}});
    voice_bar_->show_notice_card_replacing(voice_bar::kNoticeTranslationLanguage, "translation_language_required");
    co_return Result<void>();
  }

  // D. Account and permit.
  PARLINO_CO_TRY(auth_.require_signed_in());
  auto identity = PARLINO_CO_TRY(auth_.statistics_cached_identity());
  if (identity.revision != revision) co_return fail(VoiceFailure::SignInRequired);
  stop_microphone_test(std::nullopt);
  const std::uint8_t waveform = !dictation ? 2 : (is_translating(selection.mode) ? 1 : 0);
  if (!warm_up) {
    voice_bar_->set_waveform_function(waveform);
    voice_bar_->set_translation_strip(waveform == 1 && !request.practice_target);
  }
  auto start = PARLINO_CO_TRY(asr_->lease_manager().prepare_session(revision));
  const std::string recording_id = start.task_id();

  // E. Diagnostics and capsule session.
  development_log::bind_recording(recording_id, identity.identity);
  auto metrics = new_metrics_(recording_id, request.entry);
  diagnostics::SessionReportGuard report_guard(metrics);
  const auto capsule_timing = diagnostics::CapsuleTiming::begin(recording_id, request.entry);
  capsule_timing.stage_with_source("hotkey_press", std::nullopt);
  microphone_misses_ = 0;
  voice_bar_->begin_session(recording_id);
  capsule_timing.stage_with_source("capsule_shown", std::nullopt);
  if (warm_up) {
    show_startup_hands_free_after_release(request.press, hotkey_display, released, startup_shown, meter_shown, nullptr);
    log::info(kTarget, "warm-up capsule shown; ASR still deferred",
              {{"operation", "hotkey"}, {"hotkey_event", "warmup_shown"}, {"task_id", recording_id}});
  }

  // F. Microphone first.
  co_await reclaim_audio();
  stop_reserved_capture();
  std::string_view outcome = "device_check_needed";
  if (!pending_microphone_selection_) {
    if (!audio_) take_audio_prewarm();
    if (audio_) {
      EngineWork::Done cached = co_await run_engine_work(EngineWork::Step::StartCached, std::nullopt, {});
      if (cached.started) {
        if (*cached.started) {
          reserved_capture_ = std::move(**cached.started);
          outcome = "started";
        } else {
          audio::log_local_failure("", "voice_capture", "microphone_early_start", cached.started->error());
          outcome = "failed";
        }
      }
    }
  }
  if (outcome != "started" && !audio_prepare_) {
    std::optional<audio::AudioEngine> engine = std::move(audio_);
    audio_.reset();
    std::optional<std::string> device =
        pending_microphone_selection_ ? pending_microphone_selection_->device : selected_microphone_;
    audio_prepare_requested_ = true;
    audio_prepare_.emplace(audio::AudioEngine::spawn_prepare_inner(max_session(), buffer_duration(), std::move(device),
                                                                   true, std::move(engine)));
    outcome = "requested";
  }
  log::info(kTarget, "recording entry submitted microphone work before local preparation",
            {{"operation", "voice_capture"},
             {"stage", "microphone_first"},
             {"outcome", outcome},
             {"press_to_entry_ms", elapsed_ms(request.entry)}});
  if (warm_up)
    show_startup_hands_free_after_release(request.press, hotkey_display, released, startup_shown, meter_shown, nullptr);

  // G. Local preparation on the blocking pool, then the frozen settings.
  const std::string_view kind = !dictation ? "assistant" : (translation ? "translation_shortcut" : "voice");
  PrepareStart prepare{.history = history_,
                       .durability = durability_,
                       .auth = auth_,
                       .recording_id = recording_id,
                       .account_id = identity.identity,
                       .revision = revision,
                       .selection = selection,
                       .kind = kind,
                       .dictation = dictation,
                       .deferred = deferred,
                       .practice = request.practice_target.has_value()};
  PreparedStart prepared = co_await rt::spawn_blocking(std::move(prepare));
  if (prepared.refused) {
    // An unreadable cached toolkit never blocks dictation: this recording goes without one.
    log::warn(kTarget, "recording starts without a frozen writing toolkit",
              {{"operation", "recording_start"},
               {"task_id", recording_id},
               {"stage", "productivity_snapshot"},
               {"outcome", "skipped"},
               {"reason", *prepared.refused}});
  }
  if (!prepared.frozen) co_return fail(std::move(prepared.frozen.error()));
  std::optional<productivity::FrozenProductivity> frozen = std::move(*prepared.frozen);
  selection = prepared.selection;
  std::optional<std::vector<std::string>> hot_terms;
  if (dictionary_)
    if (auto snapshot = dictionary_->cached_hot_snapshot(revision)) hot_terms = dictionary::hot_terms(snapshot->value);

  // H. Attempt allocated.
  metrics.label("recording_id", recording_id);
  metrics.label("outcome", "start_failed");
  metrics.label("error_stage", "recording_selection");
  metrics.count("attempt", 1);
  log::info(kTarget, "recording attempt allocated",
            {{"operation", "recording_start"},
             {"task_id", recording_id},
             {"recording_id", recording_id},
             {"reason", request.reason},
             {"stage", "task_created"},
             {"outcome", "started"},
             {"attempt", 1}});
  const auto checkpoint = development_log::checkpoint_voice_start(recording_id, recording_id, std::nullopt);
  metrics.label("checkpoint_status", checkpoint.status);
  metrics.count("checkpoint_durable", checkpoint.durable ? 1 : 0);
  metrics.count("checkpoint_elapsed_ms", checkpoint.elapsed_ms);
  static constexpr std::string_view kLinked[] = {"shortcut_down", "dictation_click", "assistant_action",
                                                 "assistant_shortcut", "translation_shortcut"};
  if (std::find(std::begin(kLinked), std::end(kLinked), request.reason) != std::end(kLinked))
    log::info(kTarget, "input entry linked to its recording attempt",
              {{"operation", "keyboard_controller"},
               {"task_id", recording_id},
               {"keyboard_context_id", keyboard_->context_id()},
               {"keyboard_event_id", keyboard_->diagnostic_event_id(to_keyboard(request.entry)).to_string()},
               {"keyboard_source", "session"},
               {"keyboard_event", "recording_start"},
               {"keyboard_outcome", "accepted"},
               {"keyboard_reason", "task_created"},
               {"reason", request.reason}});

  // I. Attempt record and history rows.
  if (!deferred) {
    recording_attempt_ = RecordingAttempt{request.destination, recording_id, identity.identity, request.practice_target,
                                          selection, revision, translation};
    start_attempt_ = recording_id;
    if (auto& saved = *prepared.selection_saved; !saved) {
      metrics.label("error_site", "recording_selection");
      metrics.label("failure_kind", "audio_save_failed");
      audio::log_local_failure(recording_id, "voice_local_storage", "recording_selection", saved.error());
      co_return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(saved.error())));
    }
    if (prepared.frozen_saved && !*prepared.frozen_saved)
      co_return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(prepared.frozen_saved->error())));
    if (auth_.account_revision() != revision) co_return fail(VoiceFailure::SignInRequired);
    log::info(kTarget, "recording start requested",
              {{"operation", "recording_start"}, {"task_id", recording_id}, {"reason", request.reason}});
    if (prepared.registered && !*prepared.registered)
      audio::log_local_failure(recording_id, "voice_local_storage", "statistics_register", prepared.registered->error());
  }

  // J. Microphone start.
  const std::string purpose = dictation ? "dictation" : "assistant_voice";
  metrics.label("purpose", purpose);
  metrics.label("asr_profile", "parlino.voice.v1");
  metrics.label("outcome", "start_failed");
  metrics.label("error_stage", "microphone_start");
  if (!deferred && dictation && !request.practice_target) {
    keyboard_->signal_voice_session();
    pending_transcript_.reset();
    pending_transcript_session_.reset();
  }
  auto microphone_timer = std::optional(metrics.time("microphone_start_ms"));
  auto microphone_failure = [&](std::string_view site, const Error& error) {
    metrics.label("error_site", std::string(site));
    metrics.label("failure_kind", "microphone_unavailable");
    audio::log_local_failure(recording_id, "voice_capture", site, error);
  };
  if (!audio_ || audio_->idle()) {
    auto pending = std::exchange(pending_microphone_selection_, std::nullopt);
    if (pending) {
      Result<void> prepared = co_await prepare_audio_device(pending->device);
      if (!prepared) {
        auto error = std::move(prepared.error()).context("failed to prewarm the pending microphone selection");
        microphone_failure("microphone_pending_device", error);
        co_return fail(std::move(error).context(VoiceFailure::MicrophoneUnavailable));
      }
    }
  }
  if (warm_up)
    show_startup_hands_free_after_release(request.press, hotkey_display, released, startup_shown, meter_shown, nullptr);
  if (!audio_) {
    Result<void> prepared = co_await prepare_audio_device(selected_microphone_);
    if (!prepared) {
      microphone_failure("microphone_prepare", prepared.error());
      co_return fail(std::move(prepared.error())
                      .context("failed to prepare a microphone for recording")
                      .context(VoiceFailure::MicrophoneUnavailable));
    }
    if (warm_up)
      show_startup_hands_free_after_release(request.press, hotkey_display, released, startup_shown, meter_shown, nullptr);
  }
  std::optional<audio::AudioSession> capture = std::move(reserved_capture_);
  reserved_capture_.reset();
  if (!capture) {
    EngineWork::Done opened = co_await run_engine_work(EngineWork::Step::StartRecording, std::nullopt, recording_id);
    if (!*opened.started) {
      keyboard_->end_recording_capture();
      microphone_failure("microphone_start", opened.started->error());
      co_return fail(std::move(opened.started->error()).context(VoiceFailure::MicrophoneUnavailable));
    }
    capture.emplace(std::move(**opened.started));
  }
  capture->bind_recording(recording_id, to_keyboard(request.entry));
  capture->attach_metrics(metrics);
  microphone_timer.reset();
  capsule_timing.stage_with_source("recording_start", std::nullopt);
  log::info(kTarget, "microphone ready by capture adoption; first PCM is tracked separately",
            {{"operation", "recording_startup"},
             {"task_id", recording_id},
             {"stage", "microphone_ready"},
             {"elapsed_ms", elapsed_ms(request.entry)}});
  const Instant capture_started_at = rt::Clock::now();
  auto meter = capture->meter();
  auto events = capture->take_events();
  if (!events) co_return fail(std::move(events.error()).context(VoiceFailure::MicrophoneUnavailable));
  std::shared_ptr<AudioTee> tee;
  if (is_translating(selection.mode) && !request.practice_target)
    std::tie(tee, *events) = AudioTee::wrap_legacy_translation(std::move(*events), start.legacy_translation_replay());
  if (warm_up)
    show_startup_hands_free_after_release(request.press, hotkey_display, released, startup_shown, meter_shown, meter);
  else if (!request.practice_target)
    show_startup_recording(request.entry, hotkey_display, startup_shown, meter_shown, meter);
  metrics.label("error_stage", "session_setup");

  // K. Session setup.
  std::optional<context::TargetContext> target = request.target;
  TargetState target_state = TargetState::Unavailable;
  auto setup_timer = std::optional(metrics.time("session_setup_ms"));
  auto setup = [&]() -> Result<void> {
    asr_->set_languages(PARLINO_TRY(std::move(prepared.languages)));
    return {};
  }();
  if (setup) {
    if (request.practice_target) target.reset();
    SetupCapture job{.targets = target_capture_,
                     .durability = durability_,
                     .capture_target = !request.practice_target && dictation && !target,
                     .begin_spool = !deferred && !history_disabled,
                     .target = target,
                     .recording_id = recording_id,
                     .account_id = identity.identity,
                     .selection = selection};
    CaptureSetupResult set_up = co_await rt::spawn_blocking(std::move(job));
    setup = [&]() -> Result<void> {
      if (set_up.captured) {
        if (*set_up.captured) {
          target = std::move(**set_up.captured);
        } else {
          log::warn(kTarget, "recording target capture unavailable",
                    {{"operation", "voice_capture"},
                     {"task_id", recording_id},
                     {"error_site", "target_capture"},
                     {"error_kind", target_capture_->error_kind(set_up.captured->error())}});
        }
      }
      if (target) target_state = target->typable ? TargetState::CapturedEditable : TargetState::CapturedGeneric;
      if (!set_up.spool) return {};
      auto& spool = *set_up.spool;
      if (!spool) {
        audio::log_local_failure(recording_id, "voice_local_storage", "capture_prepare", spool.error());
        return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(spool.error())));
      }
      if (*spool) {
        auto durability = durability_;
        auto id = recording_id;
        auto preserved = capture->preserve_to(**spool, [durability, id] {
          if (auto done = durability->complete_capture_writer(id); !done)
            audio::log_local_failure(id, "voice_local_storage", "capture_reconcile", done.error());
        });
        if (!preserved) return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(preserved.error())));
      }
      return {};
    }();
  }
  setup_timer.reset();
  if (!setup) {
    metrics.label("failure_kind",
                  std::string(voice_failure::code(voice_failure::from_error(setup.error(), VoiceFailure::Unknown))));
    metrics.label("error_site", "session_setup");
    audio::log_local_failure(recording_id, "voice_capture", "session_setup", setup.error());
    metrics.mark(diagnostics::Milestone::Stop, rt::Clock::now());
    {
      auto timer = metrics.time("microphone_stop_ms");
      (void)audio_->stop_session(std::move(*capture));
    }
    keyboard_->end_recording_capture();
    metrics.mark(diagnostics::Milestone::CaptureStopped, rt::Clock::now());
    co_return setup;
  }

  // L. Labels and the cleanup-context gate.
  if (warm_up)
    show_startup_hands_free_after_release(request.press, hotkey_display, released, startup_shown, meter_shown, meter);
  metrics.label("cleanup_mode", std::string(output_mode::output_mode_name(selection.mode)));
  if (selection.target_language) metrics.label("target_language", *selection.target_language);
  metrics.label("input_mode", dictation ? "clipboard" : "assistant_draft");
  metrics.label("target_app", target ? target->executable_path : "unknown");
  log::info(kTarget, "voice display ready",
            {{"operation", "voice_display"}, {"task_id", recording_id}, {"target_available", target.has_value()}});
  const bool eligible = cleanup_context_eligible(deferred, dictation, selection.mode);
  bool policy_supported = false;
  std::string_view gate_outcome = "skipped";
  std::string_view gate_reason;
  if (request.practice_target) {
    gate_reason = "practice";
  } else if (!eligible) {
    gate_reason = "mode_excluded";
  } else {
    auto enabled = std::move(*prepared.cleanup_context);
    const auto policy = asr_->lease_manager().cached_cleanup_context_policy(revision);
    policy_supported = policy && policy->supported();
    if (!enabled)
      gate_reason = "setting_unavailable";
    else if (!*enabled)
      gate_reason = "setting_disabled";
    else if (!policy_supported)
      gate_reason = "policy_unknown";
    else if (!target)
      gate_reason = "no_target";
    else {
      gate_outcome = deferred ? "deferred" : "started";
      gate_reason = "eligible";
    }
  }
  log::info(kTarget, "cleanup context capture decision",
            {{"operation", "cleanup_context"},
             {"task_id", recording_id},
             {"stage", "capture_gate"},
             {"outcome", gate_outcome},
             {"reason", gate_reason},
             {"policy_supported", policy_supported},
             {"target_available", target.has_value()}});

  // M. Capsule after setup. A warm-up whose keys are still held shows its recording with the
  // meter's levels; its release turns it hands-free (confirm_tap_recording).
  if (warm_up && !press_released(*request.press))
    voice_bar_->show_recording_view(meter, false);
  else if (warm_up)
    show_startup_hands_free_after_release(request.press, hotkey_display, released, startup_shown, meter_shown, meter);
  else if (request.practice_target)
    voice_bar_->show_recording_view(meter, false);
  else
    show_startup_recording(request.entry, hotkey_display, startup_shown, meter_shown, meter);

  // The capture of a confirmed recording begins now; a buffered one begins at its confirmation.
  std::optional<context::cleanup::CleanupContextCapture> cleanup_capture;
  if (gate_outcome == "started")
    cleanup_capture = context::cleanup::CleanupContextCapture::create(*target, recording_id);
  else if (gate_outcome == "deferred")
    cleanup_capture = context::cleanup::CleanupContextCapture::empty("pending", false);

  // N. Speech session.
  std::optional<PendingAsrStart> pending;
  std::unique_ptr<asr::AsrSessionHandle> handle;
  if (deferred) {
    pending.emplace(PendingAsrStart{std::move(start), request.entry, std::move(*events)});
  } else {
    if (request.press) keyboard_->commit_recording_shortcut(request.press->press_id);
    handle = asr_->start_session_with_cleanup_context(asr::SessionStartRequest{
        .start = std::move(start),
        .recording_id = recording_id,
        .audio_events = std::move(*events),
        .events = asr_events_tx_,
        .metrics = metrics,
        .selection = selection,
        .purpose = purpose,
        .application = target ? std::optional(target->executable_path) : std::nullopt,
        .account_revision = revision,
        .cleanup_capture = cleanup_capture});
  }

  // O. Commit.
  log::info(kTarget, "voice session capture started",
            {{"session_id", recording_id},
             {"reason", request.reason},
             {"microphone", capture->device()},
             {"target_state", target_state_name(target_state)}});
  metrics.label("outcome", "aborted");
  metrics.label("error_stage", "none");
  active_.emplace(ActiveSession{
      .destination = request.destination,
      .shortcut_press = request.press,
      .pending_asr_start = std::move(pending),
      .recording_id = recording_id,
      .account_id = identity.identity,
      .account_revision = revision,
      .hotkey_display = hotkey_display,
      .capture = std::move(*capture),
      .diagnostic_id = recording_id,
      .practice_target = request.practice_target,
      .selection = selection,
      .translation = translation,
      .frozen_productivity = std::move(frozen),
      .hot_terms = std::move(hot_terms),
      .target = std::move(target),
      .cleanup_capture = std::move(cleanup_capture),
      .target_state = target_state,
      .connection_notice = std::nullopt,
      .started_at = request.press ? request.press->pressed_at : request.entry,
      .asr_started_at = rt::Clock::now(),
      .capture_started_at = capture_started_at,
      .metrics = metrics,
      .report_guard = std::move(report_guard),
      .asr = std::move(handle),
      .speech_task_id = recording_id,
      .tee = std::move(tee),
      .capture_state = deferred ? CaptureState::Buffered : CaptureState::Live,
      .history_disabled = history_disabled,
      .hands_free = !dictation && !request.press && !request.practice_target,
      .speech_status = kSpeechNothingReported,
      .stop_failure = std::nullopt,
      .stop_delay = std::nullopt});
  if (!dictation) {
    const auto& service = request.practice_target ? onboarding_->practice_assistant() : assistant_;
    if (!deferred && service)
      service->attach_voice_parent_task(std::get<AssistantRun>(request.destination).run_id, recording_id);
    if (!request.press && !request.practice_target) show_hands_free_hint(hotkey_display);
  }
  if (warm_up) confirm_tap_if_shortcut_already_released(request.press);
  sync_shortcut_context();
  co_return Result<void>();
}

}  // namespace parlino::session
