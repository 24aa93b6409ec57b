/*
 * Turns a failed dictionary operation into the UiError a page shows, and logs the start and finish
 * of operations. An error that already carries a UI message keeps it; for the rest, the error text
 * is looked up first in an exact table, then by keywords, with a general failure message as the
 * last resort. The TraceRun from trace_dictionary_start has to be handed to
 * trace_dictionary_result, because its task id ties the two log records together. A run without a
 * task id is silent at both ends.
 */
#include "dictionary/errors.h"

#include <array>
#include <utility>

#include "net/backend_error.h"
#include "auth/session_manager.h"
#include "core/log.h"
#include "core/uuid.h"
#include "development_log/log.h"
#include "dictionary/client.h"

namespace parlino::dictionary {
namespace {

constexpr std::string_view kOperationMessage = "dictionary operation";
constexpr std::string_view kBackgroundMessage = "dictionary background operation";
constexpr std::string_view kImportCapacityId = "native.dictionary.there_is_not_enough_space_for_active_terms_select";
constexpr std::string_view kImportRequestChangedId = "native.dictionary.the_import_request_has_changed_preview_the_word_list";
constexpr std::string_view kImportPayloadId = "native.dictionary.the_import_content_is_invalid_go_back_check_the";
constexpr std::string_view kEntryUpdatedId = "native.dictionary.the_entry_has_been_updated_refresh_the_dictionary_and";
constexpr std::string_view kImportMissingId = "native.dictionary.this_import_record_could_not_be_found_refresh_the";

// Matched on the whole text, case included, so a reworded service message misses its row. Several
// texts may share one id. The size has to equal the number of rows: a larger one would leave empty
// pairs at the end, and an empty error text would then match one and yield an empty message id.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kServiceTexts{{
    {"dictionary capacity reached", "native.dictionary.your_personal_dictionary_is_full_remove_entries_you_no"},
    {"dictionary entry does not exist", "native.dictionary.the_entry_no_longer_exists_refresh_the_dictionary"},
    {"only suggestions can be rejected", "native.dictionary.the_entry_status_has_changed_refresh_and_try_again"},
    {"dictionary entry version conflict", kEntryUpdatedId},
    {"dictionary entry changed since creation", kEntryUpdatedId},
    {"that dictionary term already exists", "native.dictionary.this_entry_already_exists"},
    {"dictionary terms must contain 1-100 characters", "native.dictionary.entries_must_contain_1_to_100_characters"},
    {"dictionary terms cannot contain control characters",
     "native.dictionary.entries_cannot_contain_line_breaks_or_control_characters"},
    {"pure ASCII ASR hotwords must contain at most 7 space-delimited segments",
     "native.dictionary.english_entries_can_contain_at_most_7_words_separated"},
    {"ASR hotwords containing non-ASCII characters must be at most 15 characters",
     "native.dictionary.entries_containing_non_ascii_characters_such_as_chinese_can"},
    {"dictionary import capacity reached", kImportCapacityId},
    {"dictionary import exceeds remaining capacity", kImportCapacityId},
    {"invalid dictionary import payload", kImportPayloadId},
    {"dictionary import payload is invalid", kImportPayloadId},
    {"dictionary import batch does not exist", kImportMissingId},
    {"dictionary import batch is unavailable", kImportMissingId},
    {"dictionary import idempotency conflict", kImportRequestChangedId},
    {"dictionary import request id was reused", kImportRequestChangedId},
}};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The keyword tests run only for texts the table lacks, and their order decides when several words
// occur: "dictionary import payload exceeds capacity" gives the capacity message, not the payload
// one. The returned view points at constants, so it stays valid after `text` is gone.
std::string_view message_for(std::string_view text) {
  for (const auto& [service, id] : kServiceTexts)
    if (text == service) return id;
  if (contains(text, "dictionary import")) {
    if (contains(text, "capacity")) return kImportCapacityId;
    if (contains(text, "idempotency") || contains(text, "request id")) return kImportRequestChangedId;
    if (contains(text, "payload")) return kImportPayloadId;
  }
  return kActionFailedId;
}

// The id is bound to the account identity before it is returned, so the binding exists by the time
// a log record carries the id.
std::string new_task_id(std::string_view identity) {
  std::string id = Uuid::new_v4().to_string();
  development_log::bind_recording(id, identity);
  return id;
}

}  // namespace

locale::UiError dictionary_error(const Error& error) {
  if (error.find<locale::UiError>() || error.find<locale::LocalizedMessage>())
    return locale::UiError::from_error(error, kActionFailedId);
  // Code, status and diagnostic id start empty and are filled only when the chain holds a backend
  // HTTP error, so a failure without one still gets a message.
  locale::UiError out{locale::LocalizedMessage(std::string(message_for(error.message()))), {}, {}, {}};
  if (const auto* backend = net::find_backend_http_error(error)) {
    out.code = backend->code;
    out.status = backend->status;
    out.diagnostic_id = backend->diagnostic_id;
  }
  return out;
}

// A negative duration gives 0 instead of wrapping to a huge unsigned value. Whole seconds are
// split off first, so only the remainder under one second is converted to nanoseconds: 1.2345 s
// becomes 1 * 1000 + 234500000 / 1000000 = 1234.
std::uint64_t elapsed_ms(rt::Clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

TraceRun trace_dictionary_start(std::string_view operation, const auth::SessionManager& session,
                                std::optional<std::uint64_t> revision) {
  // The clock is read before the account lookup, so the reported time includes it. `operation` is
  // kept as a view and must outlive the run.
  TraceRun run{operation, rt::Clock::now(), std::nullopt};
  auto identity = dictionary_account_at_revision(session, revision);
  if (!identity) return run;
  run.task_id = new_task_id(*identity);
  log::info(kTarget, std::string(kOperationMessage),
            {{"event", operation}, {"phase", "started"}, {"task_id", *run.task_id}});
  return run;
}

void trace_dictionary_result(const TraceRun& run, const Error* error) {
  if (!run.task_id) return;
  const std::uint64_t elapsed = elapsed_ms(rt::Clock::now() - run.started);
  if (!error) {
    log::info(kTarget, std::string(kOperationMessage),
              {{"event", run.operation},
               {"phase", "finished"},
               {"status", "ok"},
               {"task_id", *run.task_id},
               {"elapsed_ms", elapsed}});
    return;
  }
  const auto* backend = net::find_backend_http_error(*error);
  // 0 stands for a failure with no backend HTTP error in its chain.
  const std::uint16_t status = backend ? backend->status : 0;
  log::warn(kTarget, std::string(kOperationMessage),
            {{"event", run.operation},
             {"phase", "finished"},
             {"status", "failed"},
             {"code", "dictionary_operation_failed"},
             {"http_status", status},
             {"task_id", *run.task_id},
             {"elapsed_ms", elapsed}});
}

void trace_dictionary_warning(const std::optional<std::string>& identity, std::string_view event,
                              std::string_view phase, std::string_view code) {
  if (!identity) return;
  // A warning gets a fresh task id of its own, so it is not linked to the records of any TraceRun.
  const std::string task_id = new_task_id(*identity);
  log::warn(kTarget, std::string(kBackgroundMessage),
            {{"event", event}, {"phase", phase}, {"code", code}, {"task_id", task_id}});
}

}  // namespace parlino::dictionary
