// The accessibility grant over the session bus: org.a11y.Bus at /org/a11y/bus, its property
// org.a11y.Status.IsEnabled read and set, every call bounded.
#pragma once

#include "platform/accessibility_grant.h"

namespace parlino::platform::linux_desktop {

class AtspiGrant final : public AccessibilityGrant {
 public:
  bool trusted() override;
  bool prompt() override;
  // The desktop keeps no per-program grant to take back.
  [[nodiscard]] Result<void> reset() override;
};

}  // namespace parlino::platform::linux_desktop
