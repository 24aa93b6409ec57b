// Work on the main thread, where the shell runs its event loop: register_app records the main
// thread and the application handle once; run_with_app hands a job to that thread without
// waiting; MainShared<T> releases a main-thread-only value on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "shell/shell.h"

namespace parlino::shell::main_thread {

using AppJob = std::move_only_function<void(shell::App&)>;

// Called by the shell's set-up on the main thread. The first call records the calling thread;
// a call on that thread keeps the handle; later calls change nothing.
void register_app(const shell::App& app);
// Runs the job on the main thread with the application handle (at once when called there).
// False when no handle is registered or the loop no longer accepts jobs: the job is dropped.
bool run_with_app(AppJob job);
// The handle recorded by register_app, if any.
std::optional<shell::App> registered_app();
// Whether the calling thread is the one recorded by register_app.
bool is_main_thread();
// Whether the registered application's event loop waits for events now (any thread); false
// without a handle or when its shell cannot tell.
bool loop_waiting();

// Holds a reference to a main-thread-only T (with `bool queue_on_main(shell::Job)`). Copies
// and other MainShared of the same value share it; when the last reference is given up off the
// main thread, the value is released by a job on the main thread, or never when that job
// cannot be queued.
template <class T>
class MainShared {
 public:
  MainShared() = default;
  explicit MainShared(T value) : value_(adopt(std::move(value))) {}

  T* get() const { return value_.get(); }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_.get(); }
  explicit operator bool() const { return bool(value_); }
  long use_count() const { return value_.use_count(); }

 private:
  static std::shared_ptr<T> adopt(T value) {
    return std::shared_ptr<T>(new T(std::move(value)), [](T* p) {
      if (is_main_thread()) {
        delete p;
        return;
      }
      // Release cell: shared by the queued job and this thread.
      auto cell = std::make_shared<std::unique_ptr<T>>(p);
      if (!p->queue_on_main([cell] { cell->reset(); })) (void)cell->release();  // kept until exit
    });
  }

  std::shared_ptr<T> value_;
};

}  // namespace parlino::shell::main_thread
