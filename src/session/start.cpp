// Recording start: the gate, the start itself in its lettered steps, entry authorisation, the
// startup capsule and the report of a failed start.
#include <algorithm>
#include <filesystem>
#include <iterator>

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
#include "session/voice_finish.h"
#include "keyboard/key_names.h"

namespace parlino::session {

using namespace std::chrono_literals;
using platform::hotkey::ShortcutKind;

// Returned by start_session_with_destination when the entry is not later than the microphone
// permission answer, or while that request is still open.
inline constexpr std::string_view kIntentExpired = "recording intent expired while microphone permission was requested";

namespace {

// An instant that lies ahead of the clock gives 0, because a negative duration cast to an unsigned
// type would become a huge number. Parts of a millisecond are cut off, so 1.9 ms gives 1.
std::uint64_t elapsed_ms(Instant since) {
  auto d = rt::Clock::now() - since;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The file stem of the target's executable (the whole path when the stem is empty or not text).
std::string application_of(const std::optional<context::TargetContext>& target, std::string_view fallback) {
  // The fallback serves only a missing target. With a target, /usr/bin/editor.bin gives "editor".
  if (!target) return std::string(fallback);
  auto stem = std::filesystem::path(target->executable_path).stem().string();
  return stem.empty() || !utf8::is_valid(stem) ? target->executable_path : stem;
}

// A recording of a dictation mode whose cleanup may take the target's context.
bool cleanup_context_eligible(bool deferred, bool dictation, OutputMode mode) {
  // A deferred recording passes whatever its mode. Otherwise both conditions count: a Raw
  // dictation fails on its mode, and an assistant recording fails even with SmartCleanup.
  // PrepareStart and start_cleanup_context_gate both rely on this one answer.
  return deferred || (dictation && (mode == OutputMode::SmartCleanup || mode == OutputMode::CleanupTranslate));
}

// The settings a start picks its output with, read on the blocking pool.
struct StartSettings {
  // Starts as a successful "false", so a start that does not ask for the setting still passes the
  // success test in ReadStartSettings. The two optional fields are empty when they were not read,
  // which differs from a read that failed.
  Result<bool> history_disabled{false};
  std::optional<Result<output_mode::OutputSettings>> output;
  std::optional<Result<std::string>> assistant_hotkey;
};

// Holds its own store handle and three flags, so the blocking job reads just what this start needs
// and touches no controller state.
struct ReadStartSettings {
  history::HistoryStore history;
  bool history_setting = false, output = false, assistant_hotkey = false;

  StartSettings operator()() const {
    StartSettings read;
    if (assistant_hotkey) read.assistant_hotkey = history.assistant_hotkey();
    if (history_setting) read.history_disabled = history.voice_history_disabled();
    // This tests whether the history read succeeded, not whether history is disabled. After a
    // failed read the output stays empty, and start_output_selection returns that error before it
    // would open the empty optional.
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
  // Set only for the invalid-cache failure. In that case `frozen` stays a success without a
  // toolkit, so the start goes on.
  std::optional<std::string> refused;
  OutputSelection selection;
  // This field and the optional results after it are empty when their step was not reached or not
  // wanted, and hold an error when it ran and failed. start_attempt_rows turns them into the
  // outcome of the start later, back on the controller.
  std::optional<Result<void>> selection_saved;
  std::optional<Result<bool>> frozen_saved;
  std::optional<Result<void>> registered;
  Result<std::vector<std::string>> languages{std::vector<std::string>()};
  std::optional<Result<bool>> cleanup_context;
};

// Everything the job needs is held by value, because it runs on the blocking pool away from the
// controller and from the start's locals.
struct PrepareStart {
  history::HistoryStore history;
  std::shared_ptr<history::RecordingDurability> durability;
  auth::SessionManager auth;
  std::string recording_id, account_id;
  std::uint64_t revision = 0;
  OutputSelection selection;
  std::string_view kind;
  bool dictation = false, deferred = false, practice = false;

  // Runs the store work in a fixed order and returns early at the first result that will end the
  // start. Fields after that point keep their defaults, so the controller has to check the earlier
  // results before it uses the later ones.
  PreparedStart operator()() const {
    PreparedStart out;
    out.selection = selection;
    if (dictation) {
      auto snapshot = durability->productivity_snapshot(account_id);
      const auto* refused = snapshot ? nullptr : snapshot.error().find<productivity::ProductivityFailure>();
      // Only an invalid cache is forgiven; another error is put into `frozen` and ends the start.
      // `refused` points into the snapshot's error, so its code is read before that error could be
      // moved away.
      if (refused && refused->code == productivity::kInvalidCache) {
        out.refused = refused->code;
      } else if (!snapshot) {
        out.frozen = fail(std::move(snapshot.error()));
        return out;
      } else {
        // A cleanup profile chosen in the selection replaces the one in the snapshot before the
        // snapshot is applied to the selection. The frozen toolkit and the selection saved below
        // therefore carry the same profile.
        if (out.selection.cleanup_profile) snapshot->cleanup_profile = *out.selection.cleanup_profile;
        apply_productivity_selection(out.selection, snapshot->cleanup_profile);
        out.frozen = std::optional(std::move(*snapshot));
      }
    }
    if (!deferred) {
      // Written after the toolkit was applied, so the stored selection is the one the recording
      // will use. A failure here skips the remaining writes and reads.
      out.selection_saved = durability->save_recording_selection(recording_id, account_id, out.selection, kind);
      if (!*out.selection_saved) return out;
      // The first test asks whether the snapshot step succeeded, the second whether it produced a
      // toolkit. After an invalid cache the first holds and the second does not, so no toolkit row
      // is written.
      if (out.frozen && *out.frozen) {
        out.frozen_saved = durability->persist_recording_productivity(recording_id, account_id, **out.frozen);
        if (!*out.frozen_saved) return out;
      }
      // The account may have changed while this job ran. No task is then registered, and
      // start_attempt_rows makes the same comparison and ends the start with SignInRequired.
      if (auth.account_revision() != revision) return out;
      if (dictation) out.registered = durability->register_voice_task(recording_id);
    }
    // A failed connection is carried as the error of the language list. It surfaces only in
    // start_session_setup, after the microphone was started, and that step then stops the capture.
    auto connection = history.connect();
    out.languages = connection ? history::input_languages_from_connection(*connection)
                               : Result<std::vector<std::string>>(fail(std::move(connection.error())));
    // The condition has to match the one in start_cleanup_context_gate, which opens this optional
    // without a test. If the gate accepted a case that is left out here, it would read an empty
    // value.
    if (!practice && cleanup_context_eligible(deferred, dictation, out.selection.mode))
      out.cleanup_context = history.cleanup_context_enabled();
    return out;
  }
};

// The capture's setup: the target when none was given, then the recovery spool, which the running
// capture starts writing to. The capture goes with the job and comes back in its result.
struct CaptureSetupResult {
  // The capture travels back in every result, also when the target or the spool failed, because
  // the controller needs it either to go on or to stop it.
  audio::AudioSession capture;
  std::optional<Result<context::TargetContext>> captured;
  CaptureSpool spool;
};

// Owns the capture while the job runs, so the controller has no usable one until the result is
// back.
struct SetupCapture {
  std::shared_ptr<context::TargetCapture> targets;
  std::shared_ptr<history::RecordingDurability> durability;
  bool capture_target = false, begin_spool = false;
  std::optional<context::TargetContext> target;
  std::string recording_id, account_id;
  OutputSelection selection;
  audio::AudioSession capture;

  // Not const, since it moves the capture out of the job; one job can therefore run only once.
  CaptureSetupResult operator()() {
    CaptureSetupResult out{.capture = std::move(capture), .captured = std::nullopt, .spool = {}};
    std::optional<context::TargetContext> known = target;
    if (capture_target) {
      // When this fails, `known` keeps the target that was passed in, and the spool is still
      // started. Without a known target the application name falls back to "Parlino".
      out.captured = targets->capture();
      if (*out.captured) known = **out.captured;
    }
    if (begin_spool)
      out.spool = start_capture_spool(durability, out.capture, recording_id, account_id,
                                      application_of(known, "Parlino"), known, selection);
    return out;
  }
};

// How a step that answered false or failed ends the start.
Result<void> ended(Result<bool> go) {
  // A "false" becomes a plain success. start_session_with_destination recognises it because no
  // recording is active, and cleans up as after an error, while its caller sees no failure to
  // report.
  if (!go) return fail(std::move(go.error()));
  return {};
}

// A start the account service could not answer.
bool service_unreachable(VoiceFailure kind) {
  return kind == VoiceFailure::ConnectionFailed || kind == VoiceFailure::ConnectionLost ||
         kind == VoiceFailure::Timeout || kind == VoiceFailure::ServiceUnavailable;
}

}  // namespace

// Closes the history row of a start that failed. The failure code is written only once the session
// was finalised, so at most one error is logged, the first.
void RecordStartFailure::operator()() const {
  const history::SessionOutcome outcome{.raw_text = "",
                                        .clean_text = "",
                                        .target_application = application,
                                        .delivery_method = "start_error",
                                        .status = "error"};
  auto stored = durability->finalize_session(recording_id, outcome);
  if (stored)
    stored =
        durability->set_session_failure(recording_id, "record", failure::code(kind), failure::message(kind, "record"));
  if (!stored) audio::log_local_failure(recording_id, "voice_local_storage", "history_start_failure", stored.error());
}

// Opens the recovery spool and connects the running capture to it. There are three outcomes: an
// error in spool_failed, an error in preserve_failed, or neither. Neither also covers a store that
// succeeded without giving a spool, and the recording then goes on without one.
CaptureSpool start_capture_spool(const std::shared_ptr<history::RecordingDurability>& durability,
                                 audio::AudioSession& capture, const std::string& recording_id,
                                 const std::string& account_id, const std::string& application,
                                 const std::optional<context::TargetContext>& target,
                                 const OutputSelection& selection) {
  CaptureSpool out;
  auto spool = durability->begin_capture_recovery(recording_id, account_id, application, selection);
  // The application's identity is recorded only when the target has a script or a window class
  // that differs from the default one. A failed write is logged and the spool is still used, so
  // this row is optional for a recording.
  if (spool && target && (!target->script.empty() || target->window_class != platform::WindowClass{})) {
    const platform::ApplicationIdentity named{.executable = target->executable_path,
                                              .script = target->script,
                                              .window_class = target->window_class.name,
                                              .window_instance = target->window_class.instance,
                                              .application_id = target->window_class.application_id};
    if (auto kept = durability->record_target_application(recording_id, named); !kept)
      audio::log_local_failure(recording_id, "voice_local_storage", "target_application", kept.error());
  }
  if (!spool) {
    out.spool_failed = std::move(spool.error());
  } else if (*spool) {
    // The callback holds its own copies of the durability handle and the id, because both come in
    // as references that it must not depend on once this function has returned.
    auto preserved = capture.preserve_to(**spool, [durability, id = recording_id] {
      if (auto done = durability->complete_capture_writer(id); !done)
        audio::log_local_failure(id, "voice_local_storage", "capture_reconcile", done.error());
    });
    if (!preserved) out.preserve_failed = std::move(preserved.error());
  }
  return out;
}

// ---- entry authorisation ----

bool SessionController::authorize_recording_entry(Instant entry) {
  // Decides whether an entry may go on to record. It answers true only when access is already
  // granted; in the other cases the entry is refused, and sometimes a permission request is
  // started. The flag keeps a second request from starting while one is open.
  if (permission_request_in_flight_) return false;
  // An entry made before or at the moment of the answer is stale. With the answer at 12.0 s, a
  // press from 10.0 s is refused and one from 12.1 s goes on.
  if (permission_completed_at_ && entry <= *permission_completed_at_) return false;
  if (audio::permissions::status() == audio::permissions::MicrophoneAuthorization::Authorized) return true;
  if (!auth_.require_signed_in()) return false;
  // The revision is taken now and sent along with the answer, so the receiver can tell which
  // account state the request belonged to.
  const std::uint64_t revision = auth_.account_revision();
  permission_request_in_flight_ = true;
  give_up_candidate();
  auto sender = permission_tx_;
  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine's frame. Captures would live in the lambda object, which is gone once this function
  // returns while the task may still be waiting.
  auto task = [](rt::Sender<MicrophonePermissionCompletion> tx, std::uint64_t revision) -> rt::Task<void> {
    auto result = co_await audio::permissions::request_for_capture();
    tx.send(MicrophonePermissionCompletion{std::move(result), revision, rt::Clock::now()});
  };
  (void)rt::spawn(task(std::move(sender), revision));
  // The answer arrives later through the channel, so the entry that triggered the request is not
  // recorded by this call.
  return false;
}

// ---- capsule ----

void SessionController::show_startup_recording(std::optional<Instant> entry, const std::string& hotkey_display,
                                               bool& startup_shown, bool& meter_shown,
                                               std::shared_ptr<audio::AudioMeter> meter) {
  // Several steps of a start call this, and the two flags keep repeats harmless. The first call
  // without a meter shows the capsule, more such calls do nothing, the first call with the real
  // meter shows it again, and later calls return here.
  if (startup_shown && (meter_shown || !meter)) return;
  const bool given = meter != nullptr;
  // A stand-by meter lets the capsule appear before the microphone has one. `given` remembers the
  // difference, because meter_shown may be set only for the real meter.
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
  // The hands-free hint waits for the real meter, so it is not shown over a capsule that has no
  // capture behind it yet.
  if (given) {
    show_hands_free_hint(hotkey_display);
    meter_shown = true;
  }
}

// The hint shows once: the flag read at creation says whether it is due; the write that it was
// seen goes to the blocking pool.
void SessionController::show_hands_free_hint(const std::string& hotkey_display) {
  // The flag is cleared before the write is queued, so a second call cannot show the hint again
  // even if the write fails; a failure is only logged. The job takes a copy of the store handle
  // instead of using the controller.
  if (std::exchange(finish_hint_due_, false)) {
    voice_bar_->set_finish_hint(true);
    detach_blocking([history = history_] {
      if (auto saved = history.set_capsule_finish_hint_seen(true); !saved)
        log::warn(kTarget, "the finish hint was not recorded as seen", {{"error", saved.error().message()}});
    });
  }
  voice_bar_->show_hands_free(hotkey_display);
}

// ---- failures ----

void SessionController::report_start_failure(const Error& error) {
  // Turns a failed start into a stored failure and a message. The history row is touched only if
  // this start got as far as start_attempt_rows, which sets start_attempt_. An empty optional
  // equals no id, so an earlier failure or a buffered start skips that part.
  const auto kind = failure::from_error(error, VoiceFailure::Unknown);
  const auto own_attempt = std::exchange(start_attempt_, std::nullopt);
  if (recording_attempt_ && own_attempt == recording_attempt_->recording_id) {
    const RecordingAttempt attempt = *recording_attempt_;
    // The failure is written only while the account that made the attempt is still signed in at
    // the same revision.
    if (attempt.account_revision == auth_.account_revision() && auth_.require_signed_in()) {
      audio::log_local_failure(attempt.recording_id, "voice_capture", "recording_start", error);
      detach_blocking(RecordStartFailure{durability_, attempt.recording_id, "unknown", kind});
    }
  }
  if (service_unreachable(kind)) {
    // The account service could not be reached: the failure card says so, and the account is
    // checked again at once, so that the next press records once the service is back.
    auth::recheck_unreachable_session(auth_);
    // The retry offer is withdrawn before the card is shown, so this card does not come with a
    // retry of an older recording.
    retry_attempt_.reset();
    voice_bar_->set_retry_recording_task(std::nullopt);
    const auto prompt = failure::voice_finish_prompt(net::FailureDiagnostic{}, kind, "permit", false, "none", false);
    // The card has to exist first, because the update below addresses it by the id returned here.
    const auto card = voice_bar_->show_notice_card_replacing(kNoticeFailure, failure::code(kind));
    voice_bar_->update_voice_finish_failure(card, prompt);
    return;
  }
  show_voice_failure(kind);
}

// ---- the start ----

rt::Task<Result<void>> SessionController::start_session_for(Instant entry, RecordingDestination destination,
                                                            std::optional<context::TargetContext> target,
                                                            std::string_view reason, std::optional<ShortcutPress> press) {
  // No selection is passed, so start_output_selection takes the mode from the saved settings or
  // falls back to Raw.
  StartRequest request{.entry = entry,
                       .destination = std::move(destination),
                       .target = std::move(target),
                       .reason = reason,
                       .selection = std::nullopt,
                       .practice_target = std::nullopt,
                       .press = std::move(press)};
  auto started = co_await start_session_with_destination(std::move(request));
  if (!started) {
    // Only the log line is added here. The error goes back to the caller unchanged, so showing it
    // to the user remains the caller's part.
    log::info(kTarget, "recording entry failed before becoming active",
              {{"operation", "keyboard_controller"},
               {"keyboard_context_id", keyboard_->context_id()},
               {"keyboard_event_id", keyboard_->diagnostic_event_id(to_keyboard(entry)).to_string()},
               {"keyboard_source", "session"},
               {"keyboard_event", "recording_start"},
               {"keyboard_outcome", "rejected"},
               {"keyboard_reason", "start_failed"},
               {"failure", failure::code(failure::from_error(started.error(), VoiceFailure::Unknown))}});
  }
  co_return started;
}

// Stops a capture that was started early and not adopted. The member is emptied before the engine
// is called. Without an engine the local capture is simply destroyed at the end of the function.
// Calling it with nothing reserved does nothing.
void SessionController::stop_reserved_capture() {
  if (!reserved_capture_) return;
  auto capture = std::move(*reserved_capture_);
  reserved_capture_.reset();
  if (audio_) (void)audio_->stop_session(std::move(capture));
}

// Checks whether a start is possible, claims the keyboard's recording capture, runs the steps and
// cleans up after them. A success can also mean that nothing was started, for instance while a
// finish is running, so callers must not read it as "recording is active".
rt::Task<Result<void>> SessionController::start_session_with_destination(StartRequest request) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  // Cleared before the first return, so a failure reported later cannot be tied to the attempt of
  // an earlier start.
  start_attempt_.reset();
  if (voice_finishing_->running()) co_return Result<void>();
  if (auto authorized = audio::permissions::require_authorized(); !authorized) co_return authorized;
  if (!keyboard_->trusted()) {
    voice_bar_->show_notice_card_replacing(voice_bar::kNoticeAccessibility, "accessibility_required");
    co_return Result<void>();
  }
  // The entry is compared with the permission answer here too, since callers can reach this
  // function without authorize_recording_entry.
  if (permission_request_in_flight_ || (permission_completed_at_ && request.entry <= *permission_completed_at_))
    co_return fail(kIntentExpired);
  // From here on the keyboard capture is claimed, so there must be no return between this point
  // and the release in the failure branch below.
  if (!keyboard_->try_begin_recording_capture()) {
    give_up_candidate();
    co_return Result<void>();
  }
  auto started = co_await start_session_with_reserved_capture(request);

  // After a successful start the member is empty, because start_microphone took the capture. It is
  // still filled when the start ended in between, for example when local preparation failed.
  stop_reserved_capture();
  // A step that ended the start with "false" returns success without an active recording, so both
  // signs are needed.
  const bool failed = !started || !active_;
  // The flag is cleared on success too; otherwise a later failure would undo audio work that it
  // had not asked for.
  const bool requested = std::exchange(audio_prepare_requested_, false);
  if (failed && requested) {
    // Noted before take_audio_prewarm, which may change the pending preparation: a preparation
    // still under way is marked to be discarded, while an engine that is already here is released
    // below.
    discard_prepared_audio_ = audio_prepare_.has_value();
    take_audio_prewarm();
    if (audio_) audio_->release_for_undo();
  }
  // After a failure start_attempt_ is kept, because report_start_failure needs it to find the
  // attempt.
  if (failed)
    keyboard_->end_recording_capture();
  else
    start_attempt_.reset();
  co_return started;
}

// ---- the start's steps ----

// The locals the steps of a start share, in the order the start sets them (members go in reverse
// order when the start ends, so the report guard reports after the capture and the speech handle go).
struct SessionController::StartLocals {
  // A press outside practice makes the recording deferred: it is buffered until the press is
  // confirmed. A practice press is not deferred and neither is a click, so both start their speech
  // session at once.
  explicit StartLocals(const StartRequest& r)
      : request(r),
        deferred(r.press.has_value() && !r.practice_target),
        warm_up(deferred),
        dictation(std::holds_alternative<Dictation>(r.destination)) {}

