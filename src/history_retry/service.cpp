/*
 * Reruns a stored history entry as a cleanup, a translation or a new recognition of its recording,
 * and saves the result on that entry. `reprocess` and `translate` take the single permit, check
 * the entry and its owner, and build a request for `run_operation`. That method freezes the
 * recording's settings, opens the operation in the store and hands over to `text_operation` or
 * `recognize`, which both finish through `save_output`. The account revision read at the start is
 * compared again after long waits, so that a result is not saved under another account. When the
 * work fails after the operation was opened, `run_operation` records the failure on the row.
 */
#include "history_retry/service.h"

#include <algorithm>

#include "asr/parlino/provider.h"
#include "audio/capture_log.h"
#include "audio/replay.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "development_log/log.h"
#include "diagnostics/report_guard.h"
#include "diagnostics/session_record.h"
#include "dictionary/client.h"
#include "history/audio_archive.h"
#include "history/decoration.h"
#include "history/entries.h"
#include "history/events.h"
#include "history/operations.h"
#include "history/output_settings.h"
#include "output_mode/languages.h"
#include "productivity/expand.h"
#include "smart_cleanup/account_client.h"
#include "failure/voice_failure.h"

namespace parlino::history_retry {

using failure::VoiceFailure;
using nlohmann::json;
using output_mode::OutputMode;
using output_mode::OutputSelection;

namespace {

using CapturePair = std::pair<context::cleanup::CleanupContextCapture, context::cleanup::CleanupContextPolicy>;

// History operations log under the application's target.
constexpr std::string_view kTarget = "parlino_client::app";

constexpr std::string_view kUnsupportedActionId = "native.app.unsupported_history_action";
constexpr std::string_view kChooseTranslationModeId = "native.app.choose_a_translation_mode";
constexpr std::string_view kNoSpeechSourceId = "native.app.this_entry_has_no_speech_source";
constexpr std::string_view kRecordProcessingId = "native.app.this_record_is_processing";
constexpr std::string_view kNoTranscriptId =
    "native.app.no_original_transcript_is_available_transcribe_the_recording_again";
constexpr std::string_view kNoTextToRewriteId = "native.app.no_original_text_is_available_to_rewrite";
constexpr std::string_view kNoRecordingId = "native.app.this_record_has_no_available_recording";
constexpr std::string_view kTranslationKeptId = "native.app.translation_did_not_finish_your_previous_results_are_kept";
constexpr std::string_view kAccountChangedStopId = "native.app.the_account_has_changed_and_this_operation_stopped_switch";

Error localized(std::string_view id) { return Error(locale::LocalizedMessage(std::string(id))); }

// Blocking work on the blocking pool; an exception escaping it is the worker's failure.
template <class F>
auto on_blocking_pool(F f) {
  // The job has to return a `Result`, since the catch clause turns an exception into a failed one.
  // `save_output` looks for this `TaskFailed` to tell a broken worker from an ordinary store
  // error.
  return rt::spawn_blocking([f = std::move(f)]() mutable -> std::invoke_result_t<F&> {
    try {
      return f();
    } catch (const std::exception& e) {
      return fail(rt::TaskFailed{e.what()});
    }
  });
}

// An absent key, a JSON null and a value of another type give the same empty result, so callers
// need no separate type check.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The entry's recorded output mode and target language as a selection.
Result<OutputSelection> entry_selection(const json& detail) {
  // A mode that cannot be read is reported as an unavailable retry, while an error from
  // `OutputSelection::create` about the mode and language passes through unchanged.
  const auto mode_name = text_member(detail, "recording_output_mode").value_or("");
  auto mode = output_mode::read_output_mode(mode_name);
  if (!mode) return fail(localized(kRetryUnavailableId));
  const auto language = text_member(detail, "recording_target_language");
  return OutputSelection::create(*mode, language ? std::optional<std::string_view>(*language) : std::nullopt);
}

// Keeps two kinds of absence apart: no context at all gives an empty result, while a context
// without text on one side of the caret gives fragments with that side empty. The truncation flags
// travel with the text.
std::optional<output_mode::CaretFragments> caret_fragments_of(
    const std::optional<context::cleanup::CleanupContextV1>& context) {
  if (!context) return std::nullopt;
  auto fragment = [](const std::optional<context::cleanup::TextFragment>& f) -> std::optional<output_mode::InputFragment> {
    if (!f) return std::nullopt;
    return output_mode::InputFragment{f->text, f->head_truncated, f->tail_truncated};
  };
  return output_mode::CaretFragments{fragment(context->input.before), fragment(context->input.after)};
}

// `since` must not lie in the future: a negative difference would become a huge unsigned number.
std::uint64_t elapsed_ms(rt::Clock::time_point since) {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - since).count());
}

}  // namespace

// The raw text falls back from `raw_text` to `text` to empty, and the finished text from
// `final_text` to that raw text. With a blank `raw_text`, `text` "hello" and a blank `final_text`,
// both results are "hello". With just `final_text` "Hi." the raw result is empty, which
// `recognize` treats as no text.
RetryCompletionTexts retry_completion_texts(const asr::AsrCompletion& c) {
  std::string raw = !utf8::is_blank(c.raw_text) ? c.raw_text : !utf8::is_blank(c.text) ? c.text : std::string();
  std::string text = !utf8::is_blank(c.final_text) ? c.final_text : raw;
  return {std::move(raw), std::move(text)};
}

