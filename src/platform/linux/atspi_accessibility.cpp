#include "platform/linux/atspi_accessibility.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/glib_handles.h"

namespace parlino::platform::linux_desktop {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr std::chrono::milliseconds kCallLimit{50};
constexpr int kMaxWindowsScanned = 256;
constexpr int kMaxAncestors = 64;
constexpr int kMaxFocusSearch = 512;

// Role and state numbers of the AT-SPI specification.
enum Role : std::uint32_t {
  kRoleCheckBox = 7, kRoleCheckMenuItem = 8, kRoleIcon = 26, kRoleImage = 27, kRoleMenu = 33, kRoleMenuItem = 35,
  kRolePopupMenu = 41, kRoleProgressBar = 42, kRolePushButton = 43, kRoleRadioButton = 44, kRoleRadioMenuItem = 45,
  kRoleScrollBar = 48, kRoleSlider = 51, kRoleToggleButton = 62, kRoleToolBar = 63, kRoleLink = 88,
  kRoleLevelBar = 103,
  kRoleComboBox = 11, kRoleDialog = 16, kRoleFiller = 20, kRoleFrame = 23, kRoleLabel = 29, kRoleList = 31,
  kRolePageTabList = 38, kRolePanel = 39, kRolePasswordText = 40, kRoleScrollPane = 49, kRoleSplitPane = 53,
  kRoleTable = 55, kRoleTableCell = 56, kRoleText = 61, kRoleTree = 65, kRoleViewport = 68, kRoleWindow = 69,
  kRoleParagraph = 73, kRoleApplication = 75, kRoleEntry = 79, kRoleCaption = 81, kRoleDocumentFrame = 82,
  kRoleHeading = 83, kRoleSection = 85, kRoleForm = 87, kRoleTableRow = 90, kRoleDocumentText = 94,
  kRoleDocumentWeb = 95, kRoleListBox = 98, kRoleGrouping = 99, kRoleStatic = 116,
};
enum State : int { kActive = 1, kEditable = 7, kEnabled = 8, kFocused = 12, kShowing = 25, kSingleLine = 26, kVisible = 30 };
constexpr int kMatchAll = 1;
constexpr std::uint32_t kSortCanonical = 1;
constexpr std::uint32_t kScreen = 0;

struct AtspiElement final : ax::ElementHandle {
  AtspiElement(std::string b, std::string p) : bus(std::move(b)), path(std::move(p)) {}
  std::string bus, path;
};

const AtspiElement* as_atspi(const ax::Element& e) { return dynamic_cast<const AtspiElement*>(e.get()); }
ax::Element make(std::string bus, std::string path) { return std::make_shared<AtspiElement>(std::move(bus), std::move(path)); }

int code_of(const GError* e) {
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT))
    return ax::kCannotComplete;
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED))
    return ax::kApiDisabled;
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return ax::kInvalidElement;
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY) ||
      g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
    return ax::kAttributeUnsupported;
  return ax::kFailure;
}

int timeout_ms() {
  auto left = ax::call_deadline() - std::chrono::steady_clock::now();
  auto limit = left > std::chrono::nanoseconds::zero() ? std::min<std::chrono::nanoseconds>(left, kCallLimit)
                                                        : std::chrono::nanoseconds(kCallLimit);
  return std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
}

// One bounded method call; `params` is consumed.
int call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface, const char* method,
         GVariant* params, const char* reply, VariantPtr& out) {
  if (!bus) {
    if (params) g_variant_unref(g_variant_ref_sink(params));
    return ax::kApiDisabled;
  }
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params,
                                                 reply ? G_VARIANT_TYPE(reply) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(), nullptr, &error);
  if (!answer) {
    ErrorPtr owned(error);
    return code_of(error);
  }
  out.reset(answer);
  return ax::kSuccess;
}

int property(GDBusConnection* bus, const AtspiElement& e, const char* iface, const char* name, VariantPtr& out) {
  VariantPtr answer;
  int code = call(bus, e.bus, e.path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
                  "(v)", answer);
  if (code != ax::kSuccess) return code;
  GVariant* inner = nullptr;
  g_variant_get(answer.get(), "(v)", &inner);
  out.reset(inner);
  return ax::kSuccess;
}

