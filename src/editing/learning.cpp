/*
 * Watches a field after an insertion and sends the user's edit to the dictionary client for
 * learning. Scheduling copies the registered runtime, checks the cached learning gate and spawns a
 * coroutine, so it returns without waiting for the observation. The coroutine runs the blocking
 * observer as a separate job, then makes the learning request, then announces the new entries. The
 * account and settings values fixed at scheduling travel along as a context, which is checked
 * again after both waits. The runtime has to be registered first, or requests are skipped.
 */
#include "editing/learning.h"

#include "core/log.h"
#include "core/runtime.h"
#include "dictionary/learning.h"
#include "dictionary_notice/press.h"
#include "edit_diff/chars.h"
#include "editing/observation.h"
#include "learning_trace/trace.h"

namespace parlino::editing {

namespace {

class InertLearning final : public PostInsertLearning {
 public:
  void schedule_post_insert_learning(std::string, context::TargetContext, std::string, std::string,
                                     std::uint64_t) override {}
};

// Used only on paths that end before learn_from_edit is called, which is why request_sent is fixed
// to false.
void trace_skipped(const std::string& session_id, std::string_view stage, std::string_view reason) {
  learning_trace::record(session_id, "learning_skipped", {{"stage", stage}, {"reason", reason}, {"request_sent", false}});
}

// Parameters are taken by value because the coroutine outlives the call that spawned it;
// references to the scheduler's locals would dangle after the first suspension.
rt::Task<void> learning_task(LearningRuntime runtime, std::string session_id, context::TargetContext target,
                             std::string inserted, dictionary::LearningContext context) {
  // Refers into the coroutine's own `runtime`. The job below captures by value and so holds its
  // own copy of the client.
  const dictionary::DictionaryClient& client = runtime.client;
  // Named values: g++ 12 mishandles temporaries under co_await. The job ends once this task does,
  // so a shutdown does not wait for the observation's own time-out.
  auto job = [session_id, target, inserted, client, context](std::stop_token stop) -> ObservationOutcome {
    learning_trace::set_thread_session(session_id);
    // Set before the try block, so that an exception from the observer leaves this reason as the
    // outcome. The catch-all also makes sure that the thread's session is cleared below.
    ObservationOutcome observed = edit_diff::Reason("observer_worker_failed");
    try {
      observed = observe_post_insert_edit_blocking(target, inserted, client, context, stop);
    } catch (...) {
    }
    learning_trace::set_thread_session(std::nullopt);
    return observed;
  };
  auto observing = rt::spawn_blocking_stoppable(std::move(job));
  ObservationOutcome outcome = co_await std::move(observing);
  // If the account or settings changed during the observation, the outcome is dropped here, before
  // any trace, log or request.
  if (!client.context_is_current(context)) co_return;
  if (const auto* reason = std::get_if<edit_diff::Reason>(&outcome)) {
    trace_skipped(session_id, "observation", *reason);
    log::info(kLearningTarget, "dictionary learning skipped", {{"session_id", session_id}, {"reason", *reason}});
    co_return;
  }
  edit_diff::EditObservation observation = std::move(std::get<edit_diff::EditObservation>(outcome));
  log::info(kLearningTarget, "dictionary edit candidate observed",
            {{"session_id", session_id},
             {"inserted_chars", edit_diff::chars::decode(observation.inserted_text).size()},
             {"changes", observation.changes.size()},
             {"trigger_type", observation.trigger}});
  // Moves the observation away, so the log entry that reads its text and change count has to come
  // first.
  auto learned = co_await client.learn_from_edit(session_id, context, std::move(observation), target.app_name());
  // A failed request is recorded and the task ends; there is no retry here.
  if (!learned) {
    const std::string message = learned.error().message();
    learning_trace::record(session_id, "learning_failed", {{"error", message}});
    log::warn(kLearningTarget, "dictionary edit learning request failed", {{"error", message}});
    co_return;
  }
  log::info(kLearningTarget, "dictionary learning finished",
            {{"session_id", session_id},
             {"reason", learned->reason},
             {"learned", learned->learned},
             {"activated", learned->activated}});
  // The request took time as well, so the context is checked again. The result is already logged,
  // but a stale one sends no event and queues no notice.
  if (!client.context_is_current(context)) co_return;
  // One event covers the whole response, and entries with notify unset trigger it too; that flag
  // only decides about the notices below.
  if (!learned->entries.empty()) {
    (void)runtime.app.emit(dictionary_notice::kUpdatedEvent, shell::Json{{"accountId", learned->account_id}});
  }
  for (auto& entry : learned->entries) {
    if (!entry.notify) continue;
    dictionary_notice::queue(runtime.app, learned->account_id, learned->account_revision, std::move(entry.entry));
  }
}

}  // namespace

std::shared_ptr<PostInsertLearning> inert_learning() { return std::make_shared<InertLearning>(); }

void PostInsertLearningService::register_learning_runtime(dictionary::DictionaryClient client, shell::App app) {
  std::lock_guard lock(mutex_);
  // The first registration wins; a later call leaves the stored runtime as it is.
  if (!runtime_) runtime_.emplace(LearningRuntime{std::move(client), std::move(app)});
}

std::optional<LearningRuntime> PostInsertLearningService::runtime() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can go on without holding the mutex.
  return runtime_;
}

void PostInsertLearningService::schedule_post_insert_learning(std::string session_id, context::TargetContext target,
                                                              std::string inserted, std::string,
                                                              std::uint64_t account_revision) {
  auto runtime = this->runtime();
  if (!runtime) {
    log::info(kLearningTarget, "dictionary learning skipped", {{"reason", "learning_runtime_unavailable"}});
    return;
  }
  const dictionary::DictionaryClient& client = runtime->client;
  const auto gate_off = [&] {
    trace_skipped(session_id, "gate", "cached_learning_gate_off");
    log::info(kLearningTarget, "dictionary learning skipped",
              {{"session_id", session_id}, {"reason", "cached_learning_gate_off"}});
  };
  const auto account = client.cached_account_id();
  if (!account) return gate_off();
  const std::uint64_t revision = client.account_revision();
  const std::uint64_t epoch = client.settings_epoch();
  const std::uint64_t generation = client.settings_generation();
  if (generation == 0 || !client.cloud_learning_gate()) return gate_off();
  // The gate is read between two readings of these counters. If one moved, the gate value may
  // belong to another account or other settings, so it is treated as off.
  if (client.account_revision() != revision || client.settings_epoch() != epoch ||
      client.settings_generation() != generation) {
    return gate_off();
  }
  if (client.cached_account_id() != account) return gate_off();
  // The caller's revision must equal the current one: text scheduled under revision 4 is dropped
  // once the client is at 5. This path leaves a trace but no log line.
  if (account_revision != revision) {
    trace_skipped(session_id, "gate", "account_revision_changed");
    return;
  }
  dictionary::LearningContext context{.account_id = *account,
                                      .account_revision = account_revision,
                                      .settings_epoch = epoch,
                                      .settings_generation = generation};
  (void)rt::spawn(learning_task(std::move(*runtime), std::move(session_id), std::move(target), std::move(inserted),
                                std::move(context)));
}

}  // namespace parlino::editing
