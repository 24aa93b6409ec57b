// Whether this process may use the desktop's accessibility: on this desktop the accessibility bus
// answers and accessibility is switched on (org.a11y.Status.IsEnabled). Backends: linux/ (the
// session bus) and sim/.
#pragma once

#include <memory>

#include "core/error.h"

namespace parlino::platform {

class AccessibilityGrant {
 public:
  virtual ~AccessibilityGrant() = default;
  virtual bool trusted() = 0;
  // Asks the desktop to switch accessibility on; whether the request reached it.
  virtual bool prompt() = 0;
  // Takes the grant back; fails where the desktop has no such operation.
  [[nodiscard]] virtual Result<void> reset() = 0;
};

// The installed backend: the session bus's unless another one was installed.
std::shared_ptr<AccessibilityGrant> accessibility_grant();
void install_accessibility_grant(std::shared_ptr<AccessibilityGrant> grant);

}  // namespace parlino::platform
