/*
 * Starts threads that set their own name before running the caller's function.
 */
#include "core/named_thread.h"

#include <pthread.h>

namespace parlino::rt {

namespace {
constexpr std::size_t kMaxThreadName = 15;
}

std::thread spawn_named_thread(std::string name, std::move_only_function<void()> fn) {
  // A longer name makes pthread_setname_np fail and set nothing.
  if (name.size() > kMaxThreadName) name.resize(kMaxThreadName);
  return std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    pthread_setname_np(pthread_self(), name.c_str());
    fn();
  });
}

}  // namespace parlino::rt