  // A reference, so the request has to outlive the locals. It lives in the frame of
  // start_session_with_destination, which awaits the steps.
  const StartRequest& request;
  // The declaration order matters: warm_up is initialised from deferred, and members are
  // initialised in the order they are declared.
  const bool deferred, warm_up, dictation;
  // B. Entry.
  std::uint64_t revision = 0;
  bool translation = false;
  std::string hotkey_display;
  // These flags are handed on by reference at each capsule call, so that a later step knows what
  // an earlier one has already shown.
  bool released = false, startup_shown = false, meter_shown = false;
  // C. Output selection.
  bool history_disabled = false;
  OutputSelection selection;
  // D. Account and permit.
  std::optional<auth::CachedIdentity> identity;
  std::optional<asr::lease::VoiceSessionStart> start;
  std::string recording_id;
  // Held here until commit_start moves it into the active session; a start that ends earlier drops
  // it with the other locals.
  std::optional<history::FinishingRecordingGuard> protection;
  // E. Diagnostics.
  std::optional<diagnostics::SharedSessionMetrics> metrics;
  std::optional<diagnostics::SessionReportGuard> report_guard;
  std::optional<diagnostics::CapsuleTiming> capsule_timing;
  // G. Local preparation.
  PreparedStart prepared;
  std::optional<productivity::FrozenProductivity> frozen;
  std::optional<std::vector<std::string>> hot_terms;
  // J. Microphone start.
  std::string purpose;
  std::optional<diagnostics::StageTimer> microphone_timer;
  std::optional<audio::AudioSession> capture;
  Instant capture_started_at{};
  std::shared_ptr<audio::AudioMeter> meter;
  std::optional<audio::EventReceiver> events;
  std::shared_ptr<AudioTee> tee;
  // K. Session setup.
  std::optional<context::TargetContext> target;
  TargetState target_state = TargetState::Unavailable;
  // L. The cleanup-context gate.
  std::string_view gate_outcome = "skipped";
  std::optional<context::cleanup::CleanupContextCapture> cleanup_capture;
  // N. Speech session.
  std::optional<PendingAsrStart> pending;
  std::unique_ptr<asr::AsrSessionHandle> handle;

