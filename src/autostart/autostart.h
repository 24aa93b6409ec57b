// Launch at login and the one-time default for a new profile.
#pragma once

#include <string_view>

#include "core/error.h"

namespace parlino::autostart {

// Turns launch at login on or off through the platform's login item; the resulting state.
[[nodiscard]] Result<bool> set_enabled(bool enabled);
// Whether a failed default should be tried again at the next start: the system wants the user's
// approval or a policy forbids it for now.
bool autostart_default_should_retry(std::string_view error_text);

}  // namespace parlino::autostart
