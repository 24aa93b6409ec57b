#include "context/foreground.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/named_thread.h"
#include "platform/foreground_window.h"

namespace parlino::context {

std::atomic<std::uint64_t> FOREGROUND{0};
std::atomic<std::uint64_t> FOCUSED{0};

void start_focus_monitor() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      rt::spawn_named_thread("parlino-focus-monitor", [] {
        auto source = platform::foreground_window();
        for (;;) {
          FOREGROUND.store(source->active_window(), std::memory_order_release);
          FOCUSED.store(0, std::memory_order_release);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }).detach();
    } catch (const std::system_error&) {
    }
  });
}

namespace macos {
namespace {
constexpr std::string_view kWindowUnavailable = "native macOS window is unavailable";
}  // namespace

Result<std::uint64_t> window_identity(const shell::Window& window) {
  auto answer = std::make_shared<std::promise<Result<std::uint64_t>>>();
  auto future = answer->get_future();
  if (!window.queue_on_main([window, answer]() mutable { answer->set_value(window.native_id()); }))
    return fail(kNoNativeWindow);
  if (future.wait_for(std::chrono::milliseconds(150)) != std::future_status::ready) return fail(kMainThreadSilent);
  auto id = future.get();
  if (!id) return fail(kNoNativeWindow);
  if (*id == 0) return fail(kWindowUnavailable);
  if (*id > std::numeric_limits<std::uint32_t>::max()) return fail(kNoServerIdentity);
  return *id;
}

Result<bool> is_window_focused(const shell::Window& window) {
  auto answer = std::make_shared<std::promise<Result<bool>>>();
  auto future = answer->get_future();
  if (!window.queue_on_main([window, answer]() mutable { answer->set_value(window.is_focused()); }))
    return fail(kNoNativeWindow);
  if (future.wait_for(std::chrono::milliseconds(150)) != std::future_status::ready) return fail(kMainThreadSilent);
  return future.get();
}

Result<TargetContext> own_target_with_typable(std::uint64_t window_number, bool typable) {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error(ec.value()).context("could not read the program's own process identity"));
  return TargetContext{executable.string(), typable ? "DOMTextInput" : "ParlinoWebviewWindow", window_number,
                       window_number, static_cast<std::uint32_t>(getpid()), typable};
}

}  // namespace macos
}  // namespace parlino::context
