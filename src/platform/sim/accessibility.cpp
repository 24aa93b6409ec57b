/*
 * Simulates an accessibility tree, a window server and a process table in memory, with state and
 * answers set by the caller. Attribute, settable and owner queries on a node share an entry step
 * that counts the call, runs a hook and rejects removed or failing nodes. Attribute answers then
 * come from the node's script, and their latency moves a simulated clock instead of delaying the
 * thread. Each class guards its state with its own mutex, and caller-supplied functions run with
 * that mutex released so that they may change the simulation.
 */
#include "platform/sim/accessibility.h"

#include <unicode/ustring.h>
#include <unistd.h>

#include <thread>

namespace parlino::platform::sim {
namespace {

// A node reference stored in the world; never handed out.
struct Ref final : ax::ElementHandle {
  explicit Ref(NodeId n) : node(n) {}
  NodeId node;
};

// A handle given to a caller: counted while it lives.
struct Handle final : ax::ElementHandle {
  // The handle shares ownership of the counter, so it may outlive the world that gave it out.
  Handle(NodeId n, std::shared_ptr<std::atomic<long>> l) : node(n), live(std::move(l)) { live->fetch_add(1); }
  ~Handle() override { live->fetch_sub(1); }
  NodeId node;
  std::shared_ptr<std::atomic<long>> live;
};

// Resolves stored references and handed-out handles alike; a null element or one of another type
// gives none.
std::optional<NodeId> id_of(const ax::Element& element) {
  if (auto* h = dynamic_cast<const Handle*>(element.get())) return h->node;
  if (auto* r = dynamic_cast<const Ref*>(element.get())) return r->node;
  return std::nullopt;
}

}  // namespace

namespace {
// Worlds never share node ids, and each starts its clock two hours after the one before, so
// identities retained from an earlier world never match or stay recent in a later one.
std::atomic<NodeId> g_next_node{1};
std::atomic<int> g_worlds{0};
}  // namespace

// fetch_add answers the count before the increment: the first world starts at the present time,
// the second two hours ahead, the third four.
SimAccessibility::SimAccessibility()
    : origin_(std::chrono::steady_clock::now() + std::chrono::hours(2) * g_worlds.fetch_add(1)) {}

ax::Value SimAccessibility::ref(NodeId node) { return ax::Value{ax::Element(std::make_shared<Ref>(node))}; }

ax::Value SimAccessibility::text(std::u16string units) { return ax::Value{ax::Text{std::move(units)}}; }

ax::Value SimAccessibility::text(std::string_view utf8) {
  // UTF-16 never needs more units than UTF-8 needs bytes, so this size is enough, with one more
  // for the terminator. A four-byte character, for example, becomes two units.
  std::u16string out(utf8.size() + 1, u'\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<std::int32_t>(out.size()), &length, utf8.data(),
                static_cast<std::int32_t>(utf8.size()), &status);
  // Invalid UTF-8 makes the conversion fail and gives an empty text.
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return text(std::move(out));
}

NodeId SimAccessibility::add_node(std::int32_t pid) {
  std::lock_guard lock(m_);
  NodeId id = g_next_node.fetch_add(1);
  nodes_[id].pid = pid;
  return id;
}

void SimAccessibility::set_application(std::int32_t pid, NodeId node) {
  std::lock_guard lock(m_);
  apps_[pid] = node;
}

void SimAccessibility::set(NodeId node, const std::string& name, ax::Value value) {
  // A single answer serves every later read, because `take` never drops the last one.
  script(node, name, {Answer{ax::kSuccess, std::move(value), {}}});
}

void SimAccessibility::set_code(NodeId node, const std::string& name, int code) {
  script(node, name, {Answer{code, {}, {}}});
}

void SimAccessibility::script(NodeId node, const std::string& name, std::vector<Answer> answers) {
  std::lock_guard lock(m_);
  // Replaces any earlier script, including answers not yet read. As in the other setters, an
  // unknown node id creates its entry.
  nodes_[node].attributes[name] = std::move(answers);
}

void SimAccessibility::unset(NodeId node, const std::string& name) {
  std::lock_guard lock(m_);
  // The name's settable answer is kept; only its value and its parameterized function go.
  nodes_[node].attributes.erase(name);
  nodes_[node].parameterized.erase(name);
}

void SimAccessibility::set_settable(NodeId node, const std::string& name, int code, bool settable) {
  std::lock_guard lock(m_);
  nodes_[node].settable[name] = {code, settable};
}

void SimAccessibility::set_parameterized(NodeId node, const std::string& name,
                                         std::function<Answer(const ax::Value&)> answer) {
  std::lock_guard lock(m_);
  nodes_[node].parameterized[name] = std::move(answer);
}

void SimAccessibility::remove(NodeId node) {
  std::lock_guard lock(m_);
  // The entry is marked, not erased, so existing handles still resolve: the read hook still runs
  // for them and `equal` still compares them, while reads answer kInvalidElement.
  nodes_[node].removed = true;
}

void SimAccessibility::fail_node(NodeId node, int code) {
  std::lock_guard lock(m_);
  // Any code but 0 becomes the answer to every call that passes `begin_call`; 0 lifts the failure.
  nodes_[node].failure = code;
}

void SimAccessibility::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(m_);
  offset_ += d;
}

