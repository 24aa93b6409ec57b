// The accessibility grant over the session bus: trusted while org.a11y.Bus at /org/a11y/bus answers
// with the accessibility bus's address; the prompt starts that bus where the session can and sets
// its org.a11y.Status.IsEnabled; every call bounded.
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
