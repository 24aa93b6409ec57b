// Application menus on a private session bus with a stand-in registrar. Each test runs itself again
// as a child on that bus (the menu library takes the process's session bus).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <gio/gio.h>

#include "platform/linux/app_menu.h"
#include "support/private_bus.h"
#include "support/process.h"

namespace parlino::platform {
namespace {

constexpr const char* kChildVariable = "PARLINO_APP_MENU_CHILD";

void run_menu_child(const std::string& name) {
  std::string why_not;
  auto bus = test::PrivateBus::start(why_not);
  if (!bus) GTEST_SKIP() << why_not;
  testing::ProcessOptions options;
  options.environment = {{kChildVariable, "1"}, {"DBUS_SESSION_BUS_ADDRESS", bus->address()}};
  const auto child = testing::run_process(std::filesystem::read_symlink("/proc/self/exe").string(),
                                          {"--gtest_filter=AppMenuRegistrar." + name}, options);
  EXPECT_EQ(child.exit_status, 0) << child.standard_output << child.standard_error;
  EXPECT_NE(child.standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << child.standard_output;
}

// The labels of the submenu at `index` of the exported menu bar, from GetLayout.
std::vector<std::string> submenu_labels(GDBusConnection* desktop, const std::string& owner, const std::string& path,
                                        gsize index) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(desktop, owner.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  std::vector<std::string> labels;
  if (!reply) {
    ADD_FAILURE() << "GetLayout on " << path << " failed: " << error->message;
    g_error_free(error);
    return labels;
  }
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* menus = g_variant_get_child_value(root, 2);
  if (index < g_variant_n_children(menus)) {
    GVariant* boxed = g_variant_get_child_value(menus, index);
    GVariant* menu = g_variant_get_variant(boxed);
    GVariant* children = g_variant_get_child_value(menu, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed_child = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed_child);
      g_variant_unref(boxed_child);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* text = nullptr;
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      labels.push_back(g_variant_lookup(props, "label", "&s", &text) ? fmt::format("{}:{}", id, text) : "-");
      g_variant_unref(props);
      g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(menu);
    g_variant_unref(boxed);
  }
  g_variant_unref(menus);
  g_variant_unref(root);
  g_variant_unref(reply);
  return labels;
}

TEST(AppMenuRegistrar, ExportsTheMenuForTheWindowAndReportsChoices) {
  if (!std::getenv(kChildVariable)) return run_menu_child("ExportsTheMenuForTheWindowAndReportsChoices");
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  auto registrar = test::FakeBusService::start(address, "com.canonical.AppMenu.Registrar",
                                               "/com/canonical/AppMenu/Registrar", test::kMenuRegistrarXml);
  ASSERT_TRUE(registrar);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> chosen;
  linux_desktop::AppMenuRegistrarHost host;
  MenuBar bar = MenuBar::default_for("Parlino");
  auto exported = host.export_menu(0x4200007, bar, [&](std::string_view id) {
    std::lock_guard lock(mutex);
    chosen.emplace_back(id);
    changed.notify_all();
  });
  ASSERT_TRUE(exported) << exported.error().report();
  const auto calls = registrar->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "RegisterWindow");
  const std::string path = "/com/canonical/menu/4200007";
  EXPECT_EQ(calls[0].args, fmt::format("(69206023, '{}')", path));

  GDBusConnection* desktop = test::connect_to_bus(address);
  ASSERT_TRUE(desktop);
  const auto window_menu = submenu_labels(desktop, calls[0].sender, path, 4);
  ASSERT_EQ(window_menu.size(), 2u);
  EXPECT_TRUE(window_menu[1].ends_with(":Zoom")) << window_menu[1];
  const int zoom = std::stoi(window_menu[1]);
  test::call_on_bus(desktop, calls[0].sender, path, "com.canonical.dbusmenu", "Event",
                    fmt::format("({}, 'clicked', <0>, uint32 0)", zoom).c_str());
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, std::vector<std::string>{std::string(kStandardZoomId)});
  }

  // A relabelled menu bar replaces the exported one.
  bar.menus[4].children[1].label = "Zoomen";
  ASSERT_TRUE((*exported)->update(bar));
  EXPECT_TRUE(submenu_labels(desktop, calls[0].sender, path, 4).at(1).ends_with(":Zoomen"));
  exported->reset();
  EXPECT_TRUE(registrar->wait_for_calls(2));
  EXPECT_EQ(registrar->calls().at(1).method, "UnregisterWindow");
  g_object_unref(desktop);
}

TEST(AppMenuRegistrar, WithoutARegistrarThereIsNoApplicationMenu) {
  if (!std::getenv(kChildVariable)) return run_menu_child("WithoutARegistrarThereIsNoApplicationMenu");
  linux_desktop::AppMenuRegistrarHost host;
  auto exported = host.export_menu(0x4200007, MenuBar::default_for("Parlino"), [](std::string_view) {});
  ASSERT_FALSE(exported);
  EXPECT_NE(exported.error().message().find("no application menu registrar took the menu"), std::string::npos)
      << exported.error().message();
  EXPECT_FALSE(host.export_menu(0, MenuBar::default_for("Parlino"), [](std::string_view) {}));
}

}  // namespace
}  // namespace parlino::platform