ax::Element element_of(GVariant* so) {
  const char* bus = nullptr;
  const char* path = nullptr;
  g_variant_get(so, "(&s&o)", &bus, &path);
  if (std::strcmp(path, kNullPath) == 0 || !*bus) return nullptr;
  return make(bus, path);
}

ax::Array elements_of(GVariant* list) {
  ax::Array out;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    if (auto e = element_of(child)) out.push_back(ax::Value{std::move(e)});
    g_variant_unref(child);
  }
  return out;
}

struct Facts {
  std::uint32_t role = 0;
  std::uint64_t states = 0;
  bool has(int state) const { return (states >> state) & 1; }
};

int facts(GDBusConnection* bus, const AtspiElement& e, Facts& out) {
  VariantPtr role, state;
  if (int code = call(bus, e.bus, e.path, kAccessible, "GetRole", nullptr, "(u)", role); code != ax::kSuccess)
    return code;
  g_variant_get(role.get(), "(u)", &out.role);
  if (int code = call(bus, e.bus, e.path, kAccessible, "GetState", nullptr, "(au)", state); code != ax::kSuccess)
    return code;
  GVariant* words = g_variant_get_child_value(state.get(), 0);
  gsize n = 0;
  const auto* bits = static_cast<const std::uint32_t*>(g_variant_get_fixed_array(words, &n, sizeof(std::uint32_t)));
  out.states = (n > 0 ? bits[0] : 0) | (n > 1 ? std::uint64_t(bits[1]) << 32 : 0);
  g_variant_unref(words);
  return ax::kSuccess;
}

bool is_window_role(std::uint32_t role) { return role == kRoleFrame || role == kRoleWindow || role == kRoleDialog; }

std::string_view role_name(const Facts& f) {
  switch (f.role) {
    case kRoleText:
    case kRoleEntry:
    case kRolePasswordText:
    case kRoleParagraph: return f.has(kSingleLine) || f.role != kRoleText ? "AXTextField" : "AXTextArea";
    case kRoleFrame:
    case kRoleWindow:
    case kRoleDialog: return "AXWindow";
    case kRoleLabel:
    case kRoleStatic:
    case kRoleCaption: return "AXStaticText";
    case kRoleComboBox: return "AXComboBox";
    case kRolePanel:
    case kRoleFiller:
    case kRoleSection:
    case kRoleGrouping:
    case kRoleForm: return "AXGroup";
    case kRoleScrollPane:
    case kRoleViewport: return "AXScrollArea";
    case kRoleDocumentFrame:
    case kRoleDocumentText: return "AXDocument";
    case kRoleDocumentWeb: return "AXWebArea";
    case kRoleTable: return "AXTable";
    case kRoleTableCell: return "AXCell";
    case kRoleTableRow: return "AXRow";
    case kRoleList:
    case kRoleListBox: return "AXList";
    case kRoleHeading: return "AXHeading";
    case kRolePageTabList: return "AXTabGroup";
    case kRoleSplitPane: return "AXSplitGroup";
    case kRoleTree: return "AXOutline";
    case kRoleApplication: return "AXApplication";
    // Controls that are never typed into, named as the delivery's refused roles are.
    case kRolePushButton:
    case kRoleToggleButton: return "AXButton";
    case kRoleCheckBox: return "AXCheckBox";
    case kRoleRadioButton: return "AXRadioButton";
    case kRoleIcon:
    case kRoleImage: return "AXImage";
    case kRoleMenu:
    case kRolePopupMenu: return "AXMenu";
    case kRoleMenuItem:
    case kRoleCheckMenuItem:
    case kRoleRadioMenuItem: return "AXMenuItem";
    case kRoleProgressBar:
    case kRoleLevelBar: return "AXProgressIndicator";
    case kRoleScrollBar: return "AXScrollBar";
    case kRoleSlider: return "AXSlider";
    case kRoleToolBar: return "AXToolbar";
    case kRoleLink: return "AXLink";
    default: return "AXUnknown";
  }
}

ax::Value text_value(const char* utf8) { return ax::Value{ax::Text{std::string(utf8)}}; }

// GetText's end offset that reads to the end of the text. An end past the text is not safe to send:
// WebKitGTK's web process reads beyond its buffer and crashes.
constexpr std::int64_t kTextEnd = -1;