  // Valid only after start_diagnostics has filled the metrics, since it opens the optional without
  // a check.
  diagnostics::SharedSessionMetrics& m() { return *metrics; }
  void show_after_release(SessionController& c, std::shared_ptr<audio::AudioMeter> with) {
    c.show_startup_hands_free_after_release(request.press, hotkey_display, released, startup_shown, meter_shown,
                                            std::move(with));
  }
};

// The steps go in letter order; each answers true to go on, false to end the start without a
// recording, or the error that ends it. Only the store and file work leaves the controller task,
// as awaited blocking jobs that hold copies of the handles and ids they need, so failures, logs and
// capsule calls keep their order.
rt::Task<Result<void>> SessionController::start_session_with_reserved_capture(const StartRequest& request) {
  StartLocals s(request);
  Result<bool> go = start_entry(s);
  if (go && *go) go = co_await start_output_selection(s);
  // Both failures and "false" leave here, before an id, metrics or a microphone exist for this
  // start.
  if (!go || !*go) co_return ended(std::move(go));
  Result<void> done = start_account_and_permit(s);
  if (!done) co_return done;
  // Comes after the permit, because the metrics and the log binding need the recording id and the
  // account identity.
  start_diagnostics(s);
  // The microphone work is started before the store is read, so that the reads and writes of the
  // next step do not delay the first audio.
  co_await start_microphone_first(s);
  done = co_await start_local_preparation(s);
  if (!done) co_return done;
  co_await start_attempt_allocated(s);
  done = start_attempt_rows(s);
  // Each step runs only if the one before succeeded, because start_microphone relies on checked
  // rows and start_session_setup needs the capture it opened.
  if (done) done = co_await start_microphone(s);
  if (done) done = co_await start_session_setup(s);
  if (!done) co_return done;
  // The remaining steps return no result, so nothing after this point can end the start with an
  // error.
  start_cleanup_context_gate(s);
  start_capsule_after_setup(s);
  start_speech_session(s);
  co_await commit_start(s);
  co_return Result<void>();
}

// B. Entry.
Result<bool> SessionController::start_entry(StartLocals& s) {
  const auto& request = s.request;
  // The old attempt is removed before the checks, so a refused entry does not leave it behind as
  // if it were current.
  clear_recording_attempt();
  PARLINO_TRY(auth_.require_signed_in());
  if (request.practice_target && !onboarding_->is_target_current(*request.practice_target))
    return fail(locale::LocalizedMessage("native.session.previous_processing"));
  log::info(kTarget, "recording entry accepted; elapsed is from the real input instant",
            {{"operation", "recording_startup"},
             {"stage", "input_received"},
             {"reason", request.reason},
             {"elapsed_ms", elapsed_ms(request.entry)}});
  // This revision stands for the account of the whole start. The later steps compare against it,
  // because the account can change during their awaits.
  s.revision = auth_.account_revision();
  context::cleanup::advance_cleanup_epoch();

  // An explicit selection brings its own flag and wins over the reason and the press. Without one,
  // either the reason "translation_shortcut" or a press of the Translation family is enough.
  s.translation = request.selection ? request.selection->second
                                    : request.reason == "translation_shortcut" ||
                                          (request.press && request.press->family == ShortcutKind::Translation);
  // An assistant start without a press gets no hotkey text here. It needs the stored setting,
  // which start_output_selection reads on the blocking pool.
  if (request.press) {
    s.hotkey_display = keyboard::shortcut_display(request.press->hotkey);
  } else if (s.dictation) {
    auto translation_display = s.translation ? keyboard_->configured_translation_hotkey_display() : std::nullopt;
    s.hotkey_display = translation_display ? *translation_display : keyboard_->configured_hotkey_display();
  }
  // warm_up has to be tested first, since it guarantees that a press exists.
  s.released = s.warm_up && press_released(*request.press);

  // What earlier recordings left on screen is replaced before the new entry begins: the undo
  // offer, the finish cards, the waveform function and the translation strip.
  supersede_cancel_undo();
  voice_finishing_->supersede_voice_finish_cards(*this);
  voice_bar_->begin_recording_entry(request.entry);
  voice_bar_->set_waveform_function(std::nullopt);
  voice_bar_->set_translation_strip(false);
  if (s.warm_up) voice_bar_->arm_recording_release(request.press->family_id, request.press->pressed_at, s.revision);
  // The full capsule appears at once for a click or for keys that are already up. Held keys and
  // practice get the plain starting view.
  if (!request.practice_target && (!s.warm_up || s.released)) {
    show_startup_recording(request.entry, s.hotkey_display, s.startup_shown, s.meter_shown, nullptr);
  } else {
    voice_bar_->show_starting();
    // The keys may have been let go since the first look, so the flag is read again before the
    // next step awaits.
    if (s.warm_up && !s.released) s.released = press_released(*request.press);
  }
  return true;
}

// C. Output selection, from the settings read on the blocking pool.
rt::Task<Result<bool>> SessionController::start_output_selection(StartLocals& s) {
  const auto& request = s.request;
  // The saved output settings apply to dictation without an explicit selection. An assistant press
  // is left out, and so ends up with Raw below.
  const bool saved_output =
      !request.selection && s.dictation && !(request.press && request.press->family == ShortcutKind::Assistant);
  ReadStartSettings read{.history = history_,
                         .history_setting = !request.practice_target,
                         .output = saved_output,
                         .assistant_hotkey = !request.press && !s.dictation};
  StartSettings stored = co_await rt::spawn_blocking(std::move(read));
  // A failed or unparsable hotkey read does not end the start, since the text is only displayed:
  // the default assistant hotkey is shown, or an empty text if that cannot be formatted either.
  if (stored.assistant_hotkey) {
    auto display = *stored.assistant_hotkey ? keyboard::shortcut_display(**stored.assistant_hotkey)
                                            : Result<std::string>(fail("unread"));
    s.hotkey_display =
        display ? *display : keyboard::shortcut_display(platform::hotkey::kDefaultAssistantHotkey).value_or("");
  }
  // Unlike the hotkey, this setting must be known, because it decides whether a spool is written.
  // An error ends the start; practice skips the setting.
  s.history_disabled = request.practice_target ? false : PARLINO_CO_TRY(std::move(stored.history_disabled));
  OutputSelection& selection = s.selection;
  if (request.selection) {
    selection = request.selection->first;
  } else if (saved_output) {
    auto settings = PARLINO_CO_TRY(std::move(*stored.output));
    // The translation flag picks the pair of modes and the matching cleanup setting picks within
    // it. A translation with cleanup off gives RawTranslate, a plain dictation with cleanup on
    // gives SmartCleanup.
    if (s.translation) {
      selection.mode = settings.translation_shortcut_cleanup_enabled ? OutputMode::CleanupTranslate
                                                                     : OutputMode::RawTranslate;
      if (settings.target_language) selection.target_language = output_mode::normalize_target_language(*settings.target_language);
    } else {
      selection.mode = settings.voice_cleanup_enabled ? OutputMode::SmartCleanup : OutputMode::Raw;
    }
  } else {
    selection.mode = OutputMode::Raw;
  }
  // A translation needs a target language, and one made of spaces counts as missing. Deferred
  // starts pass without this check.
  if (!s.deferred && is_translating(selection.mode) &&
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
    // The card already tells the user what is needed, so the start ends with "false" and not with
    // an error that would be reported on top.
    co_return false;
  }
  co_return true;
}

// D. Account and permit.
Result<void> SessionController::start_account_and_permit(StartLocals& s) {
  // Asked again because the step before awaited the blocking pool, and the user may have signed
  // out meanwhile.
  PARLINO_TRY(auth_.require_signed_in());
  s.identity = PARLINO_TRY(auth_.statistics_cached_identity());
  // Still being signed in is not enough: if the account was changed during the await, the identity
  // belongs to another revision than the one this start began with.
  if (s.identity->revision != s.revision) return fail(VoiceFailure::SignInRequired);
  stop_microphone_test(std::nullopt);
  // An assistant gives 2, a translating dictation 1 and another dictation 0. Value 1 also turns on
  // the translation strip below, except in practice.
  const std::uint8_t waveform = !s.dictation ? 2 : (is_translating(s.selection.mode) ? 1 : 0);
  if (!s.warm_up) {
    voice_bar_->set_waveform_function(waveform);
    voice_bar_->set_translation_strip(waveform == 1 && !s.request.practice_target);
  }
  // The task id of the prepared session becomes the recording id, so history rows, metrics and
  // speech events of one recording share the same key.
  s.start.emplace(PARLINO_TRY(asr_->lease_manager().prepare_session(s.revision)));
  s.recording_id = s.start->task_id();
  s.protection = protect_recording(history_, s.recording_id);
  return {};
}

// E. Diagnostics and capsule session.
void SessionController::start_diagnostics(StartLocals& s) {
  development_log::bind_recording(s.recording_id, s.identity->identity);
  s.metrics.emplace(new_metrics_(s.recording_id, s.request.entry));
  // Made right after the metrics, so a start that ends in a later step is still reported.
  s.report_guard.emplace(*s.metrics);
  s.capsule_timing.emplace(diagnostics::CapsuleTiming::begin(s.recording_id, s.request.entry));
  s.capsule_timing->stage_with_source("hotkey_press", std::nullopt);
  microphone_misses_ = 0;
  voice_bar_->begin_session(s.recording_id);
  s.capsule_timing->stage_with_source("capsule_shown", std::nullopt);
  if (s.warm_up) {
    // No meter exists yet, so this passes null; the same call is repeated with the real meter once
    // the microphone is open.
    s.show_after_release(*this, nullptr);
    log::info(kTarget, "warm-up capsule shown; ASR still deferred",
              {{"operation", "hotkey"}, {"hotkey_event", "warmup_shown"}, {"task_id", s.recording_id}});
  }
}

// F. Microphone first: the prepared capture starts, or a preparation is requested.
rt::Task<void> SessionController::start_microphone_first(StartLocals& s) {
  co_await reclaim_audio();
  // A capture left from before is stopped first, so that reserved_capture_ can take only the one
  // started here.
  stop_reserved_capture();
  std::string_view outcome = "device_check_needed";
  // With a new microphone choice pending, the engine at hand is still on the old device, so no
  // early start is tried and a preparation for the chosen device is requested below.
  if (!pending_microphone_selection_) {
    if (!audio_) take_audio_prewarm();
    if (audio_) {
      EngineWork::Done cached = co_await run_engine_work(EngineWork::Step::StartCached, std::nullopt, {});
      // An empty result means no early start was made, and the outcome stays
      // "device_check_needed". A failed one is logged and does not end the recording, because
      // start_microphone tries again.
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
  // If a preparation is already under way it is left alone and the request flag stays unset, so a
  // failed start will not throw away work that it did not ask for.
  if (outcome != "started" && !audio_prepare_) {
    std::optional<audio::AudioEngine> engine = std::move(audio_);
    // Moving from an optional leaves it engaged, so the reset is what makes later `!audio_` checks
    // see that the engine has been given away.
    audio_.reset();
    std::optional<std::string> device =
        pending_microphone_selection_ ? pending_microphone_selection_->device : selected_microphone_;
    // Tells start_session_with_destination to undo this preparation if the start fails.
    audio_prepare_requested_ = true;
    audio_prepare_.emplace(audio::AudioEngine::spawn_prepare_inner(max_session(), buffer_duration(), std::move(device),
                                                                   true, std::move(engine)));
    outcome = "requested";
  }
  log::info(kTarget, "recording entry submitted microphone work before local preparation",
            {{"operation", "voice_capture"},
             {"stage", "microphone_first"},
             {"outcome", outcome},
             {"press_to_entry_ms", elapsed_ms(s.request.entry)}});
  if (s.warm_up) s.show_after_release(*this, nullptr);
}

// G. Local preparation on the blocking pool, then the frozen settings.
rt::Task<Result<void>> SessionController::start_local_preparation(StartLocals& s) {
  // The kind is stored with the selection. An assistant destination wins over the translation
  // flag: with both, the row says "assistant".
  const std::string_view kind = !s.dictation ? "assistant" : (s.translation ? "translation_shortcut" : "voice");
  PrepareStart prepare{.history = history_,
                       .durability = durability_,
                       .auth = auth_,
                       .recording_id = s.recording_id,
                       .account_id = s.identity->identity,
                       .revision = s.revision,
                       .selection = s.selection,
                       .kind = kind,
                       .dictation = s.dictation,
                       .deferred = s.deferred,
                       .practice = s.request.practice_target.has_value()};
  s.prepared = co_await rt::spawn_blocking(std::move(prepare));
  if (s.prepared.refused) {
    // An unreadable cached toolkit never blocks dictation: this recording goes without one.
    log::warn(kTarget, "recording starts without a frozen writing toolkit",
              {{"operation", "recording_start"},
               {"task_id", s.recording_id},
               {"stage", "productivity_snapshot"},
               {"outcome", "skipped"},
               {"reason", *s.prepared.refused}});
  }
  // Checked before the other results are used, because PrepareStart returns at this error with the
  // rows and the language list unfilled.
  if (!s.prepared.frozen) co_return fail(std::move(s.prepared.frozen.error()));
  s.frozen = std::move(*s.prepared.frozen);
  // Taken back from the job, since applying the toolkit may have changed it. The later steps have
  // to use the same selection that was saved.
  s.selection = s.prepared.selection;
  // Hot terms come only from a snapshot cached for this revision. Without one the field stays
  // empty and the recording starts all the same.
  if (dictionary_)
    if (auto snapshot = dictionary_->cached_hot_snapshot(s.revision)) s.hot_terms = dictionary::hot_terms(snapshot->value);
  co_return Result<void>();
}

// H. Attempt allocated: its labels, its log lines and the durable start checkpoint, written on the
// blocking pool.
rt::Task<void> SessionController::start_attempt_allocated(StartLocals& s) {
  const auto& request = s.request;
  auto& metrics = s.m();
  metrics.label("recording_id", s.recording_id);
  // The failure labels are set in advance, so that a start ending in one of the next steps is
  // reported as failed without each return having to set them. commit_start replaces them.
  metrics.label("outcome", "start_failed");
  metrics.label("error_stage", "recording_selection");
  metrics.count("attempt", 1);
  log::info(kTarget, "recording attempt allocated",
            {{"operation", "recording_start"},
             {"task_id", s.recording_id},
             {"recording_id", s.recording_id},
             {"reason", request.reason},
             {"stage", "task_created"},
             {"outcome", "started"},
             {"attempt", 1}});
  // The job captures only a copy of the id. Its result feeds metrics alone, so a checkpoint that
  // is not durable does not stop the recording.
  auto write_checkpoint = [id = s.recording_id] { return development_log::checkpoint_voice_start(id, id, std::nullopt); };
  const auto checkpoint = co_await rt::spawn_blocking(std::move(write_checkpoint));
  metrics.label("checkpoint_status", checkpoint.status);
  metrics.count("checkpoint_durable", checkpoint.durable ? 1 : 0);
  metrics.count("checkpoint_elapsed_ms", checkpoint.elapsed_ms);
  static constexpr std::string_view kLinked[] = {"shortcut_down", "dictation_click", "assistant_action",
                                                 "assistant_shortcut", "translation_shortcut"};
  // Just the listed reasons come from an input the log can be linked to; a "voice_bar_retry", for
  // instance, gets no such line.
  if (std::find(std::begin(kLinked), std::end(kLinked), request.reason) != std::end(kLinked))
    log::info(kTarget, "input entry linked to its recording attempt",
              {{"operation", "keyboard_controller"},
               {"task_id", s.recording_id},
               {"keyboard_context_id", keyboard_->context_id()},
               {"keyboard_event_id", keyboard_->diagnostic_event_id(to_keyboard(request.entry)).to_string()},
               {"keyboard_source", "session"},
               {"keyboard_event", "recording_start"},
               {"keyboard_outcome", "accepted"},
               {"keyboard_reason", "task_created"},
               {"reason", request.reason}});
}

// I. Attempt record and the results of the history rows written in G.
Result<void> SessionController::start_attempt_rows(StartLocals& s) {
  // A buffered recording wrote no rows in the preparation, so selection_saved is empty and must
  // not be opened below. It also leaves no attempt to be reported.
  if (s.deferred) return {};
  const auto& request = s.request;
  const auto& id = s.recording_id;
  recording_attempt_ = RecordingAttempt{request.destination, id,         s.identity->identity, request.practice_target,
                                        s.selection,         s.revision, s.translation};
  // Set before the first failure return below, so report_start_failure can recognise the attempt
  // as this start's own and record the failure on its row.
  start_attempt_ = id;
  if (auto& saved = *s.prepared.selection_saved; !saved) {
    s.m().label("error_site", "recording_selection");
    s.m().label("failure_kind", "audio_save_failed");
    audio::log_local_failure(id, "voice_local_storage", "recording_selection", saved.error());
    return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(saved.error())));
  }
  if (s.prepared.frozen_saved && !*s.prepared.frozen_saved)
    return fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(s.prepared.frozen_saved->error())));
  // Closes the case where PrepareStart stopped early because of a changed account, and also
  // catches a change that came after it.
  if (auth_.account_revision() != s.revision) return fail(VoiceFailure::SignInRequired);
  log::info(kTarget, "recording start requested",
            {{"operation", "recording_start"}, {"task_id", id}, {"reason", request.reason}});
  // A recording is worth more than its statistics entry, so a failed registration is logged and
  // the start goes on.
  if (s.prepared.registered && !*s.prepared.registered)
    audio::log_local_failure(id, "voice_local_storage", "statistics_register", s.prepared.registered->error());
  return {};
}

