// The finish of an onboarding practice recording, on the controller task: the capture stop, the
// practice's own audio save, the speech result awaited while input is served, and the result
// published to the onboarding page (or handed to the practice's assistant).
#include <algorithm>

#include "asr/lease/task_receipts.h"
#include "audio/capture_log.h"
#include "auth/session_state.h"
#include "core/log.h"
#include "core/utf8.h"
#include "history/entries.h"
#include "output_mode/languages.h"
#include "productivity/expand.h"
#include "session/finisher.h"

namespace parlino::session {

namespace {

using asr::lease::task_receipts::ReceiptOutcome;
using diagnostics::Milestone;

constexpr std::string_view kPracticeApp = "Parlino onboarding";
// Added to the longer of twice the audio and 15 s when the recording sets no wait of its own.
constexpr auto kPracticeWaitMargin = std::chrono::seconds(150);


bool is_cleanup_kind(std::optional<VoiceFailure> kind) {
  return kind == VoiceFailure::CleanupFailed || kind == VoiceFailure::CleanupEmpty ||
         kind == VoiceFailure::CleanupInvalid;
}

// A failure reported by the result step: its kind and stage.
using ReportedFailure = std::pair<VoiceFailure, std::string_view>;

struct PracticeOutcome {
  bool completed = false;  // false: cancelled
  std::optional<ReportedFailure> failure;
  bool show_success = false;
};

// The blocking-pool job that saves the practice's audio without an owner account.
struct PracticeAudioSave {
  std::shared_ptr<history::RecordingDurability> durability;
  std::string recording_id;
  std::shared_ptr<const Samples> samples;
  diagnostics::SharedSessionMetrics metrics;

  Result<bool> operator()() const {
    log::info(kTarget, "saving practice recording",
              {{"operation", kLocalStorage},
               {"task_id", recording_id},
               {"stage", "audio_save"},
               {"outcome", "started"},
               {"pcm_samples", samples->size()}});
    auto saved = durability->save_audio_session_for_owner(recording_id, std::string(kPracticeApp), *samples);
    if (!saved) {
      metrics.label("audio_save_status", "failed");
      audio::log_local_failure(recording_id, kLocalStorage, "audio_save", saved.error());
    } else if (*saved) {
      metrics.label("audio_save_status", "saved");
      metrics.mark(Milestone::AudioSaved, rt::Clock::now());
    } else {
      metrics.label("audio_save_status", "empty");
    }
    log::info(kTarget, "practice recording save resolved",
              {{"operation", kLocalStorage},
               {"task_id", recording_id},
               {"stage", "audio_save"},
               {"outcome", saved ? "completed" : "failed"},
               {"saved", saved && *saved}});
    return saved;
  }
};

// The history writes of a practice: a failure is logged and the practice goes on.
void discard_recovery(history::RecordingDurability& durability, const std::string& id) {
  if (auto dropped = durability.discard_capture_recovery(id); !dropped)
    audio::log_local_failure(id, kLocalStorage, "audio_discard", dropped.error());
}
void finalize_practice(history::RecordingDurability& durability, const std::string& id,
                       const history::SessionOutcome& outcome) {
  if (auto finalized = durability.finalize_session(id, outcome); !finalized)
    audio::log_local_failure(id, kLocalStorage, "history_finalize", finalized.error());
}

// The capture spool of an assistant practice is dropped instead of saved.
struct PracticeAudioDiscard {
  std::shared_ptr<history::RecordingDurability> durability;
  std::string recording_id;
  diagnostics::SharedSessionMetrics metrics;

