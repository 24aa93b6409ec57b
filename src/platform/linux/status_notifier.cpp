/*
 * Puts an icon with a menu into the desktop panel by serving an object on the session bus.
 * StatusNotifierArea::create() runs NotifierItem::show() on the GLib loop thread; it connects,
 * exports the object, serves the menu, asks for a bus name and registers with the watcher last,
 * because a panel may start reading properties from that moment. Panel calls then arrive in
 * call_method() and get_property(), which work from the options and pixels kept in the item.
 * withdraw() undoes whatever show() got done and serves both a failed start and the destructor.
 */
#include "platform/linux/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>
#include <optional>

#include "platform/installed.h"
#include "platform/linux/dbus_menu.h"
#include "platform/linux/glib_handles.h"
#include "platform/linux/glib_loop.h"

namespace parlino::platform {
namespace {

// Limits one blocking bus call, and separately the wait for the menu. show() makes several such
// steps in a row, so create() can take longer than this on a slow bus.
constexpr int kCallMs = 2000;
// The answer to this call decides nothing but the paint of a template icon, and a time-out counts
// as no preference for light.
constexpr int kPortalCallMs = 500;
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this description before it calls the
// handlers, so names and signatures here must agree with call_method() and get_property().
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>)xml";

// A function-local static is built on first use, so the order in which other statics are
// initialised does not matter.
Installed<StatusArea>& installed_area() {
  static Installed<StatusArea> area(
      []() -> std::shared_ptr<StatusArea> { return std::make_shared<linux_desktop::StatusNotifierArea>(); });
  return area;
}

// Edits `error` in place, which must not be null: "GDBus.Error:org.example.Failed: no room"
// becomes "no room". Local errors, such as a time-out, carry no such prefix and stay as they are.
std::string remote_message(GError* error) {
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return error->message;
}

// Whether the desktop portal says the user prefers a light colour scheme.
bool prefers_light_scheme(GDBusConnection* bus) {
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalCallMs, nullptr, nullptr);
  // No portal, no such setting and a time-out all end here and read as "not light", which gives a
  // template icon white paint.
  if (!answer) return false;
  GVariant* value = g_variant_get_child_value(answer, 0);
  g_variant_unref(answer);
  // Older portals wrap the value in one more variant.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    // g_variant_get_variant() returns a new reference, so the wrapper can be released before
    // moving inwards. A reply of a variant in a variant holding uint32 2 takes two rounds and
    // leaves the uint32.
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  // 2 is the portal's value for "prefer light". The type is tested first because
  // g_variant_get_uint32() must not be called on another type.
  const bool light = value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 2;
  if (value) g_variant_unref(value);
  return light;
}

GVariant* pixmaps(int width, int height, const std::vector<std::uint8_t>& argb) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // Without pixels the result is an empty array, not an array with one empty picture. The bytes
  // are copied into the variant, so `argb` need not outlive the call.
  if (!argb.empty())
    g_variant_builder_add(&list, "(ii@ay)", width, height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  return g_variant_builder_end(&list);
}

// One icon in the panel. Its bus state is touched on the loop thread, and the exported object
// holds a plain pointer to it, so the object has to be unregistered before the item goes away.
class NotifierItem final : public StatusItem {
 public:
  NotifierItem(std::shared_ptr<linux_desktop::GlibLoopThread> loop, StatusItemOptions options)
      : loop_(std::move(loop)), options_(std::move(options)) {}
  ~NotifierItem() override {
    // The members are destroyed right after this body, so the destructor relies on run() returning
    // when withdraw() is done.
    loop_->run([this] { withdraw(); });
  }

  const std::string& id() const override { return options_.id; }

  Result<void> set_menu(std::vector<MenuEntry> menu) override {
    // Needs the menu_ that show() makes; create() hands out an item only after show() has
    // succeeded. `menu` is captured by reference, so this too relies on run() waiting.
    loop_->run([&] { menu_->set_entries(menu); });
    return {};
  }

  // On the loop thread.
  Result<void> show() {
    // GLib wants a null error pointer at the start of a call. One variable can serve all the calls
    // below because a step that sets it also returns, and `error` has taken ownership by then.
    GError* raw = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    linux_desktop::ErrorPtr error(raw);
    if (!bus_) return fail(fmt::format("the session bus is unavailable: {}", error->message));
    g_dbus_connection_set_exit_on_close(bus_, FALSE);  // the bus going away does not end the program

    // The colour preference is read once here, so the pixels stay as they are for the life of the
    // item.
    argb_ = linux_desktop::status_icon_argb(options_.icon, prefers_light_scheme(bus_));
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable{call_method, get_property, nullptr, {}};
    // GDBus delivers the calls for this object in the main context of the thread that registers
    // it, which is why show() must run on the loop thread. The connection keeps its own reference
    // to the interface description, so the node can be released next.
    object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this, nullptr, &raw);
    g_dbus_node_info_unref(node);
    error.reset(raw);
    if (!object_id_) return fail(fmt::format("the status item could not be exported: {}", error->message));

