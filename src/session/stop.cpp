// The finishing of a stopped recording: what the controller's stop hands over, the spawn of its
// voice-finish task, with the record of the current finish.
#include <algorithm>
#include <filesystem>

#include "core/log.h"
#include "core/utf8.h"
#include "keyboard/state.h"
#include "session/finisher.h"

namespace parlino::session {

namespace {

using diagnostics::Milestone;

// An empty buffer also counts as all zero here, so the caller tests for emptiness first to tell
// NoAudio from SilentAudio. A single non-zero sample makes the result false.
bool all_zero(const Samples& samples) {
  return std::all_of(samples.begin(), samples.end(), [](std::int16_t s) { return s == 0; });
}

// A target at /opt/tools/editor.exe gives "editor". When the stem is empty or not valid UTF-8, the
// whole executable path is returned unchanged.
std::string assistant_app_name(const std::optional<context::TargetContext>& target) {
  if (!target) return "Parlino Assistant";
  auto stem = std::filesystem::path(target->executable_path).stem().string();
  return stem.empty() || !utf8::is_valid(stem) ? target->executable_path : stem;
}

}  // namespace

// Decides which capture failure, if any, the finish starts with. A preset whose phase is
// kPhaseNone counts as no preset, and its kind is ignored. With a real phase and AudioSaveFailed,
// the samples are not inspected: the result is AudioSaveFailed without a speech task and nullopt
// with one.
std::optional<VoiceFailure> capture_failure_at_stop(const Samples& samples, const std::optional<StopFailure>& preset,
                                                    bool has_speech_task) {
  const bool preset_phase = preset && preset->phase != kPhaseNone;
  // NoSpeech is the one phased preset that the samples may override: an all-zero buffer turns it
  // into SilentAudio, even when a speech task exists.
  if (!preset_phase || preset->kind == VoiceFailure::NoSpeech) {
    if (samples.empty()) return VoiceFailure::NoAudio;
    if (all_zero(samples)) return VoiceFailure::SilentAudio;
  }
  if (!preset_phase || has_speech_task) return std::nullopt;
  return preset->kind;
}

Finisher::Finisher(FinishingServices services) : services_(std::move(services)) {}

assistant::AssistantService& FinishingServices::practice_assistant() const {
  auto own = onboarding->practice_assistant();
  return own ? *own : *assistant;
}

// Takes over the recording that stop_active returned and sends it down one of three paths:
// practice, assistant or voice. The first two are awaited here, while the voice path ends once its
// worker is spawned.
rt::Task<void> Finisher::finish(FinishHost& c, StoppedRecording stopped) {
  auto& s = stopped.session;
  const bool force_clipboard = stopped.force_clipboard;
  const bool assistant = s.is_assistant();
  // Cleared first so that a plain voice recording does not keep the run id of an earlier assistant
  // one.
  record_.assistant_run.reset();
  if (assistant) record_.assistant_run = std::get<AssistantRun>(s.destination).run_id;
  // Practice branches off before the samples are dereferenced and before the record fields below
  // are set. The whole of stopped is moved, so s must not be used after this call.
  if (s.practice_target) {
    co_await finish_practice(c, std::move(stopped));
    co_return;
  }

  auto samples = std::move(stopped.samples);
  const auto sealed_at = stopped.sealed_at;
  const auto audio_ms = audio_ms_of(samples->size());
  record_.cancel_requested = false;
  record_.account_revision = s.account_revision;
  record_.output_mode = s.selection.mode;
  record_.last_audio_ms = audio_ms;

  services_.voice_bar->show_processing_view(kViewProcessing, assistant ? std::nullopt : std::optional(s.speech_task_id));
  s.metrics.mark(Milestone::CaptureStopped, sealed_at);
  s.metrics.count("audio_duration_ms", audio_ms);

  // Must run before s.asr is moved out below, since the presence of that handle decides whether a
  // preset failure is returned.
  const auto capture_failure = capture_failure_at_stop(*samples, s.stop_failure, s.asr != nullptr);
  if (assistant) {
    // Computed in its own statement because s is moved in the call below, and the order in which
    // arguments are evaluated is not fixed.
    auto app_name = assistant_app_name(s.target);
    co_await finish_assistant(c, std::move(s), std::move(samples), std::move(app_name), capture_failure);
    co_return;
  }
  if (s.cleanup_capture) (void)s.cleanup_capture->freeze();
  VoiceFinishInput input{
      .recording_id = s.recording_id,
      .task_id = s.speech_task_id,
      .account_id = s.account_id,
      .app_name = s.target ? s.target->executable_path : "unknown",
      .output = s.selection,
      .target = s.target,
      .cleanup_capture = s.cleanup_capture,
      .productivity = s.frozen_productivity,
      .protected_terms = s.hot_terms,
      .sealed_at = sealed_at,
      .finish_wait = s.stop_delay,
      .metrics = s.metrics,
      .report_guard = std::move(s.report_guard),
      .account_revision = s.account_revision,
      .learning_value = s.account_revision,
      .preset_failure = s.stop_failure,
      .memory_only = s.history_disabled,
      .force_clipboard = force_clipboard,
      .capture_failure = capture_failure,
  };
  // The handle may be null when no speech task was started; the spawn then leaves the feedback
  // unset.
  spawn_voice_finish(std::move(input), std::move(samples), SpeechSource{std::move(s.asr)}, std::move(s.protection));
}

void Finisher::spawn_voice_finish(VoiceFinishInput input, std::shared_ptr<const Samples> samples,
                                  VoiceFinishSource source,
                                  std::optional<history::FinishingRecordingGuard> protection) {
  // Shared by the slot and the worker, which lets stop_voice_finishes signal a worker that is
  // already running.
  auto control = std::make_shared<WorkControl>();
  // From here the input is immutable, as the retry data in the slot and the worker both hold the
  // same object.
  auto shared = std::make_shared<const VoiceFinishInput>(std::move(input));
  std::optional<asr::AsrFeedback> feedback;
  std::optional<std::string> text;
  if (auto* speech = std::get_if<SpeechSource>(&source)) {
    if (speech->handle) {
      speech->handle->feedback().seal_at(shared->sealed_at);
      feedback = speech->handle->feedback();
    }
  } else {
    text = std::get<TextSource>(source).raw_text;
  }
  const bool translating = shared->output.is_translation_mode();
  // Recovery wins over the other views. Otherwise a text source shows translating or cleaning, and
  // speech stays on processing, which finish has already put up, so the bar is updated just for a
  // different view.
  std::uint8_t view = kViewProcessing;
  if (feedback && feedback->recovering())
    view = kViewRecovering;
  else if (text)
    view = translating ? kViewTranslating : kViewCleaning;
  if (view != kViewProcessing) services_.voice_bar->show_processing_view(view, shared->task_id);

  // Filled before the spawn, because shared and samples are moved into the worker there. The
  // deadline counts from the seal instant, not from now, so time spent between sealing and
  // spawning uses up part of kFinishExpiry.
  current_ = FinishSlot{.task_id = shared->task_id,
                        .recording_id = shared->recording_id,
                        .retry = VoiceFinishRetry{text, shared, samples},
                        .deadline = shared->sealed_at + kFinishExpiry,
                        .metrics = shared->metrics,
                        .control = control,
                        .account_revision = shared->account_revision,
                        .feedback = feedback,
                        .translating = translating,
                        .view = view};

  VoiceFinishWorker worker{.cleanup_context_policy = services_.asr->lease_manager().cached_cleanup_context_policy(
                               shared->account_revision),
                           .app = services_.app,
                           .history = services_.history,
                           .auth = services_.auth,
                           .smart_cleanup = services_.smart_cleanup,
                           .store = services_.store,
                           .durability = services_.durability,
                           .control = control,
                           .updates = updates_.first};
  (void)rt::spawn(VoiceFinishWorker::run(std::move(worker), std::move(shared), std::move(samples), std::move(source),
                                         std::move(protection)));
}

// Signals each control before dropping its slot: the worker owns a reference of its own, so a
// reset alone would not tell it to stop. Either slot may be empty.
void Finisher::stop_voice_finishes(FinishHost& c) {
  if (current_) current_->control->stop(WorkState::Stopped);
  current_.reset();
  if (late_) late_->slot.control->stop(WorkState::Stopped);
  late_.reset();
  supersede_voice_finish_cards(c);
}

std::unique_ptr<VoiceFinishing> voice_finishing(FinishingServices services) {
  return std::make_unique<Finisher>(std::move(services));
}

}  // namespace parlino::session
