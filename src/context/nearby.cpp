// Document metadata and the walk that gathers visible read-only text around the field.
#include <array>
#include <deque>

#include "context/text.h"
#include "core/bound_scale.h"
#include "core/utf8.h"

namespace parlino::context {
namespace {

constexpr std::size_t kTitleLimit = 512;
constexpr std::size_t kAddressLimit = 4096;
constexpr int kDocumentWalk = 16;
constexpr std::chrono::milliseconds kWalkBudget = rt::peer_bound(std::chrono::milliseconds{150});
constexpr std::size_t kNodeBudget = 512;
constexpr std::size_t kCharBudget = 3500;
constexpr std::size_t kFragmentBudget = 32;
constexpr std::size_t kMaxAncestors = 16;
constexpr std::int64_t kMaxPageStart = 512;
constexpr std::size_t kPageSize = 32;

constexpr std::array<std::string_view, 16> kContainers{
    "AXRow",     "AXList",    "AXCell",       "AXGroup",      "AXTable",      "AXWindow",      "AXColumn",  "AXWebArea",
    "AXHeading", "AXOutline", "AXDocument",   "AXTabGroup",   "AXScrollArea", "AXSplitGroup",  "AXLayoutArea", "AXContentList"};
constexpr std::array<std::string_view, 3> kScrolling{"AXWebArea", "AXDocument", "AXScrollArea"};

enum class RoleClass { Container, StaticText, TextInput, Excluded };

struct NearbyLimits {
  std::size_t nodes = 1, chars = 0, read = 0, fragments = 0;
  bool accept(const std::string& text) {
    auto n = char_count(text);
    if (n == 0 || fragments >= kFragmentBudget || n > kCharBudget - chars) return false;
    chars += n;
    ++fragments;
    return true;
  }
};

struct NearbyNode {
  std::vector<ax::Element> ancestors;
  ax::Element element;
  ax::Rect clip;
};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view role) {
  return std::find(list.begin(), list.end(), role) != list.end();
}

Result<std::pair<RoleClass, std::string>> nearby_state(const Query& q, const ax::Element& element) {
  auto role = PARLINO_TRY(string(PARLINO_TRY(q.attr(element, "AXRole")), kTitleLimit));
  std::optional<std::string> subrole;
  if (auto value = PARLINO_TRY(q.optional(element, "AXSubrole"))) subrole = PARLINO_TRY(string(*value, 128));
  auto protected_content = PARLINO_TRY(q.optional_bool(element, "AXProtectedContent"));
  if ((subrole && *subrole == "AXSecureTextField") || protected_content.value_or(false))
    return std::pair{RoleClass::Excluded, role};
  if (among(kContainers, role)) return std::pair{RoleClass::Container, role};
  if (role == "AXStaticText") return std::pair{RoleClass::StaticText, role};
  if (role == "AXTextArea" || role == "AXTextField") return std::pair{RoleClass::TextInput, role};
  return std::pair{RoleClass::Excluded, role};
}

Result<bool> nearby_has_selection(const Query& q, const ax::Element& element) {
  if (auto ranges = PARLINO_TRY(q.optional(element, "AXSelectedTextRanges"))) {
    auto* list = std::get_if<ax::Array>(&ranges->v);
    if (!list) return fail("invalid nearby text selections");
    if (list->size() > 1) return fail("multiple nearby selections cannot be mapped safely");
    if (list->size() == 1) {
      if (std::holds_alternative<std::monostate>(list->front().v)) return fail("invalid nearby selection");
      if (PARLINO_TRY(ax_range(list->front())).length > 0) return true;
    }
  }
  auto range = PARLINO_TRY(q.optional(element, "AXSelectedTextRange"));
  return range && PARLINO_TRY(ax_range(*range)).length > 0;
}

Result<void> ensure_nearby_owner(const Query& q, const ax::Element& window, std::int32_t pid,
                                 const ax::Element& element, const ax::Element& parent) {
  PARLINO_TRY(q.check());
  if (PARLINO_TRY(owner_of(element)) != pid) return fail("nearby object belongs to another process");
  if (!parent) {
    if (!equal(element, window)) return fail("nearby root is not the original window");
    return {};
  }
  if (!equal(PARLINO_TRY(q.child(element, "AXParent")), parent)) return fail("nearby object left its original parent");
  if (auto its_window = PARLINO_TRY(q.optional(element, "AXWindow"))) {
    auto e = PARLINO_TRY(q.element(std::move(*its_window)));
    if (!equal(e, window)) return fail("nearby object belongs to another window");
  }
  return {};
}

Result<bool> proved_read_only(const Query& q, const ax::Element& element) {
  auto is_editable = PARLINO_TRY(q.optional_bool(element, "AXIsEditable"));
  auto editable = PARLINO_TRY(q.optional_bool(element, "AXEditable"));
  if (is_editable.value_or(false) || editable.value_or(false)) return false;
  if (!is_editable && !editable) return false;
  PARLINO_TRY(q.check());
  bool settable = false;
  int code = backend().is_settable(element, "AXValue", settable);
  if (code == ax::kAttributeUnsupported) return false;
  PARLINO_TRY(ax_ok(code, "prove nearby text is read-only"));
  PARLINO_TRY(q.check());
  return !settable;
}

// One page of an array attribute; absent when the attribute is.
Result<std::optional<std::vector<ax::Element>>> child_page(const Query& q, const ax::Element& element,
                                                           std::string_view name, std::int64_t start,
                                                           std::size_t size) {
  PARLINO_TRY(q.check());
  if (start > kMaxPageStart) return fail("invalid AX child page");
  ax::Value value;
  int code = backend().copy_attribute_values(element, name, start, static_cast<std::int64_t>(size), value);
  if (code == ax::kNoValue || code == ax::kAttributeUnsupported) return std::optional<std::vector<ax::Element>>();
  if (code == ax::kIllegalArgument && start > 0) return std::optional(std::vector<ax::Element>());
  PARLINO_TRY(ax_ok(code, "read bounded accessibility child page"));
  if (std::holds_alternative<std::monostate>(value.v)) return fail(kNullObject);
  PARLINO_TRY(q.check());
  auto* list = std::get_if<ax::Array>(&value.v);
  if (!list) return fail("AX child page is not an array");
  if (list->size() > size) return fail("AX provider exceeded its child page limit");
  std::vector<ax::Element> out;
  out.reserve(list->size());
  for (auto& entry : *list) {
    if (std::holds_alternative<std::monostate>(entry.v)) return fail("AX child page contains a null object");
    out.push_back(PARLINO_TRY(q.element(std::move(entry))));
  }
  return std::optional(std::move(out));
}

Result<bool> proved_leaf(const Query& q, const ax::Element& element, NearbyLimits& limits) {
  if (limits.nodes >= kNodeBudget) return false;
  auto page = PARLINO_TRY(child_page(q, element, "AXChildren", 0, 1));
  if (!page) return false;
  if (page->size() > kNodeBudget - limits.nodes) return fail("nearby leaf check exceeded its node budget");
  limits.nodes += page->size();
  return page->empty();
}

Result<ax::Rect> nearby_ancestry_unchanged(const Query& q, const Binding& binding, const NearbyNode& node) {
  std::vector<const ax::Element*> path;
  for (const auto& a : node.ancestors) path.push_back(&a);
  path.push_back(&node.element);
  ax::Rect clip{};
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto& element = *path[i];
    bool last = i + 1 == path.size();
    PARLINO_TRY(q.check());
    PARLINO_TRY(ensure_nearby_owner(q, binding.window, binding.pid, element, i == 0 ? ax::Element() : *path[i - 1]));
    if (binding.editor && equal(element, binding.editor)) return fail("nearby text entered original editor");
    auto [kind, role] = PARLINO_TRY(nearby_state(q, element));
    if (kind == RoleClass::Excluded || PARLINO_TRY(nearby_has_selection(q, element)))
      return fail("nearby ancestry became sensitive or selected");
    if (!last && kind != RoleClass::Container) return fail("nearby ancestor became an input control");
    if (last) {
      if (kind != RoleClass::StaticText && kind != RoleClass::TextInput)
        return fail("nearby text became an aggregate container");
      if (kind == RoleClass::TextInput && !PARLINO_TRY(proved_read_only(q, element)))
        return fail("nearby text became editable");
    }
    auto rect = PARLINO_TRY(optional_geometry(q, element));
    if (i == 0) {
      if (!rect) return fail("nearby viewport became unavailable");
      clip = *rect;
    } else if (rect) {
      auto inside = intersect_rect(clip, *rect);
      if (!inside) return fail("nearby text left its viewport");
      clip = *inside;
    } else if (among(kScrolling, role)) {
      return fail("nearby viewport became unavailable");
    }
  }
  return clip;
}