void SimAccessibility::on_read(std::function<void(NodeId, std::string_view)> hook) {
  std::lock_guard lock(m_);
  hook_ = std::move(hook);
}

SimAccessibility::Instant SimAccessibility::now() {
  std::lock_guard lock(m_);
  return origin_ + offset_;
}

void SimAccessibility::sleep_for(std::chrono::nanoseconds d) {
  // Only the simulated clock moves, so the call returns at once; the yield gives other threads a
  // chance to run during a polling loop.
  advance(d);
  std::this_thread::yield();
}

// Callers hold `m_`. A removed node is still found, so they must test `removed` themselves where
// it matters.
SimAccessibility::Node* SimAccessibility::node_of(const ax::Element& element, NodeId* id) {
  auto n = id_of(element);
  if (!n) return nullptr;
  auto it = nodes_.find(*n);
  if (it == nodes_.end()) return nullptr;
  if (id) *id = *n;
  return &it->second;
}

// Turns stored references into counted handles, going down through nested arrays, so that the live
// count covers what callers hold. Values without elements are copied as they are.
ax::Value SimAccessibility::hand_out(const ax::Value& stored) {
  if (auto* e = std::get_if<ax::Element>(&stored.v)) {
    if (auto n = id_of(*e)) return ax::Value{ax::Element(std::make_shared<Handle>(*n, live_))};
    return stored;
  }
  if (auto* a = std::get_if<ax::Array>(&stored.v)) {
    ax::Array out;
    out.reserve(a->size());
    for (const auto& item : *a) out.push_back(hand_out(item));
    return ax::Value{std::move(out)};
  }
  return stored;
}

int SimAccessibility::begin_call(const ax::Element& element, Node*& node, NodeId& id, std::string_view name) {
  calls_.fetch_add(1);
  // The hook is copied under the lock and called without it, since it may call setters that take
  // the same mutex.
  std::function<void(NodeId, std::string_view)> hook;
  {
    std::lock_guard lock(m_);
    hook = hook_;
    if (!node_of(element, &id)) return ax::kInvalidElement;
  }
  if (hook) hook(id, name);
  std::lock_guard lock(m_);
  // The node is looked up again because the hook may have changed it. A hook that removes the node
  // makes this very read fail with kInvalidElement. Removal is tested before the scripted failure
  // code, so it wins when both are set.
  node = node_of(element, &id);
  if (!node || node->removed) return ax::kInvalidElement;
  if (node->failure != 0) return node->failure;
  return ax::kSuccess;
}

Answer SimAccessibility::take(Node& node, std::string_view name) {
  auto it = node.attributes.find(name);
  if (it == node.attributes.end() || it->second.empty()) return Answer{ax::kAttributeUnsupported, {}, {}};
  Answer a = it->second.front();
  // All answers but the last are used up: a script of A, B gives A, B, B and so on. A missing or
  // empty script counts as unsupported.
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return a;
}

int SimAccessibility::application(std::int32_t pid, ax::Element& out) {
  std::lock_guard lock(m_);
  auto it = apps_.find(pid);
  if (it == apps_.end()) return ax::kIllegalArgument;
  // Every call makes a new handle, so two results for one application differ as pointers and must
  // be compared with `equal`.
  out = std::make_shared<Handle>(it->second, live_);
  return ax::kSuccess;
}

int SimAccessibility::set_messaging_timeout(const ax::Element& element, double) {
  std::lock_guard lock(m_);
  // Only the node's existence is checked; the timeout has no effect, and no call is counted.
  return node_of(element) ? ax::kSuccess : ax::kIllegalArgument;
}

int SimAccessibility::copy_attribute(const ax::Element& element, std::string_view name, ax::Value& out) {
  Node* node = nullptr;
  NodeId id = 0;
  if (int code = begin_call(element, node, id, name); code != ax::kSuccess) return code;
  Answer a;
  {
    std::lock_guard lock(m_);
    a = take(*node, name);
    // The latency counts for failures too, so a slow failing read can be scripted. `out` is
    // written only on success.
    offset_ += a.latency;
    if (a.code == ax::kSuccess) out = hand_out(a.value);
  }
  return a.code;
}

