#include "app/run.h"

namespace parlino::app {

Result<void> run(config::AppConfig, config::BrandConfig, std::optional<std::string> update_health, AppContext) {
  if (update_health) return fail(kUpdateHealthUnavailable);
  // The desktop shell lands with its own module; until then the application has nothing to show.
  return fail("the desktop shell is not available in this build");
}

}  // namespace parlino::app