// J. Microphone start: the capture adopted or opened, its events taken.
rt::Task<Result<void>> SessionController::start_microphone(StartLocals& s) {
  const auto& request = s.request;
  auto& metrics = s.m();
  s.purpose = s.dictation ? "dictation" : "assistant_voice";
  metrics.label("purpose", s.purpose);
  metrics.label("asr_profile", "parlino.voice.v1");
  metrics.label("outcome", "start_failed");
  metrics.label("error_stage", "microphone_start");
  // Only a confirmed dictation outside practice drops the transcript still pending. A buffered
  // press leaves it in place, as it may yet turn out not to be a recording.
  if (!s.deferred && s.dictation && !request.practice_target) {
    keyboard_->signal_voice_session();
    pending_transcript_.reset();
    pending_transcript_session_.reset();
  }
  s.microphone_timer.emplace(metrics.time("microphone_start_ms"));
  // Gives the three places that can fail to obtain a microphone the same labels and log line; only
  // the site name differs.
  auto microphone_failure = [&](std::string_view site, const Error& error) {
    metrics.label("error_site", std::string(site));
    metrics.label("failure_kind", "microphone_unavailable");
    audio::log_local_failure(s.recording_id, "voice_capture", site, error);
  };
  // A pending microphone choice is applied only when no engine exists or the engine is idle, so a
  // capture already started in the microphone-first step is not disturbed.
  if (!audio_ || audio_->idle()) {
    // The choice is taken off before it is tried, so a device that cannot be prepared does not
    // fail the next start as well.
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
  if (s.warm_up) s.show_after_release(*this, nullptr);
  // Reached without an engine when none was cached or when it was handed to a preparation. This
  // awaits the selected device, and failing here ends the start.
  if (!audio_) {
    Result<void> prepared = co_await prepare_audio_device(selected_microphone_);
    if (!prepared) {
      microphone_failure("microphone_prepare", prepared.error());
      co_return fail(std::move(prepared.error())
                         .context("failed to prepare a microphone for recording")
                         .context(VoiceFailure::MicrophoneUnavailable));
    }
    if (s.warm_up) s.show_after_release(*this, nullptr);
  }
  s.capture = std::move(reserved_capture_);
  // As with the engine, the moved-from optional would stay engaged, and stop_reserved_capture
  // would later stop a capture that this start already owns.
  reserved_capture_.reset();
  // The early start usually makes this unnecessary; the engine opens a new capture only when
  // nothing was reserved.
  if (!s.capture) {
    EngineWork::Done opened = co_await run_engine_work(EngineWork::Step::StartRecording, std::nullopt, s.recording_id);
    if (!*opened.started) {
      keyboard_->end_recording_capture();
      microphone_failure("microphone_start", opened.started->error());
      co_return fail(std::move(opened.started->error()).context(VoiceFailure::MicrophoneUnavailable));
    }
    s.capture.emplace(std::move(**opened.started));
  }
  auto& capture = *s.capture;
  capture.bind_recording(s.recording_id, to_keyboard(request.entry));
  capture.attach_metrics(metrics);
  // Ends the measured time here, so that it covers obtaining the capture but not the event and
  // meter work after it.
  s.microphone_timer.reset();
  s.capsule_timing->stage_with_source("recording_start", std::nullopt);
  log::info(kTarget, "microphone ready by capture adoption; first PCM is tracked separately",
            {{"operation", "recording_startup"},
             {"task_id", s.recording_id},
             {"stage", "microphone_ready"},
             {"elapsed_ms", elapsed_ms(request.entry)}});
  s.capture_started_at = rt::Clock::now();
  s.meter = capture.meter();
  auto events = capture.take_events();
  if (!events) co_return fail(std::move(events.error()).context(VoiceFailure::MicrophoneUnavailable));
  s.events.emplace(std::move(*events));
  // The tee takes the receiver and hands back another one, which replaces it, so the speech
  // session later reads through the tee. Other modes keep the plain receiver and an empty tee.
  if (is_translating(s.selection.mode) && !request.practice_target)
    std::tie(s.tee, *s.events) =
        AudioTee::wrap_legacy_translation(std::move(*s.events), s.start->legacy_translation_replay());
  // This is the first call with the real meter, so the capsule now switches from the stand-by
  // levels to those of the microphone.
  if (s.warm_up)
    s.show_after_release(*this, s.meter);
  else if (!request.practice_target)
    show_startup_recording(request.entry, s.hotkey_display, s.startup_shown, s.meter_shown, s.meter);
  metrics.label("error_stage", "session_setup");
  co_return Result<void>();
}

// K. Session setup: the input languages, then the target and the recovery spool on the blocking
// pool, where the capture starts writing to the spool. A failure stops the capture.
rt::Task<Result<void>> SessionController::start_session_setup(StartLocals& s) {
  const auto& request = s.request;
  auto& metrics = s.m();
  s.target = request.target;
  auto setup_timer = std::optional(metrics.time("session_setup_ms"));
  // The lambda makes PARLINO_TRY return from here and not from the coroutine. A failed language
  // read then reaches the shared failure path at the end, which stops the running capture.
  auto setup = [&]() -> Result<void> {
    asr_->set_languages(PARLINO_TRY(std::move(s.prepared.languages)));
    return {};
  }();
  if (setup) {
    // A practice recording is not tied to another application, so even a target passed in is
    // dropped, and none is captured below.
    if (request.practice_target) s.target.reset();
    SetupCapture job{.targets = target_capture_,
                     .durability = durability_,
                     .capture_target = !request.practice_target && s.dictation && !s.target,
                     .begin_spool = !s.deferred && !s.history_disabled,
                     .target = s.target,
                     .recording_id = s.recording_id,
                     .account_id = s.identity->identity,
                     .selection = s.selection,
                     .capture = std::move(*s.capture)};
    CaptureSetupResult set_up = co_await rt::spawn_blocking(std::move(job));
    // Put back before the results are examined, because the failure path below stops the capture
    // through s.capture.
    s.capture.emplace(std::move(set_up.capture));
    // A target that cannot be captured is only logged. The recording goes on with the state
    // Unavailable, and the cleanup-context gate will answer "no_target" if it gets that far.
    if (set_up.captured) {
      if (*set_up.captured) {
        s.target = std::move(**set_up.captured);
      } else {
        log::warn(kTarget, "recording target capture unavailable",
                  {{"operation", "voice_capture"},
                   {"task_id", s.recording_id},
                   {"error_site", "target_capture"},
                   {"error_kind", target_capture_->error_kind(set_up.captured->error())}});
      }
    }
    if (s.target) s.target_state = s.target->typable ? TargetState::CapturedEditable : TargetState::CapturedGeneric;
    // Both spool errors end the start as AudioSaveFailed with the cause attached, but only the one
    // from opening the spool gets a log line of its own here.
    if (auto& failed = set_up.spool.spool_failed) {
      audio::log_local_failure(s.recording_id, "voice_local_storage", "capture_prepare", *failed);
      setup = fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(*failed)));
    } else if (set_up.spool.preserve_failed) {
      setup = fail(Error::with_cause(VoiceFailure::AudioSaveFailed, std::move(*set_up.spool.preserve_failed)));
    }
  }
  // Closed before the stop below, so the time spent stopping a failed capture is not counted as
  // setup time.
  setup_timer.reset();
  if (setup) co_return Result<void>();
  metrics.label("failure_kind", std::string(failure::code(failure::from_error(setup.error(), VoiceFailure::Unknown))));
  metrics.label("error_site", "session_setup");
  audio::log_local_failure(s.recording_id, "voice_capture", "session_setup", setup.error());
  // The two marks enclose the stop, so the report can show when it was asked for and when it had
  // finished.
  metrics.mark(diagnostics::Milestone::Stop, rt::Clock::now());
  {
    auto timer = metrics.time("microphone_stop_ms");
    (void)audio_->stop_session(std::move(*s.capture));
  }
  keyboard_->end_recording_capture();
  metrics.mark(diagnostics::Milestone::CaptureStopped, rt::Clock::now());
  co_return setup;
}