Result<std::optional<ax::Range>> visible_range(const Query& q, const ax::Element& element) {
  auto value = PARLINO_TRY(q.optional(element, "AXVisibleCharacterRange"));
  if (!value) return std::optional<ax::Range>();
  return std::optional(PARLINO_TRY(ax_range(*value)));
}

Result<std::optional<std::string>> read_nearby_range(const Query& q, const Binding& binding, const NearbyNode& node,
                                                     RoleClass kind, NearbyLimits& limits) {
  using Absent = std::optional<std::string>;
  PARLINO_TRY(q.check());
  std::size_t allowance = std::min(kCharBudget - std::min(limits.read, kCharBudget),
                                   kCharBudget - std::min(limits.chars, kCharBudget));
  if (allowance == 0) return Absent();
  const auto& element = node.element;
  auto visible = PARLINO_TRY(visible_range(q, element));
  std::optional<std::int64_t> count;
  if (auto value = PARLINO_TRY(q.optional(element, "AXNumberOfCharacters"))) {
    count = PARLINO_TRY(number(*value));
    if (*count < 0) return fail("negative nearby text length");
  }
  ax::Range range;
  if (visible) {
    range = *visible;
    if (count && range.location + range.length > *count) return fail("visible AX range exceeds text length");
  } else if (count) {
    range = ax::Range{0, *count};
  } else {
    return Absent();
  }
  if (range.length == 0) return Absent();
  auto take = std::min<std::int64_t>(static_cast<std::int64_t>(allowance), range.length);
  auto rect = PARLINO_TRY(range_bounds(q, element, range.location, take));
  if (!contains_rect(node.clip, rect)) return Absent();
  if (!contains_rect(PARLINO_TRY(nearby_ancestry_unchanged(q, binding, node)), rect)) return Absent();
  if (!PARLINO_TRY(proved_leaf(q, element, limits))) return Absent();
  if (static_cast<std::size_t>(take) > kCharBudget - limits.read)
    return fail("nearby text exceeded its cumulative read limit");
  limits.read += static_cast<std::size_t>(take);
  auto read_text = [&]() -> Result<std::string> {
    auto value = PARLINO_TRY(parameterized(q, element, "AXStringForRange", range.location, take));
    return string(value, static_cast<std::size_t>(take));
  };
  auto text = PARLINO_TRY(read_text());
  if (units_of(text, backend().text_unit()) != static_cast<std::size_t>(take))
    return fail("visible AX range changed during capture");
  if (utf8::trim_whitespace(text).empty()) return Absent();
  auto clip = PARLINO_TRY(nearby_ancestry_unchanged(q, binding, node));
  auto [kind_now, role] = PARLINO_TRY(nearby_state(q, element));
  if (kind_now != kind) return Absent();
  if (kind == RoleClass::TextInput && !PARLINO_TRY(proved_read_only(q, element))) return Absent();
  auto visible_now = PARLINO_TRY(visible_range(q, element));
  if (visible.has_value() != visible_now.has_value() ||
      (visible && (visible->location != visible_now->location || visible->length != visible_now->length)))
    return fail("nearby visible range changed");
  auto rect_now = PARLINO_TRY(range_bounds(q, element, range.location, take));
  if (!same_geometry(rect, rect_now) || !contains_rect(clip, rect_now))
    return fail("nearby text moved out of its viewport");
  if (!PARLINO_TRY(proved_leaf(q, element, limits))) return Absent();
  if (PARLINO_TRY(read_text()) != text) return fail("nearby text changed during capture");
  if (!PARLINO_TRY(proved_leaf(q, element, limits))) return Absent();
  if (!contains_rect(PARLINO_TRY(nearby_ancestry_unchanged(q, binding, node)), rect_now))
    return fail("nearby viewport changed before publication");
  PARLINO_TRY(q.check());
  return Absent(std::string(utf8::trim_whitespace(text)));
}

