#include "platform/linux/atspi_accessibility.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bound_scale.h"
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
constexpr std::chrono::milliseconds kCallLimit = rt::peer_bound(std::chrono::milliseconds{50});
constexpr int kMaxWindowsScanned = 256;
constexpr int kMaxAncestors = 64;
constexpr int kMaxFocusSearch = 512;
constexpr std::size_t kMaxMemoEntries = 1024;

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

}  // namespace

struct AtspiElement final : ax::ElementHandle {
  AtspiElement(std::string b, std::string p) : bus(std::move(b)), path(std::move(p)) {}
  std::string bus, path;
};

namespace {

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

// One method call as a plan keeps it (the interface, method and reply names are literals).
struct PlannedCall {
  std::string bus, path;
  const char* iface;
  const char* method;
  VariantPtr params;  // none for a call without arguments
  const char* reply;
  std::string key;
};
using Plan = std::vector<std::shared_ptr<const PlannedCall>>;
constexpr std::size_t kMaxPlannedCalls = 256;

std::string plan_key(const std::string& bus, const std::string& path, const char* iface, const char* method,
                     GVariant* params, const char* reply) {
  std::string key = bus + '\n' + path + '\n' + iface + '\n' + method + '\n' + (reply ? reply : "") + '\n';
  if (params) {
    gchar* text = g_variant_print(params, TRUE);
    key += text;
    g_free(text);
  }
  return key;
}

// The last reads of each plan, by its name; kept for the process (names are few).
struct Plans {
  std::mutex m;
  std::unordered_map<std::string, Plan> by_name;
};
Plans& plans() {
  static auto* p = new Plans;
  return *p;
}

// The calling thread's current plan scope: each distinct read it has asked, in order, and what the
// application answered each of them in this scope.
struct PlanRun {
  std::uint64_t serial = 0;
  std::string name;
  Plan recorded;
  std::unordered_set<std::string> asked;
  std::unordered_map<std::string, std::pair<int, VariantPtr>> answers;
};
thread_local PlanRun t_run;

// The run of the calling thread's plan scope, the batch of its plan sent at the first read; none
// outside a scope.
PlanRun* plan_run(GDBusConnection* bus);

// What the application answered `key` in this scope: the same answer again.
std::optional<std::pair<int, VariantPtr>> known_answer(PlanRun* run, const std::string& key) {
  if (!run) return std::nullopt;
  auto it = run->answers.find(key);
  if (it == run->answers.end()) return std::nullopt;
  return std::pair{it->second.first, VariantPtr(it->second.second ? g_variant_ref(it->second.second.get()) : nullptr)};
}

// Keeps an answer for the scope's later reads of `key`; one the application did not give in time
// (or that failed without saying why) is asked again, with its own bound.
void keep_answer(PlanRun* run, const std::string& key, int code, GVariant* answer) {
  if (!run || code == ax::kCannotComplete || code == ax::kFailure) return;
  run->answers.try_emplace(key, code, VariantPtr(answer ? g_variant_ref(answer) : nullptr));
}

void record(PlanRun* run, const std::string& key, const std::string& bus, const std::string& path, const char* iface,
            const char* method, GVariant* params, const char* reply) {
  if (!run || run->recorded.size() >= kMaxPlannedCalls || !run->asked.insert(key).second) return;
  run->recorded.push_back(std::make_shared<const PlannedCall>(
      PlannedCall{bus, path, iface, method, VariantPtr(params ? g_variant_ref(params) : nullptr), reply, key}));
}

// One bounded method call; `params` is consumed. Within a plan scope, a read the scope has had
// answered is answered the same again.
int call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface, const char* method,
         GVariant* params, const char* reply, VariantPtr& out) {
  VariantPtr owned(params ? g_variant_ref_sink(params) : nullptr);
  if (!bus) return ax::kApiDisabled;
  auto* run = plan_run(bus);
  std::string key;
  if (run) {
    key = plan_key(name, path, iface, method, owned.get(), reply);
    record(run, key, name, path, iface, method, owned.get(), reply);
    if (auto known = known_answer(run, key)) {
      out = std::move(known->second);
      return known->first;
    }
  }
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, owned.get(),
                                                 reply ? G_VARIANT_TYPE(reply) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(), nullptr, &error);
  if (!answer) {
    ErrorPtr owned_error(error);
    const int code = code_of(error);
    keep_answer(run, key, code, nullptr);
    return code;
  }
  out.reset(answer);
  keep_answer(run, key, ax::kSuccess, answer);
  return ax::kSuccess;
}

// The value inside a property's "(v)" answer.
void unwrap_property(VariantPtr& answer) {
  GVariant* inner = nullptr;
  g_variant_get(answer.get(), "(v)", &inner);
  answer.reset(inner);
}

int property(GDBusConnection* bus, const AtspiElement& e, const char* iface, const char* name, VariantPtr& out) {
  int code = call(bus, e.bus, e.path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
                  "(v)", out);
  if (code == ax::kSuccess) unwrap_property(out);
  return code;
}

// One method call of a batch; its answer (or failure code) once the batch returns.
struct Call {
  const AtspiElement* e;
  const char* iface;
  const char* method;
  GVariant* params;  // floating until the call is made, then released
  const char* reply;
  VariantPtr out{};
  int code = ax::kFailure;
  int* left = nullptr;
};

