// Applying a finished voice on the controller task: audio reports for the failure card, the
// current result (failure cards, the paste under the dispatch guard, the clipboard or the result
// card, learning, the history annotation, the task receipt) and late results.
#include <thread>

#include "auth/session_state.h"
#include "core/log.h"
#include "core/utf8.h"
#include "history/events.h"
#include "history/output_settings.h"
#include "history/output_versions.h"
#include "context/text.h"
#include "output_mode/caret_spacing.h"
#include "keyboard/state.h"
#include "session/finisher.h"

namespace parlino::session {

namespace {

using asr::lease::task_receipts::ReceiptOutcome;
using asr::lease::task_receipts::ResultDisposition;
using asr::lease::task_receipts::WriteVerdict;
using delivery::Delivered;
using delivery::DeliveryMethod;
using diagnostics::Milestone;

constexpr std::string_view kVoiceDelivery = "voice_delivery";

constexpr Delivered kManualCopy{DeliveryMethod::ManualCopyRequired, false};
// Counted rather than timed, so that the bound holds on any clock: 1 s for the keys, 1 s after.
constexpr std::chrono::milliseconds kOwnGrabPoll{10};
constexpr int kOwnGrabPolls = 100;
constexpr std::string_view kNoFocusedWindowKind = "external_focus_query_failed";

// How a result was delivered: the label of the metrics and the history row, and the delivery path.
std::pair<std::string_view, std::string_view> delivery_labels(const Delivered& d) {
  if (d.paste_unconfirmed) return {"paste_unconfirmed", "paste_unconfirmed"};
  switch (d.method) {
    case DeliveryMethod::AutoInsert: return {"auto_insert", "direct"};
    case DeliveryMethod::Clipboard: return {"clipboard", "clipboard_copy"};
    case DeliveryMethod::ManualCopyRequired: break;
  }
  return {"manual_copy_required", "manual_copy_required"};
}

// Replaces the row's provisional delivery method once the text was pasted or copied.
struct AnnotateDelivery {
  auth::SessionManager auth;
  std::shared_ptr<history::RecordingDurability> durability;
  std::optional<shell::App> app;
  std::uint64_t account_revision;
  std::string account_id, recording_id, task_id, method;

