// Blocking command work moved off the main thread onto the runtime's blocking pool.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/runtime.h"

namespace parlino::app {

// WARN "slow_command" when `elapsed` is 500 ms or more.
void note_command_time(std::string_view command, rt::Clock::duration elapsed);

// Runs `work` (returning a Result) on the blocking pool and awaits it. Work that ended with an
// exception becomes a TaskFailed error; completed work's time is noted under the command's name.
template <class F>
rt::Task<std::invoke_result_t<F&>> off_main(std::string command, F work) {
  using R = std::invoke_result_t<F&>;
  auto started = rt::Clock::now();
  // Shared: an aborted caller leaves the work running to its end.
  auto crashed = std::make_shared<bool>(false);
  auto guarded = [work = std::move(work), crashed]() mutable -> R {
    try {
      return work();
    } catch (const std::exception& e) {
      *crashed = true;
      return fail(rt::TaskFailed{e.what()});
    } catch (...) {
      *crashed = true;
      return fail(rt::TaskFailed{"unknown failure"});
    }
  };
  R result = co_await rt::spawn_blocking(std::move(guarded));
  if (!*crashed) note_command_time(command, rt::Clock::now() - started);
  co_return result;
}

}  // namespace parlino::app
