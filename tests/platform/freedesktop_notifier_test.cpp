// The freedesktop notifier against a private session bus on which the test itself is the
// notification service.
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include <gtest/gtest.h>

#include "platform/linux/notifier.h"
#include "support/private_bus.h"
#include "support/scoped_env.h"

namespace parlino::platform::linux_desktop {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The description fixes Notify's signature as susssasa{sv}i with a u in return. GDBus turns away
// calls that do not fit it, so the format string in on_call has to change together with this text.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Holds copies of the texts, since the strings in a message live only as long as the message. Of
// the actions and hints just the number is kept.
struct Received {
  std::string app_name;
  guint32 replaces_id = 0;
  std::string icon, summary, body;
  gsize actions = 0, hints = 0;
  gint32 expire_timeout = 0;
};

// Owns the service's name on its own connection and answers Notify from a thread of its own, so
// that the notifier's blocking call can be answered. With a refusal it answers that error instead.
class NotificationService {
 public:
  // The refusal is in place before the thread starts and does not change afterwards, so on_call
  // reads it without the lock. The constructor waits until the name is owned or the attempt has
  // failed.
  NotificationService(const std::string& address, std::optional<std::string> refusal) : refusal_(std::move(refusal)) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, ready = std::move(ready)]() mutable { serve(address, ready); });
    ok_ = started.get();
  }
  ~NotificationService() {
    // Without the name there is nothing to release, and connection_ may be null.
    if (ok_) {
      // Released before the connection goes, so the next service can own the name at once.
      GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kName),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    // Posted to the serving thread and not called from here, so a quit that arrives before the
    // loop has started is kept until it runs.
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                          loop_);
    thread_.join();
  }

  bool ok() const { return ok_; }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // Must precede the registration: calls are delivered to the context that is the thread's
    // default at that moment, and only the loop of this thread runs this one.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    connection_ = test::connect_to_bus(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&NotificationService::on_call, nullptr, nullptr, {}};
    guint object = 0;
    if (connection_ && node)
      object = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    ready.set_value(object != 0 && test::request_bus_name(connection_, kName, 4u));  // 4: do not queue
    g_main_loop_run(loop_);
    // The object is withdrawn while its connection still exists, and the context is popped on the
    // thread that pushed it before its last reference here goes.
    if (object) g_dbus_connection_unregister_object(connection_, object);
    if (node) g_dbus_node_info_unref(node);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<NotificationService*>(self_pointer);
    Received r;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariant *actions = nullptr, *hints = nullptr;
    // "&s" borrows a string from parameters, "@" takes a new reference that is released below, and
    // the integers are written straight into r.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &r.replaces_id, &icon, &summary, &body, &actions, &hints,
                  &r.expire_timeout);
    r.app_name = app, r.icon = icon, r.summary = summary, r.body = body;
    r.actions = g_variant_n_children(actions), r.hints = g_variant_n_children(hints);
    g_variant_unref(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lock(self->mutex_);
      self->received_.push_back(std::move(r));
    }
    // The refusal comes after the call was recorded, so a refused notification still counts in
    // received(). The word "unexpected" is sent only for another method when no refusal is set.
    if (std::string_view(method) != "Notify" || self->refusal_)
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                        self->refusal_.value_or("unexpected").c_str());
    // The value must be a tuple of one unsigned integer, as the description declares it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  std::optional<std::string> refusal_;
  std::thread thread_;
  bool ok_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Guards received_, which the serving thread fills while the test's thread copies it; mutable
  // because received() is const.
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// Each test has a private bus as its session bus; the notifier opens its connection when first used.
class FreedesktopNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    bus_ = start_session_bus(why_not);
    if (!bus_) GTEST_SKIP() << why_not;
  }

  // Also called in the middle of a test to put a second bus in place of the first. The variable
  // changes only if the new bus started; otherwise the result is null and why_not tells the
  // reason.
  std::unique_ptr<test::PrivateBus> start_session_bus(std::string& why_not) {
    auto bus = test::PrivateBus::start(why_not);
    if (bus) env_.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    return bus;
  }

  test::ScopedEnv env_;
  std::unique_ptr<test::PrivateBus> bus_;
};

