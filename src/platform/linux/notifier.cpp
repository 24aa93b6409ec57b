#include "platform/linux/notifier.h"

#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

#include "platform/linux/glib_handles.h"

namespace parlino::platform::linux_desktop {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::string_view kNotShown = "the notification could not be shown";
constexpr std::string_view kNotText = "the notification's texts must be UTF-8 without NUL bytes";

bool is_text(std::string_view s) { return s.empty() || g_utf8_validate_len(s.data(), s.size(), nullptr); }

Error not_shown(GError* e) {
  if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
  return Error(fmt::format("{}: {}", kNotShown, e->message));
}

}  // namespace

Result<std::shared_ptr<void>> FreedesktopNotifier::session_bus() {
  std::lock_guard lock(mutex_);
  if (bus_ && !g_dbus_connection_is_closed(G_DBUS_CONNECTION(bus_.get()))) return bus_;
  bus_.reset();
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!address) return fail(not_shown(error.get()));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_free(address);
  error.reset(raw);
  if (!bus) return fail(not_shown(error.get()));
  g_dbus_connection_set_exit_on_close(bus, FALSE);  // a session bus that goes away does not end the process
  bus_ = std::shared_ptr<void>(bus, g_object_unref);
  return bus_;
}

Result<void> FreedesktopNotifier::notify(std::string_view title, std::string_view body) {
  if (!is_text(app_name_) || !is_text(title) || !is_text(body)) return fail(kNotText);
  const std::shared_ptr<void> bus = PARLINO_TRY(session_bus());

  const std::string summary(title), text(body);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* arguments = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", summary.c_str(), text.c_str(),
                                      &actions, &hints, -1);
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(G_DBUS_CONNECTION(bus.get()), kService, kPath, kInterface, "Notify",
                                               arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                               static_cast<gint>(kCallTimeout.count()), nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) return fail(not_shown(error.get()));
  return {};
}

}  // namespace parlino::platform::linux_desktop
