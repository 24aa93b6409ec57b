#include "session/controller.h"

#include <fmt/format.h>

#include "audio/capture_log.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "history/hotkeys.h"

namespace parlino::session {

std::string_view target_state_name(TargetState state) {
  switch (state) {
    case TargetState::CapturedEditable: return "CapturedEditable";
    case TargetState::CapturedGeneric: return "CapturedGeneric";
    case TargetState::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

std::string device_hash(const std::optional<std::string>& device) {
  const std::string_view text = device ? std::string_view(*device) : std::string_view("system-default");
  return sha256::hex(text);
}

void sync_keyboard_diagnostic_account(const auth::SessionManager& auth, keyboard::ControllerPort& keyboard,
                                      DiagnosticAccountKey& bound) {
  const std::uint64_t revision = auth.account_revision();
  const bool signed_in = static_cast<bool>(auth.require_signed_in());
  if (bound == std::pair(revision, signed_in)) return;
  if (!signed_in) {
    keyboard.set_diagnostic_account(std::nullopt, revision);
    bound = std::pair(revision, signed_in);
    return;
  }
  auto identity = auth.statistics_cached_identity();
  if (identity)
    keyboard.set_diagnostic_account(identity->identity, identity->revision);
  else
    keyboard.set_diagnostic_account(std::nullopt, revision);
  // An identity read during an account change is read again at the next sync.
  if (identity && identity->revision == revision) bound = std::pair(revision, signed_in);
}

SessionController::SessionController(auth::SessionManager auth, config::AppConfig config,
                                     std::shared_ptr<asr::AsrProvider> asr, ControllerServices services)
    : auth_(std::move(auth)),
      config_(std::move(config)),
      asr_(std::move(asr)),
      history_(std::move(services.history)),
      durability_(std::move(services.durability)),
      voice_bar_(std::move(services.voice_bar)),
      assistant_(std::move(services.assistant)),
      termination_(std::move(services.termination)),
      onboarding_(std::move(services.onboarding)),
      online_updates_(std::move(services.online_updates)),
      desktop_updates_(std::move(services.desktop_updates)),
      keyboard_(std::move(services.keyboard)),
      voice_finishing_(std::move(services.finishing)),
      target_capture_(std::move(services.target_capture)),
      delivery_(std::move(services.delivery)),
      transforms_(std::move(services.transforms)),
      productivity_(std::move(services.productivity)),
      new_metrics_(std::move(services.new_metrics)),
      forced_update_engaged_(std::move(services.forced_update_engaged)),
      present_forced_update_(std::move(services.present_forced_update)),
      random_(services.seed ? *services.seed : std::random_device{}()),
      keyboard_events_(rt::channel<keyboard::KeyboardEvent>().second),
      ui_keyboard_events_(std::move(services.ui_keyboard_events)),
      asr_events_tx_(std::move(services.speech_event_sender)),
      asr_events_(std::move(services.speech_events)),
      voice_bar_actions_(rt::channel<voice_bar::VoiceBarAction>().second),
      assistant_actions_(std::move(services.assistant_actions)),
      onboarding_actions_(std::move(services.onboarding_actions)),
      tray_actions_(std::move(services.tray_actions)),
      audio_controls_(std::move(services.audio_controls)),
      history_copies_(std::move(services.history_copies)),
      permission_tx_(rt::channel<MicrophonePermissionCompletion>().first),
      permission_completions_(rt::channel<MicrophonePermissionCompletion>().second),
      interrupts_(std::move(services.interrupts)) {}

SessionController::~SessionController() {
  for (;;) {
    std::vector<rt::TaskRef> waiting;
    {
      std::lock_guard lock(waiting_.m);
      for (auto& [id, task] : waiting_.tasks) waiting.push_back(task);
    }
    if (waiting.empty()) break;
    for (auto& task : waiting) task.abort();
    for (auto& task : waiting) task.wait_finished_blocking();
  }
}

SessionController::WaitEntry::WaitEntry(WaitingTasks& waiting, std::optional<rt::TaskRef> task)
    : waiting_(task ? &waiting : nullptr) {
  if (!waiting_) return;
  std::lock_guard lock(waiting.m);
  id_ = waiting.next++;
  waiting.tasks.emplace(id_, std::move(*task));
}

SessionController::WaitEntry::~WaitEntry() {
  if (!waiting_) return;
  std::lock_guard lock(waiting_->m);
  waiting_->tasks.erase(id_);
}

rt::Task<SessionController::WaitEntry> SessionController::enter_wait() {
  auto task = co_await rt::current_task();
  co_return WaitEntry(waiting_, std::move(task));
}

Result<std::unique_ptr<SessionController>> SessionController::create(auth::SessionManager auth,
                                                                     config::AppConfig config,
                                                                     std::shared_ptr<asr::AsrProvider> asr,
                                                                     ControllerServices services) {
  auto& keyboard = *services.keyboard;
  auto connection = PARLINO_TRY(services.history.connect());
  auto voice = PARLINO_TRY(history::read_hotkey(connection, history::kVoiceHotkey));
  connection = PARLINO_TRY(services.history.connect());
  auto assistant = PARLINO_TRY(history::read_hotkey(connection, history::kAssistantHotkey));
  connection = PARLINO_TRY(services.history.connect());
  auto translation = PARLINO_TRY(history::read_hotkey(connection, history::kTranslationHotkey));

  PARLINO_TRY(keyboard.apply_saved_hotkeys(voice, assistant, translation));
  auto keyboard_events = PARLINO_TRY(keyboard.start());
  keyboard.set_frame_request_sender(services.voice_bar->frame_request_sender());

  auto [permission_tx, permission_rx] = rt::channel<MicrophonePermissionCompletion>();
  auto voice_bar_actions = PARLINO_TRY(services.voice_bar->take_actions());

  keyboard.set_hotkey_enabled(true);
  const auto hint_seen = services.history.capsule_finish_hint_seen();

  auto selected = PARLINO_TRY(services.history.microphone_device());
  auto prepare = audio::AudioEngine::spawn_prepare_inner(
      std::chrono::seconds(config.audio.max_session_seconds), std::chrono::milliseconds(config.audio.wasapi_buffer_ms),
      selected, false, std::nullopt);

  log::info(kTarget, "voice diagnostic checkpoints active",
            {{"operation", "voice_display"}, {"phase", "startup"}, {"outcome", "started"}});

  std::unique_ptr<SessionController> controller(
      new SessionController(std::move(auth), std::move(config), std::move(asr), std::move(services)));
  controller->keyboard_events_ = std::move(keyboard_events);
  controller->permission_tx_ = std::move(permission_tx);
  controller->permission_completions_ = std::move(permission_rx);
  controller->voice_bar_actions_ = std::move(voice_bar_actions);
  controller->selected_microphone_ = std::move(selected);
  controller->finish_hint_due_ = hint_seen && !*hint_seen;
  controller->audio_prepare_.emplace(std::move(prepare));
  return controller;
}

// ---- state operations ----

void SessionController::handle_history_result_copied(const HistoryResultCopied& message) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  if (message.account_revision != auth_.account_revision()) return;
  if (pending_transcript_session_ != message.session_id || pending_transcript_ != message.text) return;
  release_pending_result();
}

void SessionController::release_pending_result_of(const std::string& recording_id) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  if (pending_transcript_ && pending_transcript_session_ == recording_id) release_pending_result();
}

void SessionController::release_pending_result() {
  pending_transcript_.reset();
  pending_transcript_session_.reset();
  for (auto* service : {online_updates_.get(), desktop_updates_.get()})
    if (service) service->set_pending_result_wait(false);
}

void SessionController::clear_pending_result_if_matches(const std::optional<std::string>& session_id,
                                                        const std::string& text) {
  if (pending_transcript_ != text) return;
  if (session_id && pending_transcript_session_ != *session_id) return;
  release_pending_result();
}

void SessionController::clear_recording_attempt() {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  if (!recording_attempt_ && !retry_attempt_) return;
  recording_attempt_.reset();
  retry_attempt_.reset();
  voice_bar_->set_retry_recording_task(std::nullopt);
}

void SessionController::emit(std::string_view event, const nlohmann::json& payload) {
  if (app_) (void)app_->emit(event, payload);
}

// ---- microphone ----

void SessionController::take_audio_prewarm() {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  if (!audio_prepare_) return;
  std::optional<Result<audio::AudioEngine>> result;
  auto status = audio_prepare_->try_recv(result);
  adopt_audio_prewarm(status, std::move(result));
}

void SessionController::adopt_audio_prewarm(audio::PrepareReceiver::Status status,
                                            std::optional<Result<audio::AudioEngine>> result) {
  if (status == audio::PrepareReceiver::Status::Empty) return;
  audio_prepare_.reset();
  if (status == audio::PrepareReceiver::Status::Disconnected) {
    log::warn(kTarget, "microphone prewarm thread ended before publishing a device");
  } else if (!*result) {
    log::warn(kTarget, "microphone prewarm failed; the voice shortcut will retry",
              {{"error", result->error().message()}});
  } else if (audio_ || discard_prepared_audio_) {
    // The engine and the capture it may carry are dropped.
  } else {
    auto engine = std::move(**result);
    reserved_capture_ = std::move(engine.session());
    engine.session().reset();
    audio_.emplace(std::move(engine));
  }
  discard_prepared_audio_ = false;
}

rt::Task<void> SessionController::wait_audio_prewarm(rt::Clock::duration wait) {
  if (!audio_prepare_) co_return;
  PrewarmWait job{std::move(*audio_prepare_), wait};
  audio_prepare_.reset();
  PrewarmWait::Done waited = co_await rt::spawn_blocking(std::move(job));
  audio_prepare_.emplace(std::move(waited.receiver));
  adopt_audio_prewarm(waited.status, std::move(waited.result));
}

rt::Task<EngineWork::Done> SessionController::run_engine_work(EngineWork::Step step, std::optional<std::string> device,
                                                               std::string recording_id) {
  EngineWork job{.step = step,
                 .engine = std::move(audio_),
                 .device = std::move(device),
                 .recording_id = std::move(recording_id),
                 .max_session = max_session(),
                 .buffer = buffer_duration()};
  audio_.reset();
  EngineWork::Done done = co_await rt::spawn_blocking(std::move(job));
  audio_ = std::move(done.engine);
  done.engine.reset();
  co_return done;
}

bool SessionController::engine_at_hand() const {
  return !audio_job_ && !audio_prepare_ && (!audio_ || audio_->idle());
}

rt::Task<void> SessionController::reclaim_audio() {
  if (!audio_job_) co_return;
  auto joined = co_await std::exchange(audio_job_, {}).join();
  auto device = std::move(switching_microphone_->device);
  switching_microphone_.reset();
  if (!joined) {
    log::warn(kTarget, "microphone switch worker ended without the microphone", {{"error", joined.error().message()}});
    co_return;
  }
  audio_ = std::move(joined->engine);
  if (complete_audio_switch(std::move(device), std::move(joined->prepared)))
    voice_bar_->invalidate_notice("global:microphone-unavailable");
}

namespace {

// Whether the engine, asked for `engine_device`, already serves a request for `requested`.
bool same_request(const std::optional<std::string>& engine_device, const std::optional<std::string>& requested) {
  std::string wanted = requested ? std::string(utf8::trim_whitespace(*requested)) : std::string();
  if (!engine_device) return wanted.empty();
  return !wanted.empty() && wanted == *engine_device;
}

}  // namespace

std::optional<EngineWork::Step> SessionController::switch_step(const std::optional<std::string>& device) const {
  if (!audio_) return EngineWork::Step::Prepare;
  if (reserved_capture_ && same_request(audio_->requested_device(), device)) return std::nullopt;
  return EngineWork::Step::Reprepare;
}

Result<void> SessionController::complete_audio_switch(std::optional<std::string> device, Result<void> outcome) {
  const bool requested_default = !device;
  if (!outcome) {
    log::warn(kTarget, "microphone switch failed",
              {{"operation", "microphone_switch"},
               {"outcome", "failed"},
               {"requested_default", requested_default},
               {"requested_device_hash", device_hash(device)}});
    audio::log_local_failure("", "microphone_switch", "prepare", outcome.error());
    return outcome;
  }
  const bool applied = requested_default || audio_->selected_device_found();
  log::info(kTarget, "microphone switch completed",
            {{"operation", "microphone_switch"},
             {"outcome", applied ? "applied" : "fallback_default"},
             {"requested_default", requested_default},
             {"requested_device_hash", device_hash(device)},
             {"resolved_device_hash", device_hash(audio_->device_name())}});
  selected_microphone_ = std::move(device);
  return {};
}

rt::Task<Result<void>> SessionController::prepare_audio_device(std::optional<std::string> device) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  co_await reclaim_audio();
  if (!audio_) {
    co_await wait_audio_prewarm(std::chrono::seconds(2));
    if (!audio_ && audio_prepare_) {
      log::warn(kTarget, "microphone prewarm still opening; not starting a second device open",
                {{"operation", "microphone_switch"}, {"outcome", "timeout"}});
      co_return fail(kMicrophoneStillOpening);
    }
  }
  Result<void> outcome;
  const auto step = switch_step(device);
  if (step) {
    EngineWork::Done done = co_await run_engine_work(*step, device, {});
    outcome = std::move(done.prepared);
  }
  co_return complete_audio_switch(std::move(device), std::move(outcome));
}

