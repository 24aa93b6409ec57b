// The keyboard engine's side of the desktop shell: the bridge that turns capture reports and the
// backend status into page events, and the key bridge of the program's web-view windows.
#pragma once

#include <array>
#include <string_view>

#include "core/error.h"
#include "shell/shell.h"

namespace parlino::keyboard {

inline constexpr std::string_view kCaptureKeyEvent = "parlino:hotkey-capture-key";
inline constexpr std::string_view kShortcutsStatusEvent = "parlino:desktop-shortcuts-status";

// Creates the two channels once per process and spawns their forwarding tasks on the current
// runtime; a second call does nothing.
void install_capture_bridge(const shell::App& app);

namespace webview {

inline constexpr std::string_view kRegistryPoisoned = "keyboard window registry poisoned";
inline constexpr std::array<std::string_view, 6> kHookedLabels{"main",       "assistant",  "voice-bar",
                                                               "transforms", "quick-dock", "test-keyboard"};

// Installs the key bridge and focus hooks of a hooked window once.
[[nodiscard]] Result<void> install(const shell::Window& window);
// Forwards focus changes and destruction of an installed window (main thread).
void on_window_event(const shell::Window& window, const shell::WindowEvent& event);

}  // namespace webview
}  // namespace parlino::keyboard
