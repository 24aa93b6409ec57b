// The answer task: from the recognised question to the end of its streamed answer.
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "account/statistics.h"
#include "asr/lease/task_receipts.h"
#include "assistant/assistant.h"
#include "auth/auth_manager.h"
#include "auth/session_state.h"
#include "auth/credential_storage.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "development_log/log.h"
#include "failure/diagnostics.h"
#include "failure/prompt.h"

namespace parlino::assistant {
namespace {

constexpr std::string_view kStoppedId = "native.assistant.stopped";
constexpr std::string_view kAnswerTimeoutId = "native.assistant.answer_timeout";
constexpr std::string_view kInterruptedId = "native.assistant.connection_interrupted";
constexpr std::string_view kStreamFailed = "Assistant response stream failed";
constexpr std::string_view kNoRequestLayer = "the account service is not connected";

std::uint64_t submit_millis_since(rt::Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count();
  // A negative span would become a huge number when converted to unsigned, so it counts as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Error localized(std::string_view id) { return Error(locale::LocalizedMessage(std::string(id))); }

// Resolves once the signal is true; never when its sender went without raising it.
rt::Task<void> wait_for_cancellation(rt::WatchReceiver<bool> signal) {
  // Catches a signal raised before this task began to wait, and marks the value as seen so that
  // `changed` waits for a later one.
  if (signal.borrow_and_update()) co_return;
  for (;;) {
    // False means that the sender is gone. Returning then would win the race in submit and report
    // a stop nobody asked for, so the task waits on a channel whose sender it keeps itself, until
    // the race ends it.
    if (!co_await signal.changed()) {
      // The sender is gone: this branch never resolves.
      auto [keep, never] = rt::oneshot<int>();
      (void)co_await never.recv();
    }
    if (signal.borrow()) co_return;
  }
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are set. "contexts" is always present, as
// an empty array without a selection, while "parent_task_id" is left out when there is none.
nlohmann::ordered_json request_body(const std::optional<std::string>& parent_task_id,
                                    const std::optional<QuestionSelection>& selection, std::string_view question) {
  nlohmann::ordered_json body;
  if (parent_task_id) body["parent_task_id"] = *parent_task_id;
  body["contexts"] = nlohmann::ordered_json::array();
  if (selection) {
    nlohmann::ordered_json context;
    context["source_app"] = selection->source_app;
    context["text"] = selection->text;
    context["message_index"] = 0;
    body["contexts"].push_back(std::move(context));
  }
  nlohmann::ordered_json message;
  message["role"] = "user";
  message["content"] = question;
  body["messages"] = nlohmann::ordered_json::array({std::move(message)});
  body["enable_thinking"] = false;
  body["enable_search"] = true;
  return body;
}

// Runs one question in order: wait for its selection, claim an operation revision, race the stream
// against cancellation, settle the runtime, report and record the result, then insert the answer
// or show the card. `self` keeps the assistant alive across the suspensions. The runtime lock is
// taken in short blocks and is not held over a co_await, so the state has to be checked again
// after each wait.
rt::Task<Result<void>> Assistant::submit(std::shared_ptr<Assistant> self, std::uint64_t generation,
                                         std::uint64_t account_revision) {
  const auto started = rt::Clock::now();
  if (auto waited = co_await rt::timeout(kSelectionWait, self->await_pending_selection(generation)); !waited) {
    bool gave_up = false;
    {
      std::lock_guard lock(self->runtime_mutex_);
      // The selection may have arrived, or a new question may have begun, between the timeout and
      // this lock; both are left alone. Clearing the flag also makes a selection that arrives
      // later be ignored.
      if (self->runtime_.generation == generation && self->runtime_.selection_pending) {
        self->runtime_.selection_pending = false;
        gave_up = true;
      }
    }
    if (gave_up)
      log::info(kTarget, "selection read did not finish in time; asking without a selection",
                {{"operation", "assistant_selection"},
                 {"selection_outcome", "provider-failure:timeout"},
                 {"elapsed_ms", submit_millis_since(started)}});
  }

  auto [cancel_sender, cancel_signal] = rt::watch(false);
  std::uint64_t run = 0;
  std::string question;
  std::optional<QuestionSelection> selection;
  std::optional<std::string> parent;
  {
    std::lock_guard lock(self->runtime_mutex_);
    AssistantRuntime& r = self->runtime_;
    // A newer question has taken over. Nothing in the runtime has been changed yet, so leaving
    // here needs no cleanup.
    if (r.generation != generation) co_return fail(kStaleQuestion);
    // Set under the same lock as the new revision and the submitting flag, so a cancellation that
    // sees this submission can also reach its signal.
    r.cancel_signal = std::make_shared<rt::WatchSender<bool>>(std::move(cancel_sender));
    // The number by which this run recognises itself. If it becomes 5, a cancellation moves the
    // runtime to 6, and each later comparison with 5 shows the run as superseded.
    run = ++r.operation_revision;
    r.submitting = true;
    question = r.question;
    selection = r.selection;
    // Taken out of the runtime, so the next question does not inherit this recording as its
    // parent.
    parent = std::exchange(r.parent_task_id, std::nullopt);
  }
  (void)self->emit_state();
  std::optional<std::uint64_t> parent_revision;
  {
    std::lock_guard lock(self->runtime_mutex_);
    parent_revision = std::exchange(self->runtime_.parent_task_revision, std::nullopt);
  }

  // One id ties together the development log, the question count, the request and, without a
  // parent recording, the receipt.
  const std::string request_id = Uuid::new_v4().to_string();
  if (auto identity = self->session_.statistics_cached_identity())
    development_log::bind_recording(request_id, identity->identity);
  {
    // The job captures copies because it runs on another thread. Its result is dropped: a failed
    // count does not stop the question.
    std::function<Result<void>()> count = [history = self->history_, session = self->session_, request_id] {
      return account::statistics::register_task(history, session, account::statistics::kQuestion, request_id);
    };
    (void)co_await rt::spawn_blocking(std::move(count));
  }
  // A spoken question reports its receipt on the recording it came from, with that recording's
  // account revision; otherwise the request id and the current revision stand in.
  const std::string receipt_task = parent.value_or(request_id);
  const std::uint64_t receipt_revision = parent_revision.value_or(account_revision);
  nlohmann::ordered_json body = request_body(parent, selection, question);
  // Shared with stream_response, which collects the answer here besides the runtime. If another
  // operation takes the runtime over, the text received until then can still be recorded.
  auto copy = std::make_shared<SubmissionCopy>();

  // The logged duration starts here and leaves out the wait for the selection.
  const auto request_started = rt::Clock::now();
  Result<void> outcome;
  {
    using namespace boost::asio::experimental::awaitable_operators;
    // The branch that ends first decides the index, and the other one is cancelled: 0 is a raised
    // cancel signal, 1 is the stream's result or its timeout.
    auto raced = co_await (wait_for_cancellation(cancel_signal) ||
                           rt::timeout(kAnswerLimit, self->stream_response(run, request_id, account_revision,
                                                                           std::move(body), copy)));
    if (raced.index() == 0) {
      outcome = fail(localized(kStoppedId));
    } else {
      outcome = std::move(std::get<1>(raced));
      // The time limit is recognised by the root cause of the error, so it gets its own message
      // and is not shown as a failed stream.
      if (!outcome && outcome.error().root().get<rt::Elapsed>()) outcome = fail(localized(kAnswerTimeoutId));
    }
  }
  // The signal may be raised just as the stream ends and wins the race. Reading it again lets the
  // cancellation take precedence over a finished answer.
  const bool cancelled = cancel_signal.borrow();
  if (cancelled) outcome = fail(localized(kStoppedId));

  bool current;
  {
    std::lock_guard lock(self->runtime_mutex_);
    AssistantRuntime& r = self->runtime_;
    // False once a cancellation, a reopened saved answer or another submission has moved the
    // revision on. The runtime then describes something else, and this run must not write its
    // status or error into it.
    current = r.operation_revision == run;
    if (current) {
      r.submitting = false;
      r.cancel_signal.reset();
      if (outcome) {
        r.status = std::string(kDone);
      } else {
        r.status = std::string(kError);
        r.error = assistant_error_ref(outcome.error());
      }
      // While the run is current, the runtime holds the full result, including the thinking time;
      // otherwise the copy keeps what the stream collected.
      copy->answer = r.answer;
      copy->sources = r.sources;
      copy->thinking_ms = r.thinking_ms;
    }
  }
  const std::string_view status = cancelled ? "cancelled" : outcome ? "completed" : "failed";

  using asr::lease::task_receipts::ReceiptOutcome;
  if (auto layer = self->session_.state()->request_layer()) {
    const bool completed = status == "completed";
    // A failed or cancelled run is reported only when some text arrived, and then as a partial
    // answer.
    if (completed || !utf8::is_blank(copy->answer))
      asr::lease::task_receipts::report_with_evidence(
          std::move(layer), self->session_, receipt_task, asr::lease::task_receipts::ReceiptStage::AssistantAnswer,
          completed ? ReceiptOutcome::AnswerReceived : ReceiptOutcome::PartialAnswer, receipt_revision, std::nullopt);
  }

  auto identity = self->session_.statistics_cached_identity();
  // The account may have changed during the stream; the answer is recorded only for the account
  // that asked. The job passes the revision on again, because the account can also change between
  // this check and the write.
  if (identity && identity->revision == account_revision) {
    std::string account = identity->identity;
    std::optional<std::string> selected;
    if (selection) selected = selection->text;
    std::string saved_status(status);
    // A named job: g++ 12 mishandles temporaries under co_await.
    std::function<Result<void>()> save = [self, account, account_revision, question, selected, copy, saved_status] {
      return self->session_.with_stable_account_revision(account_revision, [&]() -> Result<void> {
        std::optional<std::int64_t> thinking;
        if (copy->thinking_ms) thinking = static_cast<std::int64_t>(*copy->thinking_ms);
        std::optional<std::string_view> selected_text;
        if (selected) selected_text = *selected;
        return self->history_.record_assistant_qa(account, question, selected_text, copy->answer, copy->sources,
                                                  thinking, saved_status);
      });
    };
    auto saved = co_await rt::spawn_blocking(std::move(save));
    // A failure that carries a localized message is not logged, others are; neither changes the
    // outcome of the question.
    if (!saved && !saved.error().find<locale::LocalizedMessage>())
      log::warn(kTarget, "failed to record the assistant answer", {{"error", saved.error().message()}});
  }
  log::info(kTarget, "assistant operation",
            {{"event", "assistant_submit"},
             {"phase", "finished"},
             {"task_id", request_id},
             {"status", status},
             {"elapsed_ms", submit_millis_since(request_started)}});

  // A superseded run has reported and recorded its result and stops here, because the card and the
  // target now belong to a newer operation.
  if (!current) {
    self->end_organizing(generation);
    co_return outcome;
  }
  bool inserted = false;
  if (status == "completed") {
    // Only a completed answer is offered for insertion, so partial text of a failed or cancelled
    // run is not pasted. The run number lets the insertion notice a change up to the paste.
    inserted = self->try_deliver_insert(generation, run, account_revision);
    if (inserted) self->end_organizing(generation);
  }
  // The card is the fallback for a reply, a failed question and an insertion that did not succeed.
  if (!inserted && self->ensure_card()) (void)self->show_request_card(run);
  (void)self->emit_state();
  if (self->app_.window("main")) (void)self->app_.emit(kRecordedEvent, nullptr);
  co_return outcome;
}

// Reads the response chunk by chunk and hands complete lines to `take`. Success needs both a done
// event and some content. Failures return as errors, and submit turns them into the status and the
// message on the card.
rt::Task<Result<void>> Assistant::stream_response(std::uint64_t run, std::string request_id,
                                                  std::uint64_t account_revision, nlohmann::ordered_json request,
                                                  std::shared_ptr<SubmissionCopy> copy) {
  auto layer = session_.state()->request_layer();
  if (!layer) co_return fail(kNoRequestLayer);
  auto sent = co_await layer->request_stream(auth::AuthorizedCall{auth::kPost, std::string(kRespondPath),
                                                                  auth::json_body(request)}
                                                 .at(account_revision)
                                                 .within(kAnswerLimit)
                                                 .with_request_id(request_id));
  if (!sent) co_return fail(std::move(sent.error()));
  net::Response response = std::move(*sent);
  {
    // The question is counted as complete once the response is open, before any of its body is
    // read; a stream that breaks later does not undo this.
    std::function<Result<void>()> count = [history = history_, request_id] {
      return account::statistics::complete(history, account::statistics::kQuestion, request_id, 0);
    };
    (void)co_await rt::spawn_blocking(std::move(count));
  }

  LineReader reader;
  bool has_content = false;
  bool done = false;
  // One line: parsed, applied; true once the done event was applied.
  const auto take = [&](std::string_view text) -> Result<bool> {
    auto parsed = PARLINO_TRY(parse_stream_line(text));
    if (!parsed) return false;
    // For a superseded run this succeeds without changing anything, so the loop goes on reading
    // until the stream ends or the cancellation stops it.
    PARLINO_TRY(apply_event(account_revision, run, request_id, *parsed, *copy));
    const AssistantStreamEvent& event = parsed->event;
    // A snapshot counts without a look at its text, because parse_stream_line has already refused
    // a blank one. Deltas of white space alone do not count as content.
    if (event.has_snapshot_key || !utf8::is_blank(event.delta)) has_content = true;
    if (event.done) done = true;
    return done;
  };
  for (bool ended = false; !ended && !done;) {
    auto chunk = co_await response.chunk();
    if (!chunk) co_return fail(std::move(chunk.error()).context(std::string(kStreamFailed)));
    // No value means the end of the body, while an empty chunk below is skipped and reading goes
    // on.
    if (!*chunk) {
      ended = true;
      break;
    }
    if ((*chunk)->empty()) continue;
    if (auto pushed = reader.push(**chunk); !pushed) co_return fail(std::move(pushed.error()));
    // All complete lines of a chunk are handled before the next one is read. After the done event,
    // the lines left in the buffer are dropped.
    while (auto line = reader.next_line()) {
      auto stop = take(*line);
      if (!stop) co_return fail(std::move(stop.error()));
      if (*stop) break;
    }
  }
  // The body may end without a final line feed, and its last line can be the done event. It is
  // parsed only if that event has not come yet.
  if (!done) {
    if (const std::string rest = reader.take_rest(); !rest.empty())
      if (auto last = take(rest); !last) co_return fail(std::move(last.error()));
  }
  // A done event without content is a failed action. A body that ends without one is an
  // interrupted connection, even if text has arrived.
  if (done && has_content) co_return Result<void>();
  if (done) co_return fail(localized(kActionFailedId));
  co_return fail(localized(kInterruptedId));
}

// The account is checked for each event, so an answer stops growing as soon as another account is
// active. Window and event calls come after the locked block, which is why their decisions are
// stored in locals.
Result<void> Assistant::apply_event(std::uint64_t account_revision, std::uint64_t run, std::string_view request_id,
                                    const StreamLine& line, SubmissionCopy& copy) {
  if (session_.account_revision() != account_revision) return fail(auth::account_changed_error());
  const AssistantStreamEvent& event = line.event;
  nlohmann::json payload;
  bool show = false;
  bool insert = false;
  {
    std::lock_guard lock(runtime_mutex_);
    AssistantRuntime& r = runtime_;
    // Not an error: the operation that took over has already set the state, and an error here
    // would only describe a run that no longer matters.
    if (r.operation_revision != run) return {};
    // Checked before the output is applied, so the text of an event that reports a failure does
    // not reach the answer.
    if (auto failure = net::FailureDiagnostic::from_sse(line.raw, request_id)) {
      log::warn(kTarget, "assistant stream reported an error",
                {{"failure_code", failure->failure_code},
                 {"failure_stage", failure->stage},
                 {"failure_retryable", failure->retryable_text()},
                 {"correlation_id", failure->correlation_id},
                 {"provider_error_code", failure->provider_error_code},
                 {"provider_request_id", failure->provider_request_id},
                 {"provider_status", failure->provider_status},
                 {"provider_error_class", failure->provider_error_class},
                 {"failure_message_present", failure->message_present}});
      const auto prompt = failure::prompt(*failure, failure::VoiceFailure::Unknown, "assistant", "none");
      if (prompt.show) return fail(prompt.body());
      return fail(localized(kActionFailedId));
    }
    // When the answer grows too long this returns before the copy is changed, so runtime and copy
    // keep the same text.
    show = PARLINO_TRY(apply_stream_output(r, event));
    if (event.tool_step) r.search_status = event.tool_step->status;
    // Comes after the tool step on purpose: when an event carries both, its search status wins.
    if (event.search_status) r.search_status = event.search_status;
    merge_sources(r.sources, event.sources);
    if (event.has_snapshot_key)
      copy.answer = event.answer_snapshot.value_or("");
    else
      copy.answer += event.delta;
    merge_sources(copy.sources, event.sources);
    // A snapshot comes with the done event, and submit then sends the whole state and chooses
    // between card and insertion, so no delta is sent here.
    if (event.has_snapshot_key) return {};
    // The answer may still be empty after an event that brought only sources or a search status;
    // the card then stays at "thinking".
    r.status = std::string(r.answer.empty() ? kThinking : kStreaming);
    payload = delta_payload(r, event.delta);
    insert = r.delivery == kDeliveryInsert;
  }
  // The card is opened for the first valid "reply" delivery, before this event's delta is sent. A
  // failure to show it does not end the stream.
  if (show && ensure_card()) (void)show_request_card(run);
  // An answer meant for insertion sends no deltas to the card; submit pastes it as a whole at the
  // end.
  if (insert) return {};
  return emit(kCardDeltaEvent, payload);
}

}  // namespace parlino::assistant
