// Launch at login on a freedesktop session: the desktop entry $XDG_CONFIG_HOME/autostart/<product id>.desktop
// (fallback $HOME/.config; under a test data root, its config directory) starts the program with the
// login-launch argument.
#pragma once

#include <filesystem>
#include <string>

#include "platform/login_item.h"

namespace parlino::platform::linux_desktop {

class XdgAutostartItem final : public LoginItem {
 public:
  XdgAutostartItem(std::string product_id, std::string display_name, std::filesystem::path executable);

  // Enabling writes the entry atomically; disabling removes it (a missing entry is already off).
  [[nodiscard]] Result<bool> set_enabled(bool enabled) override;
  // 1 while our entry is in place, with our content; otherwise 0.
  [[nodiscard]] Result<int> status() const override;

 private:
  [[nodiscard]] Result<bool> apply(bool enabled) const;
  [[nodiscard]] Result<std::filesystem::path> entry_path() const;
  std::string entry_text() const;

  std::string product_id_;
  std::string display_name_;
  std::filesystem::path executable_;
};

}  // namespace parlino::platform::linux_desktop