// Keeps what was recognized before a failure, so that `reprocess` can use it as source text when
// the entry has no raw text. It must run before the operation is marked as failed, because the
// update matches a row that is still processing under this operation. A row taken over by another
// operation is therefore left alone. A store error is logged and does not replace the failure
// being handled.
void preserve_retry_completion_text(const history::HistoryStore& store, std::int64_t history_id,
                                    std::string_view operation_id, const asr::AsrCompletion& completion) {
  const auto raw = retry_completion_texts(completion).raw_text;
  if (utf8::is_blank(raw)) return;
  // The lambda is called on the spot, so an early return from `PARLINO_TRY` ends up in `kept`
  // instead of leaving the function.
  auto kept = [&]() -> Result<void> {
    auto connection = PARLINO_TRY(store.connect());
    auto update = PARLINO_TRY(connection.prepare(
        "UPDATE history SET retry_raw_text=?3 WHERE id=?1 AND output_operation_id=?2 AND status='processing'"));
    PARLINO_TRY(update.bind_all(history_id, operation_id, raw));
    return update.run();
  }();
  if (!kept)
    log::warn(kTarget, "failed to preserve text received during history retry",
              {{"history_id", history_id}, {"error", kept.error().message()}});
}

// The exchange lets one caller turn the flag from false to true. Another caller gets an empty
// result at once and does not wait, which the service reports as busy.
std::optional<OperationGate::Permit> OperationGate::try_acquire() {
  bool expected = false;
  if (!held_->compare_exchange_strong(expected, true)) return std::nullopt;
  return Permit(held_);
}

// The state of one run, living in the frame of `run_operation`. The working methods take it by
// reference, and what `recognize` writes to `task_id` and `stage` is read back there for logging
// and for the failure message.
struct HistoryRetryService::Operation {
  HistoryOperationRequest request;
  std::string identity;
  // Issued by the store when the operation begins. It ties later updates to this run, and text
  // operations also use it as the output id.
  std::string operation_id;
  // The entry's `session_id`, or empty for an entry without one.
  std::string recording_id;
  // Set by `recognize` when a speech session is prepared; stays empty for text operations, whose
  // logs then leave it out.
  std::optional<std::string> task_id;
  // "recognize", "translate" or "clean". A recognition moves on to "clean" once the speech part is
  // final, so that a later failure is described as one of cleanup.
  std::string stage;
  rt::Clock::time_point started;
  std::optional<productivity::FrozenProductivity> productivity;
  // Loaded just when the recording has productivity data and the cleanup context setting is on;
  // `finish_text` takes the caret surroundings from it.
  std::optional<context::cleanup::CleanupContextV1> frozen_context;
  OutputSelection selection;  // the request's, with the frozen profile in place of its own
  std::optional<std::vector<std::string>> hot_terms;
};

HistoryRetryService::HistoryRetryService(HistoryRetryServices services) : s_(std::move(services)) {}

// Creates the provider on first use. The mutex makes concurrent first callers share one instance.
// Without a `make_provider` function the leases are dereferenced, so they must be set in that
// case.
std::shared_ptr<asr::AsrProvider> HistoryRetryService::provider() {
  std::lock_guard lock(provider_mutex_);
  if (!provider_)
    provider_ = s_.make_provider ? s_.make_provider()
                                 : std::make_shared<asr::parlino::ParlinoAsrProvider>(s_.config.asr, *s_.leases);
  return provider_;
}

// Uses the snapshot cached for this account revision and requests nothing. Without a client or a
// snapshot the result is empty, and `finish_text` styles the text without terms.
std::optional<std::vector<std::string>> HistoryRetryService::hot_terms(std::uint64_t revision) const {
  auto client = s_.app.state<dictionary::DictionaryClient>();
  if (!client) return std::nullopt;
  auto snapshot = client->cached_hot_snapshot(revision);
  if (!snapshot) return std::nullopt;
  return dictionary::hot_terms(snapshot->value);
}

rt::Task<Result<auth::CachedIdentity>> HistoryRetryService::read_identity() const {
  // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice.
  auto read = [session = s_.session] { return session.statistics_identity(); };
  co_return co_await on_blocking_pool(std::move(read));
}

