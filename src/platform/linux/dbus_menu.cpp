#include "platform/linux/dbus_menu.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace parlino::platform::linux_desktop {
namespace {

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// "Control+Q" as dbusmenu writes a shortcut: one list of key names per chord.
GVariant* shortcut_variant(std::string_view text) {
  GVariantBuilder chord;
  g_variant_builder_init(&chord, G_VARIANT_TYPE("as"));
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t plus = text.find('+', start);
    const std::string key(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    g_variant_builder_add(&chord, "s", key.c_str());
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  GVariantBuilder chords;
  g_variant_builder_init(&chords, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&chords, g_variant_builder_end(&chord));
  return g_variant_builder_end(&chords);
}

}  // namespace

// Reports the "clicked" events of calls to Event (isvu) and EventGroup (a(isvu)) on the menu.
GDBusMessage* DbusMenu::watch_events(GDBusConnection*, GDBusMessage* message, int incoming, void* data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  auto& choices = **static_cast<std::shared_ptr<Choices>*>(data);
  const char* path = g_dbus_message_get_path(message);
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (!path || !interface || !member || !body || choices.path != path || std::string_view(interface) != kMenuInterface)
    return message;
  std::vector<int> clicked;
  auto note = [&](GVariant* event) {
    if (!g_variant_is_of_type(event, G_VARIANT_TYPE("(isvu)"))) return;
    gint32 id = 0;
    const gchar* kind = nullptr;
    g_variant_get_child(event, 0, "i", &id);
    g_variant_get_child(event, 1, "&s", &kind);
    if (kind && std::string_view(kind) == "clicked") clicked.push_back(id);
  };
  if (std::string_view(member) == "Event") {
    note(body);
  } else if (std::string_view(member) == "EventGroup" && g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
    GVariant* events = g_variant_get_child_value(body, 0);
    for (gsize i = 0; i < g_variant_n_children(events); ++i) {
      GVariant* event = g_variant_get_child_value(events, i);
      note(event);
      g_variant_unref(event);
    }
    g_variant_unref(events);
  }
  for (int id : clicked) {
    std::string chosen;
    {
      std::lock_guard lock(choices.mutex);
      if (auto it = choices.ids.find(id); it != choices.ids.end()) chosen = it->second;
    }
    if (!chosen.empty() && choices.on_choose) choices.on_choose(chosen);
  }
  return message;
}

DbusMenu::DbusMenu(GDBusConnection* bus, std::string object_path, std::function<void(std::string_view)> on_choose)
    : path_(std::move(object_path)),
      bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      choices_(std::make_shared<Choices>()),
      server_(dbusmenu_server_new(path_.c_str())) {
  choices_->path = path_;
  choices_->on_choose = std::move(on_choose);
  filter_ = g_dbus_connection_add_filter(
      bus_, watch_events, new std::shared_ptr<Choices>(choices_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Choices>*>(data); });
  set_entries({});
}

DbusMenu::~DbusMenu() {
  g_dbus_connection_remove_filter(bus_, filter_);
  g_object_unref(server_);
  if (root_) g_object_unref(root_);
  g_object_unref(bus_);
}

// GDBus has no query for a registered object: a second registration of the menu's interface at its
// path fails with EXISTS once the library has registered its own.
bool DbusMenu::served() const {
  static GDBusInterfaceInfo probe{-1, const_cast<gchar*>(kMenuInterface), nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  const guint id = g_dbus_connection_register_object(bus_, path_.c_str(), &probe, nullptr, nullptr, nullptr, &error);
  if (id) {
    g_dbus_connection_unregister_object(bus_, id);
    return false;
  }
  const bool exists = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS);
  g_error_free(error);
  return exists;
}

DbusmenuMenuitem* DbusMenu::build(const MenuEntry& entry, std::map<int, std::string>& ids) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (entry.kind == MenuEntry::Kind::Separator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    return item;
  }
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
  if (!entry.shortcut.empty())
    dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT, shortcut_variant(entry.shortcut));
  if (entry.kind == MenuEntry::Kind::Submenu) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (const auto& child : entry.children) {
      DbusmenuMenuitem* built = build(child, ids);
      dbusmenu_menuitem_child_append(item, built);
      g_object_unref(built);
    }
  } else {
    ids.emplace(dbusmenu_menuitem_get_id(item), entry.id);
  }
  return item;
}

void DbusMenu::set_entries(const std::vector<MenuEntry>& entries) {
  std::map<int, std::string> ids;
  DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
  for (const auto& entry : entries) {
    DbusmenuMenuitem* built = build(entry, ids);
    dbusmenu_menuitem_child_append(root, built);
    g_object_unref(built);
  }
  {
    std::lock_guard lock(choices_->mutex);
    choices_->ids = std::move(ids);
  }
  dbusmenu_server_set_root(server_, root);
  if (root_) g_object_unref(root_);
  root_ = root;
}

}  // namespace parlino::platform::linux_desktop
