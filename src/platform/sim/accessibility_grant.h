// Simulated accessibility grant: trusted as set; a prompt grants when the test says it will.
#pragma once

#include <mutex>

#include "platform/accessibility_grant.h"

namespace parlino::platform::sim {

class SimAccessibilityGrant final : public AccessibilityGrant {
 public:
  bool trusted() override;
  bool prompt() override;
  [[nodiscard]] Result<void> reset() override { return fail("the desktop keeps no accessibility grant to reset"); }

  void set_trusted(bool trusted);
  void grant_on_prompt(bool grant);
  int prompts() const;

 private:
  mutable std::mutex mutex_;
  bool trusted_ = false;
  bool grant_on_prompt_ = false;
  int prompts_ = 0;
};

}  // namespace parlino::platform::sim
