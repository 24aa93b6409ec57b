// The desktop application: runs the shell's event loop on the calling (main) thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/context.h"
#include "config/app_config.h"
#include "config/branding.h"
#include "core/error.h"

namespace parlino::auth {
class InitialCredentialsRead;
}

namespace parlino::app {

inline constexpr std::string_view kUpdateHealthUnavailable =
    "external executable update health checks are unavailable on this platform";

// The platform services that run threads of their own end here, not in static destructors while
// the process exits; clipboard content still owned goes to the clipboard manager now, while the
// log still runs. Called when the application or a probe ends.
void release_platform_services();

// The account storage's first read for `brand`'s product, started on a thread of its own; the
// launcher starts it as soon as the product is known, ahead of the diagnostic log and the store.
[[nodiscard]] std::shared_ptr<auth::InitialCredentialsRead> start_credentials_read(const config::BrandConfig& brand);

// Returns when the application ends; refuses to start when an update-health value is given. The
// account step takes `credentials` (from `start_credentials_read` for the same brand), or a read
// `run` starts itself when none is given.
[[nodiscard]] Result<void> run(config::AppConfig config, config::BrandConfig brand,
                               std::optional<std::string> update_health, AppContext context,
                               std::shared_ptr<auth::InitialCredentialsRead> credentials = nullptr);

}  // namespace parlino::app