  void operator()() const {
    auto changed = auth.with_stable_account_revision(account_revision, [this]() -> Result<bool> {
      return durability->annotate_voice_delivery(account_id, recording_id, task_id, method);
    });
    if (changed && *changed && app) (void)app->emit(history::kHistoryChangedEvent, nullptr);
  }
};

// While a key of our shortcuts is down, its keyboard grab leaves the target's window inactive for
// its toolkit, which then names no focused window; the grab's end reaches the toolkit a moment
// after the keys are up. A capture that found no focused window is made again once the keys are
// up, until the window is active again, within a bound.
Result<context::TargetContext> capture_past_own_grab(context::TargetCapture& targets, keyboard::ControllerPort& keyboard) {
  auto captured = targets.capture();
  if (captured || targets.error_kind(captured.error()) != kNoFocusedWindowKind) return captured;
  const auto bindings = keyboard::configured_hotkeys();
  auto held = [&] {
    if (!bindings) return false;
    for (const auto& [kind, hotkey] : bindings->iter())
      if (keyboard.keys_down(platform::hotkey::MatchedHotkey(hotkey.get()))) return true;
    return false;
  };
  for (int poll = 0; poll < kOwnGrabPolls && held(); ++poll) std::this_thread::sleep_for(kOwnGrabPoll);
  for (int poll = 0; poll < kOwnGrabPolls; ++poll) {
    std::this_thread::sleep_for(kOwnGrabPoll);
    if ((captured = targets.capture()) || targets.error_kind(captured.error()) != kNoFocusedWindowKind) break;
  }
  return captured;
}

// The field's text around its caret or selection, read once right before a paste; none when it
// cannot be read, or for a field whose text is hidden.
std::optional<output_mode::CaretFragments> field_around_caret(const context::TargetContext& target) {
  auto snapshot = context::capture_text(target, context::kTextLimit);
  if (!snapshot || snapshot->sensitive) return std::nullopt;
  if (snapshot->selection) return output_mode::fragments_around(snapshot->text, snapshot->selection->first, snapshot->selection->second);
  if (snapshot->caret) return output_mode::fragments_around(snapshot->text, *snapshot->caret, *snapshot->caret);
  return std::nullopt;
}

}  // namespace

std::optional<LateFinish> take_late_result(std::optional<LateFinish>& late, const std::string& recording_id,
                                           const std::string& task_id, std::uint64_t account_revision,
                                           rt::Clock::time_point now) {
  if (!late || late->slot.recording_id != recording_id || late->slot.task_id != task_id ||
      late->slot.account_revision != account_revision || now >= late->late_deadline)
    return std::nullopt;
  auto taken = std::move(late);
  late.reset();
  return taken;
}

std::optional<std::string_view> kept_after_audio_report(std::string_view kept, bool audio_saved, bool retry) {
  if (audio_saved) return kept == "both" || kept == "transcript" ? "both" : "audio";
  if (kept == "both" || kept == "audio" || kept == "transcript") return std::nullopt;
  return retry ? "memory" : "unsaved";
}

WriteVerdict delivery_write_verdict(DeliveryMethod method, bool paste_unconfirmed,
                                    const diagnostics::SharedSessionMetrics& metrics) {
  if (paste_unconfirmed) return WriteVerdict::Unknown;
  if (method == DeliveryMethod::AutoInsert)
    return metrics.label_value("insert_verify") == "found" ? WriteVerdict::Confirmed : WriteVerdict::Unknown;
  if (metrics.label_value("delivery_reason") == "paste_failed") return WriteVerdict::Failed;
  return metrics.has_mark(Milestone::PasteSent) ? WriteVerdict::Unknown : WriteVerdict::NotAttempted;
}

std::optional<context::TargetContext> resolve_finish_delivery_target(
    context::TargetCapture& targets, delivery::DeliveryEngine& engine, const Result<context::TargetContext>& captured,
    const std::optional<context::TargetContext>& start) {
  if (!captured) {
    const auto fingerprint = targets.capture_failure_fingerprint();
    log::warn(kTarget, "finish-time delivery target capture unavailable",
              {{"operation", kVoiceDelivery},
               {"error_site", "finish_target_capture"},
               {"error_kind", targets.error_kind(captured.error())},
               {"ax_trusted", fingerprint.accessibility_trusted},
               {"frontmost_process", fingerprint.frontmost_app}});
    return std::nullopt;
  }
  if (engine.target_allows_auto_insert(*captured)) return *captured;
  if (targets.is_own_application(*captured) && start && engine.target_allows_auto_insert(*start)) return *start;
  log::info(kTarget, "finish-time target is not insertable; requesting manual copy / Retry",
            {{"operation", kVoiceDelivery},
             {"process_name", captured->app_name()},
             {"is_editable", captured->typable}});
  return std::nullopt;
}

void report_finished_delivery(const FinishingServices& services, const VoiceFinishInput& input, ReceiptOutcome outcome,
                              WriteVerdict verdict, ResultDisposition disposition) {
  std::optional<asr::lease::task_receipts::DeliveryEvidence> evidence;
  if (input.metrics.delivery_evidence_supported())
    evidence = asr::lease::task_receipts::DeliveryEvidence{verdict, disposition};
  asr::lease::task_receipts::report_with_evidence(services.auth.state()->request_layer(), services.auth, input.task_id,
                                                  asr::lease::task_receipts::ReceiptStage::VoiceDelivery, outcome,
                                                  input.account_revision, evidence);
}

delivery::Guard Finisher::dispatch_guard(FinishHost& c, rt::Clock::time_point deadline,
                                         const VoiceFinishInput& input) const {
  return [interruptions = c.delivery_interruptions(), deadline, revision = input.account_revision,
          account = services_.auth.state()->request_layer(), cancel = services_.voice_bar->voice_finish_cancel(),
          task = Uuid::parse(input.task_id)] {
    return rt::Clock::now() < deadline && account->account_revision() == revision && !interruptions.any() &&
           !(task && cancel->is_set_for(*task));
  };
}

void Finisher::apply_audio_report(const AudioStored& report) {
  if (!failure_notice_ || report.account_revision != services_.auth.account_revision() ||
      failure_notice_->account_revision != report.account_revision || failure_notice_->task_id != report.task_id)
    return;
  auto& prompt = failure_notice_->prompt;
  auto kept = kept_after_audio_report(prompt.kept, report.audio_saved, prompt.retry);
  if (!kept) return;
  prompt.kept = std::string(*kept);
  services_.voice_bar->update_voice_finish_failure(failure_notice_->notice_id, prompt);
}

rt::Task<void> Finisher::apply_voice_finish(FinishHost& c, VoiceFinishUpdate update) {
  if (const auto* report = std::get_if<AudioStored>(&update)) {
    apply_audio_report(*report);
    co_return;
  }
  const std::unique_ptr<VoiceFinishResult> result = std::move(std::get<Finished>(update).result);
  cancel_stale_voice_finishes(c);
  expire_voice_finish(c, rt::Clock::now());
  const auto& input = *result->input;
  if (result->storage.in_history() && input.account_revision == services_.auth.account_revision() && services_.app)
    (void)services_.app->emit(history::kHistoryChangedEvent, nullptr);
  if (current_ && current_->task_id == input.task_id && current_->account_revision == input.account_revision &&
      current_->recording_id == input.recording_id) {
    auto slot = std::move(*current_);
    current_.reset();
    co_await apply_current(c, std::move(slot), *result);
  } else {
    co_await apply_late(c, *result);
  }
}

rt::Task<void> Finisher::apply_current(FinishHost& c, FinishSlot slot, const VoiceFinishResult& result) {
  const auto& input = *result.input;
  const auto& prepared = result.prepared;
  const auto& metrics = input.metrics;
  const auto task = Uuid::parse(input.task_id);
  const auto cancel = services_.voice_bar->voice_finish_cancel();
  const auto cancelled = [&] { return task && cancel->is_set_for(*task); };
  using Kind = Storage::Kind;

  if (cancelled()) {
    end_cancelled(c, std::move(slot));
    co_return;
  }
  if (result.storage.kind == Kind::AlreadySaved || result.storage.kind == Kind::Stale) {
    services_.voice_bar->hide();
    co_return;
  }
  const bool saved = result.storage.in_history() && prepared.has_text;

  if (prepared.failure) {
    const auto kind = *prepared.failure;
    if (prepared.failure_stage == "clean" && prepared.has_text && slot.retry) slot.retry->text = prepared.raw_text;
    c.note_failure_audio(result.audio_ms);
    metrics.label("outcome", "asr_failed");
    metrics.label("error_stage", std::string(prepared.failure_stage));
    metrics.label("failure_kind", std::string(failure::code(kind)));
    if (kind == VoiceFailure::MicrophoneUnavailable || kind == VoiceFailure::SignInRequired ||
        (is_no_voice(kind) && result.audio_ms < 1500)) {
      c.show_voice_failure(kind);
    } else {
      c.clear_recording_attempt();
      (void)show_voice_finish_failure(slot, kind, prepared.failure_stage, saved, prepared.diagnostic, false);
    }
    report_finished_delivery(services_, input, ReceiptOutcome::Failed, WriteVerdict::NotAttempted, ResultDisposition::None);
    co_return;
  }
  c.clear_recording_attempt();

  if (prepared.cleanup_failure) {
    if (prepared.has_text && slot.retry) slot.retry->text = prepared.raw_text;
    (void)show_voice_finish_failure(slot, *prepared.cleanup_failure, "clean", saved, prepared.diagnostic, false);
    if (metrics.delivery_evidence_supported())
      report_finished_delivery(services_, input, ReceiptOutcome::Failed, WriteVerdict::NotAttempted, ResultDisposition::None);
    co_return;
  }
  if (utf8::is_blank(prepared.final_text)) {
    services_.voice_bar->hide();
    co_return;
  }

  auto success_shown = std::make_shared<std::atomic<bool>>(false);
  auto guard = dispatch_guard(c, slot.deadline, input);
  metrics.mark(Milestone::DeliveryStart, rt::Clock::now());
  auto delivered = co_await deliver(result, std::move(guard), success_shown);
  metrics.mark(Milestone::DeliveryEnd, rt::Clock::now());
  if (!delivered) {
    log::warn(kTarget, "",
              {{"operation", kVoiceDelivery},
               {"task_id", input.task_id},
               {"outcome", "failed"},
               {"error", delivered.error().message()}});
    metrics.label("error_stage", "delivery");
    delivered = kManualCopy;
  }
  const Delivered d = *delivered;
  const auto [method_label, path] = delivery_labels(d);
  metrics.label("outcome", std::string(method_label));
  metrics.label("delivery_method", std::string(method_label));
  metrics.label("delivery_path", std::string(path));

  const bool manual = d.method == DeliveryMethod::ManualCopyRequired && !d.paste_unconfirmed;
  if (manual && cancelled()) {
    end_cancelled(c, std::move(slot));
    co_return;
  }
  if (d.method == DeliveryMethod::AutoInsert && !d.paste_unconfirmed) {
    metrics.mark(Milestone::DeliveryCompleted, rt::Clock::now());
    if (!input.output.is_translation_mode() && input.target)
      services_.learning->schedule_post_insert_learning(input.recording_id, *input.target, prepared.final_text,
                                                        prepared.raw_text, input.learning_value);
  }
  if (result.storage.in_history() && !manual)
    detach_blocking(AnnotateDelivery{services_.auth, services_.durability, services_.app, input.account_revision,
                                     input.account_id, input.recording_id, input.task_id,
                                     std::string(method_label)});

  ReceiptOutcome outcome = ReceiptOutcome::ManualCopyRequired;
  if (d.method == DeliveryMethod::AutoInsert || d.paste_unconfirmed)
    outcome = ReceiptOutcome::AutoInsertAttempted;
  else if (d.method == DeliveryMethod::Clipboard)
    outcome = ReceiptOutcome::Copied;

  if (services_.auth.account_revision() != input.account_revision) {
    services_.voice_bar->hide();
    co_return;
  }
  ResultDisposition disposition = ResultDisposition::AutoInsert;
  if (d.method == DeliveryMethod::ManualCopyRequired || d.paste_unconfirmed) {
    offer_manual_voice_result(c, input, prepared.final_text, std::nullopt);
    disposition = ResultDisposition::CopyCardOffered;
  } else if (d.method == DeliveryMethod::Clipboard) {
    services_.voice_bar->show_copied();
    disposition = ResultDisposition::Clipboard;
  } else {
    c.note_success();
    if (!success_shown->load()) services_.voice_bar->show_success();
  }
  report_finished_delivery(services_, input, outcome, delivery_write_verdict(d.method, d.paste_unconfirmed, metrics),
                           disposition);
}

rt::Task<delivery::DeliveryResult> Finisher::deliver(const VoiceFinishResult& result,
                                                     delivery::Guard guard,
                                                     std::shared_ptr<std::atomic<bool>> success_shown) {
  // The delivery blocks (clipboard, accessibility reads, the claim query), so it runs on the
  // blocking pool while the controller awaits it and takes no other input meanwhile; input that
  // arrives waits in the controller's channels, where the guard sees it.
  // The job holds the handles it uses, not the controller.
  const bool unretained = result.storage.kind == Storage::Kind::Unretained;
  const bool auto_allowed =
      (result.storage.kind == Storage::Kind::Saved && result.storage.auto_delivery_claimed) || unretained;
  auto job = [delivery = services_.delivery, target_capture = services_.target_capture,
              durability_handle = services_.durability, account = services_.auth.state()->request_layer(),
              keyboard = services_.keyboard, bar = services_.voice_bar, input_handle = result.input,
              text = result.prepared.final_text, unretained, auto_allowed, guard = std::move(guard),
              success_shown = std::move(success_shown)]() -> delivery::DeliveryResult {
    const auto& input = *input_handle;
    auto& engine = *delivery;
    if (input.force_clipboard) {
      if (!guard()) return kManualCopy;
      return engine.preserve_to_clipboard_with_guard(text, guard);
    }
    if (!auto_allowed || !guard()) return kManualCopy;
    auto& targets = *target_capture;
    auto target =
        resolve_finish_delivery_target(targets, engine, capture_past_own_grab(targets, *keyboard), input.target);
    if (!target) return kManualCopy;
    const auto anchor = targets.observe_voice_insertion_anchor(*target);
    auto& durability = *durability_handle;
    delivery::Guard pre_paste = [&, unretained] {
      if (!unretained) {
        auto claimed = durability.voice_delivery_claim_current(input.account_id, input.recording_id, input.task_id);
        if (!claimed || !*claimed) return false;
      }
      if (!anchor) return true;
      return targets.observe_voice_insertion_anchor(*target) == anchor;
    };
    auto after_dispatch = [&] {
      if (account->account_revision() != input.account_revision) return;
      bar->show_success();
      success_shown->store(true);
      log::info(kTarget, "voice capsule exit requested after paste dispatch",
                {{"operation", kVoiceDelivery}, {"task_id", input.task_id}, {"stage", "capsule_exit_requested"}});
    };
    // Set apart from the words around the caret as typing would be: as the field holds them now,
    // else as the recording's cleanup context found them.
    auto around = field_around_caret(*target);
    if (!around) around = caret_fragments(input.cleanup_capture);
    const auto inserted = output_mode::spaced_for_caret(text, around);
    return engine.deliver_inner(*target, inserted, input.metrics, guard, std::move(pre_paste), after_dispatch);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<void> Finisher::apply_late(FinishHost& c, const VoiceFinishResult& result) {
  const auto& input = *result.input;
  const auto& prepared = result.prepared;
  const auto kind = result.storage.kind;
  if (prepared.failure || prepared.cleanup_failure || utf8::is_blank(prepared.final_text) ||
      kind == Storage::Kind::AlreadySaved || kind == Storage::Kind::Stale)
    co_return;
  const auto now = rt::Clock::now();
  auto late = take_late_result(late_, input.recording_id, input.task_id, input.account_revision, now);
  if (!late) co_return;
  if (late->card) dismiss_voice_finish_result(c, *late->card);
  input.metrics.mark(Milestone::LateResult, now);

  bool card = late->offer_card && !c.recording_active() && !current_;
  if (card && !input.memory_only) {
    auto& durability = *services_.durability;
    card = co_await rt::spawn_blocking([&durability, &input] {
      auto owned = durability.owns_undiscarded_voice_recording(input.account_id, input.recording_id, input.task_id);
      return owned && *owned;
    });
  }
  const bool saved = kind == Storage::Kind::Saved;
  input.metrics.label("outcome", card ? "late_result_card" : saved ? "background_saved" : "background_unretained");
  if (card)
    offer_manual_voice_result(c, input, prepared.final_text, late->card);
  else if (late->card)
    (void)services_.voice_bar->dismiss_notice_for_request(*late->card, 0);
  if (input.metrics.delivery_evidence_supported())
    report_finished_delivery(services_, input,
                             card || saved ? ReceiptOutcome::ManualCopyRequired : ReceiptOutcome::Failed,
                             WriteVerdict::NotAttempted,
                             card    ? ResultDisposition::CopyCardOffered
                             : saved ? ResultDisposition::HistoryOnly
                                     : ResultDisposition::None);
}

bool Finisher::offer_manual_voice_result(FinishHost& c, const VoiceFinishInput& input, std::string text,
                                         std::optional<std::optional<std::uint64_t>> late_card) {
  if (result_notice_) {
    const auto shown = result_notice_->notice_id;
    result_notice_.reset();
    (void)services_.voice_bar->dismiss_notice_for_request(shown, 0);
  }
  c.hold_pending_result(text, input.recording_id);
  const auto notice = services_.voice_bar->show_result_card(late_card ? "late_voice_result" : "recognition_result",
                                                     voice_bar::CardResult{input.recording_id, std::move(text), !input.memory_only},
                                                     late_card ? *late_card : std::nullopt);
  result_notice_ =
      VoiceResultNotice{input.recording_id, input.task_id, input.account_revision, notice, input.memory_only};
  return true;
}

rt::JoinHandle<Result<void>> save_output_version_at_revision(const FinishingServices& services,
                                                             std::string recording_id, std::string account_id,
                                                             std::uint64_t account_revision,
                                                             output_mode::OutputSelection selection,
                                                             std::string raw_text, std::string text) {
  auto job = [auth = services.auth, history = services.history, recording_id = std::move(recording_id),
              account_id = std::move(account_id), account_revision, selection = std::move(selection),
              raw_text = std::move(raw_text), text = std::move(text)]() -> Result<void> {
    return auth.with_stable_identity(account_id, account_revision, [&]() -> Result<void> {
      PARLINO_TRY(history.ensure_recording_owner(recording_id, account_id));
      const auto& language = selection.target_language;
      return history.record_output_version(recording_id, recording_id, output_mode::output_mode_name(selection.mode),
                                           language ? std::optional<std::string_view>(*language) : std::nullopt,
                                           raw_text, text);
    });
  };
  return rt::spawn(rt::spawn_blocking(std::move(job)));
}

}  // namespace parlino::session