int SimAccessibility::copy_attribute_values(const ax::Element& element, std::string_view name, std::int64_t start,
                                            std::int64_t count, ax::Value& out) {
  Node* node = nullptr;
  NodeId id = 0;
  if (int code = begin_call(element, node, id, name); code != ax::kSuccess) return code;
  std::lock_guard lock(m_);
  // Each page read uses up one step of the script, just as a full read does.
  Answer a = take(*node, name);
  offset_ += a.latency;
  if (a.code != ax::kSuccess) return a.code;
  auto* all = std::get_if<ax::Array>(&a.value.v);
  if (!all) return ax::kIllegalArgument;
  if (start < 0 || count < 0 || static_cast<std::size_t>(start) > all->size()) return ax::kIllegalArgument;
  // The end is cut to the array: with 5 items, start 3 and count 10 give items 3 and 4. Start 5
  // gives an empty page and success, start 6 an illegal argument.
  auto end = std::min(all->size(), static_cast<std::size_t>(start) + static_cast<std::size_t>(count));
  ax::Array page(all->begin() + start, all->begin() + static_cast<std::ptrdiff_t>(end));
  out = hand_out(ax::Value{std::move(page)});
  return ax::kSuccess;
}

int SimAccessibility::copy_parameterized(const ax::Element& element, std::string_view name, const ax::Value& parameter,
                                         ax::Value& out) {
  Node* node = nullptr;
  NodeId id = 0;
  if (int code = begin_call(element, node, id, name); code != ax::kSuccess) return code;
  std::function<Answer(const ax::Value&)> fn;
  {
    std::lock_guard lock(m_);
    // The function is copied so that it can run below without the lock and call back into this
    // object.
    if (auto it = node->parameterized.find(name); it != node->parameterized.end()) fn = it->second;
  }
  Answer a{ax::kAttributeUnsupported, {}, {}};
  if (fn) {
    a = fn(parameter);
  } else if (name == "AXStringForRange") {
    std::lock_guard lock(m_);
    // Without a registered function, the text range is cut from the next AXValue answer, which is
    // looked at but not used up. Positions count UTF-16 units: location 1 and length 3 of "hello"
    // give "ell". If the parameter is no range or the value no text, the answer stays unsupported.
    auto it = node->attributes.find("AXValue");
    auto* range = std::get_if<ax::Range>(&parameter.v);
    if (it != node->attributes.end() && !it->second.empty() && range) {
      if (auto* t = std::get_if<ax::Text>(&it->second.front().value.v)) {
        const auto* units = std::get_if<std::u16string>(&t->units);
        if (units && range->location >= 0 && range->length >= 0 &&
            static_cast<std::size_t>(range->location + range->length) <= units->size())
          a = Answer{ax::kSuccess, text(units->substr(range->location, range->length)), {}};
        else
          a = Answer{ax::kIllegalArgument, {}, {}};
      }
    }
  }
  std::lock_guard lock(m_);
  offset_ += a.latency;
  if (a.code == ax::kSuccess) out = hand_out(a.value);
  return a.code;
}

int SimAccessibility::is_settable(const ax::Element& element, std::string_view name, bool& out) {
  Node* node = nullptr;
  NodeId id = 0;
  if (int code = begin_call(element, node, id, name); code != ax::kSuccess) return code;
  std::lock_guard lock(m_);
  auto it = node->settable.find(name);
  if (it == node->settable.end()) return ax::kAttributeUnsupported;
  // `out` is set even when the scripted code is a failure.
  out = it->second.second;
  return it->second.first;
}

int SimAccessibility::owner_pid(const ax::Element& element, std::int32_t& out) {
  Node* node = nullptr;
  NodeId id = 0;
  // The hook sees owner lookups under the name "pid".
  if (int code = begin_call(element, node, id, "pid"); code != ax::kSuccess) return code;
  std::lock_guard lock(m_);
  out = node->pid;
  return ax::kSuccess;
}

bool SimAccessibility::equal(const ax::Element& a, const ax::Element& b) {
  auto x = id_of(a), y = id_of(b);
  // Elements that do not resolve are equal to nothing, not even to themselves.
  return x && y && *x == *y;
}

void SimWindowServer::set_windows(std::vector<WindowEntry> windows) {
  std::lock_guard lock(m_);
  windows_ = std::move(windows);
}