int get_text(GDBusConnection* bus, const AtspiElement& e, std::int64_t start, std::int64_t end, ax::Value& out) {
  if (start < 0 || (end != kTextEnd && end < start) || end > INT32_MAX) return ax::kIllegalArgument;
  VariantPtr answer;
  int code = call(bus, e.bus, e.path, kText, "GetText", g_variant_new("(ii)", gint32(start), gint32(end)), "(s)", answer);
  if (code != ax::kSuccess) return code;
  const char* text = nullptr;
  g_variant_get(answer.get(), "(&s)", &text);
  out = text_value(text);
  return ax::kSuccess;
}

// (start, end) of the first selection, or the caret as an empty range; the selection count.
int selection(GDBusConnection* bus, const AtspiElement& e, ax::Range& first, std::int32_t& count) {
  VariantPtr n;
  if (int code = call(bus, e.bus, e.path, kText, "GetNSelections", nullptr, "(i)", n); code != ax::kSuccess) return code;
  g_variant_get(n.get(), "(i)", &count);
  if (count >= 1) {
    VariantPtr range;
    if (int code = call(bus, e.bus, e.path, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", range);
        code != ax::kSuccess)
      return code;
    gint32 start = 0, end = 0;
    g_variant_get(range.get(), "(ii)", &start, &end);
    first = ax::Range{std::min(start, end), std::abs(end - start)};
    return ax::kSuccess;
  }
  VariantPtr caret;
  if (int code = property(bus, e, kText, "CaretOffset", caret); code != ax::kSuccess) return code;
  if (!g_variant_is_of_type(caret.get(), G_VARIANT_TYPE_INT32)) return ax::kFailure;
  auto offset = g_variant_get_int32(caret.get());
  if (offset < 0) return ax::kNoValue;
  first = ax::Range{offset, 0};
  return ax::kSuccess;
}

int parent(GDBusConnection* bus, const AtspiElement& e, ax::Element& out) {
  VariantPtr value;
  if (int code = property(bus, e, kAccessible, "Parent", value); code != ax::kSuccess) return code;
  out = element_of(value.get());
  return out ? ax::kSuccess : ax::kNoValue;
}

int children(GDBusConnection* bus, const AtspiElement& e, ax::Array& out) {
  VariantPtr value;
  if (int code = call(bus, e.bus, e.path, kAccessible, "GetChildren", nullptr, "(a(so))", value); code != ax::kSuccess)
    return code;
  GVariant* list = g_variant_get_child_value(value.get(), 0);
  out = elements_of(list);
  g_variant_unref(list);
  return ax::kSuccess;
}

int extents(GDBusConnection* bus, const AtspiElement& e, ax::Rect& out) {
  VariantPtr value;
  if (int code = call(bus, e.bus, e.path, kComponent, "GetExtents", g_variant_new("(u)", kScreen), "((iiii))", value);
      code != ax::kSuccess)
    return code;
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(value.get(), "((iiii))", &x, &y, &w, &h);
  out = ax::Rect{double(x), double(y), double(w), double(h)};
  return ax::kSuccess;
}

// The application's window children (at most kMaxWindowsScanned examined).
int windows(GDBusConnection* bus, const AtspiElement& app, ax::Array& out, bool active_only) {
  ax::Array all;
  if (int code = children(bus, app, all); code != ax::kSuccess) return code;
  int examined = 0;
  for (auto& v : all) {
    if (++examined > kMaxWindowsScanned) break;
    const auto* w = as_atspi(std::get<ax::Element>(v.v));
    Facts f;
    if (facts(bus, *w, f) != ax::kSuccess || !is_window_role(f.role)) continue;
    if (active_only && !f.has(kActive)) continue;
    out.push_back(v);
  }
  return ax::kSuccess;
}

int focused_descendant(GDBusConnection* bus, const AtspiElement& app, ax::Value& out) {
  // Match rule: states FOCUSED (all), no attributes, roles or interfaces, not inverted.
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  g_variant_builder_add(&states, "i", gint32(1) << kFocused);
  g_variant_builder_add(&states, "i", gint32(0));
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, kMatchAll, nullptr, kMatchAll, nullptr, kMatchAll,
                                 nullptr, kMatchAll, FALSE);
  VariantPtr answer;
  int code = call(bus, app.bus, app.path, kCollection, "GetMatches", g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                                                                                    kSortCanonical, 1, TRUE),
                  "(a(so))", answer);
  if (code == ax::kSuccess) {
    GVariant* list = g_variant_get_child_value(answer.get(), 0);
    auto found = elements_of(list);
    g_variant_unref(list);
    if (found.empty()) return ax::kNoValue;
    out = found.front();
    return ax::kSuccess;
  }
  if (code != ax::kAttributeUnsupported) return code;
  // Without Collection: breadth first through the active windows.
  ax::Array queue;
  if (int c = windows(bus, app, queue, true); c != ax::kSuccess) return c;
  for (std::size_t i = 0; i < queue.size() && i < std::size_t(kMaxFocusSearch); ++i) {
    const auto* e = as_atspi(std::get<ax::Element>(queue[i].v));
    Facts f;
    if (facts(bus, *e, f) == ax::kSuccess && f.has(kFocused)) {
      out = queue[i];
      return ax::kSuccess;
    }
    ax::Array more;
    if (children(bus, *e, more) == ax::kSuccess) queue.insert(queue.end(), more.begin(), more.end());
  }
  return ax::kNoValue;
}

}  // namespace