TEST_F(FreedesktopNotifierTest, ShowsTheNotificationAsTheApplication) {
  NotificationService service(bus_->address(), std::nullopt);
  ASSERT_TRUE(service.ok());
  FreedesktopNotifier notifier("Parlino Dev");
  auto shown = notifier.notify("Dictation saved ✓", "12 words");
  ASSERT_TRUE(shown) << shown.error().report();
  ASSERT_TRUE(notifier.notify("Title only", ""));

  // No waiting is needed: the service records each call before it answers, and notify has returned
  // with success twice.
  const auto received = service.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].app_name, "Parlino Dev");
  EXPECT_EQ(received[0].summary, "Dictation saved ✓");
  EXPECT_EQ(received[0].body, "12 words");
  EXPECT_EQ(received[0].replaces_id, 0u);  // a new notification each time
  EXPECT_EQ(received[0].icon, "");
  // Both counts are unsigned, so a sum of 0 means that each is 0.
  EXPECT_EQ(received[0].actions + received[0].hints, 0u);
  EXPECT_EQ(received[0].expire_timeout, -1);  // the service's default
  EXPECT_EQ(received[1].summary, "Title only");
  EXPECT_EQ(received[1].body, "");
}

TEST_F(FreedesktopNotifierTest, ASessionBusThatWentAwayIsReplacedAtTheNextNotification) {
  FreedesktopNotifier notifier("Parlino");
  {
    // The service lives in a scope of its own, since its destructor still calls the bus that is
    // stopped below.
    NotificationService service(bus_->address(), std::nullopt);
    ASSERT_TRUE(service.ok());
    ASSERT_TRUE(notifier.notify("First", ""));
  }
  // A connection of the test's own sees the bus go: the daemon has then closed every connection.
  GDBusConnection* watcher = test::connect_to_bus(bus_->address());
  ASSERT_TRUE(watcher);
  // With exit-on-close set, GDBus would end the whole test process when the bus goes.
  g_dbus_connection_set_exit_on_close(watcher, FALSE);
  bus_->stop();
  bool late = false;
  // The iteration below blocks until a source is ready, so this timeout both wakes it and ends the
  // wait after 30 seconds.
  const guint bound = g_timeout_add_seconds(30, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &late);
  while (!g_dbus_connection_is_closed(watcher) && !late) g_main_context_iteration(nullptr, TRUE);
  // A timeout that has fired has removed itself, and removing it again would be an error.
  if (!late) g_source_remove(bound);
  g_object_unref(watcher);
  ASSERT_FALSE(late) << "the bus did not stop";

  EXPECT_FALSE(notifier.notify("Lost", ""));  // and the process goes on
  std::string why_not;
  // Points the session bus variable to the new bus while the notifier stays the same object. Being
  // declared before the service, the bus also outlives it, and the service can release its name on
  // the way out.
  auto next = start_session_bus(why_not);
  ASSERT_TRUE(next) << why_not;
  NotificationService service(next->address(), std::nullopt);
  ASSERT_TRUE(service.ok());
  auto shown = notifier.notify("Second", "");
  ASSERT_TRUE(shown) << shown.error().report();
  // Exactly one call: "Lost" was not kept and sent later.
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(service.received()[0].summary, "Second");
}

TEST_F(FreedesktopNotifierTest, ARefusalOrAMissingServiceIsAnError) {
  FreedesktopNotifier notifier("Parlino");
  {
    // When this scope ends the name is released but the bus runs on, so the next notification
    // meets a bus on which nobody owns the service.
    NotificationService service(bus_->address(), "too many notifications");
    ASSERT_TRUE(service.ok());
    auto refused = notifier.notify("Title", "Body");
    ASSERT_FALSE(refused);
    // The message ends in the service's own words, without the D-Bus error name.
    EXPECT_EQ(refused.error().message(), "the notification could not be shown: too many notifications");
    EXPECT_EQ(service.received().size(), 1u);
  }
  auto missing = notifier.notify("Title", "Body");
  ASSERT_FALSE(missing);
  // Only the beginning is compared, as the rest is not the test's own text here.
  EXPECT_TRUE(missing.error().message().starts_with("the notification could not be shown: ")) << missing.error().message();
}

TEST_F(FreedesktopNotifierTest, TextsThatAreNotUtf8AreRefusedBeforeTheBus) {
  NotificationService service(bus_->address(), std::nullopt);
  ASSERT_TRUE(service.ok());
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so the title is not UTF-8.
  // The body is given its length of 3 because a view made from the literal alone would end before
  // the NUL, as plain "a".
  for (auto [title, body] : {std::pair<std::string_view, std::string_view>{"\xC3\x28", ""},
                             {"Title", std::string_view("a\0b", 3)}}) {
    auto refused = FreedesktopNotifier("Parlino").notify(title, body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the notification's texts must be UTF-8 without NUL bytes");
  }
  // The application's name is checked as well: 0xFF occurs nowhere in UTF-8.
  EXPECT_FALSE(FreedesktopNotifier("\xFF").notify("Title", "Body"));
  // The service was running all along, so an empty list shows that the texts were refused before
  // anything was sent.
  EXPECT_TRUE(service.received().empty());
}

}  // namespace
}  // namespace parlino::platform::linux_desktop
