// Desktop notifications: a title and a body shown by the system's notification service.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"

namespace parlino::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification; an empty body shows the title alone.
  [[nodiscard]] virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
};

// The process-wide notifier: the freedesktop backend (without an application name) unless another
// one was installed.
std::shared_ptr<Notifier> notifier();
void install_notifier(std::shared_ptr<Notifier> notifier);

}  // namespace parlino::platform