AtspiAccessibility::AtspiAccessibility(std::string address) : address_(std::move(address)) {}

AtspiAccessibility::~AtspiAccessibility() {
  if (connection_) g_object_unref(connection_);
}

GDBusConnection* AtspiAccessibility::bus() {
  std::lock_guard lock(m_);
  if (connection_ && !g_dbus_connection_is_closed(connection_)) return connection_;
  if (connection_) {
    g_object_unref(connection_);
    connection_ = nullptr;
    pids_.clear();
  }
  std::string address = address_;
  if (address.empty()) {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
      ErrorPtr owned(error);
      return nullptr;
    }
    GVariant* answer = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                   "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                   G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
    g_object_unref(session);
    if (!answer) {
      ErrorPtr owned(error);
      return nullptr;
    }
    const char* text = nullptr;
    g_variant_get(answer, "(&s)", &text);
    address = text;
    g_variant_unref(answer);
  }
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    ErrorPtr owned(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  return connection_;
}

bool AtspiAccessibility::trusted() { return bus() != nullptr; }

int AtspiAccessibility::application(std::int32_t pid, ax::Element& out) {
  auto* b = bus();
  if (!b) return ax::kApiDisabled;
  AtspiElement root(kRegistry, kRootPath);
  ax::Array apps;
  if (int code = children(b, root, apps); code != ax::kSuccess) return code;
  for (const auto& v : apps) {
    const auto& e = std::get<ax::Element>(v.v);
    std::int32_t owner = 0;
    if (owner_pid(e, owner) == ax::kSuccess && owner == pid) {
      out = make(as_atspi(e)->bus, kRootPath);
      return ax::kSuccess;
    }
  }
  return ax::kIllegalArgument;
}

int AtspiAccessibility::set_messaging_timeout(const ax::Element& element, double) {
  return as_atspi(element) ? ax::kSuccess : ax::kIllegalArgument;
}