// Turns the action into a kind, a selection and a source text. "recognize" uses the selection
// recorded with the entry and "clean" a fixed one, while "retry" repeats the last stored operation
// or, without one, derives the kind from whether audio exists.
rt::Task<Result<json>> HistoryRetryService::reprocess(std::int64_t id, std::string action) {
  if (id < 1) co_return fail(localized(kInvalidHistoryRecordId));
  if (action != "clean" && action != "retry" && action != "recognize") co_return fail(localized(kUnsupportedActionId));
  // Taken before the first suspension and held in this frame until `run_operation` returns. Two
  // requests therefore cannot both pass the processing check below and start work on the same
  // entry.
  auto permit = gate_.try_acquire();
  if (!permit) co_return fail(Error("a history operation is running").context(locale::LocalizedMessage(std::string(kHistoryBusyId))));

  auto read = co_await read_identity();
  if (!read) co_return fail(std::move(read.error()));
  const auto identity = std::move(*read);
  const auto store = s_.store;
  auto read_detail = [store, id, account = identity.identity] { return store.history_detail_for_account(std::to_string(id), account); };
  auto read_entry = co_await on_blocking_pool(std::move(read_detail));
  if (!read_entry) co_return fail(std::move(read_entry.error()));
  const json detail = std::move(*read_entry);
  const auto session_id = text_member(detail, "session_id");
  // The owner check needs a recording, so an entry without a `session_id` relies on the account
  // lookup above.
  if (session_id) {
    auto check_owner = [store, session_id, account = identity.identity] { return store.ensure_recording_owner(*session_id, account); };
    auto owned = co_await on_blocking_pool(std::move(check_owner));
    if (!owned) co_return fail(std::move(owned.error()));
  }
  if (text_member(detail, "status") == "processing") co_return fail(localized(kRecordProcessingId));

  std::string source_text;
  const auto raw = text_member(detail, "raw_text");
  const auto retry_raw = text_member(detail, "retry_raw_text");
  // Text kept from an interrupted recognition stands in when the raw text is absent or blank. A
  // blank `raw_text` with `retry_raw_text` "hello" gives the source "hello", and the entry can
  // still be cleaned.
  if (raw && !utf8::is_blank(*raw))
    source_text = *raw;
  else if (retry_raw)
    source_text = *retry_raw;
  const bool has_audio = detail.value("has_audio", false);

  // The selection is left empty here and filled by the branch for the action. The revision and
  // identity come from the same read and accompany the request to the end.
  HistoryOperationRequest request{id,     action, {}, text_member(detail, "selected_version_id"), source_text, detail,
                                  identity.revision, identity.identity};
  if (action == "recognize") {
    {
      auto selection_read = entry_selection(detail);
      if (!selection_read) co_return fail(std::move(selection_read.error()));
      request.selection = std::move(*selection_read);
    }
  } else if (action == "clean") {
    // The recorded mode and language are set aside, so cleaning an entry that was made by
    // translation does not translate again.
    request.selection = OutputSelection{OutputMode::SmartCleanup, std::nullopt, std::nullopt};
  } else {
    if (!history::history_retry_allowed(detail)) co_return fail(localized(kRetryUnavailableId));
    auto read_operation = [store, id] { return store.history_operation_snapshot(id); };
    auto snapshot = co_await on_blocking_pool(std::move(read_operation));
    if (!snapshot) co_return fail(std::move(snapshot.error()));
    auto stored = std::move(*snapshot);
    // The stored snapshot replaces kind, selection, source version and text together. The retry
    // thus repeats the inputs of that operation even if another version has been selected since.
    if (stored) {
      request.kind = std::move(stored->kind);
      request.selection = std::move(stored->selection);
      request.source_version_id = std::move(stored->source_version_id);
      request.source_text = std::move(stored->raw_text);
    } else if (text_member(detail, "processing_stage") == "translate") {
      // Without a snapshot there is no stored selection for the failed translation, so the user
      // has to choose a language instead of getting the recording's own selection.
      co_return fail(localized(kChooseTranslationLanguageId));
    } else {
      {
        auto selection_read = entry_selection(detail);
        if (!selection_read) co_return fail(std::move(selection_read.error()));
        request.selection = std::move(*selection_read);
      }
      request.kind = has_audio ? "recognize" : "clean";
    }
  }
  // Checked after the branches, because a stored snapshot may have changed both the kind and the
  // source text. A stored "recognize" still fails here when the entry no longer has audio.
  if (request.kind == "recognize") {
    if (!has_audio) co_return fail(localized(kNoRecordingId));
  } else if (utf8::is_blank(request.source_text)) {
    co_return fail(localized(kNoTextToRewriteId));
  }
  // Awaiting here, rather than returning the task, keeps the permit in scope for the whole
  // operation.
  co_return co_await run_operation(std::move(request));
}

// Translates from the entry's raw transcript, not from its finished text. The arguments are
// checked before the permit is taken, so a bad mode or language gets its own error even while
// another operation runs.
rt::Task<Result<json>> HistoryRetryService::translate(std::int64_t id, std::string mode_name,
                                                      std::string target_language) {
  if (id < 1) co_return fail(localized(kInvalidHistoryRecordId));
  if (mode_name != "raw_translate" && mode_name != "cleanup_translate") co_return fail(localized(kChooseTranslationModeId));
  auto read_mode = output_mode::read_output_mode(mode_name);
  if (!read_mode) co_return fail(std::move(read_mode.error()));
  const auto mode = std::move(*read_mode);
  auto made_selection = OutputSelection::create(mode, target_language);
  if (!made_selection) co_return fail(std::move(made_selection.error()));
  auto selection = std::move(*made_selection);
  auto permit = gate_.try_acquire();
  if (!permit) co_return fail(Error("a history operation is running").context(locale::LocalizedMessage(std::string(kHistoryBusyId))));

  auto read_signed_in = co_await read_identity();
  if (!read_signed_in) co_return fail(std::move(read_signed_in.error()));
  const auto identity = std::move(*read_signed_in);
  const auto store = s_.store;
  auto read_entry = [store, id, account = identity.identity] { return store.history_detail_for_account(std::to_string(id), account); };
  auto read = co_await on_blocking_pool(std::move(read_entry));
  if (!read) co_return fail(std::move(read.error()));
  const json detail = std::move(*read);
  const auto session_id = text_member(detail, "session_id");
  if (!session_id) co_return fail(localized(kNoSpeechSourceId));
  auto confirm_owner = [store, session_id, account = identity.identity] { return store.ensure_recording_owner(*session_id, account); };
  auto owned = co_await on_blocking_pool(std::move(confirm_owner));
  if (!owned) co_return fail(std::move(owned.error()));
  if (text_member(detail, "status") == "processing") co_return fail(localized(kRecordProcessingId));
  // Text in `retry_raw_text` is not considered here; an entry that has nothing else must be
  // transcribed again first.
  const auto source_text = text_member(detail, "raw_text").value_or("");
  if (utf8::is_blank(source_text)) co_return fail(localized(kNoTranscriptId));

  HistoryOperationRequest request{id,          "translate", std::move(selection), text_member(detail, "selected_version_id"),
                                  source_text, detail,      identity.revision,  identity.identity};
  co_return co_await run_operation(std::move(request));
}

