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

// The platform services that run threads of their own end here, not in static destructors while
// the process exits; clipboard content still owned goes to the clipboard manager now, while the
// log still runs. Called when the application or a probe ends.
void release_platform_services();

// Returns when the application ends; refuses to start when an update-health value is given.
[[nodiscard]] Result<void> run(config::AppConfig config, config::BrandConfig brand,
                               std::optional<std::string> update_health, AppContext context);

}  // namespace parlino::app
