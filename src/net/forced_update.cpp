/*
 * Holds the process-wide update gate and drives the window that presents it. A recognised answer
 * passes from note_http through observe and record to present_with_focus, which acts on the
 * windows and emits the state. A requirement may arrive before the application handle does: record
 * keeps it, and install presents it later. One mutex guards the gate and the shortcut callback,
 * another the handle, while two atomics can be read without a lock.
 */
#include "net/forced_update.h"

#include <atomic>
#include <mutex>

#include "core/log.h"
#include "locale/locale.h"

namespace parlino::net::forced_update {
namespace {

struct State {
  std::mutex gate_mutex;
  Gate gate;
  std::atomic<bool> engaged{false};
  // True from the moment a window creation is claimed until the posted task ends.
  std::atomic<bool> creating{false};
  std::mutex app_mutex;
  std::optional<shell::App> app;
  std::function<void()> disable_shortcuts;
};

State& state() {
  static State s;
  return s;
}

std::optional<shell::App> stored_app() {
  std::lock_guard lock(state().app_mutex);
  // Returns a copy, so the lock is released before the caller presents.
  return state().app;
}

void emit_state(const shell::App& app) { (void)app.emit(kUpgradeRequiredEvent, nlohmann::json(state_json())); }

std::string window_title() {
  std::string title = locale::format("native.update.required.title");
  return title.empty() ? std::string("Parlino") : title;
}

}  // namespace

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Working: return "working";
    case Phase::Error: return "error";
  }
  return "idle";
}

void install(const shell::App& app) {
  {
    std::lock_guard lock(state().app_mutex);
    state().app = app;
  }
  if (engaged()) present_with_focus(app);
}

void record(const net::client_contract::UpgradeRequirement& requirement) {
  State& s = state();
  std::lock_guard lock(s.gate_mutex);
  // The first non-empty value stays: "2.0" followed by "2.1" leaves "2.0".
  if (s.gate.min_version.empty()) s.gate.min_version = requirement.min_version;
  if (s.gate.channel.empty()) s.gate.channel = requirement.channel;
  // Only the first engagement resets phase and message, so a further upgrade answer during an
  // install does not wipe its progress.
  if (!s.gate.blocked) {
    s.gate.phase = Phase::Idle;
    s.gate.message_id = std::string(kRequiredBodyMessage);
  }
  s.gate.blocked = true;
  s.engaged.store(true);
}

void observe(const net::client_contract::UpgradeRequirement& requirement) {
  record(requirement);
  if (auto app = stored_app()) present_with_focus(*app);
}

void note_http(std::uint16_t status, std::optional<std::string_view> min_version_header,
               std::optional<std::string_view> channel_header, std::string_view body) {
  if (auto requirement = net::client_contract::parse_upgrade(status, min_version_header, channel_header, body))
    observe(*requirement);
}

void require_release(const shell::App& app, std::string min_version) {
  install(app);
  record({std::move(min_version), ""});
  // install presents only a gate that was already engaged, so a newly recorded one needs this
  // call.
  present_with_focus(app);
}

void present_with_focus(const shell::App& app) {
  State& s = state();
  if (!s.engaged.load()) return;
  std::function<void()> disable;
  {
    std::lock_guard lock(s.gate_mutex);
    // Copied out so that the callback runs without the lock; one that called snapshot under it
    // would deadlock, as the mutex is not recursive.
    disable = s.disable_shortcuts;
  }
  if (disable) disable();
  for (std::string_view label : kHiddenWindows)
    if (auto window = app.window(label))
      window->queue_on_main([w = *window]() mutable { (void)w.hide(); });
  if (auto window = app.window(kWindowLabel)) {
    window->queue_on_main([w = *window]() mutable {
      (void)w.show();
      (void)w.focus();
      (void)w.set_always_on_top(true);
    });
  } else if (!s.creating.exchange(true)) {
    // The exchange lets one caller post the creation while others arriving before it finishes skip
    // it. The task clears the flag on failure too, so a later presentation can try again.
    const bool posted = app.post([app] {
      if (auto built = build_window(app); !built)
        log::warn(kLogTarget, "required update window was not created", {{"error", built.error().message()}});
      state().creating.store(false);
    });
    // A task that was not posted cannot clear the flag, which would block every later creation.
    if (!posted) s.creating.store(false);
  }
  emit_state(app);
}

void set_progress(Phase phase, std::string_view message_id) {
  std::lock_guard lock(state().gate_mutex);
  if (!state().gate.blocked) return;
  state().gate.phase = phase;
  state().gate.message_id = std::string(message_id);
}

nlohmann::ordered_json state_json() {
  // Works on one copy, so the fields belong together even if another thread changes the gate
  // meanwhile.
  const Gate gate = snapshot();
  nlohmann::ordered_json doc;
  doc["blocked"] = gate.blocked;
  doc["busy"] = gate.phase == Phase::Working;
  doc["channel"] = gate.channel;
  doc["message_id"] = gate.message_id;
  doc["min_version"] = gate.min_version;
  doc["phase"] = phase_name(gate.phase);
  doc["store"] = false;
  return doc;
}

Result<void> build_window(const shell::App& app) {
  // Checked again here because a window may have appeared between the posting and the running of
  // the task.
  if (auto window = app.window(kWindowLabel)) {
    PARLINO_TRY(window->show());
    return window->focus();
  }
  shell::WindowOptions options;
  options.label = std::string(kWindowLabel);
  options.url = "/forced-update.html";
  options.title = window_title();
  options.size = {440, 300};
  options.center = true;
  options.resizable = false;
  options.minimizable = false;
  options.maximizable = false;
  options.closable = false;
  options.decorations = false;
  options.always_on_top = true;
  options.visible = true;
  auto window = PARLINO_TRY(app.create_window(std::move(options)));
  return window.focus();
}

void refresh_title(const shell::App& app) {
  if (auto window = app.window(kWindowLabel))
    window->queue_on_main([w = *window]() mutable { (void)w.set_title(window_title()); });
}

nlohmann::ordered_json install_command(const shell::App& app, const std::function<void()>* request_start) {
  install(app);
  if (!engaged()) return state_json();
  // Set and emitted before the updater starts, so a failure it reports during the call is not
  // overwritten by Working.
  set_progress(Phase::Working, kRequiredWorkingMessage);
  emit_state(app);
  // A null pointer and an empty function both mean no updater; calling an empty one would throw.
  // Either way the gate moves on to Error.
  if (request_start && *request_start) {
    (*request_start)();
    return state_json();
  }
  set_progress(Phase::Error, kRequiredFailedMessage);
  emit_state(app);
  return state_json();
}

void report_update_failure(const shell::App& app) {
  if (!engaged()) return;
  set_progress(Phase::Error, kRequiredFailedMessage);
  emit_state(app);
}

bool engaged() { return state().engaged.load(); }

Gate snapshot() {
  std::lock_guard lock(state().gate_mutex);
  return state().gate;
}

// Only stores the callback, replacing an earlier one. Each later presentation runs it on the
// presenting thread, so it must tolerate repeated calls.
void install_shortcut_switch(std::function<void()> disable) {
  std::lock_guard lock(state().gate_mutex);
  state().disable_shortcuts = std::move(disable);
}

}  // namespace parlino::net::forced_update
