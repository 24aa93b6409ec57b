/*
 * Binds the page's dictionary commands to the dictionary client. A handler builds a client task,
 * wraps it as traced or untraced and hands it to wait, which blocks until the answer is there.
 * Settings, zones, list and get go untraced; the other commands open a trace with the client's
 * session and close it with the outcome. The entry actions (undo, reject, restore, disable) go
 * through perform_action, which first gets an account revision from dictionary_notice, sends the
 * request under it and reports back there after a success.
 */
#include "app/dictionary_commands.h"

#include "auth/session_manager.h"
#include "core/runtime.h"
#include "dictionary_notice/press.h"

namespace parlino::app {
namespace {

using dictionary::Answer;
using dictionary::DictionaryClient;
using nlohmann::json;
using shell::CommandError;
using shell::CommandResult;
using Client = std::shared_ptr<DictionaryClient>;

// Names the trace and, for reject, restore and disable, also the registered command, so changing
// one of those literals renames the command too. The returned views point at string literals and
// stay valid while a coroutine is suspended. An action outside these four gets the general
// "dictionary_action" rather than an error.
std::string_view operation_of(std::string_view action) {
  if (action == "undo") return "dictionary_undo";
  if (action == "reject") return "dictionary_reject";
  if (action == "restore") return "dictionary_restore";
  if (action == "disable") return "dictionary_disable";
  return "dictionary_action";
}

CommandResult<json> answered(Answer answer) {
  if (!answer) return std::unexpected(CommandError(std::move(answer.error())));
  return std::move(*answer);
}

// A page command's body on the blocking pool: waits for the task on the runtime.
CommandResult<json> wait(rt::Task<Answer> task) { return answered(rt::Runtime::current().block_on(std::move(task))); }

// Leaves no trace, so it has to turn a failed request into a dictionary error itself; on the
// traced path the answer comes from finish_traced.
rt::Task<Answer> untraced(rt::Task<Result<json>> request) {
  auto outcome = co_await std::move(request);
  if (!outcome) co_return std::unexpected(dictionary::dictionary_error(outcome.error()));
  co_return std::move(*outcome);
}

// The trace opens before the request (and its guard) starts.
rt::Task<Answer> traced(std::string_view operation, Client client, rt::Task<Result<json>> request) {
  // No account revision is settled for these commands, hence nullopt; perform_action passes one
  // here.
  const auto run = dictionary::trace_dictionary_start(operation, client->session(), std::nullopt);
  auto outcome = co_await std::move(request);
  co_return dictionary::finish_traced(run, std::move(outcome));
}

// Not a coroutine: the reset runs as soon as this is called, before the returned task is awaited.
// Switching notifications off therefore resets the notices even if the request then fails.
rt::Task<Answer> set_notifications(shell::App app, Client client, bool enabled) {
  if (!enabled) dictionary_notice::reset(app);
  return traced("dictionary_set_notifications", client, client->set_notifications(enabled));
}

}  // namespace

// The action is taken by value because its fields are read after the coroutine has been suspended.
// A refused revision or an unregistered client ends it with a dictionary error before a trace is
// opened.
rt::Task<Answer> perform_action(shell::App app, std::string window_label, EntryAction a) {
  const std::string_view operation = operation_of(a.action);
  // Copied out of the action, not moved: client->action below needs the same id, versions and
  // operation ids again.
  dictionary_notice::ActionCheck check{a.notice_id,           a.id,
                                       a.expected_version,    a.creation_operation_id,
                                       a.activation_id,       a.activation_version,
                                       a.account_revision};
  // Fetched once and then used for the trace, the request and action_applied, so that all three
  // name the same revision even if the account changes while the request runs.
  auto revision = dictionary_notice::action_revision(app, window_label, check);
  if (!revision) co_return std::unexpected(dictionary::dictionary_error(revision.error()));
  auto client = app.state<DictionaryClient>();
  if (!client) co_return std::unexpected(dictionary::dictionary_error(Error("dictionary service is not registered")));
  const auto run = dictionary::trace_dictionary_start(operation, client->session(), *revision);
  auto outcome = co_await client->action(a.id, a.action, a.expected_version, a.creation_operation_id,
                                         a.activation_id, a.activation_version, *revision);
  auto answer = dictionary::finish_traced(run, std::move(outcome));
  // Skipped for a failed answer, so dictionary_notice hears just of actions that took effect.
  if (answer) dictionary_notice::action_applied(app, *revision);
  co_return answer;
}

// Handler parameters and the sources listed after each lambda pair up by position:
// dictionary_create takes the client first and lists its state first, while dictionary_get starts
// with the id. Reordering one side needs the same change on the other. The handlers are registered
// as Mode::Task because each holds its thread in wait until its request ends.
void register_dictionary_commands(shell::Dispatcher& d) {
  using namespace shell;
  using Version = std::optional<std::uint64_t>;
  using Text = std::optional<std::string>;

  // ---- settings ----
  d.add("dictionary_settings", Mode::Task, [](Client c) { return wait(untraced(c->sync_account_settings())); },
        state<DictionaryClient>("dictionary"));
  d.add("dictionary_set_notifications", Mode::Task,
        [](App app, bool enabled, Client c) { return wait(set_notifications(app, c, enabled)); }, app_handle(),
        arg<bool>("enabled"), state<DictionaryClient>("dictionary"));
  d.add("dictionary_set_cloud_learning", Mode::Task,
        [](bool enabled, Client c) {
          return wait(traced("dictionary_set_cloud_learning", c, c->set_cloud_learning(enabled)));
        },
        arg<bool>("enabled"), state<DictionaryClient>("dictionary"));

  // ---- entries ----
  d.add("dictionary_zones", Mode::Task, [](Client c) { return wait(untraced(c->zones())); },
        state<DictionaryClient>("dictionary"));
  d.add("dictionary_list", Mode::Task, [](Client c) { return wait(untraced(c->list())); },
        state<DictionaryClient>("dictionary"));
  d.add("dictionary_get", Mode::Task, [](std::string id, Client c) { return wait(untraced(c->get(std::move(id)))); },
        arg<std::string>("id"), state<DictionaryClient>("dictionary"));
  d.add("dictionary_create", Mode::Task,
        [](Client c, std::string term) { return wait(traced("dictionary_create", c, c->create(std::move(term)))); },
        state<DictionaryClient>("dictionary"), arg<std::string>("term"));
  // Without an expectedVersion from the page, nullopt is passed on to the client; no version is
  // made up here. Delete and activate do the same.
  d.add("dictionary_update", Mode::Task,
        [](Client c, std::string id, std::string term, Version expected) {
          return wait(traced("dictionary_update", c, c->update(std::move(id), std::move(term), expected)));
        },
        state<DictionaryClient>("dictionary"), arg<std::string>("id"), arg<std::string>("term"),
        optional<std::uint64_t>("expectedVersion"));
  d.add("dictionary_delete", Mode::Task,
        [](Client c, std::string id, Version expected) {
          return wait(traced("dictionary_delete", c, c->remove(std::move(id), expected)));
        },
        state<DictionaryClient>("dictionary"), arg<std::string>("id"), optional<std::uint64_t>("expectedVersion"));
  d.add("dictionary_activate", Mode::Task,
        [](Client c, std::string id, Version expected) {
          return wait(traced("dictionary_activate", c, c->activate(std::move(id), expected)));
        },
        state<DictionaryClient>("dictionary"), arg<std::string>("id"), optional<std::uint64_t>("expectedVersion"));

  // ---- entry actions ----
  d.add("dictionary_undo", Mode::Task,
        [](App app, Window caller, std::string id, Version expected, Text creation, Text activation_id,
           Version activation_version, Text notice, Version revision) {
          // Undo alone passes on an activation id, an activation version and an account revision;
          // the loop below sets these to nullopt for its actions.
          return wait(perform_action(app, caller.label(),
                                     EntryAction{std::move(id), "undo", expected, std::move(creation),
                                                 std::move(activation_id), activation_version, std::move(notice),
                                                 revision}));
        },
        app_handle(), calling_window(), arg<std::string>("id"), optional<std::uint64_t>("expectedVersion"),
        optional<std::string>("creationOperationId"), optional<std::string>("activationId"),
        optional<std::uint64_t>("activationVersion"), optional<std::string>("noticeId"),
        optional<std::uint64_t>("accountRevision"));
  // One registration serves three actions of the same shape: "reject" becomes the command
  // "dictionary_reject" and also travels as the action text. The handler's captured view outlives
  // the loop because it points at a literal.
  for (std::string_view action : {"reject", "restore", "disable"}) {
    d.add(operation_of(action), Mode::Task,
          [action](App app, Window caller, std::string id, Version expected, Text creation, Text notice) {
            return wait(perform_action(app, caller.label(),
                                       EntryAction{std::move(id), std::string(action), expected, std::move(creation),
                                                   std::nullopt, std::nullopt, std::move(notice), std::nullopt}));
          },
          app_handle(), calling_window(), arg<std::string>("id"), optional<std::uint64_t>("expectedVersion"),
          optional<std::string>("creationOperationId"), optional<std::string>("noticeId"));
  }
}

}  // namespace parlino::app