// An error before the operation is opened returns directly, since there is no operation to close.
// After that point a failed result goes through the block at the end, which logs it, marks the row
// and returns a message for the user.
rt::Task<Result<json>> HistoryRetryService::run_operation(HistoryOperationRequest request) {
  const auto revision = request.account_revision;
  if (revision != s_.session.account_revision()) co_return fail(VoiceFailure::SignInRequired);
  if (request.identity.empty()) co_return fail(VoiceFailure::SignInRequired);
  Operation op;
  op.recording_id = text_member(request.detail, "session_id").value_or("");
  op.identity = request.identity;

  struct Frozen {
    std::optional<productivity::FrozenProductivity> productivity;
    std::optional<context::cleanup::CleanupContextV1> context;
  };
  const auto store = s_.store;
  const auto session = s_.session;
  const auto history_id = request.history_id;
  // Both reads run under one stable account revision, so the productivity data and the context
  // belong to the same account state. The job captures copies, not references into this frame.
  auto read_frozen = [store, session, identity = op.identity, revision, history_id]() -> Result<Frozen> {
    return session.with_stable_account_revision(revision, [&]() -> Result<Frozen> {
      Frozen out;
      out.productivity = PARLINO_TRY(store.load_recording_productivity(history_id, identity));
      if (out.productivity && PARLINO_TRY(store.cleanup_context_enabled()))
        out.context = PARLINO_TRY(store.load_cleanup_context(history_id, identity));
      return out;
    });
  };
  auto frozen_read = co_await on_blocking_pool(std::move(read_frozen));
  if (!frozen_read) co_return fail(std::move(frozen_read.error()));
  auto frozen = std::move(*frozen_read);
  // The account can change while the job waits on the pool, so the revision is compared once more
  // before the data is used.
  if (revision != s_.session.account_revision()) co_return fail(VoiceFailure::SignInRequired);

  // The frozen cleanup profile goes into the working copy. The store below receives the request's
  // own selection, and a later retry gets the profile by loading it again.
  op.selection = request.selection;
  if (frozen.productivity) op.selection.cleanup_profile = frozen.productivity->cleanup_profile;
  op.productivity = std::move(frozen.productivity);
  op.frozen_context = std::move(frozen.context);
  op.hot_terms = hot_terms(revision);

  // Captures a copy of the request, because the request itself is moved into `op` once the store
  // has accepted the operation.
  auto begin = [store, request] {
    return store.begin_history_operation_snapshot(request.history_id, request.kind, request.selection,
                                                  request.source_version_id, request.source_text);
  };
  auto begun = co_await on_blocking_pool(std::move(begin));
  // The operation was not opened, so there is nothing to mark as failed; the error is logged and
  // returned as it is.
  if (!begun) {
    audio::log_local_failure(op.recording_id, "history_operation", "history_operation_start", begun.error());
    co_return fail(std::move(begun.error()));
  }
  op.operation_id = std::move(*begun);
  op.request = std::move(request);
  development_log::bind_recording(op.operation_id, op.identity);
  op.started = rt::Clock::now();
  // Refers into `op.request`, which is already in its final place; taken before the move it would
  // name a moved-from string.
  const auto& kind = op.request.kind;
  log::info(kTarget, "history operation started",
            {{"operation", "history_operation"},
             {"operation_id", op.operation_id},
             {"session_id", op.recording_id},
             {"recording_id", op.recording_id},
             {"stage", kind},
             {"outcome", "started"},
             {"source", kind == "recognize" ? "audio" : "text"}});
  (void)s_.app.emit(history::kHistoryChangedEvent, nullptr);
  op.stage = kind == "recognize" ? "recognize" : kind == "translate" ? "translate" : "clean";

  Result<json> body = fail("history operation did not run");
  if (kind == "recognize")
    body = co_await recognize(op);
  else
    body = co_await text_operation(op);
  // Reads `op` when called, not when defined, so the closing log entry carries the task id and
  // stage that the work has set meanwhile.
  auto outcome_fields = [&](std::string_view outcome) {
    std::vector<log::Field> fields{{"operation", "history_operation"}, {"operation_id", op.operation_id}};
    if (op.task_id) fields.push_back({"task_id", *op.task_id});
    fields.push_back({"session_id", op.recording_id});
    fields.push_back({"recording_id", op.recording_id});
    fields.push_back({"stage", op.stage});
    fields.push_back({"outcome", std::string(outcome)});
    fields.push_back({"elapsed_ms", elapsed_ms(op.started)});
    return fields;
  };
  if (body) {
    log::emit(log::Level::Info, kTarget, "history operation completed", outcome_fields("completed"));
    (void)s_.app.emit(history::kHistoryChangedEvent, nullptr);
    co_return std::move(*body);
  }

  const Error& failure = body.error();
  // The stage selects the kind offered to `from_error`: `Unknown` while recognizing,
  // `CleanupFailed` for cleaning and translating.
  const auto failure_kind =
      failure::from_error(failure, op.stage == "recognize" ? VoiceFailure::Unknown : VoiceFailure::CleanupFailed);
  audio::log_local_failure(op.task_id.value_or(op.recording_id), "history_operation", op.stage, failure);
  auto fields = outcome_fields("failed");
  fields.push_back({"failure", failure::code(failure_kind)});
  log::emit(log::Level::Warn, kTarget, "history operation failed", std::move(fields));

  // An account change takes precedence over the failure itself. The code is then "account_changed"
  // and the message says that the operation stopped. In the translate stage with the same account,
  // the message says that earlier results are kept, while the code still names the failure.
  const bool same_account = revision == s_.session.account_revision();
  locale::LocalizedMessage message = !same_account ? locale::LocalizedMessage(std::string(kAccountChangedStopId))
                                     : op.stage == "translate"
                                         ? locale::LocalizedMessage(std::string(kTranslationKeptId))
                                         : failure::message_descriptor(failure_kind, op.stage);
  const std::string code = same_account ? std::string(failure::code(failure_kind)) : "account_changed";
  // Runs after an account change as well. `reprocess` and `translate` refuse an entry whose status
  // is processing, so a row left unmarked would stay closed to further operations.
  auto mark_failed = [store, history_id, operation_id = op.operation_id, stage = op.stage, code,
                                           text = message.text()] {
    return store.fail_history_operation_for(history_id, operation_id, stage, code, text);
  };
  auto marked = co_await on_blocking_pool(std::move(mark_failed));
  // Trouble while saving the failure is logged; the caller still receives the message for the
  // failure that started it.
  if (!marked)
    audio::log_local_failure(op.recording_id, "history_operation", "history_operation_failure_save", marked.error());
  (void)s_.app.emit(history::kHistoryChangedEvent, nullptr);
  // The caller gets the readable message, while the underlying error remains in the log entry
  // above.
  co_return fail(std::move(message));
}

