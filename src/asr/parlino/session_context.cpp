/*
 * Applies the service's transcript packets to the task's shared snapshot and decides whether its
 * final result is accepted. Partials and the raw final pass through update_transcript(), which
 * filters them by revision, generation and audio position. The closing result passes through
 * complete_with_receipt(), which writes the final text only after its checks succeed. Both measure
 * against the sample count of the shared source, as mark_audio_delivery() does for sent and
 * acknowledged audio, and both report through emit().
 */
#include "asr/parlino/session_context.h"

#include "asr/parlino/failure.h"
#include "core/time.h"
#include "core/log.h"
#include "core/utf8.h"

namespace parlino::asr::parlino {
namespace {

using diagnostics::Milestone;

Error invalid(VoiceFailure kind, std::string_view site) { return Error(kind).context(FailureSite{site}); }

}  // namespace

// `shared` is copied into `snapshot` and then moved into `feedback`, so both refer to one object.
// Members are initialized in the order the class declares them, so `snapshot` must stay declared
// before `feedback`.
SessionContext::SessionContext(std::string task, std::string recording, rt::Sender<SessionAsrEvent> sender,
                               diagnostics::SharedSessionMetrics session_metrics, std::shared_ptr<SharedSnapshot> shared)
    : task_id(std::move(task)),
      recording_id(std::move(recording)),
      source(std::make_shared<SharedSource>()),
      snapshot(shared),
      events(std::move(sender)),
      metrics(std::move(session_metrics)),
      finish_target(std::make_shared<SharedFinishTarget>()),
      feedback(std::move(shared)),
      cancellation(std::make_shared<SessionCancellation>()) {}

const std::optional<context::cleanup::CleanupContextV1>& SessionContext::finish_cleanup_context() {
  // The outer optional records that a decision was made and the inner one holds its result. A
  // decision for no context is therefore kept too, and later changes to mode, policy or
  // cancellation do not reopen it.
  if (!finish_context_) {
    finish_context_ = context::cleanup::decide_attachment(
                          {.purpose = purpose,
                           .cleaning_mode = output.is_cleanup_mode(),
                           .cancelled = cancellation->is_cancelled(),
                           .ensure_revision = ensure_account,
                           .policy = cleanup_policy,
                           .capture = cleanup_capture ? &*cleanup_capture : nullptr,
                           .task_id = task_id,
                           .recording_id = recording_id})
                          .context;
  }
  return *finish_context_;
}

StartIdentity SessionContext::start_identity() const {
  return StartIdentity{task_id, recording_id, purpose, languages, output, app_name, practice};
}

// The leading :: is needed, since the plain name would find this member and recurse.
SystemTime SessionContext::wall_now() const { return leases ? leases->wall_now() : ::parlino::wall_now(); }

void SessionContext::emit(AsrEvent event) const {
  if (ensure_account && !ensure_account()) return;
  if (cancellation && cancellation->is_cancelled()) return;
  (void)events.send(SessionAsrEvent{task_id, std::move(event)});
}

Result<void> SessionContext::update_transcript(const ServerEvent& packet) {
  // Both values are taken in one call and reused below, so the range check and the completeness
  // test compare with the same sample count.
  const auto [capture_stopped, captured] =
      source->with([](const Source& s) { return std::pair{s.capture_ended_at.has_value(), s.samples.size()}; });
  auto log_packet = [&](std::string message, std::string_view operation) {
    log::info(kLogTarget, std::move(message),
              {{"operation", operation},
               {"task_id", task_id},
               {"recording_id", recording_id},
               {"client_connection_id", client_connection_id},
               {"socket_epoch", socket_epoch},
               {"source", packet.type},
               {"generation", packet.generation},
               {"revision", packet.revision.value_or(0)},
               {"capture_stopped", capture_stopped},
               {"text_bytes", packet.text ? packet.text->size() : 0}});
  };
  log_packet("ASR transcript packet received", "transcript_received");
  const bool is_final = packet.type == "asr_final";
  // Once the raw final is applied, late partials are dropped without an error so that they cannot
  // overwrite it.
  if (raw_final_applied && !is_final) return {};
  if (!packet.revision) return fail(invalid(VoiceFailure::ServiceError, "transcript_revision_missing"));
  // Revisions must rise strictly, and a repeated or older one is ignored rather than failed. With
  // 7 stored, 6 and 7 return here and 8 goes on.
  if (transcript_revision && *transcript_revision >= *packet.revision) return {};
  // Stored before the remaining checks, so a packet that they reject or skip has still used up its
  // revision.
  transcript_revision = packet.revision;
  if (!packet.text) return fail(invalid(VoiceFailure::ServiceError, "transcript_text_missing"));
  // A packet without a position counts as covering everything captured so far.
  const std::uint64_t end = packet.audio_end_sample.value_or(captured);
  if (end > captured) return fail(invalid(VoiceFailure::ServiceError, "transcript_watermark_range"));
  // A partial from another generation is taken only if it states a position at least as far as the
  // text already shown. With snapshot_samples at 32000, one ending at 16000 is skipped and one
  // ending at 32000 is applied, so the display does not fall back to less audio.
  if (!is_final && snapshot_generation && *snapshot_generation != packet.generation &&
      !(packet.audio_end_sample && *packet.audio_end_sample >= snapshot_samples))
    return {};
  snapshot_samples = std::max(snapshot_samples, end);
  snapshot_generation = packet.generation;
  snapshot->update([&](TranscriptSnapshot& s) {
    s.text = *packet.text;
    s.raw_text = *packet.text;
    if (is_final) s.final_text = *packet.text;
    return 0;
  });
  metrics.mark(Milestone::FirstPartial, rt::Clock::now());
  emit(event::Snapshot{*packet.text});
  log_packet("ASR snapshot accepted for display", "transcript_applied");
  if (is_final) {
    raw_final_applied = true;
    // Only a final that covers the whole of a stopped recording counts as complete raw text. One
    // that arrives during capture is still shown, but leaves these feedback flags alone.
    if (end == captured && capture_stopped) {
      feedback.set_complete_raw(true);
      feedback.set_awaiting_result(true);
    }
    metrics.mark(Milestone::AsrFinal, rt::Clock::now());
    emit(event::RawComplete{});
  }
  return {};
}

void SessionContext::mark_audio_delivery(const DeliveryPositions& p) const {
  std::lock_guard lock(source->m);
  const Source& s = source->source;
  // Before capture ends the sample count is still growing, so reaching it would prove nothing.
  if (!s.capture_ended_at || !p.ready) return;
  const std::uint64_t captured = s.samples.size();
  // Sent and acknowledged audio are judged separately. With 48000 samples captured, 48000 flushed
  // and 32000 acknowledged, only AudioDrained is marked.
  if (p.flushed_offset >= captured) metrics.mark(Milestone::AudioDrained, rt::Clock::now());
  if (p.acknowledged_samples >= captured) {
    metrics.mark(Milestone::AudioAcknowledged, rt::Clock::now());
    if (p.finish_flushed) feedback.set_awaiting_result(true);
  }
}

Result<AsrTranscript> SessionContext::complete_with_receipt(const ServerEvent& final, const AsrLease& permit,
                                                            std::optional<PendingResultReceipt>& pending_receipt) {
  // The receipt is prepared first but handed over last, so a result rejected by a later check
  // leaves `pending_receipt` untouched.
  std::optional<std::pair<SavedResultReceipt, PendingResultReceipt>> receipt;
  if (permit.recovery_v2) {
    if (!final.result_id) return fail(VoiceFailure::ServiceError);
    auto made = result_receipt(task_id, *final.result_id);
    if (!made) return fail(std::move(made.error()).context(VoiceFailure::ServiceError));
    receipt.emplace(std::move(*made));
  }
  metrics.mark(Milestone::Final, rt::Clock::now());
  if (!final.revision) return fail(invalid(VoiceFailure::ServiceError, "transcript_revision_missing"));
  // Unlike in update_transcript(), an equal revision passes: with 9 stored, 9 is accepted and 8
  // fails.
  if (transcript_revision && *transcript_revision > *final.revision)
    return fail(invalid(VoiceFailure::ServiceError, "final_revision_regressed"));
  if (!final.text) return fail(invalid(VoiceFailure::ServiceError, "transcript_text_missing"));
  if (!final.raw_text) return fail(invalid(VoiceFailure::ServiceError, "final_raw_text_missing"));
  if (!final.cleaned) return fail(invalid(VoiceFailure::ServiceError, "final_cleaned_missing"));
  const std::string_view mode = output_mode::output_mode_name(output.mode);
  // A stated mode must match the task's, together with the language. An event without a mode is
  // accepted unless the task translates, because then nothing would confirm the translation.
  if (final.output_mode) {
    if (*final.output_mode != mode) return fail(invalid(VoiceFailure::ServiceError, "final_output_mode_mismatch"));
    // A language set on the finish target takes precedence over the one in the output selection.
    std::optional<std::string> expected = finish_target ? finish_target->finish_language() : std::nullopt;
    if (!expected) expected = output.target_language;
    if (final.target_language != expected)
      return fail(invalid(VoiceFailure::ServiceError, "final_target_language_mismatch"));
  } else if (output.mode == output_mode::OutputMode::RawTranslate ||
             output.mode == output_mode::OutputMode::CleanupTranslate) {
    return fail(invalid(VoiceFailure::ServiceError, "final_translation_mode_missing"));
  }
  const bool length_ok = source->with([&](const Source& s) {
    return s.capture_ended_at && final.source_samples && *final.source_samples == s.samples.size();
  });
  if (!length_ok) return fail(invalid(VoiceFailure::ServiceError, "final_source_length_mismatch"));
  const std::string& text = *final.text;
  const std::string& raw = *final.raw_text;
  const bool cleaned = *final.cleaned;
  // Tested before the cleaned text, so silence is reported as NoSpeech and not as a cleanup
  // failure.
  if (utf8::is_blank(raw)) return fail(invalid(VoiceFailure::NoSpeech, "final_no_speech"));
  // When cleanup gave nothing usable, the raw text is stored and marked complete before the errors
  // below are returned, so the recognized words outlive the failure.
  if (output.mode != output_mode::OutputMode::Raw && (!cleaned || utf8::is_blank(text))) {
    snapshot->update([&](TranscriptSnapshot& s) {
      s.raw_text = raw;
      return 0;
    });
    feedback.set_complete_raw(true);
  }
  if (utf8::is_blank(text)) return fail(invalid(VoiceFailure::CleanupEmpty, "final_empty_output"));
  if (output.mode == output_mode::OutputMode::Raw) {
    if (cleaned || text != raw) return fail(invalid(VoiceFailure::ServiceError, "final_raw_output_mismatch"));
  } else if (!cleaned) {
    return fail(invalid(VoiceFailure::CleanupFailed, "final_cleanup_missing"));
  }
  // The account is checked again directly before the snapshot takes the final text.
  if (ensure_account) PARLINO_TRY(ensure_account());
  AsrTranscript transcript = snapshot->update([&](TranscriptSnapshot& s) {
    s.final_text = text;
    s.text = text;
    s.raw_text = raw;
    s.cleaned = cleaned;
    return AsrTranscript{std::nullopt, text, text, raw, cleaned, s.cleanup_expected};
  });
  // Completed is sent for cleaned text only; FinalAccepted follows in both cases.
  if (cleaned) {
    metrics.mark(Milestone::CleanupFinal, rt::Clock::now());
    emit(event::Completed{text});
  }
  emit(event::FinalAccepted{});
  if (receipt) {
    pending_receipt.emplace(std::move(receipt->second));
    transcript.receipt.emplace(std::move(receipt->first));
  }
  return transcript;
}

}  // namespace parlino::asr::parlino
