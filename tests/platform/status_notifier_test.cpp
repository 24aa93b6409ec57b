// The status item as a StatusNotifierItem on a private session bus, with a stand-in for the
// panel's watcher. Each test runs itself again as a child on that bus (the menu library takes the
// process's session bus).
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <gio/gio.h>

#include "platform/linux/status_notifier.h"
#include "support/private_bus.h"
#include "support/process.h"

namespace parlino::platform {
namespace {

// Marks the child process. Only its presence is tested; without it the child would take the
// parent's branch and start yet another child.
constexpr const char* kChildVariable = "PARLINO_STATUS_NOTIFIER_CHILD";

// In the parent: runs the test `name` as a child on a private bus; false when it was skipped here.
void run_as_child(const std::string& name) {
  std::string why_not;
  auto bus = test::PrivateBus::start(why_not);
  // `GTEST_SKIP` returns from this helper only, so the tests return directly after calling it.
  if (!bus) GTEST_SKIP() << why_not;
  testing::ProcessOptions options;
  options.environment = {{kChildVariable, "1"}, {"DBUS_SESSION_BUS_ADDRESS", bus->address()}};
  // `/proc/self/exe` links to the running test binary. `name` must be spelled exactly as in the
  // `TEST` macro, since it forms the filter that selects the child's one test.
  const auto child = testing::run_process(std::filesystem::read_symlink("/proc/self/exe").string(),
                                          {"--gtest_filter=StatusNotifier." + name}, options);
  EXPECT_EQ(child.exit_status, 0) << child.standard_output << child.standard_error;
  // An exit status of 0 is not enough: a filter that matches no test, or a test that was skipped,
  // can end with 0 as well. The text proves that one test ran and passed.
  EXPECT_NE(child.standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << child.standard_output;
}

// What the item reported, with a bounded wait.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> chosen;
  std::vector<MouseButton> clicks;

  // `done` runs with the mutex held, so it may read `chosen` and `clicks` directly but must not
  // lock the mutex itself.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
};

// The callbacks keep a reference to `reports`, so it has to outlive the item; the tests declare it
// before the area and the item.
StatusItemOptions options_reporting_to(Reports& reports) {
  StatusItemOptions options;
  options.id = "parlino-tray";
  options.tooltip = "Parlino";
  // Two pixels: opaque and half covered; a template, so the colour is the panel's.
  options.icon = {.width = 2, .height = 1, .rgba = {0, 0, 0, 255, 10, 20, 30, 127}, .template_image = true};
  options.menu = {MenuEntry::item("dashboard", "Open Parlino"), MenuEntry::separator(), MenuEntry::item("exit", "Quit")};
  options.on_menu = [&reports](std::string_view id) {
    std::lock_guard lock(reports.mutex);
    // Stored as a string of its own, because the view need not stay valid after the callback
    // returns.
    reports.chosen.emplace_back(id);
    reports.changed.notify_all();
  };
  options.on_click = [&reports](MouseButton button) {
    std::lock_guard lock(reports.mutex);
    reports.clicks.push_back(button);
    reports.changed.notify_all();
  };
  return options;
}

// Reads one property as a panel does. The result is a reference the caller must release, or null
// when the call fails or takes longer than five seconds.
GVariant* property(GDBusConnection* panel, const std::string& item, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(panel, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // `Get` answers with the value boxed in a variant. This unpacks it and takes a new reference, so
  // the reply can be released before the value is used.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The menu's top-level entries as (id, label or "-" for a separator), from GetLayout.
std::vector<std::pair<int, std::string>> menu_layout(GDBusConnection* panel, const std::string& item) {
  // Asks from the root (id 0) with depth -1, which means all levels, and an empty name list, which
  // means all properties. The reply holds a revision and then the root as id, properties and
  // children.
  GVariant* reply = g_dbus_connection_call_sync(panel, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::vector<std::pair<int, std::string>> entries;
  // A failed call gives an empty list, which the size checks in the tests then report.
  if (!reply) return entries;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children travel as an array of variants, so each has to be unboxed before its id and
    // properties can be read.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    std::string shown = "-";
    // `&s` lends a pointer into `props`, so the text is copied before `props` is released. An
    // entry without a label, as a separator is, keeps the "-".
    if (g_variant_lookup(props, "label", "&s", &text)) shown = text;
    entries.emplace_back(id, shown);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

TEST(StatusNotifier, RegistersWithTheWatcherAndAnswersThePanel) {
  // Parent and child run the same test body. The parent only starts the child and judges its
  // outcome; the rest happens in the child.
  if (!std::getenv(kChildVariable)) return run_as_child("RegistersWithTheWatcherAndAnswersThePanel");
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The watcher must be on the bus before the item is created, because creation fails when no
  // watcher takes the item.
  auto watcher = test::FakeBusService::start(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                             test::kStatusWatcherXml);
  ASSERT_TRUE(watcher);
  Reports reports;
  linux_desktop::StatusNotifierArea area;
  auto item = area.create(options_reporting_to(reports));
  ASSERT_TRUE(item) << item.error().report();

  const auto registered = watcher->calls();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].method, "RegisterStatusNotifierItem");
  // The bus name holds the process id and the item's number. The process id is the child's own, as
  // the item lives in this process.
  const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  EXPECT_EQ(registered[0].args, fmt::format("('{}',)", name));

  GDBusConnection* panel = test::connect_to_bus(address);
  ASSERT_TRUE(panel);
  // The icon in network-order ARGB, painted white as a template.
  GVariant* pixmaps = property(panel, name, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  // `@ay` hands over the byte array as a variant. `data` points into it, so the bytes are compared
  // before `bytes` is released.
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  // Two pixels of four bytes, alpha first. RGBA 0, 0, 0, 255 becomes 255 and three times 255; 10,
  // 20, 30, 127 becomes 127 and three times 255. Alpha is kept while the colour is replaced by
  // white.
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + size),
            (std::vector<std::uint8_t>{255, 255, 255, 255, 127, 255, 255, 255}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  for (auto [key, expected] : {std::pair{"Id", "'parlino-tray'"}, std::pair{"Title", "'Parlino'"},
                               std::pair{"Menu", "objectpath '/MenuBar'"}, std::pair{"ItemIsMenu", "false"},
                               std::pair{"Status", "'Active'"}}) {
    GVariant* value = property(panel, name, key);
    ASSERT_TRUE(value) << key;
    // Printing with type annotations puts strings in quotes and marks an object path as such, so
    // the comparison also catches a `Menu` property sent as a plain string.
    gchar* text = g_variant_print(value, TRUE);
    EXPECT_EQ(std::string(text), expected) << key;
    g_free(text);
    g_variant_unref(value);
  }

  const auto layout = menu_layout(panel, name);
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout[0].second, "Open Parlino");
  EXPECT_EQ(layout[1].second, "-");
  EXPECT_EQ(layout[2].second, "Quit");
  // The click uses the id the layout gave for "Quit", as a panel would. What comes back to the
  // program is the entry's own id, "exit".
  test::call_on_bus(panel, name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                    fmt::format("({}, 'clicked', <0>, uint32 0)", layout[2].first).c_str());
  EXPECT_TRUE(reports.wait([&] { return reports.chosen == std::vector<std::string>{"exit"}; }));

  // Left click, middle click and the context menu, as the panel reports them.
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"})
    EXPECT_EQ(test::call_on_bus(panel, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, "(3, 4)"), "()");
  // The calls are made one after another, so the order of the clicks is compared too.
  EXPECT_TRUE(reports.wait([&] {
    return reports.clicks == std::vector<MouseButton>{MouseButton::Left, MouseButton::Middle, MouseButton::Right};
  }));

  // A new menu replaces the old one.
  ASSERT_TRUE((*item)->set_menu({MenuEntry::item("dashboard", "Parlino öffnen")}));
  const auto relabelled = menu_layout(panel, name);
  // One entry instead of three: the separator and "Quit" are gone, so the new menu was not merged
  // into the old one.
  ASSERT_EQ(relabelled.size(), 1u);
  EXPECT_EQ(relabelled[0].second, "Parlino öffnen");
  g_object_unref(panel);
}

TEST(StatusNotifier, WithoutAWatcherThereIsNoStatusArea) {
  if (!std::getenv(kChildVariable)) return run_as_child("WithoutAWatcherThereIsNoStatusArea");
  Reports reports;
  linux_desktop::StatusNotifierArea area;
  // The private bus of this child has no watcher on it. Creation must then report an error, not
  // hand out an item that no panel shows.
  auto item = area.create(options_reporting_to(reports));
  ASSERT_FALSE(item);
  EXPECT_NE(item.error().message().find("no status notifier watcher took the item"), std::string::npos)
      << item.error().message();
}

// Needs neither a bus nor a child process, since it only converts pixels.
TEST(StatusNotifier, TemplateIconsFollowTheColourScheme) {
  const StatusIcon icon{.width = 1, .height = 1, .rgba = {10, 20, 30, 40}, .template_image = true};
  EXPECT_EQ(linux_desktop::status_icon_argb(icon, false), (std::vector<std::uint8_t>{40, 255, 255, 255}));
  // The flag turns the template's colour from white to black; alpha stays 40 in both.
  EXPECT_EQ(linux_desktop::status_icon_argb(icon, true), (std::vector<std::uint8_t>{40, 0, 0, 0}));
  StatusIcon coloured = icon;
  coloured.template_image = false;
  // Without the template flag the colour scheme has no influence: 10, 20, 30, 40 is only reordered
  // to put alpha first.
  EXPECT_EQ(linux_desktop::status_icon_argb(coloured, true), (std::vector<std::uint8_t>{40, 10, 20, 30}));
}

}  // namespace
}  // namespace parlino::platform
