#include "platform/sim/accessibility_grant.h"

namespace parlino::platform::sim {

bool SimAccessibilityGrant::trusted() {
  std::lock_guard lock(mutex_);
  return trusted_;
}

bool SimAccessibilityGrant::prompt() {
  std::lock_guard lock(mutex_);
  ++prompts_;
  if (grant_on_prompt_) trusted_ = true;
  return true;
}

void SimAccessibilityGrant::set_trusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

void SimAccessibilityGrant::grant_on_prompt(bool grant) {
  std::lock_guard lock(mutex_);
  grant_on_prompt_ = grant;
}

int SimAccessibilityGrant::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

}  // namespace parlino::platform::sim