// Examines one node: appends an accepted fragment or queues its children. An error skips it.
Result<void> visit(const Query& q, const Binding& binding, NearbyNode& node, NearbyLimits& limits,
                   std::deque<NearbyNode>& queue, std::vector<std::string>& accepted) {
  PARLINO_TRY(ensure_nearby_owner(q, binding.window, binding.pid, node.element,
                                  node.ancestors.empty() ? ax::Element() : node.ancestors.back()));
  if (binding.editor && equal(node.element, binding.editor)) return {};
  auto [kind, role] = PARLINO_TRY(nearby_state(q, node.element));
  if (kind == RoleClass::Excluded) return {};
  if (PARLINO_TRY(nearby_has_selection(q, node.element))) return {};
  if (PARLINO_TRY(q.optional_bool(node.element, "AXHidden")).value_or(false)) return {};
  if (kind == RoleClass::StaticText || kind == RoleClass::TextInput) {
    if (kind == RoleClass::TextInput && !PARLINO_TRY(proved_read_only(q, node.element))) return {};
    auto fragment = PARLINO_TRY(read_nearby_range(q, binding, node, kind, limits));
    if (fragment && limits.accept(*fragment)) accepted.push_back(std::move(*fragment));
    return {};
  }
  if (limits.nodes >= kNodeBudget || node.ancestors.size() >= kMaxAncestors) return {};
  ax::Rect clip = node.clip;
  if (auto rect = PARLINO_TRY(optional_geometry(q, node.element))) {
    auto inside = intersect_rect(*rect, node.clip);
    if (!inside) return {};
    clip = *inside;
  } else if (among(kScrolling, role)) {
    return {};
  }
  std::vector<ax::Element> ancestors = node.ancestors;
  ancestors.push_back(node.element);
  std::string_view attribute = "AXVisibleChildren";
  for (std::int64_t offset = 0; limits.nodes < kNodeBudget;) {
    auto size = std::min(kPageSize, kNodeBudget - limits.nodes);
    auto page = PARLINO_TRY(child_page(q, node.element, attribute, offset, size));
    if (!page && offset == 0 && attribute == "AXVisibleChildren") {
      attribute = "AXChildren";
      continue;
    }
    if (!page) break;
    if (page->size() > kNodeBudget - limits.nodes) return fail("accessibility traversal exceeded its node limit");
    for (auto& child : *page) queue.push_back(NearbyNode{ancestors, std::move(child), clip});
    limits.nodes += page->size();
    if (page->size() < size) break;
    if (offset > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(size))
      return fail("AX child offset overflow");
    offset += static_cast<std::int64_t>(size);
  }
  return {};
}

}  // namespace