void SessionController::begin_audio_switch(std::optional<std::string> device) {
  const auto step = switch_step(device);
  if (!step) {
    if (complete_audio_switch(std::move(device), {})) voice_bar_->invalidate_notice("global:microphone-unavailable");
    return;
  }
  switching_microphone_ = PendingMicrophone{device};
  audio_job_ = rt::spawn(rt::spawn_blocking(EngineWork{.step = *step,
                                                       .engine = std::move(audio_),
                                                       .device = std::move(device),
                                                       .recording_id = {},
                                                       .max_session = max_session(),
                                                       .buffer = buffer_duration()}));
  audio_.reset();
}

std::optional<audio::microphone_test::StartTest> SessionController::handle_audio_control(
    audio::microphone_test::AudioControl control, bool finishing) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  namespace mt = audio::microphone_test;
  if (auto* change = std::get_if<mt::SwitchMicrophone>(&control)) {
    handle_audio_device_change(std::move(change->device), finishing);
    return std::nullopt;
  }
  if (auto* stop = std::get_if<mt::StopTest>(&control)) {
    stop_microphone_test(std::nullopt);
    if (stop->reply) (void)stop->reply->send(std::monostate{});
    return std::nullopt;
  }
  auto& start = std::get<mt::StartTest>(control);
  if (!start.reply || start.reply->is_closed()) return std::nullopt;
  auto reply = [&](std::optional<locale::LocalizedMessage> message) { return start.reply->send(std::move(message)); };
  if (start.account_revision != auth_.account_revision()) {
    (void)reply(locale::LocalizedMessage("native.voice_failure.sign_in_required.message"));
  } else if (auto signed_in = auth_.require_signed_in(); !signed_in) {
    auto kind = failure::from_error(signed_in.error(), VoiceFailure::ServiceUnavailable);
    (void)reply(locale::LocalizedMessage(failure::message_descriptor(kind, "record").id()));
  } else if (finishing || active_) {
    (void)reply(locale::LocalizedMessage("native.microphone.finish_recording"));
  } else {
    return std::move(start);
  }
  return std::nullopt;
}