// L. Labels and the cleanup-context gate.
void SessionController::start_cleanup_context_gate(StartLocals& s) {
  const auto& request = s.request;
  auto& metrics = s.m();
  // The keys may have been let go during the setup's await, so the capsule is brought up to date
  // again.
  if (s.warm_up) s.show_after_release(*this, s.meter);
  metrics.label("cleanup_mode", std::string(output_mode::output_mode_name(s.selection.mode)));
  if (s.selection.target_language) metrics.label("target_language", *s.selection.target_language);
  metrics.label("input_mode", s.dictation ? "clipboard" : "assistant_draft");
  metrics.label("target_app", s.target ? s.target->executable_path : "unknown");
  log::info(kTarget, "voice display ready",
            {{"operation", "voice_display"}, {"task_id", s.recording_id}, {"target_available", s.target.has_value()}});
  const bool eligible = cleanup_context_eligible(s.deferred, s.dictation, s.selection.mode);
  bool policy_supported = false;
  std::string_view gate_reason;
  if (request.practice_target) {
    gate_reason = "practice";
  } else if (!eligible) {
    gate_reason = "mode_excluded";
  } else {
    // Filled here because PrepareStart used the same practice and eligibility conditions with the
    // same selection.
    auto enabled = std::move(*s.prepared.cleanup_context);
    const auto policy = asr_->lease_manager().cached_cleanup_context_policy(s.revision);
    policy_supported = policy && policy->supported();
    // The first reason that applies is the one logged: with the setting off and no target it is
    // "setting_disabled". Each of the reasons that refuse leaves gate_outcome at "skipped".
    if (!enabled)
      gate_reason = "setting_unavailable";
    else if (!*enabled)
      gate_reason = "setting_disabled";
    else if (!policy_supported)
      gate_reason = "policy_unknown";
    else if (!s.target)
      gate_reason = "no_target";
    else {
      // Reached only with a target, which start_capsule_after_setup relies on when it opens
      // s.target for a "started" outcome.
      s.gate_outcome = s.deferred ? "deferred" : "started";
      gate_reason = "eligible";
    }
  }
  log::info(kTarget, "cleanup context capture decision",
            {{"operation", "cleanup_context"},
             {"task_id", s.recording_id},
             {"stage", "capture_gate"},
             {"outcome", s.gate_outcome},
             {"reason", gate_reason},
             {"policy_supported", policy_supported},
             {"target_available", s.target.has_value()}});
}