// Styling comes first and snippet expansion second, so expanded snippets are not restyled. The raw
// text goes to the expansion beside the styled one. Without productivity data the styled text is
// the result.
std::string HistoryRetryService::finish_text(const Operation& op, const std::string& text,
                                             const std::string& raw_text) const {
  std::optional<std::span<const std::string>> terms;
  if (op.hot_terms) terms = std::span<const std::string>(*op.hot_terms);
  auto styled =
      output_mode::apply_message_style(text, op.selection.cleanup_profile, caret_fragments_of(op.frozen_context), terms);
  if (!op.productivity) return styled;
  // Past the limit the styled text stands.
  auto expanded = productivity::expand_snippets(styled, raw_text, op.productivity->snippets);
  return expanded ? std::move(*expanded) : styled;
}

// Serves both "clean" and "translate"; the selection tells the client which output is wanted. The
// entry itself is left to `save_output`, so a failed request does not alter its texts.
rt::Task<Result<json>> HistoryRetryService::text_operation(Operation& op) {
  context::TargetContext target;
  target.executable_path = text_member(op.request.detail, "target_app").value_or("unknown");
  // The context is an extra: when none can be rebuilt, the request goes out without capture and
  // policy.
  auto capture = co_await cleanup_context_for_history(op.request.history_id, op.request.account_revision, op.identity,
                                                     op.selection);
  smart_cleanup::AccountSmartCleanupClient client(s_.session, s_.auth, s_.config.smart_cleanup.timeout_ms);
  std::optional<context::cleanup::CleanupContextCapture> attached;
  std::optional<context::cleanup::CleanupContextPolicy> policy;
  if (capture) {
    attached = capture->first;
    policy = capture->second;
  }
  auto request = client.process_strict_for_output_with_context_at_revision(
      op.request.source_text, op.selection, target, op.request.account_revision, op.operation_id, std::move(attached),
      std::move(policy), op.identity);
  auto processed = co_await std::move(request);
  if (!processed) co_return fail(std::move(processed.error()));
  auto cleaned = std::move(*processed);
  auto final_text = finish_text(op, cleaned, op.request.source_text);
  log::info(kTarget, "saving history operation output",
            {{"operation", "history_operation"},
             {"operation_id", op.operation_id},
             {"session_id", op.recording_id},
             {"recording_id", op.recording_id},
             {"stage", "history_output_save"},
             {"outcome", "started"}});
  // The operation id doubles as the output id, since no speech task exists here. A cleanup counts
  // in the statistics and a translation does not.
  auto saved = co_await save_output(op, op.operation_id, op.request.source_text, std::move(final_text),
                                    op.request.kind == "clean");
  if (!saved) audio::log_local_failure(op.operation_id, "history_operation", "history_output_save", saved.error());
  co_return saved;
}

