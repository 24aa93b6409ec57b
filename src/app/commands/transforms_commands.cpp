#include "app/commands/transforms_commands.h"

#include "app/ui_error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "transforms/service.h"
#include "quick_dock/card_anchor.h"

namespace parlino::app {
namespace {

using shell::CommandError;
using shell::CommandResult;
using Service = std::shared_ptr<transforms::TransformsService>;

// The toast's commands answer only its own page.
std::optional<CommandError> refused(const shell::Window& caller) {
  if (caller.label() == transforms::kToastLabel) return std::nullopt;
  return CommandError(std::string(transforms::kWrongWindow));
}

}  // namespace

void register_transforms_commands(shell::Dispatcher& d) {
  using namespace shell;
  // No page calls it; the body runs on the blocking pool.
  d.add("transforms_open", Mode::Task,
        [](std::optional<std::string> id, Service service) -> CommandResult<void> {
          if (auto opened = service->open_from_selection(std::move(id)); !opened)
            return std::unexpected(CommandError(ui_error_ref(opened.error())));
          return {};
        },
        optional<std::string>("transformId"), state<transforms::TransformsService>("state"));

  d.add("rewrite_toast_expire", Mode::Inline,
        [](Window caller, std::uint64_t session_id, Service service) -> CommandResult<void> {
          if (auto no = refused(caller)) return std::unexpected(std::move(*no));
          service->expire(session_id);
          return {};
        },
        calling_window(), arg<std::uint64_t>("sessionId"), state<transforms::TransformsService>("state"));
  d.add("rewrite_capsule_handoff", Mode::Inline,
        [](App app, Window caller, std::uint64_t session_id) -> CommandResult<void> {
          if (auto no = refused(caller)) return std::unexpected(std::move(*no));
          transforms::end_rewrite_processing(app, session_id);
          return {};
        },
        app_handle(), calling_window(), arg<std::uint64_t>("sessionId"));
  // Answers at once; the undo runs on the blocking pool and a failure is only logged.
  d.add("rewrite_undo", Mode::Inline,
        [](Window caller, std::uint64_t session_id, Service service) -> CommandResult<void> {
          if (auto no = refused(caller)) return std::unexpected(std::move(*no));
          auto run = [](Service service, std::uint64_t session_id) -> rt::Task<void> {
            auto undo = [service, session_id] { return service->undo(session_id); };
            auto undone = co_await rt::spawn_blocking(std::move(undo));
            if (!undone)
              log::warn(transforms::kTarget, "rewrite undo failed", {{"error", undone.error().message()}});
          };
          (void)rt::spawn(run(std::move(service), session_id));
          return {};
        },
        calling_window(), arg<std::uint64_t>("sessionId"), state<transforms::TransformsService>("state"));
  // The window keeps its size.
  d.add("rewrite_toast_fit", Mode::Inline,
        [](Window caller, double) -> CommandResult<void> {
          if (auto no = refused(caller)) return std::unexpected(std::move(*no));
          return {};
        },
        calling_window(), arg<double>("width"));

  d.add(
      "card_capsule_origin", Mode::Inline,
      [](Window caller) {
        auto origin = quick_dock::card_anchor::card_capsule_origin(caller);
        return CommandResult<Json>(origin ? Json(quick_dock::card_anchor::to_json(*origin)) : Json(nullptr));
      },
      calling_window());
}

}  // namespace parlino::app
