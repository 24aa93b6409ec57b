/*
 * Passes the writing toolkit's page requests on to the shared ProductivityService and turns its
 * answers into command results. A handler that takes a JSON request first has it read by
 * toolkit_request, then checks the calling window's label, then awaits the service; the other two
 * start at the label check. Refusals and service failures both leave through toolkit_answer, so
 * the page meets one error form for them. Unreadable requests get the dispatcher's argument error
 * instead.
 */
#include "app/commands/productivity_commands.h"

#include "productivity/queue.h"
#include "productivity_service/service.h"

namespace parlino::app {
namespace {

using productivity_service::ProductivityService;
using shell::CommandError;
using shell::CommandResult;
using shell::Json;
using ToolkitHandle = std::shared_ptr<ProductivityService>;

template <class T>
CommandResult<T> toolkit_answer(Result<T> result) {
  // ui_error shapes the failure for the page. Window refusals are wrapped with fail() and sent
  // through here too, which keeps them in the same form as service errors.
  if (!result) return std::unexpected(CommandError(productivity_service::ui_error(result.error())));
  return std::move(*result);
}

// The argument `request` read strictly, or the dispatcher's own "invalid args" text.
template <class R>
std::expected<R, CommandError> toolkit_request(std::string_view command, const Json& request,
                                            Result<R> (*read)(std::string_view)) {
  // The readers take text, so the JSON already parsed is written out again. That text is a
  // temporary which dies at the end of this statement: a reader's result must not hold views into
  // it.
  auto read_value = read(request.dump());
  // The command name ends up in the error text, so callers pass the same name that is used at
  // registration.
  if (!read_value) return std::unexpected(CommandError(shell::detail::wrong_type(command, "request", read_value.error().message())));
  return std::move(*read_value);
}

// The window and the service handle are taken by value. The coroutine frame then owns them, and
// the service stays alive while the task is suspended.
rt::Task<CommandResult<Json>> toolkit_get_state(shell::Window caller, ToolkitHandle service) {
  if (auto allowed = productivity::allowed_window(caller.label()); !allowed)
    co_return toolkit_answer<Json>(fail(std::move(allowed.error())));
  co_return toolkit_answer(co_await service->state());
}

rt::Task<CommandResult<Json>> toolkit_apply(shell::Window caller, ToolkitHandle service, Json request) {
  // Reading comes before the window check, so a malformed request is answered as invalid arguments
  // whichever window sent it.
  auto read = toolkit_request("productivity_apply", request, productivity_service::read_apply_request);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (auto allowed = productivity::allowed_window(caller.label()); !allowed)
    co_return toolkit_answer<Json>(fail(std::move(allowed.error())));
  co_return toolkit_answer(co_await service->apply(std::move(*read)));
}

rt::Task<CommandResult<Json>> toolkit_resolve(shell::Window caller, ToolkitHandle service, Json request) {
  auto read = toolkit_request("productivity_resolve_conflict", request, productivity_service::read_conflict_request);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (auto allowed = productivity::allowed_window(caller.label()); !allowed)
    co_return toolkit_answer<Json>(fail(std::move(allowed.error())));
  co_return toolkit_answer(co_await service->resolve_conflict(std::move(*read)));
}

// The revision arrives as a typed integer from the dispatcher, which is why there is no
// toolkit_request step.
rt::Task<CommandResult<Json>> toolkit_sync(shell::Window caller, ToolkitHandle service, std::uint64_t revision) {
  if (auto allowed = productivity::allowed_window(caller.label()); !allowed)
    co_return toolkit_answer<Json>(fail(std::move(allowed.error())));
  co_return toolkit_answer(co_await service->sync(revision));
}

rt::Task<CommandResult<std::string>> toolkit_preview(shell::Window caller, ToolkitHandle service, Json request) {
  auto read =
      toolkit_request("productivity_preview_style_example", request, productivity_service::read_style_example_request);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (auto allowed = productivity::allowed_window(caller.label()); !allowed)
    co_return toolkit_answer<std::string>(fail(std::move(allowed.error())));
  co_return toolkit_answer(co_await service->preview_style_example(std::move(*read)));
}

}  // namespace

// The extractors after each handler fill its parameters in order, so a change to a signature needs
// the same change here.
void register_productivity_commands(shell::Dispatcher& d) {
  using namespace shell;
  d.add("productivity_get_state", Mode::Async, toolkit_get_state, calling_window(), state<ProductivityService>("state"));
  d.add("productivity_apply", Mode::Async, toolkit_apply, calling_window(), state<ProductivityService>("state"),
        arg<Json>("request"));
  d.add("productivity_resolve_conflict", Mode::Async, toolkit_resolve, calling_window(),
        state<ProductivityService>("state"), arg<Json>("request"));
  d.add("productivity_sync", Mode::Async, toolkit_sync, calling_window(), state<ProductivityService>("state"),
        arg<std::uint64_t>("accountRevision"));
  d.add("productivity_preview_style_example", Mode::Async, toolkit_preview, calling_window(),
        state<ProductivityService>("state"), arg<Json>("request"));
}

}  // namespace parlino::app