rt::Task<void> SessionController::run_microphone_test_start(audio::microphone_test::StartTest start) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  bool delivered = false;
  Result<void> started = co_await start_microphone_test(start.state);
  if (!started) {
    log::warn(kTarget, "microphone test could not start", {{"error", started.error().message()}});
    locale::LocalizedMessage message("native.microphone.start_failed");
    if (start.state) start.state->stop(message);
    delivered = start.reply->send(std::move(message));
  } else {
    delivered = start.reply->send(std::nullopt);
  }
  // The command gave up while the test started.
  if (!delivered) stop_microphone_test(std::nullopt);
}

void SessionController::handle_audio_device_change(std::optional<std::string> device, bool finishing) {
  if (device && utf8::trim_whitespace(*device).empty()) device.reset();
  if (finishing) {
    pending_microphone_selection_ = PendingMicrophone{std::move(device)};
    return;
  }
  stop_microphone_test(std::nullopt);
  if (!active_ && engine_at_hand()) {
    begin_audio_switch(std::move(device));
    return;
  }
  log::info(kTarget, "microphone switch deferred until the active recording finishes",
            {{"operation", "microphone_switch"},
             {"outcome", "deferred"},
             {"requested_default", !device},
             {"requested_device_hash", device_hash(device)}});
  pending_microphone_selection_ = PendingMicrophone{std::move(device)};
}

