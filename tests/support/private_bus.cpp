#include "support/private_bus.h"

#include <condition_variable>

#include "platform/linux/glib_loop.h"

#include <signal.h>

#include <sstream>

#include <gio/gio.h>

#include "support/process.h"

namespace parlino::test {
namespace {

constexpr std::string_view kConfig = R"xml(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)xml";

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(std::string& why_not) {
  const auto daemon = testing::find_program("dbus-daemon");
  if (!daemon) {
    why_not = "dbus-daemon is not available";
    return nullptr;
  }
  auto dir = std::make_unique<TempDir>();
  std::string config(kConfig);
  // With unix:dir= the daemon picks a socket name inside the directory, so clients need the
  // address it prints, not this one. The 5 is the length of the placeholder.
  config.replace(config.find("@DIR@"), 5, dir->path().string());
  const auto config_file = dir->write("bus.conf", config);
  // With --fork the started command exits and the bus lives on in another process, so its pid has
  // to come from the output: the address is on the first line, the pid on the second.
  const auto started = testing::run_process(
      *daemon, {"--config-file=" + config_file.string(), "--fork", "--print-address=1", "--print-pid=1"});
  std::istringstream lines(started.standard_output);
  std::string address;
  pid_t pid = 0;
  std::getline(lines, address);
  lines >> pid;
  if (started.exit_status != 0 || address.empty() || pid <= 0) {
    why_not = "dbus-daemon did not start: " + started.standard_error;
    return nullptr;
  }
  return std::unique_ptr<PrivateBus>(new PrivateBus(std::move(dir), std::move(address), pid));
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  // kill() with 0 would signal the test's own process group, so 0 stands for already stopped.
  // Clearing the pid makes the destructor's call harmless after an explicit stop().
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  pid_ = 0;
}

GDBusConnection* connect_to_bus(const std::string& address) {
  // The message-bus flag makes GDBus say Hello to the daemon, which gives the connection its
  // unique name; the bus does not serve a client before that.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

bool request_bus_name(GDBusConnection* connection, const char* name, unsigned flags) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, flags),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // Any other answer gives false, including the one for a connection that already owns the name,
  // so asking twice succeeds only the first time.
  return result == 1;  // primary owner
}

struct FakeBusService::Impl {
  platform::linux_desktop::GlibLoopThread loop{"fake-bus-svc"};
  GDBusConnection* connection = nullptr;
  unsigned object = 0;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Call> calls;

  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gchar* args = g_variant_print(parameters, FALSE);
    {
      // Handler and test threads share the list, so the lock covers the append; it ends before
      // notify_all(), and a woken waiter can take the mutex at once.
      std::lock_guard lock(self->mutex);
      self->calls.push_back({sender ? sender : "", name, args});
    }
    g_free(args);
    self->changed.notify_all();
    // Answered last: a caller that has its reply can rely on the call being recorded. The null
    // value is sent as an empty tuple.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

std::unique_ptr<FakeBusService> FakeBusService::start(const std::string& address, const std::string& name,
                                                      const std::string& path, const std::string& introspection_xml) {
  auto impl = std::make_unique<Impl>();
  bool ready = false;
  // The lambda fills locals by reference and `ready` is read right after, so this needs run() to
  // return only once the lambda has finished.
  impl->loop.run([&] {
    impl->connection = connect_to_bus(address);
    if (!impl->connection || !request_bus_name(impl->connection, name.c_str(), 4)) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml.c_str(), nullptr);
    if (!node) return;
    static const GDBusInterfaceVTable vtable{Impl::method, nullptr, nullptr, {}};
    // Only the first interface of the XML is served. The handler gets the raw Impl pointer, which
    // stays valid when the unique_ptr moves into the service. GDBus keeps its own reference to the
    // interface description, so the node can be released below.
    impl->object = g_dbus_connection_register_object(impl->connection, path.c_str(), node->interfaces[0], &vtable,
                                                     impl.get(), nullptr, nullptr);
    g_dbus_node_info_unref(node);
    ready = impl->object != 0;
  });
  if (!ready) return nullptr;
  return std::unique_ptr<FakeBusService>(new FakeBusService(std::move(impl)));
}

FakeBusService::FakeBusService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeBusService::~FakeBusService() {
  // The object goes before its connection, and both before impl_ is destroyed, because the handler
  // works on the Impl.
  impl_->loop.run([this] {
    if (impl_->object) g_dbus_connection_unregister_object(impl_->connection, impl_->object);
    if (impl_->connection) {
      (void)g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
      g_object_unref(impl_->connection);
    }
  });
}

std::vector<FakeBusService::Call> FakeBusService::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

bool FakeBusService::wait_for_calls(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex);
  // The list only grows, so `count` is the total since start: after two recorded calls, waiting
  // for one more takes 3. Calls recorded before the wait count too.
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->calls.size() >= count; });
}

std::string call_on_bus(GDBusConnection* connection, const std::string& name, const std::string& path,
                        const char* interface, const char* method, const char* args_text) {
  GError* error = nullptr;
  // Without a given type the text decides it: a plain 5 becomes an int32, so a method that takes a
  // "u" needs "uint32 5". The text must be a tuple, even for one argument, as in "(5,)".
  GVariant* args = args_text ? g_variant_parse(nullptr, args_text, nullptr, nullptr, &error) : nullptr;
  if (args_text && !args) {
    std::string text = std::string("error: ") + error->message;
    g_error_free(error);
    return text;
  }
  GVariant* reply = g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface, method, args,
                                                nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  // A parsed value is not floating: the call took a reference of its own.
  if (args) g_variant_unref(args);
  if (!reply) {
    // Drops the "GDBus.Error:<name>: " prefix, leaving the peer's own message; local errors such
    // as a timeout have none.
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    std::string text = std::string("error: ") + error->message;
    g_error_free(error);
    return text;
  }
  gchar* printed = g_variant_print(reply, FALSE);
  std::string text(printed);
  g_free(printed);
  g_variant_unref(reply);
  return text;
}

}  // namespace parlino::test