Call property_call(const AtspiElement& e, const char* iface, const char* name) {
  return Call{&e, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)"};
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Call*>(data);
  GError* error = nullptr;
  if (GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
    c->out.reset(answer);
    c->code = ax::kSuccess;
  } else {
    ErrorPtr owned(error);
    c->code = code_of(error);
  }
  --*c->left;
}

// Sends every call before awaiting any answer: the application answers them in one turn of its
// main loop, so the batch costs one round trip instead of one per call. Each call keeps its own
// bound, so the wait ends. `params` are not consumed here.
void send_batch(GDBusConnection* bus, std::span<Call*> calls) {
  if (calls.empty()) return;
  int left = static_cast<int>(calls.size());
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  for (auto* c : calls) {
    c->left = &left;
    g_dbus_connection_call(bus, c->e->bus.c_str(), c->e->path.c_str(), c->iface, c->method, c->params,
                           c->reply ? G_VARIANT_TYPE(c->reply) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           timeout_ms(), nullptr, on_answer, c);
  }
  while (left > 0) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

PlanRun* plan_run(GDBusConnection* bus) {
  const auto scope = ax::read_plan();
  if (!scope) return nullptr;
  auto& run = t_run;
  if (run.serial == scope->serial) return &run;
  run = PlanRun{};
  run.serial = scope->serial;
  run.name = std::string(scope->name);
  Plan plan;
  {
    auto& all = plans();
    std::lock_guard lock(all.m);
    if (auto it = all.by_name.find(run.name); it != all.by_name.end()) plan = it->second;
  }
  if (plan.empty()) return &run;
  std::vector<AtspiElement> elements;
  elements.reserve(plan.size());
  std::vector<Call> calls;
  calls.reserve(plan.size());
  for (const auto& p : plan) {
    elements.emplace_back(p->bus, p->path);
    calls.push_back(Call{&elements.back(), p->iface, p->method, p->params.get(), p->reply});
  }
  std::vector<Call*> batch;
  for (auto& c : calls) batch.push_back(&c);
  send_batch(bus, batch);
  for (std::size_t i = 0; i < plan.size(); ++i) keep_answer(&run, plan[i]->key, calls[i].code, calls[i].out.get());
  return &run;
}

// Each call answered from the plan's batch where it can be, the rest in one batch.
void call_all(GDBusConnection* bus, std::span<Call> calls) {
  if (calls.empty()) return;
  std::vector<VariantPtr> owned;
  owned.reserve(calls.size());
  for (auto& c : calls) owned.emplace_back(c.params ? g_variant_ref_sink(c.params) : nullptr);
  if (!bus) {
    for (auto& c : calls) c.code = ax::kApiDisabled;
    return;
  }
  auto* run = plan_run(bus);
  std::vector<Call*> live;
  std::vector<std::string> keys;
  for (auto& c : calls) {
    if (run) {
      auto key = plan_key(c.e->bus, c.e->path, c.iface, c.method, c.params, c.reply);
      record(run, key, c.e->bus, c.e->path, c.iface, c.method, c.params, c.reply);
      if (auto known = known_answer(run, key)) {
        c.code = known->first;
        c.out = std::move(known->second);
        continue;
      }
      keys.push_back(std::move(key));
    }
    live.push_back(&c);
  }
  if (live.size() == 1) {
    auto& c = *live.front();
    c.code = call(bus, c.e->bus, c.e->path, c.iface, c.method, c.params, c.reply, c.out);
    return;
  }
  send_batch(bus, live);
  if (run)
    for (std::size_t i = 0; i < live.size(); ++i) keep_answer(run, keys[i], live[i]->code, live[i]->out.get());
}

// What one bounded query (one call deadline, still ahead, on one thread) reads once: the
// application element of a process, and elements' roles and parents (which later queries know too).
// States, children, text and geometry are read afresh (within a plan scope, once per scope: `call`).
struct QueryMemo {
  const void* owner = nullptr;
  AtspiHints* hints = nullptr;
  ax::Accessibility::Instant deadline{};
  std::unordered_map<std::string, std::uint32_t> roles;  // by bus name and path
  std::unordered_map<std::int32_t, std::string> apps;    // bus name by pid
  std::unordered_map<std::string, ax::Element> parents;  // by bus name and path; null for none
};

QueryMemo* query_memo(const void* owner, AtspiHints* hints) {
  thread_local QueryMemo memo;
  const auto deadline = ax::call_deadline();
  if (deadline <= std::chrono::steady_clock::now()) return nullptr;
  if (memo.owner != owner || memo.deadline != deadline ||
      memo.roles.size() + memo.apps.size() + memo.parents.size() > kMaxMemoEntries) {
    memo.roles.clear();
    memo.apps.clear();
    memo.parents.clear();
    memo.owner = owner;
    memo.deadline = deadline;
  }
  memo.hints = hints;
  return &memo;
}

std::string memo_key(const AtspiElement& e) { return e.bus + '\n' + e.path; }

}  // namespace

