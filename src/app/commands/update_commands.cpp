#include "app/commands/update_commands.h"

#include "net/forced_update.h"
#include "updates/desktop/updater.h"
#include "updates/maintenance_requests.h"

namespace parlino::app {
namespace {

using shell::CommandError;
using shell::CommandResult;
using shell::Json;
using updates::desktop::DesktopUpdates;
using Updates = std::shared_ptr<DesktopUpdates>;

CommandResult<Json> snapshot_of(const DesktopUpdates& updates) {
  auto doc = updates.snapshot();
  if (!doc) return std::unexpected(CommandError(doc.error().message()));
  return Json(*doc);
}

rt::Task<CommandResult<Json>> update_check(Updates updates) {
  auto checked = co_await updates->check(true);
  if (!checked) co_return std::unexpected(CommandError(checked.error().message()));
  co_return std::move(*checked);
}

}  // namespace

void register_update_commands(shell::Dispatcher& d) {
  using namespace shell;
  d.add("app_update_check", Mode::Async, update_check, state<DesktopUpdates>("state"));
  d.add("app_update_start", Mode::Inline, [](Updates u) {
    u->request_start();
    return CommandResult<void>();
  }, state<DesktopUpdates>("state"));
  d.add("app_update_state", Mode::Inline, [](Updates u) { return snapshot_of(*u); }, state<DesktopUpdates>("state"));

  d.add("in_app_update_state", Mode::Inline, [](App app) -> CommandResult<Json> {
    if (auto u = app.state<DesktopUpdates>()) return Json(u->sidebar_status());
    return Json{{"state", "hidden"}};
  }, app_handle());
  d.add("in_app_update_defer", Mode::Inline, [](App app) {
    if (auto u = app.state<DesktopUpdates>()) u->defer();
    return CommandResult<void>();
  }, app_handle());
  d.add("in_app_update_install", Mode::Inline, [](App app) {
    if (auto u = app.state<DesktopUpdates>()) u->request_start();
    return CommandResult<void>();
  }, app_handle());

  d.add("forced_update_state", Mode::Inline,
        [] { return CommandResult<Json>(Json(net::forced_update::state_json())); });
  d.add("forced_update_install", Mode::Async, [](App app) -> rt::Task<CommandResult<Json>> {
    std::function<void()> start;
    if (auto u = app.state<DesktopUpdates>()) start = [u] { u->request_start(); };
    co_return Json(net::forced_update::install_command(app, start ? &start : nullptr));
  }, app_handle());

  d.add("app_update_stage", Mode::Inline, [](updates::StageUpdateInput) -> CommandResult<void> {
    return std::unexpected(CommandError(std::string(updates::kManualInstallRequired)));
  }, arg<updates::StageUpdateInput>("request"));
  d.add("app_update_apply", Mode::Inline, [](updates::UpdateAuditRequest) -> CommandResult<void> {
    return std::unexpected(CommandError(std::string(updates::kManualInstallRequired)));
  }, arg<updates::UpdateAuditRequest>("request"));
}

}  // namespace parlino::app
