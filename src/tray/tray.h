// The status item ("parlino-tray"): its icon, its two-entry menu in the interface language, its
// clicks, and the action channel on which quit and shutdown requests reach the dictation
// controller. The item may fail to appear; `has_tray_icon` then answers false for the whole run and
// the main window is never hidden.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "platform/status_item.h"
#include "shell/shell.h"
#include "tray/termination.h"

namespace parlino::tray {

inline constexpr std::string_view kTrayId = "parlino-tray";
inline constexpr std::string_view kOpenEntry = "dashboard";
inline constexpr std::string_view kQuitEntry = "exit";
inline constexpr std::string_view kTrayUnavailable = "tray unavailable; the main window remains recoverable";

// Managed state: whether the item was created. Registered by the first Tray::create.
struct TrayAvailability {
  bool available = false;
};

// Managed state: the item, kept for the whole run.
struct TrayIcon {
  std::shared_ptr<platform::StatusItem> item;
};

class Tray {
 public:
  // Creates the action channel, the menu and the item, and registers TrayAvailability. A failure
  // to show the item is logged ("tray unavailable; ...") and leaves the tray without one. The
  // quit entry asks `termination` to quit. Main thread.
  static Tray create(const shell::App& app, std::string tooltip, std::shared_ptr<Termination> termination);

  bool has_item() const { return item_ != nullptr; }
  rt::Sender<TrayAction> sender() const { return sender_; }
  // The receiving end, once.
  std::optional<ActionReceiver> take_receiver();

 private:
  Tray(std::shared_ptr<platform::StatusItem> item, rt::Sender<TrayAction> sender, ActionReceiver receiver)
      : item_(std::move(item)), sender_(std::move(sender)), receiver_(std::move(receiver)) {}
  std::shared_ptr<platform::StatusItem> item_;
  rt::Sender<TrayAction> sender_;
  std::optional<ActionReceiver> receiver_;
};

// The value of TrayAvailability; false before one is registered.
bool has_tray_icon(const shell::App& app);
// "Open Parlino", a separator, "Quit", in the current interface language.
std::vector<platform::MenuEntry> localized_menu(const shell::App& app);
// Sets the menu again in the current language; nothing to do without the item.
[[nodiscard]] Result<void> refresh_language(const shell::App& app);

}  // namespace parlino::tray
