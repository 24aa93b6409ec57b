// The shared state behind every handle of the transforms service, and the window requests it
// makes to the shell's main thread.
#pragma once

#include <atomic>
#include <future>
#include <mutex>

#include "transforms/service.h"

namespace parlino::transforms {

// The toast in the capsule slot.
struct ToastSlot {
  nlohmann::json payload;
  std::uint64_t session_id = 0;
  std::uint64_t capsule_generation = 0;
  bool presented = false;  // the payload reached the page at least once
  bool visible = false;    // on screen, holding the slot
};

struct Inner {
  Inner(shell::App a, std::shared_ptr<productivity_service::ToolkitPort> t, auth::SessionManager s)
      : app(std::move(a)), toolkit(std::move(t)), session(std::move(s)) {}

  shell::App app;
  std::shared_ptr<productivity_service::ToolkitPort> toolkit;
  auth::SessionManager session;
  // Each mutex is held only to read or replace its value, never two at once.
  std::mutex toast_mutex;
  std::optional<ToastSlot> toast;
  std::atomic<std::uint64_t> generation{0};
  std::mutex undo_mutex;
  std::optional<std::pair<std::uint64_t, context::TargetContext>> undo;
  std::mutex practice_mutex;
  std::optional<std::pair<std::uint64_t, std::string>> practice_undo;

  std::uint64_t next_generation() { return generation.fetch_add(1) + 1; }
  void store_undo(std::uint64_t session_id, context::TargetContext target) {
    std::lock_guard lock(undo_mutex);
    undo.emplace(session_id, std::move(target));
  }
  // Hides the toast window if it exists; errors are ignored.
  void hide_window() const {
    if (auto window = app.window(kToastLabel)) (void)window->queue_on_main([w = *window]() mutable { (void)w.hide(); });
  }
};

// Runs `work` on the shell's main thread (at once when called there) and waits for its answer
// for at most kShellBound.
template <class T>
Result<T> on_main(const shell::App& app, std::move_only_function<Result<T>()> work) {
  if (app.is_main_thread()) return work();
  auto answer = std::make_shared<std::promise<Result<T>>>();
  auto future = answer->get_future();
  if (!app.post([answer, work = std::move(work)]() mutable { answer->set_value(work()); })) return fail(kShellSilent);
  if (future.wait_for(kShellBound) != std::future_status::ready) return fail(kShellSilent);
  return future.get();
}

}  // namespace parlino::transforms
