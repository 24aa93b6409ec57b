// Handing a URL to the desktop's default handler of its scheme (for https, the default browser).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace parlino::platform {

class UrlOpener {
 public:
  // How long open_and_wait waits for the handler to be launched.
  static constexpr std::chrono::seconds kLaunchWait{5};

  virtual ~UrlOpener() = default;
  // Launches the handler with `url` and returns without waiting for it; fails when no handler is
  // known or it could not be started.
  [[nodiscard]] virtual Result<void> open(std::string_view url) = 0;
  // As open, with the handler's standard streams on the null device, and a success only once the
  // launch finished within kLaunchWait; never blocks longer than that.
  [[nodiscard]] virtual Result<void> open_and_wait(std::string_view url) = 0;
};

// The process-wide opener: GIO's default handlers unless another one was installed.
std::shared_ptr<UrlOpener> url_opener();
void install_url_opener(std::shared_ptr<UrlOpener> opener);

}  // namespace parlino::platform