// The common last step of both kinds of work. The job owns copies of what it needs, and its store
// calls run inside one stable account revision, so ownership check, completion and the final read
// see the same account.
rt::Task<Result<json>> HistoryRetryService::save_output(const Operation& op, std::string output_id, std::string raw_text,
                                                        std::string final_text, bool counts_in_statistics) {
  if (op.request.account_revision != s_.session.account_revision()) co_return fail(VoiceFailure::SignInRequired);
  auto save = [store = s_.store, session = s_.session, statistics = s_.statistics, identity = op.identity,
                                          revision = op.request.account_revision,
                                          history_id = op.request.history_id, operation_id = op.operation_id,
                                          output_id = std::move(output_id), mode = op.selection.mode,
                                          language = op.selection.target_language, raw_text = std::move(raw_text),
                                          final_text = std::move(final_text), counts_in_statistics]() -> Result<json> {
    return session.with_stable_account_revision(revision, [&]() -> Result<json> {
      const auto id_text = std::to_string(history_id);
      // The entry is read again because the request was built before the remote work, and the row
      // may have changed in the meantime.
      const json detail = PARLINO_TRY(store.history_detail_for_account(id_text, identity));
      const auto session_id = text_member(detail, "session_id");
      if (session_id) PARLINO_TRY(store.ensure_recording_owner(*session_id, identity));
      PARLINO_TRY(store.complete_history_operation_with_output(
          history_id, operation_id, output_id, output_mode::output_mode_name(mode),
          language ? std::optional<std::string_view>(*language) : std::nullopt, raw_text, final_text));
      // Counting follows a successful completion. The recording's session id is the key, so
      // cleaning the same recording twice does not count it twice. A counting error is logged, and
      // the saved output still stands.
      if (counts_in_statistics && session_id && statistics) {
        const auto units = history::dictated_text_units(final_text);
        if (auto counted = statistics->complete_statistics("voice", *session_id, units); !counted)
          audio::log_local_failure(output_id, "voice_local_storage", "statistics_complete", counted.error());
      }
      // Read after the completion, so the caller receives the entry with its new output.
      return store.history_detail_for_account(id_text, identity);
    });
  };
  auto saved = co_await on_blocking_pool(std::move(save));
  // A worker that ended with an exception gets an explaining context; store errors pass through
  // unchanged.
  if (!saved && saved.error().find<rt::TaskFailed>()) co_return fail(std::move(saved.error()).context("history result worker stopped"));
  co_return saved;
}

// Rebuilds the cleanup context saved with the recording and pairs it with the cached policy.
// Whatever stands in the way gives an empty result, including a store error, so both callers go on
// without a context instead of failing.
rt::Task<std::optional<CapturePair>> HistoryRetryService::cleanup_context_for_history(
    std::int64_t history_id, std::uint64_t revision, std::string identity, const OutputSelection& selection) {
  // These two modes do no cleanup, so no stored context is loaded for them.
  if (selection.mode == OutputMode::Raw || selection.mode == OutputMode::RawTranslate) co_return std::nullopt;
  auto policy = s_.leases ? s_.leases->cached_cleanup_context_policy(revision) : std::nullopt;
  if (!policy) co_return std::nullopt;
  if (revision != s_.session.account_revision()) co_return std::nullopt;

  using Capture = context::cleanup::CleanupContextCapture;
  auto rebuild_capture = [store = s_.store, session = s_.session, identity = std::move(identity), revision,
                          history_id]() -> Result<std::optional<Capture>> {
    return session.with_stable_account_revision(revision, [&]() -> Result<std::optional<Capture>> {
      if (!PARLINO_TRY(store.cleanup_context_enabled())) return std::optional<Capture>();
      auto connection = PARLINO_TRY(store.connect());
      // The capture has to be bound to a recording; an entry that is gone or has no session id
      // yields none.
      auto query = PARLINO_TRY(connection.prepare("SELECT session_id FROM history WHERE id=?1"));
      PARLINO_TRY(query.bind_all(history_id));
      if (!PARLINO_TRY(query.step())) return std::optional<Capture>();
      const auto session_id = PARLINO_TRY(query.optional_text(0));
      if (!session_id) return std::optional<Capture>();
      auto stored = PARLINO_TRY(store.load_cleanup_context(history_id, identity));
      if (!stored) return std::optional<Capture>();
      auto rebuilt = Capture::from_snapshot(std::move(stored));
      rebuilt.bind_recording(*session_id);
      // The second load comes after the binding and catches a context that was removed after the
      // first one. Without it, the rebuilt copy could be used although its stored source no longer
      // exists. The copy is cancelled before it is dropped.
      auto again = store.load_cleanup_context(history_id, identity);
      if (!again || !*again) {
        rebuilt.cancel();
        if (!again) return fail(std::move(again.error()));
        return std::optional<Capture>();
      }
      return std::optional<Capture>(std::move(rebuilt));
    });
  };
  auto capture = co_await on_blocking_pool(std::move(rebuild_capture));
  if (!capture || !*capture) co_return std::nullopt;
  // The revision is compared again after the wait; a capture rebuilt for the earlier account is
  // cancelled and not handed out.
  if (revision != s_.session.account_revision()) {
    (*capture)->cancel();
    co_return std::nullopt;
  }
  co_return CapturePair{std::move(**capture), std::move(*policy)};
}

