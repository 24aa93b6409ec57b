#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "context/capture.h"
#include "context/foreground.h"
#include "context/registry.h"
#include "core/named_thread.h"
#include "platform/window_server.h"

namespace parlino::context {
namespace {

constexpr std::size_t kMaxAppWindows = 256;
constexpr std::chrono::milliseconds kActivationWait{250};
constexpr std::chrono::milliseconds kActivationPoll{10};
constexpr std::chrono::milliseconds kMonitorPeriod{50};

Result<bool> foreign_focus_matches(const Query& q, std::int32_t pid, const Binding& binding) {
  static constexpr std::string_view kFocus[] = {"AXFocusedWindow", "AXFocusedUIElement"};
  auto app = PARLINO_TRY(q.app(pid));
  auto focus = PARLINO_TRY(q.optionals(app, kFocus));
  auto window = PARLINO_TRY(required(std::move(focus[0]), kFocus[0]));
  if (!equal(PARLINO_TRY(q.element(std::move(window))), binding.window)) return false;
  auto focused = PARLINO_TRY(required(std::move(focus[1]), kFocus[1]));
  if (!equal(PARLINO_TRY(q.element(std::move(focused))), binding.focused)) return false;
  return true;
}

}  // namespace

std::string_view name(TargetRevalidation verdict) {
  switch (verdict) {
    case TargetRevalidation::Valid: return "Valid";
    case TargetRevalidation::WindowGone: return "WindowGone";
    case TargetRevalidation::CaptureFailed: return "CaptureFailed";
    case TargetRevalidation::ForegroundChanged: return "ForegroundChanged";
    case TargetRevalidation::ProcessChanged: return "ProcessChanged";
    case TargetRevalidation::FocusChanged: return "FocusChanged";
  }
  return "CaptureFailed";
}

Revalidated revalidate(const TargetContext& target) {
  using V = TargetRevalidation;
  WindowScope one_list;
  ax::ReadPlan plan("revalidate");
  auto windows = native_windows();
  if (!windows) return {V::CaptureFailed, {}};
  auto it = std::find_if(windows->begin(), windows->end(),
                         [&](const NativeWindow& w) { return w.number == target.window_number; });
  if (it == windows->end()) return {V::WindowGone, {}};
  if (it->owner_pid != static_cast<std::int64_t>(target.pid)) return {V::ProcessChanged, {}};
  auto front = frontmost_pid();
  if (!front) return {V::CaptureFailed, {}};
  if (*front != static_cast<std::int64_t>(target.pid)) return {V::ForegroundChanged, {}};
  if (*front == platform::process_table()->own_pid()) {
    if (native_focus_identity().first != target.window_number) return {V::ForegroundChanged, {}};
  } else {
    if (!backend().trusted()) return {V::CaptureFailed, {}};
    auto q = Query::start();
    auto binding = registry().bound(target);
    if (!binding) return {V::CaptureFailed, {}};
    auto identity = process_identity(binding->pid);
    if (!identity || identity->executable_path != binding->executable_path || identity->start != binding->process_start)
      return {V::ProcessChanged, {}};
    if (!validate_binding(q, *binding)) return {V::WindowGone, {}};
    auto app = q.app(binding->pid);
    if (!app) return {V::CaptureFailed, {}};
    auto window = q.child(*app, "AXFocusedWindow");
    if (!window) return {V::CaptureFailed, {}};
    if (!equal(*window, binding->window)) return {V::ForegroundChanged, {}};
  }
  auto again = capture();
  if (!again) return {V::CaptureFailed, {}};
  if (again->binding_id != target.binding_id) return {V::FocusChanged, {}};
  return {V::Valid, std::move(*again)};
}

namespace {

// The steps of `validate_binding`.
Result<void> prove_binding(const Query& q, const Binding& binding) {
  auto identity = process_identity(binding.pid);
  if (!identity || identity->executable_path != binding.executable_path || identity->start != binding.process_start)
    return fail("target process was replaced");
  for (const auto* element : {&binding.window, &binding.focused})
    if (PARLINO_TRY(owner_of(*element)) != binding.pid) return fail("original AX owner changed");
  if (PARLINO_TRY(window_number(q, binding.window, binding.pid)) != binding.window_number)
    return fail("original native window was replaced");
  auto app = PARLINO_TRY(q.app(binding.pid));
  auto windows = PARLINO_TRY(q.optional(app, "AXWindows"));
  if (!windows) return fail("required accessibility attribute AXWindows is unavailable");
  auto* list = std::get_if<ax::Array>(&windows->v);
  if (!list) return fail("invalid application window list");
  if (list->size() > kMaxAppWindows) return fail("application window list exceeds the limit");
  for (const auto& entry : *list)
    if (auto* e = std::get_if<ax::Element>(&entry.v); e && equal(*e, binding.window)) return {};
  return fail("original accessibility window no longer exists");
}

}  // namespace

Result<void> validate_binding(const Query& q, const Binding& binding) {
  if (binding_proved_in_scope(binding)) return {};
  PARLINO_TRY(prove_binding(q, binding));
  note_binding_proved(binding);
  return {};
}

Result<bool> same_focused_target(const Query& q, const Binding& binding) {
  PARLINO_TRY(q.check());
  auto pid = PARLINO_TRY(frontmost_pid());
  if (pid != binding.pid) return false;
  if (!PARLINO_TRY(foreign_focus_matches(q, pid, binding))) return false;
  PARLINO_TRY(q.check());
  return true;
}

Result<bool> same_focused_inner(const Query& q, const TargetContext& target, std::string_view token) {
  if (identity_token(target) != token) return false;
  auto binding = PARLINO_TRY(registry().bound(target));
  PARLINO_TRY(validate_binding(q, binding));
  if (!PARLINO_TRY(same_focused_target(q, binding))) return false;
  auto search = PARLINO_TRY(find_editor(q, binding.focused, binding.window, binding.pid));
  if (!search.state.editable || search.state.secure) return false;
  return search.editor && binding.editor && equal(search.editor, binding.editor);
}

std::pair<std::uint64_t, std::uint64_t> native_focus_identity() {
  auto pid = frontmost_pid();
  if (!pid) return {0, 0};
  if (*pid == platform::process_table()->own_pid()) {
    auto own = own_focused_window();
    if (!own) return {0, 0};
    return {*own, *own};
  }
  auto windows = native_windows();
  if (!windows) return {0, 0};
  auto it = std::find_if(windows->begin(), windows->end(),
                         [&](const NativeWindow& w) { return w.owner_pid == *pid && w.layer == 0; });
  if (it == windows->end()) return {0, 0};
  return {it->number, registry().recent(it->number, *pid).value_or(it->number)};
}

namespace {

// The monitor thread; it lives until `stop_focus_monitor`, never past the window server it reads.
struct FocusMonitor {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::shared_ptr<platform::FocusWatch> watch;  // the one the thread waits on, when the server has one
  std::thread thread;
};
FocusMonitor& focus_monitor() {
  static auto* monitor = new FocusMonitor();  // left to the process: a running thread may still use it
  return *monitor;
}

// Samples on every announced change (and when a binding's recent use ends); without
// announcements, every 50 ms.
void run_focus_monitor(FocusMonitor& monitor) {
  std::shared_ptr<platform::FocusWatch> watch = platform::window_server()->watch_focus();
  std::unique_lock lock(monitor.mutex);
  monitor.watch = watch;
  while (!monitor.stopping) {
    lock.unlock();
    auto [window, identity] = native_focus_identity();
    publish_focus(window, identity);
    if (watch) {
      // A binding names the focus only for a while after its use.
      std::optional<std::chrono::milliseconds> until;
      if (identity != window) until = kRecentUse + std::chrono::milliseconds{1};
      const auto ended = watch->wait(until);
      lock.lock();
      if (ended == platform::FocusWait::Lost) watch = monitor.watch = nullptr;
      continue;
    }
    lock.lock();
    monitor.wake.wait_for(lock, kMonitorPeriod, [&] { return monitor.stopping; });
  }
  monitor.watch = nullptr;
}

}  // namespace

void start_focus_monitor() {
  auto& monitor = focus_monitor();
  std::lock_guard lock(monitor.mutex);
  if (monitor.thread.joinable()) return;
  monitor.stopping = false;
  try {
    monitor.thread = rt::spawn_named_thread("parlino-focus-monitor", [&monitor] { run_focus_monitor(monitor); });
  } catch (const std::system_error&) {
  }
}

void wake_focus_monitor() {
  auto& monitor = focus_monitor();
  std::lock_guard lock(monitor.mutex);
  if (monitor.watch) monitor.watch->wake();
}

void stop_focus_monitor() {
  auto& monitor = focus_monitor();
  std::thread thread;
  {
    std::lock_guard lock(monitor.mutex);
    monitor.stopping = true;
    if (monitor.watch) monitor.watch->wake();
    thread = std::move(monitor.thread);
  }
  monitor.wake.notify_all();
  if (thread.joinable()) thread.join();
}

bool focus_monitor_running() {
  auto& monitor = focus_monitor();
  std::lock_guard lock(monitor.mutex);
  return monitor.thread.joinable();
}

Result<void> activate(const TargetContext& target) {
  PARLINO_TRY(require_trusted());
  auto q = Query::start();
  auto binding = PARLINO_TRY(registry().bound(target));
  PARLINO_TRY(validate_binding(q, binding));
  auto identity = process_identity(binding.pid);
  if (!identity || identity->executable_path != binding.executable_path || identity->start != binding.process_start)
    return fail("original application was replaced before activation");
  auto answer = PARLINO_TRY(platform::window_server()->activate(binding.pid, binding.window_number));
  if (answer == platform::Activation::Exited) return fail("original application has exited");
  if (answer == platform::Activation::Refused) return fail("macOS refused application activation");
  PARLINO_TRY(q.check());
  return ax_ok(platform::window_server()->raise(binding.window_number), "raise original window");
}

bool ContextEngine::activate_selection_target(const TargetContext& target) {
  if (!activate(target)) return revalidate(target).verdict == TargetRevalidation::Valid;
  auto deadline = now() + kActivationWait;
  while (now() < deadline) {
    switch (revalidate(target).verdict) {
      case TargetRevalidation::ForegroundChanged:
        if (now() >= deadline) return false;
        backend().sleep_for(kActivationPoll);
        continue;
      case TargetRevalidation::Valid: return now() < deadline;
      default: return false;
    }
  }
  return false;
}

TargetRevalidation ContextEngine::revalidate_selection_target(const TargetContext& target) {
  return revalidate(target).verdict;
}

}  // namespace parlino::context
