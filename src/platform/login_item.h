// Launch at login of the main application (the desktop's login item).
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"

namespace parlino::platform {

// The argument with which a launch at login starts the application.
inline constexpr std::string_view kLoginLaunchArgument = "--autostart";

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Turns launch at login on or off; reports the resulting state, or the system's error text.
  [[nodiscard]] virtual Result<bool> set_enabled(bool enabled) = 0;
  // The item's state: 0 not registered, 1 enabled, 2 requires approval, 3 not found.
  [[nodiscard]] virtual Result<int> status() const = 0;
};

// The process-wide login item: the simulated backend unless another one was installed.
std::shared_ptr<LoginItem> login_item();
void install_login_item(std::shared_ptr<LoginItem> item);

}  // namespace parlino::platform
