// The X11 keyboard's view of the session: logind's Active and LockedHint, read on a watcher thread
// from a stand-in logind on a private bus that serves as the system bus, which announces each
// change with PropertiesChanged as logind does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/linux/glib_loop.h"
#include "platform/linux/x11_keyboard.h"
#include "support/private_bus.h"
#include "support/scoped_env.h"
#include "support/thread_wakeups.h"

namespace parlino::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSessionXml = R"(<node><interface name="org.freedesktop.login1.Session">
  <property name="Active" type="b" access="read"/>
  <property name="LockedHint" type="b" access="read"/>
</interface></node>)";

// org.freedesktop.login1 with the caller's session: its two properties, announced when set, a count
// of the reads served, and a freeze that keeps every read waiting until it is lifted.
class FakeLogind {
 public:
  static std::unique_ptr<FakeLogind> start(const std::string& address) {
    auto fake = std::unique_ptr<FakeLogind>(new FakeLogind);
    bool ready = false;
    fake->loop_.run([&] {
      fake->connection_ = parlino::test::connect_to_bus(address);
      if (!fake->connection_ || !parlino::test::request_bus_name(fake->connection_, "org.freedesktop.login1", 4)) return;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
      if (!node) return;
      static const GDBusInterfaceVTable vtable{nullptr, &FakeLogind::get, nullptr, {}};
      fake->object_ = g_dbus_connection_register_object(fake->connection_, "/org/freedesktop/login1/session/auto",
                                                        node->interfaces[0], &vtable, fake.get(), nullptr, nullptr);
      g_dbus_node_info_unref(node);
      ready = fake->object_ != 0;
    });
    return ready ? std::move(fake) : nullptr;
  }
  ~FakeLogind() {
    freeze(false);
    loop_.run([this] {
      if (object_) g_dbus_connection_unregister_object(connection_, object_);
      if (connection_) {
        (void)g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
    });
  }

  void set(bool active, bool locked) {
    {
      std::lock_guard lock(mutex_);
      active_ = active;
      locked_ = locked;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    (void)g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1/session/auto",
                                        "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                        g_variant_new("(sa{sv}@as)", "org.freedesktop.login1.Session", &changed,
                                                      g_variant_new_strv(nullptr, 0)),
                                        nullptr);
  }
  void freeze(bool frozen) {
    {
      std::lock_guard lock(mutex_);
      frozen_ = frozen;
    }
    changed_.notify_all();
  }
  // Waits until a read has begun while frozen; false at the bound.
  bool wait_for_held_read(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return held_ > 0; });
  }
  // Waits until `count` property reads were served; false at the bound.
  bool wait_for_reads(int count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return served_ >= count; });
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  FakeLogind() = default;
  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                       gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    std::unique_lock lock(self->mutex_);
    if (self->frozen_) {
      ++self->held_;
      self->changed_.notify_all();
      self->changed_.wait_for(lock, 30s, [&] { return !self->frozen_; });
    }
    ++self->served_;
    self->changed_.notify_all();
    return g_variant_new_boolean(std::string_view(property) == "Active" ? self->active_ : self->locked_);
  }

  GlibLoopThread loop_{"fake-logind"};
  GDBusConnection* connection_ = nullptr;
  unsigned object_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool active_ = true, locked_ = false, frozen_ = false;
  int held_ = 0;
  int served_ = 0;
};

class LogindWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    bus_ = parlino::test::PrivateBus::start(why_not);
    if (!bus_) GTEST_SKIP() << "no private bus: " << why_not;
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
    logind_ = FakeLogind::start(bus_->address());
    ASSERT_TRUE(logind_) << "the stand-in could not take logind's name";
  }

  // Polls the keyboard's answer until it is `expected`; false at the bound.
  static bool becomes(X11Keyboard& keyboard, bool expected) {
    const auto until = Clock::now() + 10s;
    while (keyboard.session_active() != expected) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  parlino::test::ScopedEnv env_;
  std::unique_ptr<parlino::test::PrivateBus> bus_;
  std::unique_ptr<FakeLogind> logind_;  // after the bus: it goes first
};

TEST_F(LogindWatchTest, TheSessionStateFollowsLogindsActiveAndLockedHint) {
  X11Keyboard keyboard;
  EXPECT_TRUE(keyboard.session_active());
  struct Case {
    bool active, locked, expected;
  };
  for (const Case c : {Case{true, true, false}, Case{true, false, true}, Case{false, false, false}, Case{true, false, true}}) {
    logind_->set(c.active, c.locked);
    EXPECT_TRUE(becomes(keyboard, c.expected)) << "Active " << c.active << ", LockedHint " << c.locked;
  }
}

// The tap asks while keys wait under synchronous grabs: a logind that never answers must not hold it,
// and the keyboard still goes away within the call's own bound.
TEST_F(LogindWatchTest, AStalledLogindNeverHoldsTheAskerNorTheKeyboardsEnd) {
  auto keyboard = std::make_unique<X11Keyboard>();
  logind_->set(true, true);
  ASSERT_TRUE(becomes(*keyboard, false));
  logind_->freeze(true);
  logind_->set(true, true);
  ASSERT_TRUE(logind_->wait_for_held_read(10s)) << "the watcher did not read the announced change";

  auto slowest = Clock::duration::zero();
  for (int i = 0; i < 20; ++i) {
    const auto before = Clock::now();
    (void)keyboard->session_active();
    slowest = std::max(slowest, Clock::now() - before);
  }
  EXPECT_LT(slowest, 100ms) << "a read waited on D-Bus (each logind call may take 200 ms)";

  const auto before = Clock::now();
  keyboard.reset();
  EXPECT_LT(Clock::now() - before, 3s) << "the watcher was not stopped within its call's bound";
}

// Between changes the watcher sleeps: no read of its own while the session stays as it is. The
// watch starts with the first question and reads the session twice (as it starts and as it finds
// logind's name owned), then once for the announced change; each read asks for both properties. The
// count starts only once those reads were served: the session's new state may come from the first.
TEST_F(LogindWatchTest, AnUnchangingSessionLeavesTheWatcherAsleep) {
  X11Keyboard keyboard;
  EXPECT_TRUE(keyboard.session_active());
  ASSERT_TRUE(logind_->wait_for_reads(4, 10s)) << logind_->reads() << " reads as the watch started";
  logind_->set(true, true);
  ASSERT_TRUE(becomes(keyboard, false));
  ASSERT_TRUE(logind_->wait_for_reads(6, 10s)) << logind_->reads() << " reads after the change";
  const auto before = parlino::test::thread_wakeups("parlino-session-watch");
  ASSERT_TRUE(before) << "no watcher thread";
  std::this_thread::sleep_for(3s);
  EXPECT_LE(*parlino::test::thread_wakeups("parlino-session-watch"), *before + 1) << "the watcher woke on its own";
  EXPECT_EQ(logind_->reads(), 6) << "the watcher read the session on its own";
  logind_->set(true, false);
  EXPECT_TRUE(becomes(keyboard, true));
}

}  // namespace
}  // namespace parlino::platform::linux_desktop
