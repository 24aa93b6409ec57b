// Notifications through the freedesktop notification service (org.freedesktop.Notifications on
// the session bus), on a session bus connection of the notifier's own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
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
  // The connection, opened when there is none or the last one closed.
  [[nodiscard]] Result<std::shared_ptr<void>> session_bus();

  std::string app_name_;
  std::mutex mutex_;
  std::shared_ptr<void> bus_;
};

}  // namespace parlino::platform::linux_desktop
