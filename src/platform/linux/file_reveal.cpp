#include "platform/linux/file_reveal.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/io_error.h"
#include "core/log.h"
#include "platform/linux/glib_handles.h"

extern char** environ;

namespace parlino::platform::linux_desktop {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr std::string_view kRevealTarget = "parlino_client::platform::file_reveal";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// ShowItems on the session bus: the file manager selects the file in its folder.
Result<void> show_items(const std::filesystem::path& file) {
  GError* raw = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw),
                                                    g_free);
  ErrorPtr error(raw);
  if (!address) return fail(fmt::format("no session bus: {}", error->message));
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  error.reset(raw);
  if (!bus) return fail(fmt::format("the session bus is unavailable: {}", error->message));
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(file.c_str(), nullptr, &raw), g_free);
  error.reset(raw);
  if (!uri) return fail(fmt::format("the file has no URI: {}", error->message));
  const gchar* uris[] = {uri.get(), nullptr};
  VariantPtr reply(g_dbus_connection_call_sync(bus.get(), kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                                               g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                               static_cast<gint>(std::chrono::milliseconds(FileReveal::kCallWait).count()),
                                               nullptr, &raw));
  error.reset(raw);
  if (!reply) {
    if (g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
    return fail(fmt::format("the file manager did not answer: {}", error->message));
  }
  return {};
}

}  // namespace

Result<void> DesktopFileReveal::reveal(const std::filesystem::path& file) {
  reap_children();
  auto shown = show_items(file);
  if (shown) return {};
  log::debug(kRevealTarget, "file manager unavailable, opening the folder", {{"error", shown.error().message()}});
  return open_folder(file.parent_path());
}

Result<void> DesktopFileReveal::open_folder(const std::filesystem::path& folder) {
  std::string program = "xdg-open";
  std::string target = folder.string();
  char* argv[] = {program.data(), target.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (spawned != 0) return fail(io_error(spawned, "xdg-open could not be started"));
  std::lock_guard lock(mutex_);
  children_.push_back(pid);
  return {};
}

void DesktopFileReveal::reap_children() {
  std::lock_guard lock(mutex_);
  std::erase_if(children_, [](pid_t pid) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    return done == pid || (done < 0 && errno == ECHILD);
  });
}

}  // namespace parlino::platform::linux_desktop