// M. Capsule after setup, and the cleanup-context capture: a confirmed recording's begins now, a
// buffered one's at its confirmation. A warm-up whose keys are still held shows its recording with
// the meter's levels; its release turns it hands-free (confirm_tap_recording).
void SessionController::start_capsule_after_setup(StartLocals& s) {
  // The press is read afresh, since `released` may be out of date by now. Keys still down keep the
  // plain recording view; keys already up go through the release path.
  if (s.warm_up && !press_released(*s.request.press))
    voice_bar_->show_recording_view(s.meter, false);
  else if (s.warm_up)
    s.show_after_release(*this, s.meter);
  else if (s.request.practice_target)
    voice_bar_->show_recording_view(s.meter, false);
  else
    show_startup_recording(s.request.entry, s.hotkey_display, s.startup_shown, s.meter_shown, s.meter);

  // With "skipped" no capture object is made and the field stays empty, which the speech session
  // and the active recording then receive.
  if (s.gate_outcome == "started")
    s.cleanup_capture = context::cleanup::CleanupContextCapture::create(*s.target, s.recording_id);
  else if (s.gate_outcome == "deferred")
    s.cleanup_capture = context::cleanup::CleanupContextCapture::empty("pending", false);
}

// N. Speech session: started now, or kept pending for a buffered recording.
void SessionController::start_speech_session(StartLocals& s) {
  const auto& request = s.request;
  if (s.deferred) {
    // The prepared start and the event receiver are moved, so they go either into this pending
    // start or into the running session below, not both. The audio events then wait in the
    // receiver.
    s.pending.emplace(PendingAsrStart{std::move(*s.start), request.entry, std::move(*s.events)});
    return;
  }
  // Only a practice press gets here, because another press makes the recording deferred and has
  // returned above.
  if (request.press) keyboard_->commit_recording_shortcut(request.press->press_id);
  // The cleanup capture and the selection are copied into the request, since commit_start still
  // has to put them into the active session.
  s.handle = asr_->start_session_with_cleanup_context(asr::SessionStartRequest{
      .start = std::move(*s.start),
      .recording_id = s.recording_id,
      .audio_events = std::move(*s.events),
      .events = asr_events_tx_,
      .metrics = s.m(),
      .selection = s.selection,
      .purpose = s.purpose,
      .application = s.target ? std::optional(s.target->executable_path) : std::nullopt,
      .account_revision = s.revision,
      .cleanup_capture = s.cleanup_capture});
}

