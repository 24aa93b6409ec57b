#include "shell/shell.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "shell/asset_protocol.h"
#include "shell/builtin_commands.h"

namespace parlino::shell {

WindowOptions overlay_window_options(std::string label, std::string url, std::string title, Size size) {
  WindowOptions w;
  w.label = std::move(label);
  w.url = std::move(url);
  w.title = std::move(title);
  w.size = size;
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.always_on_top = true;
  w.focusable = false;
  w.resizable = false;
  w.minimizable = false;
  w.maximizable = false;
  return w;
}

int round_px(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (r <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(r);
}
namespace {

std::mutex g_termination_mutex;
std::shared_ptr<const TerminationHandler> g_termination_handler;

}  // namespace

void set_application_termination_handler(std::shared_ptr<const TerminationHandler> handler) {
  std::shared_ptr<const TerminationHandler> previous;
  {
    std::lock_guard lock(g_termination_mutex);
    previous = std::exchange(g_termination_handler, std::move(handler));
  }
}

TerminationReply application_termination_reply(TerminationCause cause) {
  std::shared_ptr<const TerminationHandler> handler;
  {
    std::lock_guard lock(g_termination_mutex);
    handler = g_termination_handler;
  }
  return handler && *handler ? (*handler)(cause) : TerminationReply::Now;
}

void StateRegistry::clear() {
  std::unordered_map<std::type_index, std::shared_ptr<void>> released;
  std::unique_lock lock(mutex_);
  released.swap(states_);
}

void AppBackend::release_application_state() {
  std::vector<std::pair<std::string, std::shared_ptr<EventListener>>> released;
  {
    std::lock_guard lock(listener_mutex_);
    released.swap(listeners_);
  }
  states_.clear();
}

void AppBackend::listen(std::string_view event, EventListener listener) {
  std::lock_guard lock(listener_mutex_);
  listeners_.emplace_back(std::string(event), std::make_shared<EventListener>(std::move(listener)));
}

void AppBackend::notify_listeners(std::string_view event, const Json& payload) {
  std::vector<std::shared_ptr<EventListener>> matching;
  {
    std::lock_guard lock(listener_mutex_);
    for (const auto& [name, listener] : listeners_)
      if (name == event) matching.push_back(listener);
  }
  if (matching.empty()) return;
  const std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (auto& l : matching) (*l)(text);
}

Responder::~Responder() {
  if (sink_) {
    log::warn(kTarget, "command ended without an answer", {{"command", command_}});
    answer(false, fmt::format("command {} ended without an answer", command_));
  }
}

void Responder::answer(bool ok, AnswerValue value) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(ok, std::move(value));
}

std::string command_not_found(std::string_view command) { return fmt::format("command {} not found", command); }

}  // namespace parlino::shell

namespace parlino::shell {

void deliver_invocation(const Handlers& handlers, Invocation invocation, std::string_view page_url) {
  if (!is_app_url(page_url)) {
    if (is_builtin_command(invocation.command)) return run_builtin_command(handlers.app_info, invocation, false);
    log::warn(kTarget, "invocation refused from a page of another origin",
              {{"command", invocation.command}, {"window", invocation.window.label()}});
    invocation.responder.reject(fmt::format("command {} refused: the page is not the application's", invocation.command));
    return;
  }
  if (is_builtin_command(invocation.command)) return run_builtin_command(handlers.app_info, invocation, true);
  if (!handlers.invoke || !handlers.invoke(invocation)) invocation.responder.reject(command_not_found(invocation.command));
}

}  // namespace parlino::shell
