// Launch at login: the desktop's login item, with a per-user fallback entry where the login item is
// not found or cannot be registered; and the one-time default for a new profile. Every change and
// status read holds one process-wide lock.
#pragma once

#include <string_view>

#include "core/error.h"

namespace parlino::autostart {

enum class LoginState { Enabled, Disabled, RequiresApproval };

inline constexpr std::string_view kRequiresApproval =
    "macOS requires approval for Parlino in System Settings > General > Login Items before launch at login can be "
    "enabled";
inline constexpr std::string_view kNotApplied = "macOS has not applied the requested launch-at-login setting";
inline constexpr std::string_view kLoginFallbackUnavailable = "launch agents are unavailable on this desktop";

// Turns launch at login on or off; the resulting state.
[[nodiscard]] Result<bool> set_enabled(bool enabled);
[[nodiscard]] Result<LoginState> status();
// Whether a failed default should be tried again at the next start: not when a policy, the task
// manager or a pending approval refused it, nor when the login items refused it.
bool autostart_default_should_retry(std::string_view error_text);

}  // namespace parlino::autostart
