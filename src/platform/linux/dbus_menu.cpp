#include "platform/linux/dbus_menu.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace parlino::platform::linux_desktop {
namespace {

constexpr const char* kIdKey = "parlino-menu-id";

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

DbusMenu::DbusMenu(std::string object_path, std::function<void(std::string_view)> on_choose)
    : path_(std::move(object_path)), on_choose_(std::move(on_choose)), server_(dbusmenu_server_new(path_.c_str())) {
  set_entries({});
}

DbusMenu::~DbusMenu() {
  g_object_unref(server_);
  if (root_) g_object_unref(root_);
}

void DbusMenu::activated(DbusmenuMenuitem* item, unsigned, void* self) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  auto* menu = static_cast<DbusMenu*>(self);
  if (id && menu->on_choose_) menu->on_choose_(id);
}

DbusmenuMenuitem* DbusMenu::build(const MenuEntry& entry) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (entry.kind == MenuEntry::Kind::Separator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    return item;
  }
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
  if (!entry.shortcut.empty())
    dbusmenu_menuitem_property_set_variant(item, DBUSMENU_MENUITEM_PROP_SHORTCUT, shortcut_variant(entry.shortcut));
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
  if (entry.kind == MenuEntry::Kind::Submenu) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (const auto& child : entry.children) {
      DbusmenuMenuitem* built = build(child);
      dbusmenu_menuitem_child_append(item, built);
      g_object_unref(built);
    }
  } else {
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(activated), this);
  }
  return item;
}

void DbusMenu::set_entries(const std::vector<MenuEntry>& entries) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
  for (const auto& entry : entries) {
    DbusmenuMenuitem* built = build(entry);
    dbusmenu_menuitem_child_append(root, built);
    g_object_unref(built);
  }
  dbusmenu_server_set_root(server_, root);
  if (root_) g_object_unref(root_);
  root_ = root;
}

}  // namespace parlino::platform::linux_desktop