Result<FocusedDocumentContext> document_context(const Query& q, const ax::Element& window, std::int32_t pid,
                                                const ax::Element& start) {
  FocusedDocumentContext document;
  document.window_title = PARLINO_TRY(metadata(q, window, "AXTitle", kTitleLimit));
  ax::Element element = start;
  for (int examined = 1;; ++examined) {
    PARLINO_TRY(q.check());
    if (PARLINO_TRY(owner_of(element)) != pid) return fail("document ancestry changed owner");
    auto role = PARLINO_TRY(string(PARLINO_TRY(q.attr(element, "AXRole")), kTitleLimit));
    if (role == "AXDocument" || role == "AXWebArea") {
      if (!document.page_title) document.page_title = PARLINO_TRY(metadata(q, element, "AXTitle", kTitleLimit));
      if (!document.url) {
        document.url = PARLINO_TRY(metadata(q, element, "AXURL", kAddressLimit));
        if (!document.url) document.url = PARLINO_TRY(metadata(q, element, "AXDocument", kAddressLimit));
      }
    } else if (!document.url) {
      document.url = PARLINO_TRY(metadata(q, element, "AXDocument", kAddressLimit));
    }
    if (equal(element, window)) return document;
    if (examined >= kDocumentWalk) return fail("document ancestry exceeds the read limit");
    auto parent = PARLINO_TRY(q.child(element, "AXParent"));
    if (equal(parent, element)) return fail("document ancestry contains a cycle");
    element = std::move(parent);
  }
}

Result<void> append_nearby(const Query& q, const Binding& binding, FocusedDocumentContext& document) {
  auto cancelled = [&] { return q.keep_going() && *q.keep_going() && !(*q.keep_going())(); };
  if (cancelled()) return fail(with_kind(kCancelled, CaptureFailure::Cancelled));
  Query walk(std::min(q.deadline(), now() + kWalkBudget), q.keep_going());
  std::vector<std::string> accepted;
  if (auto rect = ax_geometry(walk, binding.window); rect && usable(*rect)) {
    NearbyLimits limits;
    std::deque<NearbyNode> queue;
    queue.push_back(NearbyNode{{}, binding.window, *rect});
    std::vector<ax::Element> visited;
    while (!queue.empty()) {
      if (!walk.check()) break;
      if (limits.fragments >= kFragmentBudget || limits.chars >= kCharBudget || limits.read >= kCharBudget) break;
      auto node = std::move(queue.front());
      queue.pop_front();
      if (std::any_of(visited.begin(), visited.end(), [&](const ax::Element& v) { return equal(v, node.element); }))
        continue;
      visited.push_back(node.element);
      if (node.ancestors.size() > kMaxAncestors) continue;
      if (!visit(walk, binding, node, limits, queue, accepted) && !walk.check()) break;
    }
  }
  document.nearby = std::move(accepted);
  if (cancelled()) return fail(with_kind(kCancelled, CaptureFailure::Cancelled));
  return {};
}

}  // namespace parlino::context