// What earlier queries read: which reads a walk or a focus check will need next, so that they are
// sent together, and the roles and parents of elements (`known_role`, `known_parent`). Every other
// value a query answers is read afresh in that query.
struct AtspiHints {
  std::mutex m;
  std::unordered_map<std::string, ax::Element> parents;  // by bus name and path
  std::unordered_map<std::string, std::uint32_t> roles;  // by bus name and path
  std::unordered_map<std::string, std::vector<ax::Element>> children;  // an application's, by bus name
  std::unordered_map<std::string, std::pair<ax::Element, ax::Element>> focus;  // window and element, by bus name
  std::unordered_map<std::int32_t, std::string> apps;  // bus name by pid

  template <class Map, class Value>
  void note(Map& map, const std::string& key, Value value) {
    std::lock_guard lock(m);
    if (map.size() >= kMaxMemoEntries) map.clear();
    map.insert_or_assign(key, std::move(value));
  }
};

namespace {

void note_role(QueryMemo* memo, const AtspiElement& e, std::uint32_t role) {
  if (!memo) return;
  memo->roles.emplace(memo_key(e), role);
  if (memo->hints) memo->hints->note(memo->hints->roles, memo_key(e), role);
}

void note_parent(QueryMemo* memo, const AtspiElement& e, const ax::Element& parent) {
  if (!memo) return;
  memo->parents.emplace(memo_key(e), parent);
  if (memo->hints && parent) memo->hints->note(memo->hints->parents, memo_key(e), parent);
}

// An element's role and parent, once read, are known for as long as its application keeps its bus
// name (an object path is never given to another object, a widget keeps its role, and a proof reads
// the states, extents and window list that say whether the element still counts).
template <class Value>
std::optional<Value> known(std::mutex& m, const std::unordered_map<std::string, Value>& hints, const std::string& key) {
  std::lock_guard lock(m);
  auto it = hints.find(key);
  if (it == hints.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> known_role(QueryMemo* memo, const AtspiElement& e) {
  if (!memo) return std::nullopt;
  const auto key = memo_key(e);
  if (auto it = memo->roles.find(key); it != memo->roles.end()) return it->second;
  if (!memo->hints) return std::nullopt;
  auto role = known(memo->hints->m, memo->hints->roles, key);
  if (role) memo->roles.emplace(key, *role);
  return role;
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

std::uint64_t states_of(GVariant* answer) {
  GVariant* words = g_variant_get_child_value(answer, 0);
  gsize n = 0;
  const auto* bits = static_cast<const std::uint32_t*>(g_variant_get_fixed_array(words, &n, sizeof(std::uint32_t)));
  std::uint64_t states = (n > 0 ? bits[0] : 0) | (n > 1 ? std::uint64_t(bits[1]) << 32 : 0);
  g_variant_unref(words);
  return states;
}

Call role_call(const AtspiElement& e) { return Call{&e, kAccessible, "GetRole", nullptr, "(u)"}; }
Call state_call(const AtspiElement& e) { return Call{&e, kAccessible, "GetState", nullptr, "(au)"}; }

// The roles and states of `elements`, all in one batch (roles the query has read already are not
// asked again); each element's code in `codes`.
void facts_of(GDBusConnection* bus, QueryMemo* memo, std::span<const AtspiElement* const> elements, bool with_states,
              std::vector<Facts>& out, std::vector<int>& codes) {
  out.assign(elements.size(), Facts{});
  codes.assign(elements.size(), ax::kSuccess);
  std::vector<Call> calls;
  std::vector<std::pair<std::size_t, bool>> slots;  // element index, whether the call asks its role
  calls.reserve(elements.size() * 2);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto* e = elements[i];
    if (auto known = known_role(memo, *e)) {
      out[i].role = *known;
    } else {
      calls.push_back(role_call(*e));
      slots.emplace_back(i, true);
    }
    if (with_states) {
      calls.push_back(state_call(*e));
      slots.emplace_back(i, false);
    }
  }
  call_all(bus, calls);
  for (std::size_t k = 0; k < calls.size(); ++k) {
    auto& c = calls[k];
    const auto i = slots[k].first;
    if (c.code != ax::kSuccess) {
      if (codes[i] == ax::kSuccess) codes[i] = c.code;
      continue;
    }
    if (slots[k].second) {
      g_variant_get(c.out.get(), "(u)", &out[i].role);
      note_role(memo, *c.e, out[i].role);
    } else {
      out[i].states = states_of(c.out.get());
    }
  }
}

int facts(GDBusConnection* bus, QueryMemo* memo, const AtspiElement& e, bool with_states, Facts& out) {
  std::vector<Facts> one;
  std::vector<int> codes;
  const AtspiElement* elements[] = {&e};
  facts_of(bus, memo, elements, with_states, one, codes);
  if (codes.front() == ax::kSuccess) out = one.front();
  return codes.front();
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

// (start, end) of the first selection as a range.
int first_selection(GDBusConnection* bus, const AtspiElement& e, ax::Range& first) {
  VariantPtr range;
  if (int code = call(bus, e.bus, e.path, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", range);
      code != ax::kSuccess)
    return code;
  gint32 start = 0, end = 0;
  g_variant_get(range.get(), "(ii)", &start, &end);
  first = ax::Range{std::min(start, end), std::abs(end - start)};
  return ax::kSuccess;
}

Call parent_call(const AtspiElement& e) { return property_call(e, kAccessible, "Parent"); }

// The parent from a Parent property's answer, noted in the query's memo.
int parent_from(QueryMemo* memo, const AtspiElement& e, Call& answer, ax::Element& out) {
  if (answer.code != ax::kSuccess) return answer.code;
  unwrap_property(answer.out);
  out = element_of(answer.out.get());
  note_parent(memo, e, out);
  return out ? ax::kSuccess : ax::kNoValue;
}

std::optional<ax::Element> known_parent(QueryMemo* memo, const AtspiElement& e) {
  if (!memo) return std::nullopt;
  const auto key = memo_key(e);
  if (auto it = memo->parents.find(key); it != memo->parents.end()) return it->second;
  if (!memo->hints) return std::nullopt;
  auto parent = known(memo->hints->m, memo->hints->parents, key);
  if (parent) memo->parents.emplace(key, *parent);
  return parent;
}

int parent(GDBusConnection* bus, QueryMemo* memo, const AtspiElement& e, ax::Element& out) {
  if (auto known = known_parent(memo, e)) {
    out = *known;
    return out ? ax::kSuccess : ax::kNoValue;
  }
  Call call = parent_call(e);
  call_all(bus, std::span(&call, 1));
  return parent_from(memo, e, call, out);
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

Call children_call(const AtspiElement& e) { return Call{&e, kAccessible, "GetChildren", nullptr, "(a(so))"}; }

ax::Array children_from(Call& answer) {
  GVariant* list = g_variant_get_child_value(answer.out.get(), 0);
  auto out = elements_of(list);
  g_variant_unref(list);
  return out;
}

// Reads, in one batch, the roles and parents of `e` and of the ancestors earlier queries saw above
// it (up to the first window), into the query's memo: a walk up from `e` then finds them there.
void prefetch_ancestry(GDBusConnection* bus, QueryMemo* memo, const AtspiElement& e) {
  if (!memo || !memo->hints) return;
  std::vector<ax::Element> chain;  // the ancestors expected above `e`, nearest first
  {
    auto& hints = *memo->hints;
    std::lock_guard lock(hints.m);
    auto key = memo_key(e);
    for (int i = 0; i < kMaxAncestors; ++i) {
      if (auto role = hints.roles.find(key); role != hints.roles.end() && is_window_role(role->second)) break;
      auto up = hints.parents.find(key);
      if (up == hints.parents.end()) break;
      chain.push_back(up->second);
      key = memo_key(*as_atspi(up->second));
    }
  }
  std::vector<const AtspiElement*> levels{&e};
  for (const auto& c : chain) levels.push_back(as_atspi(c));
  std::vector<Call> calls;
  std::vector<std::pair<const AtspiElement*, bool>> slots;  // element, whether the call asks its role
  for (const auto* level : levels) {
    if (!known_role(memo, *level)) {
      calls.push_back(role_call(*level));
      slots.emplace_back(level, true);
    }
    if (!known_parent(memo, *level)) {
      calls.push_back(parent_call(*level));
      slots.emplace_back(level, false);
    }
  }
  if (calls.size() < 2) {
    for (auto& c : calls)
      if (c.params) g_variant_unref(g_variant_ref_sink(c.params));
    return;
  }
  call_all(bus, calls);
  for (std::size_t k = 0; k < calls.size(); ++k) {
    if (calls[k].code != ax::kSuccess) continue;
    if (slots[k].second) {
      std::uint32_t role = 0;
      g_variant_get(calls[k].out.get(), "(u)", &role);
      note_role(memo, *slots[k].first, role);
    } else {
      ax::Element parent;
      (void)parent_from(memo, *slots[k].first, calls[k], parent);
    }
  }
}

// The roles of the children an application had when a query last listed them, read into the
// memo in the batch of `calls` (which lists them again).
void prefetch_child_roles(QueryMemo* memo, const AtspiElement& app, std::vector<Call>& calls,
                          std::vector<ax::Element>& kept) {
  if (!memo || !memo->hints) return;
  {
    std::lock_guard lock(memo->hints->m);
    if (auto it = memo->hints->children.find(memo_key(app)); it != memo->hints->children.end()) kept = it->second;
  }
  for (const auto& child : kept)
    if (!known_role(memo, *as_atspi(child))) calls.push_back(role_call(*as_atspi(child)));
}

void take_child_roles(QueryMemo* memo, std::span<Call> calls) {
  for (auto& c : calls) {
    if (c.code != ax::kSuccess) continue;
    std::uint32_t role = 0;
    g_variant_get(c.out.get(), "(u)", &role);
    note_role(memo, *c.e, role);
  }
}

void note_children(QueryMemo* memo, const AtspiElement& app, const ax::Array& children) {
  if (!memo || !memo->hints) return;
  std::vector<ax::Element> list;
  for (const auto& v : children) list.push_back(std::get<ax::Element>(v.v));
  memo->hints->note(memo->hints->children, memo_key(app), std::move(list));
}

// The window children among an application's children (at most kMaxWindowsScanned examined);
// with `active_only`, those with state ACTIVE.
ax::Array windows_among(GDBusConnection* bus, QueryMemo* memo, ax::Array all, bool active_only) {
  if (all.size() > std::size_t(kMaxWindowsScanned)) all.resize(kMaxWindowsScanned);
  std::vector<const AtspiElement*> elements;
  for (const auto& v : all) elements.push_back(as_atspi(std::get<ax::Element>(v.v)));
  std::vector<Facts> found;
  std::vector<int> codes;
  facts_of(bus, memo, elements, active_only, found, codes);
  ax::Array out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (codes[i] != ax::kSuccess || !is_window_role(found[i].role)) continue;
    if (active_only && !found[i].has(kActive)) continue;
    out.push_back(all[i]);
  }
  return out;
}

int windows(GDBusConnection* bus, QueryMemo* memo, const AtspiElement& app, ax::Array& out, bool active_only) {
  ax::Array all;
  if (int code = children(bus, app, all); code != ax::kSuccess) return code;
  out = windows_among(bus, memo, std::move(all), active_only);
  return ax::kSuccess;
}

// The first focused descendant, by Collection.GetMatches on states FOCUSED (all), no attributes,
// roles or interfaces, not inverted.
Call focus_match_call(const AtspiElement& app) {
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  g_variant_builder_add(&states, "i", gint32(1) << kFocused);
  g_variant_builder_add(&states, "i", gint32(0));
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, kMatchAll, nullptr, kMatchAll, nullptr, kMatchAll,
                                 nullptr, kMatchAll, FALSE);
  return Call{&app, kCollection, "GetMatches",
              g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, kSortCanonical, 1, TRUE), "(a(so))"};
}

int focused_descendant(GDBusConnection* bus, QueryMemo* memo, const AtspiElement& app, Call& matches,
                       ax::Value& out) {
  int code = matches.code;
  if (code == ax::kSuccess) {
    GVariant* list = g_variant_get_child_value(matches.out.get(), 0);
    auto found = elements_of(list);
    g_variant_unref(list);
    if (found.empty()) return ax::kNoValue;
    out = found.front();
    return ax::kSuccess;
  }
  if (code != ax::kAttributeUnsupported) return code;
  // Without Collection: breadth first through the active windows.
  ax::Array queue;
  if (int c = windows(bus, memo, app, queue, true); c != ax::kSuccess) return c;
  for (std::size_t i = 0; i < queue.size() && i < std::size_t(kMaxFocusSearch); ++i) {
    const auto* e = as_atspi(std::get<ax::Element>(queue[i].v));
    Facts f;
    if (facts(bus, memo, *e, true, f) == ax::kSuccess && f.has(kFocused)) {
      out = queue[i];
      return ax::kSuccess;
    }
    ax::Array more;
    if (children(bus, *e, more) == ax::kSuccess) queue.insert(queue.end(), more.begin(), more.end());
  }
  return ax::kNoValue;
}

// The application's focused window and element as the last query saw them, when they still are:
// the window an active window child of the application, the element focused. Answers `names` (the
// two focus attributes only) and true then; false when the search must run.
bool focus_from_hint(GDBusConnection* bus, QueryMemo* memo, const AtspiElement& app,
                     std::span<const std::string_view> names, std::span<int> codes, std::span<ax::Value> out) {
  if (!memo || !memo->hints || app.path != kRootPath) return false;
  const auto wants = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (auto n : names)
    if (n != "AXFocusedWindow" && n != "AXFocusedUIElement") return false;
  std::pair<ax::Element, ax::Element> hint;
  {
    std::lock_guard lock(memo->hints->m);
    auto it = memo->hints->focus.find(app.bus);
    if (it == memo->hints->focus.end()) return false;
    hint = it->second;
  }
  const auto* window = as_atspi(hint.first);
  const auto* element = as_atspi(hint.second);
  const bool window_wanted = wants("AXFocusedWindow");
  const bool element_wanted = wants("AXFocusedUIElement");
  if ((window_wanted && !window) || (element_wanted && !element)) return false;
  std::vector<Call> calls;
  std::optional<std::size_t> role_at, parent_at, window_state_at, element_state_at;
  if (window_wanted) {
    if (!known_role(memo, *window)) {
      role_at = calls.size();
      calls.push_back(role_call(*window));
    }
    if (!known_parent(memo, *window)) {
      parent_at = calls.size();
      calls.push_back(parent_call(*window));
    }
    window_state_at = calls.size();
    calls.push_back(state_call(*window));
  }
  if (element_wanted) {
    element_state_at = calls.size();
    calls.push_back(state_call(*element));
  }
  call_all(bus, calls);
  for (const auto& c : calls)
    if (c.code != ax::kSuccess) return false;
  if (window_wanted) {
    std::uint32_t role = 0;
    if (role_at) {
      g_variant_get(calls[*role_at].out.get(), "(u)", &role);
      note_role(memo, *window, role);
    } else {
      role = *known_role(memo, *window);
    }
    ax::Element parent;
    if (parent_at) {
      if (parent_from(memo, *window, calls[*parent_at], parent) != ax::kSuccess) return false;
    } else {
      parent = *known_parent(memo, *window);
    }
    const auto* up = as_atspi(parent);
    Facts f{role, states_of(calls[*window_state_at].out.get())};
    if (!up || up->bus != app.bus || up->path != app.path || !is_window_role(role) || !f.has(kActive)) return false;
  }
  if (element_wanted && !Facts{0, states_of(calls[*element_state_at].out.get())}.has(kFocused)) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    codes[i] = ax::kSuccess;
    out[i] = ax::Value{names[i] == "AXFocusedWindow" ? hint.first : hint.second};
  }
  return true;
}

// The attributes `copy_attributes` reads together: roles and states, geometry, the text's length,
// selection and caret, an application's windows and focus.
bool read_together(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "AXRole", "AXSubrole", "AXEnabled", "AXEditable", "AXHidden", "AXPosition", "AXSize", "AXNumberOfCharacters",
      "AXSelectedTextRange", "AXSelectedTextRanges", "AXSelectedText", "AXWindows", "AXFocusedWindow",
      "AXFocusedUIElement"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

AtspiAccessibility::AtspiAccessibility(std::string address)
    : address_(std::move(address)), hints_(std::make_unique<AtspiHints>()) {}

void AtspiAccessibility::forget_application(const AtspiElement& app) {
  if (app.path != kRootPath) return;
  std::lock_guard lock(hints_->m);
  std::erase_if(hints_->apps, [&](const auto& entry) { return entry.second == app.bus; });
  hints_->focus.erase(app.bus);
  const auto of_app = [prefix = app.bus + '\n'](const auto& entry) { return entry.first.starts_with(prefix); };
  std::erase_if(hints_->roles, of_app);
  std::erase_if(hints_->parents, of_app);
}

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

void AtspiAccessibility::end_read_plan(std::uint64_t serial) {
  auto& run = t_run;
  if (run.serial != serial) return;
  if (!run.recorded.empty()) {
    auto& all = plans();
    std::lock_guard lock(all.m);
    all.by_name.insert_or_assign(run.name, std::move(run.recorded));
  }
  run = PlanRun{};
}

int AtspiAccessibility::application(std::int32_t pid, ax::Element& out) {
  auto* b = bus();
  if (!b) return ax::kApiDisabled;
  auto* memo = query_memo(this, hints_.get());
  if (memo)
    if (auto known = memo->apps.find(pid); known != memo->apps.end()) {
      out = make(known->second, kRootPath);
      return ax::kSuccess;
    }
  // A bus name is never given to another connection, and its owner never changes: the application
  // found once stays the answer until a read finds its name gone (`forget_application`).
  {
    std::lock_guard lock(hints_->m);
    if (auto known = hints_->apps.find(pid); known != hints_->apps.end()) {
      out = make(known->second, kRootPath);
      if (memo) memo->apps.emplace(pid, known->second);
      return ax::kSuccess;
    }
  }
  AtspiElement root(kRegistry, kRootPath);
  ax::Array apps;
  if (int code = children(b, root, apps); code != ax::kSuccess) return code;
  for (const auto& v : apps) {
    const auto& e = std::get<ax::Element>(v.v);
    std::int32_t owner = 0;
    if (owner_pid(e, owner) == ax::kSuccess && owner == pid) {
      out = make(as_atspi(e)->bus, kRootPath);
      if (memo) memo->apps.emplace(pid, as_atspi(e)->bus);
      std::lock_guard lock(hints_->m);
      hints_->apps.insert_or_assign(pid, as_atspi(e)->bus);
      return ax::kSuccess;
    }
  }
  return ax::kIllegalArgument;
}

int AtspiAccessibility::set_messaging_timeout(const ax::Element& element, double) {
  return as_atspi(element) ? ax::kSuccess : ax::kIllegalArgument;
}

int AtspiAccessibility::copy_attribute(const ax::Element& element, std::string_view name, ax::Value& out) {
  if (read_together(name)) {
    int code = ax::kFailure;
    copy_attributes(element, std::span(&name, 1), std::span(&code, 1), std::span(&out, 1));
    return code;
  }
  const auto* e = as_atspi(element);
  if (!e) return ax::kIllegalArgument;
  auto* b = bus();
  if (!b) return ax::kApiDisabled;
  auto* memo = query_memo(this, hints_.get());
  if (name == "AXParent") {
    if (!known_parent(memo, *e)) prefetch_ancestry(b, memo, *e);
    ax::Element p;
    int code = parent(b, memo, *e, p);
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
    // Up the parents to the first window; each level's role and parent (unless known) in one batch,
    // and the levels earlier queries saw all in the first.
    prefetch_ancestry(b, memo, *e);
    ax::Element current = element;
    for (int i = 0; i < kMaxAncestors; ++i) {
      const auto* c = as_atspi(current);
      auto role = known_role(memo, *c);
      if (role && is_window_role(*role)) {
        out = ax::Value{current};
        return ax::kSuccess;
      }
      auto up = known_parent(memo, *c);
      std::vector<Call> calls;
      if (!role) calls.push_back(role_call(*c));
      if (!up) calls.push_back(parent_call(*c));
      call_all(b, calls);
      if (!role) {
        if (calls.front().code != ax::kSuccess) return calls.front().code;
        role.emplace();
        g_variant_get(calls.front().out.get(), "(u)", &*role);
        note_role(memo, *c, *role);
      }
      if (is_window_role(*role)) {
        out = ax::Value{current};
        return ax::kSuccess;
      }
      if (!up) {
        up.emplace();
        if (int code = parent_from(memo, *c, calls.back(), *up); code != ax::kSuccess) return code;
      }
      if (!*up) return ax::kNoValue;
      current = std::move(*up);
    }
    return ax::kNoValue;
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
  if (name == "AXValue") return get_text(b, *e, 0, kTextEnd, out);
  return ax::kAttributeUnsupported;
}

void AtspiAccessibility::copy_attributes(const ax::Element& element, std::span<const std::string_view> names,
                                         std::span<int> codes, std::span<ax::Value> out) {
  read_attributes(element, names, codes, out, nullptr);
}

int AtspiAccessibility::copy_range_with(const ax::Element& element, ax::Range range, ax::Value& text,
                                        std::span<const std::string_view> names, std::span<int> codes,
                                        std::span<ax::Value> out) {
  RangeRead read{range, &text};
  read_attributes(element, names, codes, out, &read);
  return read.code;
}

void AtspiAccessibility::read_attributes(const ax::Element& element, std::span<const std::string_view> names,
                                         std::span<int> codes, std::span<ax::Value> out, RangeRead* text) {
  const auto* e = as_atspi(element);
  auto* b = e ? bus() : nullptr;
  if (!e || !b) {
    std::fill(codes.begin(), codes.end(), e ? ax::kApiDisabled : ax::kIllegalArgument);
    if (text) text->code = e ? ax::kApiDisabled : ax::kIllegalArgument;
    return;
  }
  auto* memo = query_memo(this, hints_.get());
  if (!text && focus_from_hint(b, memo, *e, names, codes, out)) return;
  const auto wants = [&](std::initializer_list<std::string_view> any) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return std::find(any.begin(), any.end(), n) != any.end(); });
  };
  // What the names need, asked in one batch. A text's role name also needs its states.
  const auto role = known_role(memo, *e);
  const bool by_state =
      wants({"AXEnabled", "AXEditable", "AXHidden"}) || (wants({"AXRole"}) && (!role || *role == kRoleText));
  const bool by_role = by_state || wants({"AXRole", "AXSubrole"});
  std::vector<Call> calls;
  const auto ask = [&](bool needed, Call c) -> std::optional<std::size_t> {
    if (!needed) {
      if (c.params) g_variant_unref(g_variant_ref_sink(c.params));
      return std::nullopt;
    }
    calls.push_back(std::move(c));
    return calls.size() - 1;
  };
  const auto role_at = ask(by_role && !role, role_call(*e));
  const auto state_at = ask(by_state, state_call(*e));
  const auto extents_at = ask(wants({"AXPosition", "AXSize"}),
                              Call{e, kComponent, "GetExtents", g_variant_new("(u)", kScreen), "((iiii))"});
  const auto count_at = ask(wants({"AXNumberOfCharacters"}), property_call(*e, kText, "CharacterCount"));
  const auto selections_at =
      ask(wants({"AXSelectedTextRange", "AXSelectedTextRanges", "AXSelectedText"}),
          Call{e, kText, "GetNSelections", nullptr, "(i)"});
  const auto caret_at = ask(wants({"AXSelectedTextRange"}), property_call(*e, kText, "CaretOffset"));
  const auto children_at = ask(wants({"AXWindows", "AXFocusedWindow"}), children_call(*e));
  const auto matches_at = ask(wants({"AXFocusedUIElement"}), focus_match_call(*e));
  std::optional<std::size_t> text_at;
  if (text) {
    const auto end = text->range.location + text->range.length;
    if (text->range.location < 0 || text->range.length < 0 || end > INT32_MAX)
      text->code = ax::kIllegalArgument;
    else
      text_at = ask(true, Call{e, kText, "GetText", g_variant_new("(ii)", gint32(text->range.location), gint32(end)),
                               "(s)"});
  }
  // The roles of the children last listed, with the list itself.
  std::vector<ax::Element> kept_children;
  const std::size_t child_roles_at = calls.size();
  if (children_at) prefetch_child_roles(memo, *e, calls, kept_children);
  call_all(b, calls);
  take_child_roles(memo, std::span(calls).subspan(child_roles_at));
  if (text_at) {
    if ((text->code = calls[*text_at].code) == ax::kSuccess) {
      const char* chars = nullptr;
      g_variant_get(calls[*text_at].out.get(), "(&s)", &chars);
      *text->out = text_value(chars);
    }
  }

  Facts f;
  int facts_code = ax::kSuccess;
  if (role) f.role = *role;
  if (role_at) {
    if ((facts_code = calls[*role_at].code) == ax::kSuccess) {
      g_variant_get(calls[*role_at].out.get(), "(u)", &f.role);
      note_role(memo, *e, f.role);
    }
  }
  if (state_at && facts_code == ax::kSuccess) {
    if ((facts_code = calls[*state_at].code) == ax::kSuccess) f.states = states_of(calls[*state_at].out.get());
  }
  std::int32_t selections = 0;
  if (selections_at && calls[*selections_at].code == ax::kSuccess)
    g_variant_get(calls[*selections_at].out.get(), "(i)", &selections);
  // The first selection, when a name needs it: a second round trip only when there is one.
  ax::Range first;
  int first_code = ax::kSuccess;
  if (selections_at && calls[*selections_at].code == ax::kSuccess &&
      ((selections >= 1 && wants({"AXSelectedTextRange", "AXSelectedText"})) ||
       (selections >= 2 && wants({"AXSelectedTextRanges"}))))
    first_code = first_selection(b, *e, first);

  // The windows among the children, and which are active: a second batch.
  ax::Array all_windows, active_windows;
  if (children_at && calls[*children_at].code == ax::kSuccess) {
    auto children = children_from(calls[*children_at]);
    note_children(memo, *e, children);
    if (wants({"AXWindows"})) all_windows = windows_among(b, memo, children, false);
    if (wants({"AXFocusedWindow"})) active_windows = windows_among(b, memo, std::move(children), true);
  }

  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto name = names[i];
    auto& code = codes[i];
    auto& value = out[i];
    if (!read_together(name)) {
      code = copy_attribute(element, name, value);
    } else if (name == "AXWindows" || name == "AXFocusedWindow") {
      if ((code = calls[*children_at].code) != ax::kSuccess) continue;
      if (name == "AXWindows") value = ax::Value{all_windows};
      else if (active_windows.empty()) code = ax::kNoValue;
      else value = active_windows.front();
    } else if (name == "AXFocusedUIElement") {
      code = focused_descendant(b, memo, *e, calls[*matches_at], value);
    } else if (name == "AXPosition" || name == "AXSize") {
      if ((code = calls[*extents_at].code) != ax::kSuccess) continue;
      gint32 x = 0, y = 0, w = 0, h = 0;
      g_variant_get(calls[*extents_at].out.get(), "((iiii))", &x, &y, &w, &h);
      value = name == "AXPosition" ? ax::Value{ax::Point{double(x), double(y)}} : ax::Value{ax::Size{double(w), double(h)}};
    } else if (name == "AXNumberOfCharacters") {
      auto& answer = calls[*count_at];
      if ((code = answer.code) != ax::kSuccess) continue;
      VariantPtr count;
      count.reset(g_variant_ref(answer.out.get()));
      unwrap_property(count);
      if (!g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) {
        code = ax::kFailure;
        continue;
      }
      value = ax::Value{std::int64_t(g_variant_get_int32(count.get()))};
    } else if (name == "AXSelectedTextRange" || name == "AXSelectedTextRanges" || name == "AXSelectedText") {
      if ((code = calls[*selections_at].code) != ax::kSuccess) continue;
      if (name == "AXSelectedTextRange" && selections < 1) {
        // No selection: the caret, as an empty range.
        auto& answer = calls[*caret_at];
        if ((code = answer.code) != ax::kSuccess) continue;
        VariantPtr caret;
        caret.reset(g_variant_ref(answer.out.get()));
        unwrap_property(caret);
        if (!g_variant_is_of_type(caret.get(), G_VARIANT_TYPE_INT32)) {
          code = ax::kFailure;
          continue;
        }
        const auto offset = g_variant_get_int32(caret.get());
        if (offset < 0) {
          code = ax::kNoValue;
          continue;
        }
        value = ax::Value{ax::Range{offset, 0}};
        continue;
      }
      // One selection or none is no list of ranges.
      if (selections < (name == "AXSelectedTextRanges" ? 2 : 1)) {
        code = ax::kNoValue;
        continue;
      }
      if ((code = first_code) != ax::kSuccess) continue;
      if (name == "AXSelectedTextRange") value = ax::Value{first};
      else if (name == "AXSelectedText") code = get_text(b, *e, first.location, first.location + first.length, value);
      else value = ax::Value{ax::Array(static_cast<std::size_t>(selections), ax::Value{first})};
    } else {
      if ((code = facts_code) != ax::kSuccess) continue;
      if (name == "AXRole") {
        value = ax::Value{ax::Text{std::string(role_name(f))}};
      } else if (name == "AXSubrole") {
        if (f.role != kRolePasswordText) code = ax::kAttributeUnsupported;
        else value = ax::Value{ax::Text{std::string("AXSecureTextField")}};
      } else if (name == "AXEnabled") {
        value = ax::Value{f.has(kEnabled)};
      } else if (name == "AXEditable") {
        value = ax::Value{f.has(kEditable)};
      } else {
        value = ax::Value{!(f.has(kVisible) && f.has(kShowing))};
      }
    }
  }
  note_focus(*e, names, codes, out);
}

void AtspiAccessibility::note_focus(const AtspiElement& e, std::span<const std::string_view> names,
                                    std::span<const int> codes, std::span<const ax::Value> out) {
  if (std::find(codes.begin(), codes.end(), ax::kInvalidElement) != codes.end()) return forget_application(e);
  if (e.path != kRootPath) return;
  std::lock_guard lock(hints_->m);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (codes[i] != ax::kSuccess || (names[i] != "AXFocusedWindow" && names[i] != "AXFocusedUIElement")) continue;
    auto& hint = hints_->focus[e.bus];
    (names[i] == "AXFocusedWindow" ? hint.first : hint.second) = std::get<ax::Element>(out[i].v);
  }
  if (hints_->focus.size() > kMaxMemoEntries) hints_->focus.clear();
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
  if (int code = facts(b, query_memo(this, hints_.get()), *e, true, f); code != ax::kSuccess) return code;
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