int AtspiAccessibility::copy_attribute(const ax::Element& element, std::string_view name, ax::Value& out) {
  const auto* e = as_atspi(element);
  if (!e) return ax::kIllegalArgument;
  auto* b = bus();
  if (!b) return ax::kApiDisabled;
  if (name == "AXFocusedWindow" || name == "AXWindows") {
    ax::Array found;
    if (int code = windows(b, *e, found, name == "AXFocusedWindow"); code != ax::kSuccess) return code;
    if (name == "AXWindows") {
      out = ax::Value{std::move(found)};
      return ax::kSuccess;
    }
    if (found.empty()) return ax::kNoValue;
    out = found.front();
    return ax::kSuccess;
  }
  if (name == "AXFocusedUIElement") return focused_descendant(b, *e, out);
  if (name == "AXParent") {
    ax::Element p;
    int code = parent(b, *e, p);
    if (code == ax::kSuccess) out = ax::Value{std::move(p)};
    return code;
  }
  if (name == "AXChildren") {
    ax::Array list;
    int code = children(b, *e, list);
    if (code == ax::kSuccess) out = ax::Value{std::move(list)};
    return code;
  }
  if (name == "AXWindow") {
    ax::Element current = element;
    for (int i = 0; i < kMaxAncestors; ++i) {
      const auto* c = as_atspi(current);
      Facts f;
      if (int code = facts(b, *c, f); code != ax::kSuccess) return code;
      if (is_window_role(f.role)) {
        out = ax::Value{current};
        return ax::kSuccess;
      }
      ax::Element up;
      if (int code = parent(b, *c, up); code != ax::kSuccess) return code == ax::kNoValue ? ax::kNoValue : code;
      current = std::move(up);
    }
    return ax::kNoValue;
  }
  if (name == "AXPosition" || name == "AXSize") {
    ax::Rect r;
    if (int code = extents(b, *e, r); code != ax::kSuccess) return code;
    out = name == "AXPosition" ? ax::Value{ax::Point{r.x, r.y}} : ax::Value{ax::Size{r.width, r.height}};
    return ax::kSuccess;
  }
  if (name == "AXTitle") {
    VariantPtr value;
    if (int code = property(b, *e, kAccessible, "Name", value); code != ax::kSuccess) return code;
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return ax::kFailure;
    const char* text = g_variant_get_string(value.get(), nullptr);
    if (!*text) return ax::kNoValue;
    out = text_value(text);
    return ax::kSuccess;
  }
  if (name == "AXNumberOfCharacters") {
    VariantPtr value;
    if (int code = property(b, *e, kText, "CharacterCount", value); code != ax::kSuccess) return code;
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return ax::kFailure;
    out = ax::Value{std::int64_t(g_variant_get_int32(value.get()))};
    return ax::kSuccess;
  }
  if (name == "AXSelectedTextRange" || name == "AXSelectedTextRanges" || name == "AXSelectedText") {
    ax::Range first;
    std::int32_t count = 0;
    if (int code = selection(b, *e, first, count); code != ax::kSuccess) return code;
    if (name == "AXSelectedTextRange") {
      out = ax::Value{first};
      return ax::kSuccess;
    }
    if (name == "AXSelectedText") {
      if (count < 1) return ax::kNoValue;
      return get_text(b, *e, first.location, first.location + first.length, out);
    }
    if (count <= 1) return ax::kNoValue;
    ax::Array ranges(static_cast<std::size_t>(count), ax::Value{first});
    out = ax::Value{std::move(ranges)};
    return ax::kSuccess;
  }
  if (name == "AXValue") return get_text(b, *e, 0, kTextEnd, out);
  if (name == "AXRole" || name == "AXSubrole" || name == "AXEnabled" || name == "AXEditable" || name == "AXHidden") {
    Facts f;
    if (int code = facts(b, *e, f); code != ax::kSuccess) return code;
    if (name == "AXRole") {
      out = ax::Value{ax::Text{std::string(role_name(f))}};
    } else if (name == "AXSubrole") {
      if (f.role != kRolePasswordText) return ax::kAttributeUnsupported;
      out = ax::Value{ax::Text{std::string("AXSecureTextField")}};
    } else if (name == "AXEnabled") {
      out = ax::Value{f.has(kEnabled)};
    } else if (name == "AXEditable") {
      out = ax::Value{f.has(kEditable)};
    } else {
      out = ax::Value{!(f.has(kVisible) && f.has(kShowing))};
    }
    return ax::kSuccess;
  }
  return ax::kAttributeUnsupported;
}

int AtspiAccessibility::copy_attribute_values(const ax::Element& element, std::string_view name, std::int64_t start,
                                              std::int64_t count, ax::Value& out) {
  const auto* e = as_atspi(element);
  if (!e) return ax::kIllegalArgument;
  if (name != "AXChildren") {
    ax::Value all;
    if (int code = copy_attribute(element, name, all); code != ax::kSuccess) return code;
    auto* list = std::get_if<ax::Array>(&all.v);
    if (!list || start < 0 || static_cast<std::size_t>(start) > list->size()) return ax::kIllegalArgument;
    auto end = std::min(list->size(), static_cast<std::size_t>(start + std::max<std::int64_t>(count, 0)));
    out = ax::Value{ax::Array(list->begin() + start, list->begin() + static_cast<std::ptrdiff_t>(end))};
    return ax::kSuccess;
  }
  auto* b = bus();
  if (!b) return ax::kApiDisabled;
  VariantPtr total;
  if (int code = property(b, *e, kAccessible, "ChildCount", total); code != ax::kSuccess) return code;
  if (!g_variant_is_of_type(total.get(), G_VARIANT_TYPE_INT32)) return ax::kFailure;
  std::int64_t n = g_variant_get_int32(total.get());
  if (start < 0 || count < 0 || start > n) return ax::kIllegalArgument;
  ax::Array page;
  for (std::int64_t i = start; i < std::min(n, start + count); ++i) {
    VariantPtr child;
    if (int code = call(b, e->bus, e->path, kAccessible, "GetChildAtIndex", g_variant_new("(i)", gint32(i)), "((so))",
                        child);
        code != ax::kSuccess)
      return code;
    GVariant* so = g_variant_get_child_value(child.get(), 0);
    if (auto c = element_of(so)) page.push_back(ax::Value{std::move(c)});
    g_variant_unref(so);
  }
  out = ax::Value{std::move(page)};
  return ax::kSuccess;
}