// Replays the stored recording through a new speech session, then saves the final text or reports
// why there is none. Received text is kept on the row on both failure paths that follow the
// session start, unless the account has changed.
rt::Task<Result<json>> HistoryRetryService::recognize(Operation& op) {
  const auto revision = op.request.account_revision;
  if (revision != s_.session.account_revision()) co_return fail(VoiceFailure::SignInRequired);

  const auto store = s_.store;
  auto read_recording = [store, id = op.request.history_id] { return store.recording(id); };
  auto recording = co_await on_blocking_pool(std::move(read_recording));
  if (!recording) {
    audio::log_local_failure(op.operation_id, "history_operation", "history_audio_load", recording.error());
    co_return fail(std::move(recording.error()).context(VoiceFailure::NoAudio));
  }
  // Shared and constant, because the replay uses the samples and the silence check at the end
  // needs them again.
  auto pcm = std::make_shared<const audio::Samples>(std::move(recording->samples));
  if (pcm->empty()) co_return fail(VoiceFailure::NoAudio);
  // A recording of nothing but zeros cannot contain speech, so it is turned away before a session
  // is prepared.
  if (std::all_of(pcm->begin(), pcm->end(), [](std::int16_t s) { return s == 0; }))
    co_return fail(VoiceFailure::SilentAudio);

  auto speech = provider();
  auto read_languages_job = [store] { return store.input_languages(); };
  auto read_languages = co_await on_blocking_pool(std::move(read_languages_job));
  if (!read_languages) co_return fail(std::move(read_languages.error()));
  auto languages = std::move(*read_languages);
  // Languages are set before the session starts, so that a change in the settings since the last
  // run takes effect.
  speech->set_languages(std::move(languages));
  auto prepared = speech->lease_manager().prepare_session(revision, op.identity);
  if (!prepared) co_return fail(std::move(prepared.error()));
  auto start = std::move(*prepared);
  // Copied out now, because `start` is moved into the session request further down.
  const std::string task_id = start.task_id();
  op.task_id = task_id;
  development_log::bind_recording(task_id, op.identity);
  log::info(kTarget, "history retry linked to original recording",
            {{"operation", "history_retry"},
             {"task_id", task_id},
             {"recording_id", op.recording_id},
             {"parent_task_id", op.recording_id},
             {"operation_id", op.operation_id},
             {"attempt", 1},
             {"outcome", "started"}});

  auto metrics = diagnostics::new_session_metrics(task_id, rt::Clock::now());
  // The labels below describe an aborted run and hold until a later step overwrites them. Paths
  // with a known outcome set their labels first and then destroy the guard with `reset`; an early
  // return leaves it to the end of the frame.
  std::optional<diagnostics::SessionReportGuard> report(std::in_place, metrics);
  metrics.label("recording_id", op.recording_id);
  metrics.label("parent_task_id", op.recording_id);
  metrics.label("operation_id", op.operation_id);
  metrics.label("outcome", "history_retry_aborted");
  metrics.label("error_stage", "history_audio_enqueue");
  metrics.count("attempt", 1);
  // At 16000 samples per second, 80000 samples give 5000 ms. The count is widened first, so the
  // multiplication is done in 64 bits.
  metrics.count("audio_duration_ms", std::uint64_t(pcm->size()) * 1000 / 16000);
  // The checkpoint waits for the log's disk write: on the blocking pool.
  auto write_checkpoint = [task_id, recording_id = op.recording_id, operation_id = op.operation_id] {
    return development_log::checkpoint_voice_start(task_id, recording_id, operation_id);
  };
  const auto checkpoint = co_await rt::spawn_blocking(std::move(write_checkpoint));
  metrics.label("checkpoint_status", checkpoint.status);
  metrics.count("checkpoint_durable", checkpoint.durable ? 1 : 0);
  metrics.count("checkpoint_elapsed_ms", checkpoint.elapsed_ms);

  // The session takes the receiving end of the audio channel, and the replay below feeds the
  // sending end.
  auto [audio_tx, audio_rx] = rt::channel<audio::AudioEvent>();
  auto [events_tx, events_rx] = rt::channel<asr::parlino::SessionAsrEvent>();
  auto capture = co_await cleanup_context_for_history(op.request.history_id, revision, op.identity, op.selection);
  auto handle = speech->start_session_with_cleanup_context(asr::SessionStartRequest{
      .start = std::move(start),
      .recording_id = op.recording_id,
      .audio_events = std::move(audio_rx),
      .events = std::move(events_tx),
      .metrics = metrics,
      .selection = op.selection,
      .purpose = "dictation",
      .application = std::nullopt,
      .account_revision = revision,
      .cleanup_capture = capture ? std::optional(capture->first) : std::nullopt,
  });
  const auto replay_fields = [&](std::string_view outcome) {
    std::vector<log::Field> fields;
    fields.push_back({"operation", "history_retry"});
    fields.push_back({"task_id", task_id});
    fields.push_back({"operation_id", op.operation_id});
    fields.push_back({"recording_id", op.recording_id});
    fields.push_back({"stage", "history_audio_enqueue"});
    fields.push_back({"outcome", std::string(outcome)});
    fields.push_back({"pcm_samples", std::uint64_t(pcm->size())});
    return fields;
  };
  log::emit(log::Level::Info, kTarget, "history audio replay source queued", replay_fields("started"));

  // A value here means that the replay failed; an empty result means that the audio was handed
  // over.
  auto handover = co_await audio::replay_recording(std::move(audio_tx), pcm, metrics);
  if (handover) {
    const Error handover_error(*handover);
    metrics.label("outcome", "history_retry_upload_failed");
    audio::log_local_failure(task_id, "history_retry", "history_audio_enqueue", handover_error);
    // The audio is incomplete, so the session gets just 100 ms to deliver what it already has.
    auto completion = co_await asr::AsrSessionHandle::finish(std::move(*handle), std::chrono::milliseconds(100));
    if (revision != s_.session.account_revision()) co_return fail(VoiceFailure::SignInRequired);
    // The pointer stays valid because this coroutine keeps `completion` in its frame and waits for
    // the job before going on.
    auto keep_partial = [store, id = op.request.history_id, operation_id = op.operation_id, c = &completion] {
      preserve_retry_completion_text(store, id, operation_id, *c);
    };
    co_await rt::spawn_blocking(std::move(keep_partial));
    const auto handover_kind = failure::from_error(handover_error, VoiceFailure::ConnectionLost);
    metrics.label("failure_kind", std::string(failure::code(completion.failure.value_or(handover_kind))));
    // The session's own failure wins, except for a timeout, which the short wait above can cause
    // by itself. With `Timeout` from the session and `ConnectionLost` from the handover the result
    // is `ConnectionLost`; `NoSpeech` from the session would stay.
    const auto kind = !completion.failure || *completion.failure == VoiceFailure::Timeout ? handover_kind : *completion.failure;
    report.reset();
    co_return fail(Error(completion.message.value_or(handover_error.message())).context(kind));
  }

  log::emit(log::Level::Info, kTarget, "history audio retained by local ASR source collector", replay_fields("completed"));
  metrics.label("error_stage", "recognize");
  // The wait depends on the number of samples, unlike the fixed one after a failed handover.
  auto completion =
      co_await asr::AsrSessionHandle::finish(std::move(*handle), audio::assistant_finish_wait(pcm->size()));
  if (revision != s_.session.account_revision()) co_return fail(VoiceFailure::SignInRequired);
  // Recognition has finished and cleanup was still due, so what goes wrong from here on belongs to
  // the cleanup stage. `NoSpeech` is left out because it is a verdict on the audio.
  if (completion.cleanup_expected && metrics.has_mark(diagnostics::Milestone::AsrFinal) &&
      completion.failure != VoiceFailure::NoSpeech)
    op.stage = "clean";

  if (completion.from_final) {
    auto texts = retry_completion_texts(completion);
    // The finished text falls back to the raw one, so an empty raw text decides this. The samples
    // then determine which kind of silence is reported.
    if (texts.raw_text.empty() || texts.text.empty()) {
      const auto kind = audio::silence_kind(*pcm);
      metrics.label("outcome", "no_text");
      metrics.label("failure_kind", std::string(failure::code(kind)));
      report.reset();
      co_return fail(kind);
    }
    metrics.label("outcome", "history_retry_completed");
    metrics.label("error_stage", "none");
    metrics.label("failure_kind", "none");
    // The session's report ends before the save, so a store error does not change the outcome of
    // the recognition.
    report.reset();
    auto final_text = finish_text(op, texts.text, texts.raw_text);
    log::info(kTarget, "saving history operation output",
              {{"operation", "history_operation"},
               {"operation_id", op.operation_id},
               {"task_id", task_id},
               {"session_id", op.recording_id},
               {"recording_id", op.recording_id},
               {"stage", "history_output_save"},
               {"outcome", "started"}});
    // The speech task's id is the output id here. `finish_text` has already used the raw text,
    // which is why it can be moved now.
    auto saved = co_await save_output(op, task_id, std::move(texts.raw_text), std::move(final_text), true);
    if (!saved) audio::log_local_failure(task_id, "history_operation", "history_output_save", saved.error());
    co_return saved;
  }

  // No final result arrived; the stage set above decides whether this counts as a failed cleanup
  // or a failed recognition.
  metrics.label("outcome", op.stage == "clean" ? "cleanup_failed" : "asr_failed");
  metrics.label("error_stage", op.stage);
  metrics.label("failure_kind",
                completion.failure ? std::string(failure::code(*completion.failure)) : std::string("unknown"));
  report.reset();
  auto keep_received = [store, id = op.request.history_id, operation_id = op.operation_id, c = &completion] {
    preserve_retry_completion_text(store, id, operation_id, *c);
  };
  // Awaited before returning, because `run_operation` marks the row as failed next and the update
  // needs it still processing.
  co_await rt::spawn_blocking(std::move(keep_received));
  auto kind = completion.failure.value_or(VoiceFailure::Unknown);
  // The samples refine a plain "no speech" into the kind that `silence_kind` finds; other failures
  // keep their kind.
  if (kind == VoiceFailure::NoSpeech) kind = audio::silence_kind(*pcm);
  co_return fail(Error(completion.message.value_or("ASR retry incomplete")).context(kind));
}

}  // namespace parlino::history_retry
