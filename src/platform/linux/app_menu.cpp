/*
 * Serves an application's menus on the session bus and registers them for an X11 window with the
 * application menu registrar. The host shares one GLib loop thread with the menu bars it exports,
 * whose connection and menu are touched only inside that thread's run calls. Showing goes from
 * connection to served menu to registration; withdrawing goes back, after a failed step or when
 * the exported object is destroyed. The About window uses GTK on the caller's thread instead.
 */
#include "platform/linux/app_menu.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "platform/installed.h"
#include "platform/linux/dbus_menu.h"
#include "platform/linux/glib_handles.h"
#include "platform/linux/glib_loop.h"

namespace parlino::platform {
namespace {

// Applies to each wait separately, so showing a menu can block for about 2000 + 2000 ms, first for
// serving and then for registration.
constexpr int kCallMs = 2000;
constexpr const char* kRegistrarName = "com.canonical.AppMenu.Registrar";
constexpr const char* kRegistrarPath = "/com/canonical/AppMenu/Registrar";

Installed<MenuBarHost>& installed_host() {
  static Installed<MenuBarHost> host(
      []() -> std::shared_ptr<MenuBarHost> { return std::make_shared<linux_desktop::AppMenuRegistrarHost>(); });
  return host;
}

class RegisteredMenuBar final : public ExportedMenuBar {
 public:
  RegisteredMenuBar(std::shared_ptr<linux_desktop::GlibLoopThread> loop, std::uint32_t window)
      : loop_(std::move(loop)), window_(window) {}
  ~RegisteredMenuBar() override {
    // Harmless after a failed show that was already withdrawn, since each step of withdraw
    // tolerates an empty state.
    loop_->run([this] { withdraw(); });
  }

  Result<void> update(const MenuBar& bar) override {
    loop_->run([&] { menu_->set_entries(bar.menus); });
    return {};
  }

  // On the loop thread.
  Result<void> show(const MenuBar& bar, std::function<void(std::string_view)> on_choose) {
    GError* raw = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    linux_desktop::ErrorPtr error(raw);
    if (!bus_) return fail(fmt::format("the session bus is unavailable: {}", error->message));
    // A connection from g_bus_get_sync by default ends the process when the bus closes it.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    // The window number in hexadecimal gives each window its own path: 60817415 becomes
    // /com/canonical/menu/3A00007.
    const std::string path = fmt::format("/com/canonical/menu/{:X}", window_);
    menu_ = std::make_unique<linux_desktop::DbusMenu>(bus_, path, std::move(on_choose));
    menu_->set_entries(bar.menus);
    // Events are dispatched while waiting because this code occupies the loop thread; registering
    // earlier would advertise a path that does not answer yet.
    if (!loop_->dispatch_until([&] { return menu_->served(); }, std::chrono::milliseconds(kCallMs)))
      return fail(fmt::format("the menu at {} was not served on the session bus", path));
    linux_desktop::VariantPtr registered(g_dbus_connection_call_sync(
        bus_, kRegistrarName, kRegistrarPath, kRegistrarName, "RegisterWindow",
        g_variant_new("(uo)", window_, path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, &raw));
    error.reset(raw);
    if (!registered) {
      if (g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
      return fail(fmt::format("no application menu registrar took the menu: {}", error->message));
    }
    // Set only after an accepted registration, so withdraw sends no unregister call for a window
    // the registrar refused.
    registered_ = true;
    return {};
  }

  // On the loop thread: everything show() made, in reverse.
  void withdraw() {
    // A failed call is ignored so that the teardown goes on; the wrapper frees the reply.
    if (registered_)
      linux_desktop::VariantPtr(g_dbus_connection_call_sync(bus_, kRegistrarName, kRegistrarPath, kRegistrarName,
                                                            "UnregisterWindow", g_variant_new("(u)", window_), nullptr,
                                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, nullptr));
    registered_ = false;
    menu_.reset();
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
  }

 private:
  std::shared_ptr<linux_desktop::GlibLoopThread> loop_;
  std::uint32_t window_;
  GDBusConnection* bus_ = nullptr;
  bool registered_ = false;
  std::unique_ptr<linux_desktop::DbusMenu> menu_;
};

}  // namespace

std::shared_ptr<MenuBarHost> menu_bar_host() { return installed_host().get(); }
void install_menu_bar_host(std::shared_ptr<MenuBarHost> host) { installed_host().install(std::move(host)); }

namespace linux_desktop {

AppMenuRegistrarHost::AppMenuRegistrarHost() : loop_(std::make_shared<GlibLoopThread>("parlino-menu-bus")) {}
AppMenuRegistrarHost::~AppMenuRegistrarHost() = default;

Result<std::shared_ptr<ExportedMenuBar>> AppMenuRegistrarHost::export_menu(
    std::uint64_t window_id, const MenuBar& bar, std::function<void(std::string_view)> on_choose) {
  // The registrar takes a 32-bit window number; without this check the cast below would cut
  // 0x100000000 to 0.
  if (window_id == 0 || window_id > 0xFFFFFFFFu) return fail(fmt::format("window {} has no X11 number", window_id));
  auto exported = std::make_shared<RegisteredMenuBar>(loop_, static_cast<std::uint32_t>(window_id));
  Result<void> shown;
  loop_->run([&] {
    shown = exported->show(bar, std::move(on_choose));
    if (!shown) exported->withdraw();
  });
  if (!shown) return fail(std::move(shown.error()));
  return std::shared_ptr<ExportedMenuBar>(std::move(exported));
}

Result<void> AppMenuRegistrarHost::show_about(const AboutInfo& about) {
  if (!gdk_display_get_default()) return fail("the About window needs a display");
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* d = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(d, about.name.c_str());
  gtk_about_dialog_set_version(d, about.version.c_str());
  if (!about.copyright.empty()) gtk_about_dialog_set_copyright(d, about.copyright.c_str());
  if (!about.author.empty()) {
    const gchar* authors[] = {about.author.c_str(), nullptr};
    gtk_about_dialog_set_authors(d, authors);
  }
  // The dialog is not waited for; any response, closing it included, destroys it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
  return {};
}

}  // namespace linux_desktop
}  // namespace parlino::platform