int AtspiAccessibility::copy_parameterized(const ax::Element& element, std::string_view name,
                                           const ax::Value& parameter, ax::Value& out) {
  const auto* e = as_atspi(element);
  const auto* range = std::get_if<ax::Range>(&parameter.v);
  if (!e || !range || range->location < 0 || range->length < 0) return ax::kIllegalArgument;
  auto* b = bus();
  if (!b) return ax::kApiDisabled;
  auto end = range->location + range->length;
  if (name == "AXStringForRange") return get_text(b, *e, range->location, end, out);
  if (name == "AXBoundsForRange") {
    if (end > INT32_MAX) return ax::kIllegalArgument;
    VariantPtr value;
    int code = call(b, e->bus, e->path, kText, "GetRangeExtents",
                    g_variant_new("(iiu)", gint32(range->location), gint32(end), kScreen), "(iiii)", value);
    if (code != ax::kSuccess) return code;
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(value.get(), "(iiii)", &x, &y, &w, &h);
    out = ax::Value{ax::Rect{double(x), double(y), double(w), double(h)}};
    return ax::kSuccess;
  }
  return ax::kAttributeUnsupported;
}

int AtspiAccessibility::is_settable(const ax::Element& element, std::string_view name, bool& out) {
  const auto* e = as_atspi(element);
  if (!e) return ax::kIllegalArgument;
  if (name != "AXValue") return ax::kAttributeUnsupported;
  auto* b = bus();
  if (!b) return ax::kApiDisabled;
  VariantPtr value;
  if (int code = call(b, e->bus, e->path, kAccessible, "GetInterfaces", nullptr, "(as)", value); code != ax::kSuccess)
    return code;
  GVariant* list = g_variant_get_child_value(value.get(), 0);
  gsize n = 0;
  const gchar** names = g_variant_get_strv(list, &n);
  bool editable_text = std::any_of(names, names + n, [](const gchar* s) { return std::strcmp(s, kEditableText) == 0; });
  g_free(names);
  g_variant_unref(list);
  if (!editable_text) return ax::kAttributeUnsupported;
  Facts f;
  if (int code = facts(b, *e, f); code != ax::kSuccess) return code;
  out = f.has(kEditable);
  return ax::kSuccess;
}

int AtspiAccessibility::owner_pid(const ax::Element& element, std::int32_t& out) {
  const auto* e = as_atspi(element);
  if (!e) return ax::kIllegalArgument;
  auto* b = bus();
  if (!b) return ax::kApiDisabled;
  {
    std::lock_guard lock(m_);
    if (auto it = pids_.find(e->bus); it != pids_.end()) {
      out = it->second;
      return ax::kSuccess;
    }
  }
  VariantPtr answer;
  int code = call(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetConnectionUnixProcessID", g_variant_new("(s)", e->bus.c_str()), "(u)", answer);
  if (code == ax::kFailure) code = ax::kInvalidElement;  // the name has gone
  if (code != ax::kSuccess) return code;
  guint32 pid = 0;
  g_variant_get(answer.get(), "(u)", &pid);
  out = static_cast<std::int32_t>(pid);
  std::lock_guard lock(m_);
  pids_[e->bus] = out;
  return ax::kSuccess;
}

bool AtspiAccessibility::equal(const ax::Element& a, const ax::Element& b) {
  const auto* x = as_atspi(a);
  const auto* y = as_atspi(b);
  return x && y && x->bus == y->bus && x->path == y->path;
}

}  // namespace parlino::platform::linux_desktop