void SimWindowServer::fail_windows(std::optional<std::string> error) {
  std::lock_guard lock(m_);
  failure_ = std::move(error);
}

void SimWindowServer::set_frontmost(std::int64_t pid) {
  std::lock_guard lock(m_);
  frontmost_ = pid;
  // Setting the front process directly cancels a scheduled switch, which would otherwise overwrite
  // it at a later query.
  pending_front_.reset();
}

void SimWindowServer::set_window_class(std::uint64_t window, WindowClass window_class) {
  std::lock_guard lock(m_);
  classes_.insert_or_assign(window, std::move(window_class));
}

void SimWindowServer::front_after(std::chrono::nanoseconds delay, std::int64_t pid) {
  // The clock is read before `m_` is taken, so this lock is not held while calling into another
  // object.
  auto at = clock_->now() + std::chrono::duration_cast<ax::Accessibility::Instant::duration>(delay);
  std::lock_guard lock(m_);
  // Only one switch can be pending; a second call replaces the first.
  pending_front_ = std::pair{at, pid};
}

void SimWindowServer::on_activate(std::function<Activation(std::int32_t, std::uint64_t)> hook) {
  std::lock_guard lock(m_);
  activate_ = std::move(hook);
}

Result<std::vector<WindowEntry>> SimWindowServer::on_screen_windows() {
  ++list_reads_;
  std::lock_guard lock(m_);
  // The failure repeats until it is set to none, and the window list is kept meanwhile.
  if (failure_) return fail(*failure_);
  return windows_;
}

Result<std::int64_t> SimWindowServer::frontmost_pid() {
  auto at = clock_->now();
  std::lock_guard lock(m_);
  // A scheduled switch takes effect at the first query at or after its time. With a delay of 50
  // ms, a query at 49 ms still gives the old process and one at 50 ms the new.
  if (pending_front_ && at >= pending_front_->first) {
    frontmost_ = pending_front_->second;
    pending_front_.reset();
  }
  return frontmost_;
}

Result<Activation> SimWindowServer::activate(std::int32_t pid, std::uint64_t window) {
  std::function<Activation(std::int32_t, std::uint64_t)> hook;
  {
    std::lock_guard lock(m_);
    hook = activate_;
  }
  // Without a hook the activation reports success but leaves the front process as it was; a hook
  // may call `set_frontmost` itself.
  if (!hook) return Activation::Done;
  return hook(pid, window);
}

int SimWindowServer::raise(std::uint64_t) {
  raises_.fetch_add(1);
  return ax::kSuccess;
}

WindowClass SimWindowServer::window_class(std::uint64_t window) {
  std::lock_guard lock(m_);
  auto it = classes_.find(window);
  return it == classes_.end() ? WindowClass{} : it->second;
}

SimProcessTable::SimProcessTable() : own_(static_cast<std::int32_t>(::getpid())) {}

void SimProcessTable::set(std::int32_t pid, std::string executable, std::uint64_t start_seconds,
                          std::uint64_t start_micros) {
  std::lock_guard lock(m_);
  // The whole entry is replaced, which also clears the script and any reported pid, so those must
  // be set afterwards.
  entries_[pid] = Entry{ProcessRecord{pid, start_seconds, start_micros}, std::move(executable), {}};
}

void SimProcessTable::set_script(std::int32_t pid, std::string script) {
  std::lock_guard lock(m_);
  entries_[pid].script = std::move(script);
}

void SimProcessTable::remove(std::int32_t pid) {
  std::lock_guard lock(m_);
  entries_.erase(pid);
}

void SimProcessTable::report_pid(std::int32_t pid, std::int64_t reported) {
  std::lock_guard lock(m_);
  // The entry stays under `pid` while its record names `reported`, so a lookup can answer with a
  // different pid.
  entries_[pid].record.pid = reported;
}

std::optional<ProcessRecord> SimProcessTable::record(std::int32_t pid) {
  std::lock_guard lock(m_);
  auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.record;
}

std::optional<std::string> SimProcessTable::executable(std::int32_t pid) {
  std::lock_guard lock(m_);
  auto it = entries_.find(pid);
  // An entry without an executable, such as one created by `set_script` alone, answers like an
  // unknown process.
  if (it == entries_.end() || it->second.executable.empty()) return std::nullopt;
  return it->second.executable;
}

std::string SimProcessTable::script(std::int32_t pid) {
  std::lock_guard lock(m_);
  auto it = entries_.find(pid);
  // An unknown process and one without a script both give an empty text.
  return it == entries_.end() ? std::string() : it->second.script;
}

}  // namespace parlino::platform::sim
