#include "autostart/autostart.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "platform/login_item.h"

namespace parlino::autostart {

Result<bool> set_enabled(bool enabled) { return platform::login_item()->set_enabled(enabled); }

bool autostart_default_should_retry(std::string_view error_text) {
  static constexpr std::array<std::string_view, 4> kRetryable{"task manager", "policy", "requires approval",
                                                               "login items"};
  std::string lower(error_text);
  std::ranges::transform(lower, lower.begin(), text::ascii_lower);
  for (auto needle : kRetryable)
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace parlino::autostart
