/*
 * Turns one corrected dictation into a learning request, sends it up to three times and reads the
 * answer into entries, some of them marked for a notice. The body is built once, before the loop,
 * so the attempts repeat the same event. Each attempt syncs the account settings first, and the
 * caller's LearningContext is checked before that sync, after it and again once the answer is in;
 * a mismatch ends the call with no entries and the reason learning_context_changed. Failed
 * requests and answers that ask for a retry share one attempt count but pause differently.
 */
#include "dictionary/learning.h"

#include <algorithm>

#include "auth/auth_manager.h"
#include "core/json.h"
#include "core/runtime.h"
#include "learning_trace/trace.h"
#include "locale/message.h"
#include "net/backend_error.h"
#include "net/http.h"

namespace parlino::dictionary {

using nlohmann::json;

namespace {

// A missing member and one of the wrong type both give nullopt, so each caller picks its own
// default with value_or.
std::optional<bool> boolean_member(const json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool any_result_says(const std::vector<const json*>& results, std::string_view name) {
  return std::ranges::any_of(results, [&](const json* r) { return boolean_member(*r, name).value_or(false); });
}

// A zone of "hot": `zone` when present (a non-string decides no), else `zoneName`.
bool hot_zone(const json& entry) {
  if (const auto zone = entry.find("zone"); zone != entry.end()) return zone->is_string() && *zone == "hot";
  const auto name = entry.find("zoneName");
  return name != entry.end() && name->is_string() && *name == "hot";
}

// The account comes from the context, not from the client, so the outcome names the account the
// edit was made under even after a switch.
LearningOutcome empty_outcome(std::string reason, const LearningContext& context) {
  return LearningOutcome{.entries = {},
                         .reason = std::move(reason),
                         .account_id = context.account_id,
                         .account_revision = context.account_revision,
                         .learned = false,
                         .activated = false};
}

}  // namespace

std::variant<json, edit_diff::Reason> learning_request_payload(std::string_view session_id,
                                                             std::uint64_t expected_generation,
                                                             const edit_diff::EditObservation& observation,
                                                             std::optional<std::string> app_name) {
  // An observation that fails validation yields its reason here, before a body exists;
  // learn_from_edit then returns without a request.
  if (const auto reason = observation.validate_for_learning()) return *reason;
  json body = json::object();
  body["schema_version"] = 2;
  body["session_id"] = session_id;
  // Depends on the session alone, so repeated attempts for one dictation carry the same event id.
  body["event_id"] = "dictation:" + std::string(session_id);
  body["expected_generation"] = expected_generation;
  body["inserted_text"] = observation.inserted_text;
  body["changes"] = observation.changes;
  // An unknown app is sent as an explicit null, so the member is present in either case.
  body["app_name"] = app_name ? json(*app_name) : json(nullptr);
  body["trigger_type"] = observation.trigger;
  return body;
}

LearningOutcome learning_outcome(const json& answer, const LearningContext& context, bool notify_allowed) {
  std::vector<const json*> results;
  const auto results_member = answer.is_object() ? answer.find("results") : answer.end();
  if (!answer.is_object() || results_member == answer.end()) {
    // An answer without "results" is itself the one result. A "results" that is not an array
    // leaves the list empty, so there are no entries.
    results.push_back(&answer);
  } else if (results_member->is_array()) {
    for (const json& r : *results_member) results.push_back(&r);
  }
  // The answer can silence its results as a whole: a replayed answer gives no notices, and neither
  // does a top-level "notify" of false. A missing top-level "notify" counts as true.
  bool notice_default = notify_allowed && !boolean_member(answer, "replayed").value_or(false);
  if (notice_default) notice_default = boolean_member(answer, "notify").value_or(true);

  LearningOutcome outcome = empty_outcome("unknown", context);
  for (const json* result : results) {
    // A result without an entry object adds no entry, but it stays in the list and still counts
    // for "learned" and "activated" below.
    if (!result->is_object()) continue;
    const auto entry = result->find("entry");
    if (entry == result->end() || !entry->is_object()) continue;
    // Here a missing flag counts as false, unlike the top-level "notify". A hot entry with
    // "activated" true and no "notify" of its own is returned with notify false.
    const bool notify = notice_default && hot_zone(*entry) && boolean_member(*result, "activated").value_or(false) &&
                        boolean_member(*result, "notify").value_or(false);
    outcome.entries.push_back(LearningEntry{.entry = *entry, .notify = notify});
  }
  // A top-level boolean wins even when it is false: "learned" false above a result with "learned"
  // true gives false. The results are consulted only when the answer has no such boolean.
  outcome.learned = boolean_member(answer, "learned").value_or(any_result_says(results, "learned"));
  outcome.activated = boolean_member(answer, "activated").value_or(any_result_says(results, "activated"));
  if (answer.is_object()) {
    if (const auto reason = answer.find("reason"); reason != answer.end() && reason->is_string()) {
      outcome.reason = reason->get<std::string>();
    }
  }
  return outcome;
}

bool learning_error_is_retryable(const Error& error) {
  // The cause may sit below wrapping errors, so the whole chain is searched and one retryable link
  // is enough. HTTP 503 is retried; 400 is not, unless another link qualifies.
  for (const ErrorLink& link : error.links()) {
    if (const auto* http = link.get<net::HttpError>()) {
      if (http->timeout || http->kind == net::HttpError::Kind::Connect || http->kind == net::HttpError::Kind::Body) {
        return true;
      }
    }
    if (const auto* backend = link.get<net::BackendHttpError>()) {
      if (backend->status == 408 || backend->status == 429 || (backend->status >= 500 && backend->status <= 599)) {
        return true;
      }
    }
    // Input that ends too early suggests a cut transfer, which may succeed next time. Other JSON
    // errors do not count as retryable here.
    if (const auto* parse = link.get<JsonError>(); parse && parse->category == JsonErrorCategory::Eof) return true;
  }
  return false;
}

std::chrono::milliseconds learning_error_pause(std::uint32_t attempt) {
  // Grows by half a second: attempt 0 waits 500 ms and attempt 1 waits 1000 ms. With three
  // attempts the last one returns before it reaches a pause.
  return std::chrono::milliseconds(500) * (attempt + 1);
}

std::chrono::milliseconds learning_retry_pause(const json& answer) {
  if (answer.is_object()) {
    if (const auto it = answer.find("retry_after_ms"); it != answer.end()) {
      if (const auto ms = unsigned_member(*it)) {
        // The clamp keeps the service from causing a busy loop or a long stall: 20 becomes 100 ms
        // and 60000 becomes 10 s.
        return std::chrono::milliseconds(std::clamp<std::uint64_t>(*ms, 100, 10'000));
      }
    }
  }
  return std::chrono::milliseconds(500);
}

json learning_response_trace(std::uint32_t attempt, const json& answer) {
  const json* first = nullptr;
  if (answer.is_object()) {
    if (const auto results = answer.find("results");
        results != answer.end() && results->is_array() && !results->empty()) {
      first = &results->front();
    }
  }
  // The answer's own member comes first, then that of the first result, then null. Later results
  // show up only in "raw". A member present as null at the top still hides the one in the result.
  const auto member = [&](std::string_view name) -> json {
    if (answer.is_object() && answer.contains(name)) return answer.at(name);
    if (first != nullptr && first->is_object() && first->contains(name)) return first->at(name);
    return nullptr;
  };
  json data = json::object();
  data["attempt"] = attempt;
  for (const std::string_view name : {"learned", "activated", "decision", "reason"}) data[std::string(name)] = member(name);
  json term = nullptr;
  if (answer.is_object() && answer.contains("term")) {
    term = answer.at("term");
  } else if (first != nullptr && first->is_object()) {
    if (const auto entry = first->find("entry"); entry != first->end() && entry->is_object() && entry->contains("term")) {
      term = entry->at("term");
    }
  }
  data["term"] = std::move(term);
  data["raw"] = answer;
  return data;
}

// The parameters are taken by value because a coroutine keeps them in its frame; references could
// dangle across the waits below.
rt::Task<Result<LearningOutcome>> DictionaryClient::learn_from_edit(std::string session_id, LearningContext context,
                                                                    edit_diff::EditObservation observation,
                                                                    std::optional<std::string> app_name) const {
  auto payload = learning_request_payload(session_id, context.settings_generation, observation, std::move(app_name));
  if (const auto* reason = std::get_if<edit_diff::Reason>(&payload)) {
    learning_trace::record(session_id, "learning_skipped",
                           {{"stage", "validate_for_learning"}, {"reason", *reason}, {"request_sent", false}});
    co_return empty_outcome(std::string(*reason), context);
  }
  const json body = std::move(std::get<json>(payload));
  learning_trace::record(session_id, "learning_request_prepared", body);
  constexpr std::string_view kContextChanged = "learning_context_changed";

  // The loop has no end condition of its own. Both retry branches return when attempt + 1 reaches
  // kLearningAttempts, so a new retry branch needs the same test.
  for (std::uint32_t attempt = 0;; ++attempt) {
    // Also covers the time spent in the pause of the previous round.
    if (!context_is_current(context)) co_return empty_outcome(std::string(kContextChanged), context);
    // A failed sync ends the call at once; it is not counted or retried as an attempt.
    auto synced = co_await sync_account_settings();
    if (!synced) co_return std::unexpected(std::move(synced.error()));
    // The sync suspends and rewrites the shared settings, so the check before it no longer
    // suffices.
    if (!context_is_current(context)) {
      learning_trace::record(session_id, "learning_skipped",
                             {{"stage", "before_send"},
                              {"reason", kContextChanged},
                              {"request_sent", false},
                              {"attempt", attempt}});
      co_return empty_outcome(std::string(kContextChanged), context);
    }
    learning_trace::record(session_id, "learning_request_sent", {{"attempt", attempt}});
    Result<json> answer = json();
    {
      // The mutation guard lives in this block only, so it spans the request but not the retry
      // pauses that follow.
      auto guard = begin_mutation();
      auto request = auth_->request(auth::AuthorizedCall{auth::kPost, std::string(kLearningPath), auth::json_body(body)}
                                        .at(context.account_revision)
                                        .within(kLearningTimeout));
      answer = co_await std::move(request);
      auto released = std::move(guard);
    }
    // The account or settings may have changed during the request. The answer is then dropped,
    // whether it succeeded or failed, so that it is not reported for the wrong context.
    if (!context_is_current(context)) co_return empty_outcome(std::string(kContextChanged), context);
    if (!answer) {
      learning_trace::record(session_id, "learning_request_error",
                             {{"attempt", attempt}, {"error", answer.error().message()}});
      if (!learning_error_is_retryable(answer.error()) || attempt + 1 == kLearningAttempts) {
        co_return std::unexpected(std::move(answer.error()));
      }
      co_await rt::sleep(learning_error_pause(attempt));
      continue;
    }
    learning_trace::record(session_id, "learning_response", learning_response_trace(attempt, *answer));
    // A successful request can still carry a "retryable" answer. It uses up an attempt like a
    // failure, but its pause is chosen by the service.
    if (boolean_member(*answer, "retryable").value_or(false)) {
      if (attempt + 1 == kLearningAttempts) {
        // Safe to search: "retryable" was read as true, which boolean_member allows only for an
        // object.
        const auto reason = answer->find("reason");
        const std::string why =
            reason != answer->end() && reason->is_string() ? reason->get<std::string>() : "retry_exhausted";
        co_return fail(locale::LocalizedMessage(std::string(kLearningTemporarilyFailedId)).text() + why);
      }
      co_await rt::sleep(learning_retry_pause(*answer));
      continue;
    }
    co_return learning_outcome(*answer, context, notifications_enabled());
  }
}

}  // namespace parlino::dictionary
