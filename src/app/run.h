// The desktop application: runs the shell's event loop on the calling (main) thread.
#pragma once

#include <optional>
#include <string>

#include "app/context.h"
#include "config/app_config.h"
#include "config/branding.h"
#include "core/error.h"

namespace parlino::app {

inline constexpr std::string_view kUpdateHealthUnavailable =
    "external executable update health checks are unavailable on this platform";

// Returns when the application ends; refuses to start when an update-health value is given.
[[nodiscard]] Result<void> run(config::AppConfig config, config::BrandConfig brand,
                               std::optional<std::string> update_health, AppContext context);

}  // namespace parlino::app
