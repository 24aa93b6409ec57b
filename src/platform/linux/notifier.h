// Notifications through the freedesktop notification service (org.freedesktop.Notifications on
// the session bus).
#pragma once

#include <chrono>
#include <string>

#include "platform/notifier.h"

namespace parlino::platform::linux_desktop {

class FreedesktopNotifier final : public Notifier {
 public:
  // How long one notification may wait for the service's answer.
  static constexpr std::chrono::milliseconds kCallTimeout{5000};

  // `app_name` is shown by the service as the sender of the notifications.
  explicit FreedesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  // Texts must be UTF-8 without NUL bytes. Any thread; waits at most kCallTimeout for the answer.
  [[nodiscard]] Result<void> notify(std::string_view title, std::string_view body) override;

 private:
  std::string app_name_;
};

}  // namespace parlino::platform::linux_desktop
