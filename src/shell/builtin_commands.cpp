/*
 * Checks a built-in invocation against the command table, then runs the matching window or
 * application call and answers through the invocation's responder. Each path through
 * run_builtin_command gives one answer, so a new branch must return after its own.
 */
#include "shell/builtin_commands.h"

#include <fmt/format.h>

#include "core/log.h"
#include "shell/authority.h"

namespace parlino::shell {
namespace {

// Success without a value is sent as JSON null.
void answer(Invocation& inv, const Result<void>& r) {
  if (r) inv.responder.resolve(nullptr);
  else inv.responder.reject(r.error().report());
}

}  // namespace

void run_builtin_command(const AppInfo& info, Invocation& inv, bool local_page) {
  const std::string& key = inv.command;
  if (!builtin_allowed(key, inv.window.label(), local_page)) {
    log::warn(kTarget, "built-in command refused", {{"command", key}, {"window", inv.window.label()}});
    inv.responder.reject(fmt::format("{} not allowed. Command not found", key));
    return;
  }
  Window& w = inv.window;
  if (key == "plugin:window|minimize") return answer(inv, w.minimize());
  if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize")
    return answer(inv, w.toggle_maximize());
  if (key == "plugin:window|close") return answer(inv, w.close());
  if (key == "plugin:window|start_dragging") return answer(inv, w.start_dragging());
  // Handled apart from answer() because a success here carries a value to send.
  if (key == "plugin:window|is_maximized") {
    auto r = w.is_maximized();
    if (r) inv.responder.resolve(*r);
    else inv.responder.reject(r.error().report());
    return;
  }
  if (key == "plugin:app|name") return inv.responder.resolve(info.name);
  if (key == "plugin:app|version") return inv.responder.resolve(info.version);
  // Reached by keys the table allows but no branch above handles, such as "plugin:window|title".
  inv.responder.reject(command_not_found(key));
}

}  // namespace parlino::shell