  Result<bool> operator()() const {
    metrics.label("audio_save_status", "skipped_assistant");
    discard_recovery(*durability, recording_id);
    return false;
  }
};

template <class F>
rt::Task<void> on_blocking_pool(F job) {
  co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

rt::Clock::duration practice_wait_minimum(std::size_t samples, std::optional<rt::Clock::duration> finish_wait) {
  if (finish_wait) return *finish_wait;
  const auto twice_audio_seconds = static_cast<std::int64_t>((2 * samples + 15999) / 16000);
  return std::chrono::seconds(std::max<std::int64_t>(twice_audio_seconds, 15)) + kPracticeWaitMargin;
}

struct Finisher::PracticeFinish {
  FinishHost& c;
  const FinishingRecord& record;
  const FinishingServices& services;
  onboarding::PracticeTarget target;
  RecordingDestination destination;
  std::string recording_id;
  std::string account_id;
  std::uint64_t account_revision = 0;
  OutputSelection output;
  std::optional<productivity::FrozenProductivity> productivity;
  std::optional<std::vector<std::string>> protected_terms;
  std::optional<StopFailure> preset_failure;
  diagnostics::SharedSessionMetrics metrics;
  VoiceFailure quiet_kind = VoiceFailure::NoSpeech;

  const AssistantRun* assistant_run() const { return std::get_if<AssistantRun>(&destination); }
  assistant::AssistantService& assistant() const { return services.practice_assistant(); }
  bool wanted() const { return !record.cancel_requested && services.onboarding->is_target_current(target); }

  void receipt(ReceiptOutcome outcome) const {
    asr::lease::task_receipts::report_with_evidence(services.auth.state()->request_layer(), services.auth, recording_id,
                                                    asr::lease::task_receipts::ReceiptStage::VoiceDelivery, outcome,
                                                    account_revision, std::nullopt);
  }
  void label_failure(std::string_view outcome, std::string_view stage, VoiceFailure kind) const {
    metrics.label("outcome", std::string(outcome));
    metrics.label("error_stage", std::string(stage));
    metrics.label("failure_kind", std::string(failure::code(kind)));
  }

  // A recognition that gave nothing usable, or a translation the service did not deliver.
  rt::Task<PracticeOutcome> fail(VoiceFailure kind, bool clean_stage, std::string raw_text) {
    const std::string_view stage = clean_stage ? "clean" : "recognize";
    label_failure(clean_stage ? "cleanup_failed" : "asr_failed", stage, kind);
    const auto message = failure::message_descriptor(kind, stage);
    if (const auto* run = assistant_run()) {
      auto discard = [durability = services.durability, id = recording_id] { discard_recovery(*durability, id); };
      co_await on_blocking_pool(std::move(discard));
      assistant().voice_error(run->run_id, message);
      receipt(ReceiptOutcome::Failed);
    } else {
      auto record = [durability = services.durability, id = recording_id, raw = std::move(raw_text), kind, stage] {
        finalize_practice(*durability, id,
                          history::SessionOutcome{raw, "", std::string(kPracticeApp), "onboarding_error", "error"});
        session::persist_voice_failure(*durability, id, kind, stage);
      };
      co_await on_blocking_pool(std::move(record));
    }
    services.onboarding->publish(target, recording_id, "failed", std::nullopt, message);
    co_return PracticeOutcome{true, ReportedFailure{kind, stage}, false};
  }

  rt::Task<PracticeOutcome> result(std::optional<asr::AsrCompletion> completion, bool audio_save_failed) {
    if (!completion || !wanted()) co_return PracticeOutcome{};
    const auto& done = *completion;
    auto [selected, from_final] = select_transcript(done);
    const std::string raw_text = history_raw_text_for_completion(done, selected);
    std::optional<VoiceFailure> kind = done.failure;
    if (!kind && preset_failure && preset_failure->phase != kPhaseNone) kind = preset_failure->kind;
    bool usable = false;
    if (is_cleanup_kind(kind))
      usable = metrics.has_mark(Milestone::AsrFinal) && !utf8::is_blank(raw_text);
    else if (from_final && !done.message)
      usable = !kind;
    const bool translation = target.kind == onboarding::PracticeKind::Translation;
    std::string text = utf8::is_blank(selected) ? raw_text : selected;

    if (!usable || utf8::is_blank(text) ||
        (translation && done.failure != VoiceFailure::NoSpeech && done.cleanup_expected && !done.cleaned)) {
      const bool clean_stage = is_cleanup_kind(kind) || (usable && translation);
      const VoiceFailure reported = kind ? *kind : (usable && translation ? VoiceFailure::CleanupFailed : quiet_kind);
      co_return co_await fail(reported, clean_stage, raw_text);
    }

    smart_cleanup::SmartCleanupOutcome outcome{text, std::nullopt, is_cleanup_kind(kind),
                                               is_cleanup_kind(kind) ? kind : std::nullopt};
    if (!is_cleanup_kind(kind) && !done.cleaned &&
        (output.mode == OutputMode::SmartCleanup || output.mode == OutputMode::CleanupTranslate)) {
      auto request = services.smart_cleanup->process_with_metrics_for_output_and_context_at_revision(
          text, output, metrics, std::nullopt, account_revision, std::nullopt, std::nullopt);
      auto cleaned = co_await c.await_practice_operation(target, std::move(request));
      if (!cleaned) co_return PracticeOutcome{};
      if (*cleaned)
        outcome = std::move(**cleaned);
      else
        outcome = {text, std::nullopt, true, VoiceFailure::CleanupFailed};
    }
    text = std::move(outcome.text);
    if (from_final && productivity) {
      std::optional<std::span<const std::string>> terms;
      if (protected_terms) terms = std::span<const std::string>(*protected_terms);
      text = output_mode::apply_message_style(text, output.cleanup_profile, std::nullopt, terms);
      if (auto expanded = productivity::expand_snippets(text, raw_text, productivity->snippets))
        text = std::move(*expanded);
      else
        log::warn(kTarget, "snippet expansion exceeded its limits; original result retained",
                  {{"operation", "voice_snippets"}, {"task_id", recording_id}});
    }
    if (!wanted()) co_return PracticeOutcome{};

    if (utf8::is_blank(text)) {
      label_failure("cleanup_failed", "clean", VoiceFailure::CleanupEmpty);
      const auto message = failure::message_descriptor(VoiceFailure::CleanupEmpty, "clean");
      if (const auto* run = assistant_run()) {
        assistant().voice_error(run->run_id, message);
        receipt(ReceiptOutcome::Failed);
      }
      services.onboarding->publish(target, recording_id, "failed", std::nullopt, message);
      co_return PracticeOutcome{true, ReportedFailure{VoiceFailure::CleanupEmpty, "clean"}, false};
    }

    metrics.mark(Milestone::CleanupFinal, rt::Clock::now());
    if (!assistant_run()) {
      auto record = [durability = services.durability, store = services.store, id = recording_id, raw = raw_text, text] {
        if (const auto units = history::dictated_text_units(text); units > 0) {
          if (auto counted = store->complete_statistics("voice", id, units); !counted)
            audio::log_local_failure(id, kLocalStorage, "history_statistics", counted.error());
        }
        finalize_practice(*durability, id,
                          history::SessionOutcome{raw, text, std::string(kPracticeApp), "onboarding", "completed"});
      };
      co_await on_blocking_pool(std::move(record));
      if (!outcome.fell_back) {
        auto version =
            save_output_version_at_revision(services, recording_id, account_id, account_revision, output, raw_text, text);
        if (!co_await c.await_practice_operation(target, std::move(version))) co_return PracticeOutcome{};
      }
    }
    if (!wanted()) co_return PracticeOutcome{};

    std::optional<ReportedFailure> warning;
    if (outcome.fell_back)
      warning = ReportedFailure{outcome.failure.value_or(VoiceFailure::CleanupFailed), "clean"};
    else if (audio_save_failed)
      warning = ReportedFailure{VoiceFailure::AudioSaveFailed, "save"};
    std::optional<locale::LocalizedMessage> warning_message;
    if (warning) warning_message = failure::message_descriptor(warning->first, warning->second);

    if (const auto* run = assistant_run()) {
      // A run that no longer waits for its question cannot take it.
      auto& practice_assistant = assistant();
      if (!practice_assistant.voice_generation_active(run->run_id)) co_return PracticeOutcome{};
      practice_assistant.finish_voice(run->run_id, false, text);
      if (warning_message) practice_assistant.voice_error(run->run_id, *warning_message);
    } else {
      receipt(ReceiptOutcome::DraftReady);
      services.onboarding->publish(target, recording_id, "completed", text, warning_message);
    }
    metrics.label("outcome", "onboarding");
    if (warning) {
      metrics.label("error_stage", std::string(warning->second));
      metrics.label("failure_kind", std::string(failure::code(warning->first)));
    }
    co_return PracticeOutcome{true, std::nullopt, true};
  }
};

rt::Task<void> Finisher::finish_practice(FinishHost& c, StoppedRecording stopped) {
  auto& s = stopped.session;
  if (!s.practice_target) fatal("practice destination");
  const onboarding::PracticeTarget target = *s.practice_target;
  const std::string id = s.recording_id;
  record_.cancel_requested = false;
  record_.account_revision = s.account_revision;
  record_.practice_target = target;
  auto samples = std::move(stopped.samples);

  const bool assistant = s.is_assistant();
  if (!assistant) {
    auto duration = [durability = services_.durability, id, ms = audio_ms_of(samples->size())] {
      if (auto stored = durability->set_voice_duration(id, ms); !stored)
        audio::log_local_failure(id, kLocalStorage, "history_duration", stored.error());
    };
    detach_blocking(std::move(duration));
  }
  const auto capture_failure = capture_failure_at_stop(*samples, s.stop_failure, s.asr != nullptr);
  const auto minimum = practice_wait_minimum(samples->size(), s.stop_delay);

  rt::JoinHandle<Result<bool>> audio_job;
  if (assistant)
    audio_job = rt::spawn(rt::spawn_blocking(PracticeAudioDiscard{services_.durability, id, s.metrics}));
  else
    audio_job = rt::spawn(rt::spawn_blocking(PracticeAudioSave{services_.durability, id, samples, s.metrics}));

  auto handle = std::move(s.asr);
  std::optional<asr::AsrCompletion> completion;
  if (capture_failure) {
    if (handle) handle->cancel();
    completion.emplace(interrupted_completion(*capture_failure));
  } else if (!handle) {
    completion.emplace(interrupted_completion(VoiceFailure::Unknown));
  } else {
    auto cancellation = handle->cancellation();
    auto final_result = asr::AsrSessionHandle::finish(std::move(*handle), minimum);
    auto finished = co_await c.await_practice_operation(target, std::move(final_result), std::move(cancellation));
    if (finished && *finished)
      completion.emplace(std::move(**finished));
    else if (finished)
      completion.emplace(interrupted_completion(VoiceFailure::Unknown));
  }
  handle.reset();

  bool audio_save_failed = true;
  if (auto audio = co_await c.await_practice_operation(target, std::move(audio_job)); audio && *audio) {
    audio_save_failed = !**audio;
  } else if (audio) {
    s.metrics.label("audio_save_status", "failed");
    audio::log_local_failure(id, kLocalStorage, "audio_save_worker", audio->error());
  }

  PracticeFinish finish{c,
                        record_,
                        services_,
                        target,
                        s.destination,
                        id,
                        s.account_id,
                        s.account_revision,
                        s.selection,
                        s.frozen_productivity,
                        s.hot_terms,
                        s.stop_failure,
                        s.metrics,
                        audio::silence_kind(*samples)};
  const auto outcome = co_await finish.result(std::move(completion), audio_save_failed);

  if (!outcome.completed) {
    s.metrics.label("outcome", "cancelled");
    if (const auto* run = std::get_if<AssistantRun>(&s.destination)) {
      auto discard = [durability = services_.durability, id] { discard_recovery(*durability, id); };
      co_await on_blocking_pool(std::move(discard));
      finish.assistant().finish_voice(run->run_id, true, std::string());
    } else {
      auto dismiss = [durability = services_.durability, id] {
        finalize_practice(*durability, id,
                          history::SessionOutcome{"", "", std::string(kPracticeApp), "cancelled", "dismissed"});
      };
      co_await on_blocking_pool(std::move(dismiss));
    }
    services_.onboarding->publish(target, id, "cancelled", std::nullopt, std::nullopt);
  }

  record_.practice_target.reset();
  record_.account_revision.reset();
  c.clear_recording_attempt();
  if (outcome.completed && services_.onboarding->is_target_current(target)) {
    if (outcome.failure) {
      services_.voice_bar->show_error(outcome.failure->first);
    } else if (outcome.show_success) {
      c.note_success();
      services_.voice_bar->show_success();
    } else {
      services_.voice_bar->hide();
    }
  } else {
    services_.voice_bar->hide();
  }
  services_.onboarding->set_busy(false);
}

}  // namespace parlino::session
