#include "platform/linux/notifier.h"

#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

namespace parlino::platform::linux_desktop {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::string_view kNotShown = "the notification could not be shown";
constexpr std::string_view kNotText = "the notification's texts must be UTF-8 without NUL bytes";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

bool is_text(std::string_view s) { return s.empty() || g_utf8_validate_len(s.data(), s.size(), nullptr); }

Error not_shown(GError* e) {
  if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
  return Error(fmt::format("{}: {}", kNotShown, e->message));
}

}  // namespace

Result<void> FreedesktopNotifier::notify(std::string_view title, std::string_view body) {
  if (!is_text(app_name_) || !is_text(title) || !is_text(body)) return fail(kNotText);

  GError* raw = nullptr;
  ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!bus) return fail(not_shown(error.get()));
  // The session bus connection is shared with the rest of the process, which must outlive a
  // session bus that goes away.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  const std::string summary(title), text(body);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* arguments = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", summary.c_str(), text.c_str(),
                                      &actions, &hints, -1);
  VariantPtr reply(g_dbus_connection_call_sync(bus.get(), kService, kPath, kInterface, "Notify", arguments,
                                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                               static_cast<gint>(kCallTimeout.count()), nullptr, &raw));
  error.reset(raw);
  if (!reply) return fail(not_shown(error.get()));
  return {};
}

}  // namespace parlino::platform::linux_desktop