namespace {
// The test state keeps steady-clock instants; under paused time the runtime's clock stands in.
std::chrono::steady_clock::time_point steady(Instant at) {
  return std::chrono::steady_clock::time_point(at.time_since_epoch());
}
}  // namespace

rt::Task<Result<void>> SessionController::start_microphone_test(
    std::shared_ptr<audio::microphone_test::MicrophoneTestState> state) {
  PARLINO_CO_TRY(auth_.require_signed_in());
  const auto status = audio::permissions::status();
  if (status != audio::permissions::MicrophoneAuthorization::Authorized)
    co_return fail(audio::permissions::MicrophonePermissionError{status});
  stop_microphone_test(std::nullopt);
  co_await reclaim_audio();
  if (!audio_ || audio_->idle()) {
    auto pending = std::exchange(pending_microphone_selection_, std::nullopt);
    if (pending) {
      Result<void> prepared = co_await prepare_audio_device(pending->device);
      if (!prepared)
        co_return fail(std::move(prepared.error())
                           .context("failed to prewarm the pending microphone selection")
                           .context(VoiceFailure::MicrophoneUnavailable));
    }
  }
  auto read_device = [history = history_] { return history.microphone_device(); };
  Result<std::optional<std::string>> device = co_await rt::spawn_blocking(std::move(read_device));
  auto saved = PARLINO_CO_TRY(std::move(device));
  Result<void> prepared = co_await prepare_audio_device(std::move(saved));
  if (!prepared) co_return prepared;
  if (!audio_) co_return fail("microphone is unavailable");
  // The capture reserved for the next recording would hold the device the test opens.
  stop_reserved_capture();
  EngineWork::Done opened = co_await run_engine_work(EngineWork::Step::StartMetering, std::nullopt, {});
  auto session = PARLINO_CO_TRY(std::move(*opened.started));
  auto events = PARLINO_CO_TRY(session.take_events());
  const Instant now = rt::Clock::now();
  state->start(session.meter(), session.device(), steady(now));
  std::optional<std::string> practice_run;
  if (auto target = onboarding_->active_target();
      target && target->phase == onboarding::PracticePhase::Prepare && onboarding_->is_target_current(*target))
    practice_run = target->run_id;
  microphone_test_.emplace(MicrophoneTest{std::move(session), std::move(practice_run), now, std::move(events), std::move(state)});
  co_return Result<void>();
}

