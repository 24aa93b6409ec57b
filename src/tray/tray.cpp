#include "tray/tray.h"

#include "core/log.h"
#include "locale/locale.h"
#include "tray/control_panel.h"
#include "tray/icon.h"

namespace parlino::tray {
namespace {

constexpr std::string_view kTrayTarget = "parlino_client::tray";

// The item's menu choices, on the main thread.
void on_menu_choice(const shell::App& app, const std::shared_ptr<Termination>& termination, std::string_view id) {
  if (id == kQuitEntry) {
    auto requested = termination ? termination->request_quit() : fail("quit coordination is not installed");
    if (!requested)
      log::warn(kTrayTarget, "could not request macOS application termination",
                {{"error", requested.error().message()}});
  } else if (id == kOpenEntry) {
    restore_control_panel(app, "tray");
  }
}

}  // namespace

Tray Tray::create(const shell::App& app, std::string tooltip, std::shared_ptr<Termination> termination) {
  auto [sender, receiver] = rt::channel<TrayAction>();
  platform::StatusItemOptions options{
      .id = std::string(kTrayId),
      .tooltip = std::move(tooltip),
      .icon = {.width = kIconSize, .height = kIconSize, .rgba = rasterize_icon(), .template_image = true},
      .menu = localized_menu(app),
      .on_menu =
          [app, termination](std::string_view id) {
            (void)app.post([app, termination, id = std::string(id)] { on_menu_choice(app, termination, id); });
          },
      .on_click =
          [app](platform::MouseButton button) {
            if (button == platform::MouseButton::Left) (void)app.post([app] { restore_control_panel(app, "tray"); });
          },
  };
  std::shared_ptr<platform::StatusItem> item;
  if (auto created = platform::status_area()->create(std::move(options))) {
    item = std::move(*created);
    (void)app.manage(std::make_shared<TrayIcon>(TrayIcon{item}));
  } else {
    log::warn(kTrayTarget, std::string(kTrayUnavailable), {{"error", created.error().message()}});
  }
  (void)app.manage(std::make_shared<TrayAvailability>(TrayAvailability{item != nullptr}));
  return Tray(std::move(item), std::move(sender), std::move(receiver));
}

std::optional<ActionReceiver> Tray::take_receiver() {
  auto taken = std::move(receiver_);
  receiver_.reset();
  return taken;
}

bool has_tray_icon(const shell::App& app) {
  auto availability = app.state<TrayAvailability>();
  return availability && availability->available;
}

std::vector<platform::MenuEntry> localized_menu(const shell::App&) {
  return {platform::MenuEntry::item(std::string(kOpenEntry), locale::format("native.tray.open_parlino")),
          platform::MenuEntry::separator(),
          platform::MenuEntry::item(std::string(kQuitEntry), locale::format("native.tray.quit"))};
}

Result<void> refresh_language(const shell::App& app) {
  auto icon = app.state<TrayIcon>();
  if (!icon || !icon->item || icon->item->id() != kTrayId) return {};
  return icon->item->set_menu(localized_menu(app));
}

}  // namespace parlino::tray
