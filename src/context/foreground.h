// The foreground window as the focus monitor samples it, and the identity of the program's own
// windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "keyboard/events.h"
#include "shell/window.h"

namespace parlino::context {

// Native window number of the window with the keyboard focus system-wide; 0 when none is known.
extern std::atomic<std::uint64_t> FOREGROUND;
// Its focused element; 0 when unknown (no element identity is sampled on this platform yet).
extern std::atomic<std::uint64_t> FOCUSED;

inline std::optional<keyboard::FocusedElement> focused_element() {
  auto id = FOCUSED.load(std::memory_order_acquire);
  if (id == 0) return std::nullopt;
  return keyboard::FocusedElement{id};
}

// Starts the "parlino-focus-monitor" thread once per process: samples the foreground window of
// the installed platform every 50 ms.
void start_focus_monitor();

struct TargetContext {
  std::string executable;
  std::string role;
  std::uint64_t window_number = 0;
  std::uint64_t element = 0;
  std::uint32_t process_id = 0;
  bool typable = false;
};

namespace macos {

inline constexpr std::string_view kNoNativeWindow = "could not obtain the native macOS window";
inline constexpr std::string_view kNoServerIdentity = "native macOS window has no server identity";
inline constexpr std::string_view kMainThreadSilent = "macOS main thread did not answer the native window query";

// The window's native number (1 to 4,294,967,295), read on the main thread; other threads wait
// at most 150 ms for it.
[[nodiscard]] Result<std::uint64_t> window_identity(const shell::Window& window);
[[nodiscard]] Result<bool> is_window_focused(const shell::Window& window);
[[nodiscard]] Result<TargetContext> own_target_with_typable(std::uint64_t window_number, bool typable);

}  // namespace macos
}  // namespace parlino::context
