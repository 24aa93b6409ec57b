// The desktop file reveal against a private session bus: a FileManager1 stand-in owned by the test
// receives ShowItems; without one, an `xdg-open` of the test's own on PATH receives the folder.
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include <gtest/gtest.h>

#include "platform/linux/file_reveal.h"
#include "support/private_bus.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::platform::linux_desktop {
namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";
// GDBus checks incoming calls against this description before it hands them on, so on_call can
// unpack an array of strings and a string without testing the types itself.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>)xml";

// Owns the file manager's name and records the URIs of every ShowItems, answering from a thread of
// its own so that the reveal's blocking call is answered.
class FileManagerStandIn {
 public:
  // Returns only once the serving thread has taken the name or failed to, so a test that sees ok()
  // can reveal at once. The promise moves into the thread's lambda, which keeps it alive while
  // serve holds a reference to it.
  explicit FileManagerStandIn(const std::string& address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, ready = std::move(ready)]() mutable { serve(address, ready); });
    ok_ = started.get();
  }
  ~FileManagerStandIn() {
    // The quit is queued as a source on the serving thread's context. Called directly, it could
    // come between the promise being set and g_main_loop_run, and the loop would then run on for
    // good; a queued source waits until the loop runs.
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
                          loop_);
    // serve uses the members until it returns, so they must outlive the thread.
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers an object's calls to the context that is the thread's default when the object
    // is registered, so this push has to come before the registration below.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    connection_ = test::connect_to_bus(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&FileManagerStandIn::on_call, nullptr, nullptr, {}};
    guint object = 0;
    if (connection_ && node)
      object = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    // The name is requested last, so whoever sees it owned finds the object in place. Without a
    // connection or a parsed description object stays 0, and the request is not made at all.
    ready.set_value(object != 0 && test::request_bus_name(connection_, kName, 4u));
    g_main_loop_run(loop_);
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

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<FileManagerStandIn*>(self_pointer);
    GVariant* uris = nullptr;
    const gchar* startup = nullptr;
    // "@as" gives a new reference, released below, while "&s" only points into parameters and must
    // not be freed.
    g_variant_get(parameters, "(@as&s)", &uris, &startup);
    std::vector<std::string> call;
    GVariantIter it;
    g_variant_iter_init(&it, uris);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(&it, "&s", &uri)) call.emplace_back(uri);
    g_variant_unref(uris);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    // The reply goes out after the call is recorded, so calls() already holds it when the caller's
    // blocking call returns. Null stands for an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  std::thread thread_;
  bool ok_ = false;
  // The serving thread sets these three before it fulfils the promise, and the constructor waits
  // for that, so the destructor can read them without the mutex.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

class DesktopFileRevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    bus_ = test::PrivateBus::start(why_not);
    if (!bus_) GTEST_SKIP() << why_not;
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    std::filesystem::create_directories(dir_.path() / "recordings");
    // The space in the name lets the test see that the URI is escaped.
    file_ = dir_.path() / "recordings" / "take one.wav";
    std::ofstream(file_) << "RIFF";
  }

  test::ScopedEnv env_;
  std::unique_ptr<test::PrivateBus> bus_;
  test::TempDir dir_;
  std::filesystem::path file_;
};

TEST_F(DesktopFileRevealTest, TheFileManagerGetsTheFilesUri) {
  FileManagerStandIn manager(bus_->address());
  ASSERT_TRUE(manager.ok());
  DesktopFileReveal reveal;
  auto shown = reveal.reveal(file_);
  ASSERT_TRUE(shown) << shown.error().report();
  const auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Only the space is written escaped, as %20. The folder is compared as it stands, which holds as
  // long as the temporary path has no character that a URI escapes.
  EXPECT_EQ(calls[0], std::vector<std::string>{"file://" + (dir_.path() / "recordings").string() + "/take%20one.wav"});
}

TEST_F(DesktopFileRevealTest, WithoutAFileManagerXdgOpenGetsTheFolder) {
  // An xdg-open of our own first on PATH writes its arguments where the test reads them.
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto out = dir_.path() / "opened.txt";
  {
    // The inner scope closes the stream before the script is run: Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream script(bin / "xdg-open");
    // The arguments go to a .tmp file that is then renamed, so once opened.txt exists it is
    // complete. Each argument has its own line, and the first line is thus the first argument.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << ".tmp' && mv '" << out.string() << ".tmp' '"
           << out.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The rest of PATH is kept because the script itself needs mv.
  env_.set("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));

  DesktopFileReveal reveal;
  auto shown = reveal.reveal(file_);
  ASSERT_TRUE(shown) << shown.error().report();
  // The child is not waited for by the reveal; the test waits for its output with a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(out));
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, (dir_.path() / "recordings").string());

  // PATH now names only a folder that does not exist, so with no file manager on the bus either,
  // the reveal has nothing left to start and must report an error.
  env_.set("PATH", bin.string() + "/missing");
  auto refused = reveal.reveal(file_);
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace parlino::platform::linux_desktop