// O. Commit: the recording becomes the active one; a warm-up already released is confirmed.
rt::Task<void> SessionController::commit_start(StartLocals& s) {
  const auto& request = s.request;
  // Logged before the commit, because the device name comes from the capture that is moved away
  // below.
  log::info(kTarget, "voice session capture started",
            {{"session_id", s.recording_id},
             {"reason", request.reason},
             {"microphone", s.capture->device()},
             {"target_state", target_state_name(s.target_state)}});
  // Replaces the failure labels of the start. From now on a recording that ends without setting
  // another outcome counts as "aborted".
  s.m().label("outcome", "aborted");
  s.m().label("error_stage", "none");
  // Most locals are moved out here, so the code after it uses only the flags, the id, the hotkey
  // text and the request. A press counts from the moment it was made, a click from its entry.
  // Hands-free is set at once only for an assistant started without a press, outside practice.
  active_.emplace(ActiveSession{
      .destination = request.destination,
      .shortcut_press = request.press,
      .pending_asr_start = std::move(s.pending),
      .recording_id = s.recording_id,
      .account_id = s.identity->identity,
      .account_revision = s.revision,
      .hotkey_display = s.hotkey_display,
      .capture = std::move(*s.capture),
      .diagnostic_id = s.recording_id,
      .practice_target = request.practice_target,
      .selection = s.selection,
      .translation = s.translation,
      .frozen_productivity = std::move(s.frozen),
      .hot_terms = std::move(s.hot_terms),
      .target = std::move(s.target),
      .cleanup_capture = std::move(s.cleanup_capture),
      .target_state = s.target_state,
      .connection_notice = std::nullopt,
      .started_at = request.press ? request.press->pressed_at : request.entry,
      .asr_started_at = rt::Clock::now(),
      .capture_started_at = s.capture_started_at,
      .metrics = s.m(),
      .report_guard = std::move(s.report_guard),
      .asr = std::move(s.handle),
      .speech_task_id = s.recording_id,
      .tee = std::move(s.tee),
      .capture_state = s.deferred ? CaptureState::Buffered : CaptureState::Live,
      .history_disabled = s.history_disabled,
      .hands_free = !s.dictation && !request.press && !request.practice_target,
      .speech_status = kSpeechNothingReported,
      .stop_failure = std::nullopt,
      .stop_delay = std::nullopt,
      .protection = std::move(s.protection)});
  // The assistant run is linked to the recording only when it is not deferred and the service
  // exists; practice uses its own service. The hint is for starts by click, where no key release
  // will end the recording.
  if (!s.dictation) {
    const auto& service = request.practice_target ? onboarding_->practice_assistant() : assistant_;
    if (!s.deferred && service)
      service->attach_voice_parent_task(std::get<AssistantRun>(request.destination).run_id, s.recording_id);
    if (!request.practice_target && !request.press) show_hands_free_hint(s.hotkey_display);
  }
  // Runs after active_ is filled, because the keys may have gone up during the steps and the
  // confirmation needs a recording to act on.
  if (s.warm_up) co_await confirm_tap_if_shortcut_already_released(request.press);
  // Comes last, so the shortcuts are brought in line with the state after a possible confirmation.
  sync_shortcut_context();
}

}  // namespace parlino::session
