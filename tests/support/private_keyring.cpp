/*
 * Starts gnome-keyring-daemon with its home, XDG directories and session bus pointed at the test's
 * own, then polls the bus until the Secret Service name has an owner. The home is declared before
 * the daemon in the class, so the daemon is ended first when the object goes. A failure after the
 * launch drops the half-built object, which also ends the daemon.
 */
#include "support/private_keyring.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gio/gio.h>

#include "support/private_bus.h"

namespace parlino::test {
namespace {

constexpr auto kKeyringStartBound = std::chrono::seconds(30);

bool has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  // A failed or timed-out call counts as not owned, and the polling loop simply asks again.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

std::unique_ptr<PrivateKeyring> PrivateKeyring::start(const std::string& bus_address, LoginKeyring keyring,
                                                      std::string& why_not) {
  const auto program = testing::find_program("gnome-keyring-daemon");
  if (!program) {
    why_not = "gnome-keyring-daemon is not installed";
    return nullptr;
  }
  std::unique_ptr<PrivateKeyring> k(new PrivateKeyring());
  k->home_ = std::make_unique<TempDir>();
  const TempDir& home = *k->home_;
  std::filesystem::create_directories(home / "runtime");
  // A runtime directory must be open to its owner alone (0700), whatever the umask left.
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  std::vector<std::string> args{"--foreground", "--components=secrets"};
  if (keyring == LoginKeyring::Unlocked) {
    std::filesystem::create_directories(home / "data/keyrings");
    // `default` names the default collection and login.keyring beside it is that collection. Both
    // lie under data because XDG_DATA_HOME points there, and are written before the daemon starts.
    home.write("data/keyrings/default", "login");
    home.write("data/keyrings/login.keyring",
               "[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n");
    args.push_back("--unlock");  // reads the (empty) password from standard input
  }
  // An entry without a value removes the variable from the child's environment, so the daemon does
  // not learn of the display the tests run on.
  k->daemon_ = std::make_unique<testing::BackgroundProcess>(
      *program, args,
      std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                                        {"HOME", home.path().string()},
                                                        {"XDG_DATA_HOME", (home / "data").string()},
                                                        {"XDG_CONFIG_HOME", (home / "config").string()},
                                                        {"XDG_CACHE_HOME", (home / "cache").string()},
                                                        {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                                        {"DISPLAY", std::nullopt},
                                                        {"WAYLAND_DISPLAY", std::nullopt}},
      home / "daemon.log");
  GDBusConnection* bus = connect_to_bus(bus_address);
  if (!bus || !k->daemon_->started()) {
    if (bus) g_object_unref(bus);
    why_not = "gnome-keyring-daemon could not be started";
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + kKeyringStartBound;
  bool registered = false;
  // The name is asked for first, so `registered` holds the latest answer whichever condition ends
  // the loop. Watching for an exit saves waiting out the 30 s for a daemon that has died.
  while (!(registered = has_owner(bus, "org.freedesktop.secrets")) && !k->daemon_->exited() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_object_unref(bus);
  if (!registered) {
    why_not = "gnome-keyring-daemon did not register the Secret Service: " + k->daemon_->log();
    return nullptr;
  }
  return k;
}

}  // namespace parlino::test
