/*
 * Registers the page commands that show or close the answer card, open sources and saved answers,
 * and act on backend tasks. The dispatcher hands each handler its state and arguments, and the
 * handler ends in one of two conversions: assistant calls go through assistant_answer, backend
 * task calls through auth_error_message with a shared fallback message. The two card commands run
 * inline, the others as tasks. The backend task commands also block their worker on the current
 * runtime until the request has ended.
 */
#include "app/commands/assistant_commands.h"

#include "assistant/assistant.h"
#include "assistant/open_source.h"
#include "auth/auth_error.h"
#include "auth/auth_manager.h"
#include "auth/session_state.h"
#include "core/runtime.h"

namespace parlino::app {
namespace {

using shell::CommandError;
using shell::CommandResult;
using shell::Json;
using AssistantHandle = std::shared_ptr<assistant::Assistant>;

constexpr std::string_view kTaskActionFailed = "native.auth.actionFailed";

// The result carries only the error, so it converts to a CommandResult of whichever value type the
// calling handler returns.
std::unexpected<CommandError> assistant_refusal(const Error& error) {
  return std::unexpected(CommandError(assistant::assistant_error_ref(error)));
}

// Error and value types both differ between Result and CommandResult, so neither can be returned
// as it is. The void case needs its own compile-time branch because there is no value to move out.
template <class T>
CommandResult<T> assistant_answer(Result<T> result) {
  if (!result) return assistant_refusal(result.error());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The task commands' request layer; its absence fails like a refused request.
Result<std::shared_ptr<auth::AuthManager>> task_layer(const auth::SessionManager& session) {
  // The caller keeps this shared pointer for the length of its blocking request, so the layer
  // stays alive until the answer is in.
  if (auto layer = session.state()->request_layer()) return layer;
  return fail("the account service is not connected");
}

}  // namespace

void register_assistant_commands(shell::Dispatcher& d) {
  using namespace shell;

  d.add("answer_card_state", Mode::Inline,
        [](AssistantHandle assistant) -> CommandResult<Json> { return assistant_answer(assistant->snapshot()); },
        state<assistant::Assistant>("state"));
  d.add("answer_card_close", Mode::Inline,
        [](AssistantHandle assistant) -> CommandResult<void> { return assistant_answer(assistant->close_current()); },
        state<assistant::Assistant>("state"));
  // Launching the browser (a desktop launch can wait on D-Bus activation) and reading or writing
  // the database stay off the shell's thread.
  d.add("assistant_open_source", Mode::Task,
        [](std::string url) -> CommandResult<void> { return assistant_answer(assistant::open_source(url)); },
        arg<std::string>("url"));
  // A missing limit reaches the assistant as an empty optional; no default is chosen here.
  d.add("assistant_recent", Mode::Task,
        [](AssistantHandle assistant, std::optional<std::uint64_t> limit) -> CommandResult<Json> {
          return assistant_answer(assistant->recent(limit));
        },
        state<assistant::Assistant>("state"), optional<std::uint64_t>("limit"));
  d.add("assistant_open_saved", Mode::Task,
        [](AssistantHandle assistant, std::string id) -> CommandResult<void> {
          return assistant_answer(assistant->open_saved(id));
        },
        state<assistant::Assistant>("state"), arg<std::string>("id"));
  d.add("assistant_acknowledge_privacy", Mode::Task,
        [](AssistantHandle assistant) -> CommandResult<void> {
          return assistant_answer(assistant->acknowledge_privacy());
        },
        state<assistant::Assistant>("state"));

  d.add("auth_task_status", Mode::Task,
        [](std::shared_ptr<auth::SessionManager> session, std::string task_id) -> CommandResult<Json> {
          // The inner function gives PARLINO_TRY a Result to return early from. A missing request
          // layer and a failed request therefore both end up in status and share the error
          // conversion below.
          auto status = [&]() -> Result<Json> {
            auto layer = PARLINO_TRY(task_layer(*session));
            return rt::Runtime::current().block_on(layer->task_status(std::move(task_id)));
          }();
          if (!status) return std::unexpected(CommandError(auth::auth_error_message(status.error(), kTaskActionFailed)));
          return std::move(*status);
        },
        state<auth::SessionManager>("state"), arg<std::string>("taskId"));
  d.add("auth_task_abandon", Mode::Task,
        [](std::shared_ptr<auth::SessionManager> session, std::string task_id) -> CommandResult<void> {
          // Same shape as the status command: both failure causes are gathered in one Result, and
          // success carries no value to the page.
          auto abandoned = [&]() -> Result<void> {
            auto layer = PARLINO_TRY(task_layer(*session));
            return rt::Runtime::current().block_on(layer->abandon_task(std::move(task_id)));
          }();
          if (!abandoned)
            return std::unexpected(CommandError(auth::auth_error_message(abandoned.error(), kTaskActionFailed)));
          return {};
        },
        state<auth::SessionManager>("state"), arg<std::string>("taskId"));
}

}  // namespace parlino::app