void SessionController::stop_microphone_test(std::optional<locale::LocalizedMessage> message) {
  if (!microphone_test_) return;
  MicrophoneTest test = std::move(*microphone_test_);
  microphone_test_.reset();
  if (audio_) (void)audio_->stop_session(std::move(test.session));
  test.state->stop(std::move(message));
}

void SessionController::poll_microphone_test() {
  if (!microphone_test_) return;
  const Instant now = rt::Clock::now();
  const bool expired = microphone_test_->state->abandoned(steady(now)) ||
                       (microphone_test_->practice_run_id && now - microphone_test_->started_at >= std::chrono::seconds(60));
  while (auto event = microphone_test_->events.try_recv()) {
    if (std::holds_alternative<audio::CaptureLimitReached>(*event)) {
      stop_microphone_test(std::nullopt);
      return;
    }
    if (auto* failed = std::get_if<audio::CaptureFailed>(&*event)) {
      log::warn(kTarget, "microphone input interrupted", {{"error", failed->message}});
      stop_microphone_test(locale::LocalizedMessage("native.microphone.interrupted"));
      return;
    }
  }
  // A stream that failed delivers nothing more: the capture has ended.
  if (microphone_test_->session.stream_failed() || expired) stop_microphone_test(std::nullopt);
}

void SessionController::finish_microphone_permission(MicrophonePermissionCompletion completion) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  permission_completed_at_ = completion.finished_at;
  permission_request_in_flight_ = false;
  if (pending_press_ && pending_press_->family != platform::hotkey::ShortcutKind::Transforms) {
    last_finalized_press_ = std::max(last_finalized_press_, pending_press_->family_id);
    pending_press_.reset();
  }
  publish_recording_flags();
  if (completion.account_revision != auth_.account_revision()) return;
  if (!auth_.require_signed_in()) return;
  bool retry_required = true;
  bool prompted = completion.result ? *completion.result : false;
  if (!completion.result) {
    // Shown, never written: no attempt of this start exists.
    show_voice_failure(VoiceFailure::MicrophoneUnavailable);
    retry_required = false;
    prompted = false;
  }
  const auto status = audio::permissions::status();
  if (status == audio::permissions::MicrophoneAuthorization::Authorized) {
    voice_bar_->invalidate_notice("global:microphone-permission");
    voice_bar_->invalidate_notice("global:microphone-unavailable");
  }
  emit(kPermissionChangedEvent, nlohmann::json{{"status", audio::permissions::json_name(status)},
                                               {"retry_required", retry_required},
                                               {"prompted", prompted}});
}