    // The callback is copied into the lambda, so the menu does not reach back into the item for
    // it.
    menu_ = std::make_unique<linux_desktop::DbusMenu>(bus_, kMenuPath, [on_menu = options_.on_menu](std::string_view id) {
      if (on_menu) on_menu(id);
    });
    menu_->set_entries(options_.menu);
    // Dispatches loop events while it waits, since simply blocking this thread would also hold up
    // the events that report the menu as served.
    if (!loop_->dispatch_until([&] { return menu_->served(); }, std::chrono::milliseconds(kCallMs)))
      return fail(fmt::format("the status item's menu at {} was not served on the session bus", kMenuPath));

    static std::atomic<unsigned> serial{0};
    // The process id and a counter keep names apart between processes and between items of one
    // process: process 4321 uses org.kde.StatusNotifierItem-4321-1, then -2. A failed attempt uses
    // up its number.
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++serial);
    linux_desktop::VariantPtr owned(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kCallMs, nullptr, &raw));
    error.reset(raw);
    if (!owned) return fail(fmt::format("the status item's bus name was refused: {}", remote_message(error.get())));
    name_owned_ = true;

    // A missing watcher is not started by this call but makes it fail, and then create() fails
    // too.
    linux_desktop::VariantPtr registered(g_dbus_connection_call_sync(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs, nullptr, &raw));
    error.reset(raw);
    if (!registered) return fail(fmt::format("no status notifier watcher took the item: {}", remote_message(error.get())));
    return {};
  }

  // On the loop thread: everything show() made, in reverse.
  void withdraw() {
    // Each step tests and then resets its own state, so this works after a show() that stopped
    // halfway, and a second call does nothing. The release is sent without waiting for an answer.
    // The connection goes last because the steps before it use it.
    if (name_owned_)
      g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                             kCallMs, nullptr, nullptr, nullptr);
    name_owned_ = false;
    menu_.reset();
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    object_id_ = 0;
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
  }

 private:
  static void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotifierItem*>(data);
    const std::string_view name(method);
    std::optional<MouseButton> button;
    if (name == "Activate") button = MouseButton::Left;
    else if (name == "SecondaryActivate") button = MouseButton::Middle;
    else if (name == "ContextMenu") button = MouseButton::Right;
    // Every method is answered, Scroll included, though it maps to no button. The reply goes
    // first, so the panel does not wait for the click handler, which runs on the loop thread.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (button && self->options_.on_click) self->options_.on_click(*button);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError** error, gpointer data) {
    auto* self = static_cast<NotifierItem*>(data);
    const std::string_view name(property);
    const int w = self->options_.icon.width, h = self->options_.icon.height;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->options_.id.c_str());
    if (name == "Title") return g_variant_new_string(self->options_.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps(w, h, self->argb_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(0, 0, {});
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
      return g_variant_new_string("");
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(0, 0, {}), self->options_.tooltip.c_str(), "");
    // False tells the panel that the item handles activation itself, so a left click can arrive as
    // Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // GDBus requires an error to be set whenever a property getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  std::shared_ptr<linux_desktop::GlibLoopThread> loop_;
  StatusItemOptions options_;
  GDBusConnection* bus_ = nullptr;
  unsigned object_id_ = 0;
  bool name_owned_ = false;
  std::string bus_name_;
  std::vector<std::uint8_t> argb_;
  std::unique_ptr<linux_desktop::DbusMenu> menu_;
};

}  // namespace

std::shared_ptr<StatusArea> status_area() { return installed_area().get(); }
void install_status_area(std::shared_ptr<StatusArea> area) { installed_area().install(std::move(area)); }

namespace linux_desktop {

std::vector<std::uint8_t> status_icon_argb(const StatusIcon& icon, bool light_scheme) {
  const std::uint8_t paint = light_scheme ? 0 : 255;
  std::vector<std::uint8_t> argb(icon.rgba.size());
  // The alpha byte moves from last to first: (10, 20, 30, 128) becomes (128, 10, 20, 30), or (128,
  // 255, 255, 255) for a template icon on a dark scheme. Writing single bytes gives the same order
  // on any processor. An incomplete pixel at the end is left as zeros.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    for (std::size_t c = 0; c < 3; ++c) argb[i + 1 + c] = icon.template_image ? paint : icon.rgba[i + c];
  }
  return argb;
}

// The items share this loop and hold it by shared_ptr, so it keeps running for an item that
// outlives the area.
StatusNotifierArea::StatusNotifierArea() : loop_(std::make_shared<GlibLoopThread>("parlino-tray-bus")) {}
StatusNotifierArea::~StatusNotifierArea() = default;

Result<std::shared_ptr<StatusItem>> StatusNotifierArea::create(StatusItemOptions options) {
  auto item = std::make_shared<NotifierItem>(loop_, std::move(options));
  Result<void> shown;
  loop_->run([&] {
    shown = item->show();
    // Cleans up on the same thread right after the failure. The destructor of the item calls
    // withdraw() again and finds nothing left to do.
    if (!shown) item->withdraw();
  });
  if (!shown) return fail(std::move(shown.error()));
  return std::shared_ptr<StatusItem>(std::move(item));
}

}  // namespace linux_desktop
}  // namespace parlino::platform
