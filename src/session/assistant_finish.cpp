// The finish of a spoken question to the assistant, on the controller task: the capture spool is
// discarded, the speech task's final awaited while input is served, the transcript chosen, cleaned
// when the service did not, and handed to the assistant, or the failure reported to it.
#include "audio/capture_log.h"
#include "auth/session_state.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "failure/prompt.h"
#include "session/finisher.h"

namespace parlino::session {

namespace {

using namespace std::chrono_literals;
using asr::lease::task_receipts::ReceiptOutcome;
using diagnostics::Milestone;

bool is_cleanup_failure(VoiceFailure kind) {
  return kind == VoiceFailure::CleanupFailed || kind == VoiceFailure::CleanupEmpty ||
         kind == VoiceFailure::CleanupInvalid;
}

std::string_view phase_name(std::uint8_t phase) {
  switch (phase) {
    case kPhaseStarting: return "starting";
    case kPhaseStreaming: return "streaming";
    default: return "cleanup";
  }
}

// Removes the recording's crash-safe capture spool (a failure is logged); an assistant question keeps
// no audio.
rt::Task<void> discard_capture(std::shared_ptr<history::RecordingDurability> durability, std::string recording_id,
                               diagnostics::SharedSessionMetrics metrics) {
  auto job = [durability = std::move(durability), id = std::move(recording_id), metrics = std::move(metrics)] {
    metrics.label("audio_save_status", "skipped_assistant");
    if (auto dropped = durability->discard_capture_recovery(id); !dropped)
      audio::log_local_failure(id, kLocalStorage, "audio_discard", dropped.error());
  };
  co_await rt::spawn_blocking(std::move(job));
}

// The speech task's final, awaited while input is served; none is awaited after a capture failure.
rt::Task<asr::AsrCompletion> question_final(FinishHost& c, std::unique_ptr<asr::AsrSessionHandle> handle,
                                            std::string key, rt::Clock::duration minimum,
                                            std::optional<VoiceFailure> capture_failure) {
  if (capture_failure) {
    if (handle) handle->cancel();
    co_return interrupted_completion(*capture_failure);
  }
  if (!handle) co_return interrupted_completion(VoiceFailure::Unknown);
  auto cancellation = handle->cancellation();
  co_return co_await c.await_while_finishing_cancellable(
      std::move(key), asr::AsrSessionHandle::finish(std::move(*handle), minimum), std::move(cancellation));
}

void report_failed_question(const FinishingServices& services, const std::string& recording_id,
                            std::uint64_t account_revision) {
  asr::lease::task_receipts::report_with_evidence(services.auth.state()->request_layer(), services.auth, recording_id,
                                                  asr::lease::task_receipts::ReceiptStage::VoiceDelivery,
                                                  ReceiptOutcome::Failed, account_revision, std::nullopt);
}

}  // namespace

rt::Task<void> Finisher::finish_assistant(FinishHost& c, ActiveSession s, std::shared_ptr<const Samples> samples,
                                          std::string app_name, std::optional<VoiceFailure> capture_failure) {
  const std::uint64_t run_id = std::get<AssistantRun>(s.destination).run_id;
  const auto& metrics = s.metrics;
  auto discard = rt::spawn(discard_capture(services_.durability, s.recording_id, metrics));

  const auto minimum = s.stop_delay.value_or(audio::assistant_finish_wait(samples->size()));
  auto completion = co_await question_final(c, std::move(s.asr), s.speech_task_id, minimum, capture_failure);

  bool audio_save_failed = false;
  {
    auto timer = metrics.time("audio_save_join_wait_ms");
    auto joined = co_await c.await_while_finishing(s.recording_id, discard.join());
    timer.stop();
    if (!joined) {
      metrics.label("audio_save_status", "failed");
      audio::log_local_failure(s.recording_id, kLocalStorage, "audio_save_worker", joined.error());
      audio_save_failed = true;
      c.keep_unsaved_audio(*samples);
    } else {
      log::warn(kTarget, "recording contained no PCM to save", {{"session_id", s.recording_id}});
    }
  }
  if (co_await c.finish_cancelled_recording(s.recording_id, s.destination, app_name, metrics)) co_return;

  const bool preset_phase = s.stop_failure && s.stop_failure->phase != kPhaseNone;
  const bool raw_final_seen = metrics.has_mark(Milestone::AsrFinal);
  if (completion.message) {
    metrics.label("error_stage", completion.cleanup_expected && raw_final_seen ? "cleanup" : "asr");
    log::warn(kTarget, "ASR session did not finish cleanly",
              {{"session_id", s.recording_id}, {"error", *completion.message}});
  } else if (preset_phase) {
    metrics.label("error_stage", "asr");
  }

  std::string transcript;
  bool from_final = false;
  if (s.selection.mode == OutputMode::Raw) {
    from_final = completion.from_final && !utf8::is_blank(completion.final_text);
    transcript = from_final ? completion.raw_text : completion.text;
  } else {
    std::tie(transcript, from_final) = select_transcript(completion);
  }
  if (preset_phase) metrics.label("asr_failure_phase", std::string(phase_name(s.stop_failure->phase)));

  std::optional<VoiceFailure> failure = completion.failure;
  if (!failure && preset_phase) failure = s.stop_failure->kind;
  if (failure == VoiceFailure::NoSpeech) failure = audio::silence_kind(*samples);
  const bool failed = completion.message.has_value() || failure.has_value();

  // The failure shown when nothing more specific is known.
  auto fallback = [&] { return failed || !transcript.empty() ? VoiceFailure::Unknown : audio::silence_kind(*samples); };
  std::string_view stage;
  VoiceFailure reported;
  if (capture_failure) {
    stage = "record";
    reported = failure.value_or(fallback());
  } else {
    if (failure == VoiceFailure::MicrophoneUnavailable || failure == VoiceFailure::SilentAudio)
      stage = "record";
    else if (failure == VoiceFailure::NoSpeech)
      stage = "recognize";
    else if (failure && is_cleanup_failure(*failure))
      stage = "clean";
    else
      stage = raw_final_seen && completion.cleanup_expected ? "clean" : "recognize";
    reported = failure ? *failure : (stage == "clean" ? VoiceFailure::CleanupFailed : fallback());
  }
  if (failed || transcript.empty()) {
    metrics.label("failure_kind", std::string(failure::code(reported)));
    metrics.label("error_stage", std::string(stage));
  }

  const std::string raw_text = history_raw_text_for_completion(completion, transcript);
  metrics.count("raw_chars", utf8::scalar_count(raw_text));
  const bool service_output_missing = completion.cleanup_expected && !completion.cleaned;
  if (service_output_missing) {
    metrics.label("cleanup_source", "gateway");
    metrics.label("cleanup_status", raw_final_seen ? "failed" : "not_reached");
  }

  if (transcript.empty()) {
    metrics.label("outcome", failed ? "asr_failed" : "no_text");
    report_failed_question(services_, s.recording_id, s.account_revision);
    const bool audio_kept = !audio_save_failed && metrics.has_mark(Milestone::AudioSaved);
    c.present_pipeline_failure(reported, stage, is_translating(s.selection.mode), audio_kept ? "audio" : "none",
                               run_id);
    c.drain_finishing_input();
    co_return;
  }

  smart_cleanup::SmartCleanupOutcome cleaned{transcript, std::nullopt, false, std::nullopt};
  if (s.selection.mode == OutputMode::Raw) {
    metrics.label("cleanup_source", "none");
    metrics.label("cleanup_status", "skipped");
  } else if (completion.cleaned) {
    // The service delivered the requested output.
  } else if (!from_final) {
    cleaned.fell_back = true;
    if (!completion.cleanup_expected) {
      metrics.label("cleanup_source", "partial_transcript");
      metrics.label("cleanup_status", "skipped");
    }
  } else if (completion.failure != VoiceFailure::NoSpeech && completion.cleanup_expected) {
    cleaned.fell_back = true;
  } else {
    OutputSelection question;
    question.mode = OutputMode::SmartCleanup;
    cleaned = co_await c.await_while_finishing(
        s.recording_id, services_.smart_cleanup->process_with_metrics_for_output_and_context_at_revision(
                            transcript, question, metrics, s.target, s.account_revision, std::nullopt, std::nullopt));
  }

  if (co_await c.finish_cancelled_recording(s.recording_id, s.destination, app_name, metrics)) co_return;
  metrics.mark(Milestone::CleanupFinal, rt::Clock::now());
  metrics.count("clean_chars", utf8::scalar_count(cleaned.text));
  metrics.count("cleaner_fallback", cleaned.fell_back ? 1 : 0);
  if (co_await c.finish_cancelled_recording(s.recording_id, s.destination, app_name, metrics)) co_return;

  auto& assistant = *services_.assistant;
  bool accepted = false;
  if (from_final || (raw_final_seen && !utf8::is_blank(raw_text))) {
    accepted = assistant.finish_voice(run_id, false, cleaned.text);
    if (!accepted) report_failed_question(services_, s.recording_id, s.account_revision);
  } else {
    report_failed_question(services_, s.recording_id, s.account_revision);
    assistant.voice_error(run_id, failure::message_descriptor(VoiceFailure::ResultUnavailable, "recognize"));
  }

  if (failed || (service_output_missing && completion.failure != VoiceFailure::NoSpeech))
    assistant.voice_error(run_id, failure::message_descriptor(reported, stage));
  else if (from_final && cleaned.fell_back)
    assistant.voice_error(run_id,
                          failure::message_descriptor(cleaned.failure.value_or(VoiceFailure::CleanupFailed), "clean"));
  else if (audio_save_failed)
    assistant.voice_error(run_id, failure::message_descriptor(VoiceFailure::AudioSaveFailed, "save"));

  metrics.label("outcome", "assistant_draft");
  metrics.label("delivery_method", "assistant_draft");
  if (accepted)
    services_.voice_bar->continue_assistant_organizing(run_id);
  else
    services_.voice_bar->hide();
  c.drain_finishing_input();
}

}  // namespace parlino::session