rt::Clock::duration SessionController::max_session() const {
  return std::chrono::seconds(config_.audio.max_session_seconds);
}
rt::Clock::duration SessionController::buffer_duration() const {
  return std::chrono::milliseconds(config_.audio.wasapi_buffer_ms);
}

// ---- speech-session failures ----

void SessionController::show_voice_failure(VoiceFailure kind) {
  PARLINO_DCHECK_SEQUENCE(sequence_);
  auto audio_ms = std::exchange(last_failure_audio_ms_, std::nullopt);
  const bool practice = (recording_attempt_ && recording_attempt_->practice_target) ||
                        (active_ && active_->practice_target);
  if (is_no_voice(kind) && audio_ms && *audio_ms < 1500 && !practice) {
    log::info(kTarget, "short recording without voice discarded silently",
              {{"operation", "hotkey"},
               {"hotkey_event", "short_silent_discard"},
               {"failure_kind", failure::code(kind)},
               {"elapsed_ms", *audio_ms}});
    recording_attempt_.reset();
    retry_attempt_.reset();
    voice_bar_->set_retry_recording_task(std::nullopt);
    voice_bar_->hide();
    return;
  }
  if (is_no_voice(kind) && recording_attempt_ && !recording_attempt_->practice_target &&
      recording_attempt_->account_revision == auth_.account_revision() && auth_.require_signed_in()) {
    retry_attempt_ = recording_attempt_;
    voice_bar_->set_retry_recording_task(retry_attempt_->recording_id);
  } else {
    retry_attempt_.reset();
    voice_bar_->set_retry_recording_task(std::nullopt);
  }
  if (is_no_voice(kind)) {
    silent_failure_streak_ = silent_failure_streak_ == UINT32_MAX ? UINT32_MAX : silent_failure_streak_ + 1;
    if (silent_failure_streak_ < 3) {
      voice_bar_->hide();
    } else {
      silent_failure_streak_ = 0;
      voice_bar_->show_notice_card_replacing(voice_bar::kNoticeSilenceCheck, "silence_check");
    }
    return;
  }
  if (kind == VoiceFailure::MicrophoneUnavailable) {
    using audio::permissions::MicrophoneAuthorization;
    const auto status = audio::permissions::status();
    const bool missing_permission = status == MicrophoneAuthorization::NotDetermined ||
                                    status == MicrophoneAuthorization::Restricted ||
                                    status == MicrophoneAuthorization::Denied;
    const std::string_view card = missing_permission ? "microphone_permission" : "microphone_unavailable";
    if (auto notice = voice_bar::notice_kind(card)) voice_bar_->show_notice_card_replacing(*notice, card);
    return;
  }
  if (kind == VoiceFailure::SignInRequired) {
    voice_bar_->show_notice_card_replacing(voice_bar::kNoticeSignIn, "sign_in_required");
    return;
  }
  log::info(kTarget, "internal voice failure kept in history without a capsule card",
            {{"operation", "voice_failure_presentation"}, {"failure", failure::code(kind)}, {"outcome", "silent"}});
  voice_bar_->hide();
}

}  // namespace parlino::session
