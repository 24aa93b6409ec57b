#include "shell/main_thread.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace parlino::shell::main_thread {
namespace {

struct Registered {
  std::once_flag thread_once;
  std::thread::id thread;
  std::atomic<bool> thread_set{false};
  std::once_flag app_once;
  std::optional<shell::App> app;
  std::atomic<bool> app_set{false};
};

Registered& registered() {
  static Registered* r = new Registered;  // never released: jobs may run until the process ends
  return *r;
}

}  // namespace

void register_app(const shell::App& app) {
  auto& r = registered();
  std::call_once(r.thread_once, [&] {
    r.thread = std::this_thread::get_id();
    r.thread_set.store(true, std::memory_order_release);
  });
  if (std::this_thread::get_id() != r.thread) return;
  std::call_once(r.app_once, [&] {
    r.app.emplace(app);
    r.app_set.store(true, std::memory_order_release);
  });
}

bool is_main_thread() {
  auto& r = registered();
  return r.thread_set.load(std::memory_order_acquire) && std::this_thread::get_id() == r.thread;
}

std::optional<shell::App> registered_app() {
  auto& r = registered();
  if (!r.app_set.load(std::memory_order_acquire)) return std::nullopt;
  return *r.app;
}

bool loop_waiting() {
  auto& r = registered();
  return r.app_set.load(std::memory_order_acquire) && r.app->waiting_for_events();
}

bool run_with_app(AppJob job) {
  auto& r = registered();
  if (!r.app_set.load(std::memory_order_acquire)) return false;
  return r.app->post([job = std::move(job)]() mutable {
    shell::App app = *registered().app;
    job(app);
  });
}

}  // namespace parlino::shell::main_thread
