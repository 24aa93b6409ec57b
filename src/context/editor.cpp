#include "context/editor.h"

#include <array>
#include <limits>

namespace parlino::context {
namespace {

constexpr std::array<std::string_view, 4> kEditableRoles{"AXTextArea", "AXComboBox", "AXTextField", "AXSearchField"};
constexpr std::string_view kSecureSubrole = "AXSecureTextField";
constexpr std::size_t kRoleLimit = 512;
constexpr std::size_t kSubroleLimit = 128;
constexpr int kEditorSearchLimit = 8;
constexpr int kAncestryLimit = 16;

constexpr std::string_view kNoOwner = "accessibility object has no application owner";
constexpr std::string_view kSensitive = "sensitive text cannot be observed";

bool is_editable_role(std::string_view role) {
  for (auto r : kEditableRoles)
    if (r == role) return true;
  return false;
}

Result<std::optional<std::string>> subrole(const Query& q, const ax::Element& element) {
  auto value = PARLINO_TRY(q.optional(element, "AXSubrole"));
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(PARLINO_TRY(string(*value, kSubroleLimit)));
}

Result<bool> is_sensitive(const Query& q, const ax::Element& element) {
  auto sub = PARLINO_TRY(subrole(q, element));
  if (sub && *sub == kSecureSubrole) return true;
  auto protected_content = PARLINO_TRY(q.optional_bool(element, "AXProtectedContent"));
  return protected_content.value_or(false);
}

// The parent element, or null when the element reports none.
Result<ax::Element> parent_of(const Query& q, const ax::Element& element) {
  auto value = PARLINO_TRY(q.optional(element, "AXParent"));
  if (!value) return ax::Element();
  return q.element(std::move(*value));
}

// Width in UTF-16 units of the code point starting at text[i], and that code point's byte length.
std::pair<std::size_t, std::size_t> step(std::string_view text, std::size_t i) {
  auto lead = static_cast<unsigned char>(text[i]);
  std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  bytes = std::min(bytes, text.size() - i);
  return {bytes == 4 ? 2 : 1, bytes};
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t units_of(std::string_view text, ax::TextUnit unit) {
  if (unit == ax::TextUnit::CodePoint) return char_count(text);
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [units, bytes] = step(text, i);
    n += units;
    i += bytes;
  }
  return n;
}

Result<EditorState> editor_state(const Query& q, const ax::Element& element) {
  auto reads = PARLINO_TRY(q.optionals(element, kEditorStateAttributes));
  return editor_state(q, element, reads);
}

Result<EditorState> editor_state(const Query& q, const ax::Element& element, std::span<Query::Read> reads) {
  // Read together; each is used only where reading it alone would have been.
  const auto& kNames = kEditorStateAttributes;
  EditorState state;
  auto role = PARLINO_TRY(required(std::move(reads[0]), kNames[0]));
  state.role = PARLINO_TRY(string(role, kRoleLimit));
  auto sub_value = PARLINO_TRY(std::move(reads[1]));
  std::optional<std::string> sub;
  if (sub_value) sub = PARLINO_TRY(string(*sub_value, kSubroleLimit));
  if (sub && *sub == kSecureSubrole)
    state.secure = true;
  else
    state.secure = PARLINO_TRY(boolean(std::move(reads[2]))).value_or(false);
  if (state.secure || !is_editable_role(state.role)) return state;
  auto enabled = PARLINO_TRY(boolean(std::move(reads[3])));
  auto editable = PARLINO_TRY(boolean(std::move(reads[4])));
  if (!editable) {
    PARLINO_TRY(q.check());
    bool settable = false;
    int code = backend().is_settable(element, "AXValue", settable);
    if (code == ax::kAttributeUnsupported)
      settable = false;
    else
      PARLINO_TRY(ax_ok(code, "check editable state"));
    editable = settable;
  }
  state.editable = *editable && enabled.value_or(true);
  return state;
}

Result<EditorSearch> find_editor(const Query& q, const ax::Element& focused, const ax::Element& window,
                                 std::int32_t pid) {
  auto focused_state = PARLINO_TRY(editor_state(q, focused));
  if (focused_state.secure) return EditorSearch{{}, focused_state};
  ax::Element element = focused;
  for (int examined = 1;; ++examined) {
    auto owner = PARLINO_TRY(owner_of(element));
    if (owner != pid) return fail("accessibility ancestor belongs to a different process");
    auto state = examined == 1 ? focused_state : PARLINO_TRY(editor_state(q, element));
    if (state.secure) return EditorSearch{{}, state};
    if (state.editable) {
      auto its_window = PARLINO_TRY(q.child(element, "AXWindow"));
      if (!equal(its_window, window)) return fail("editor belongs to a different window");
      return EditorSearch{element, EditorState{state.role, true, false}};
    }
    if (equal(element, window) || examined >= kEditorSearchLimit) break;
    auto parent = PARLINO_TRY(parent_of(q, element));
    if (!parent || equal(parent, element)) break;
    element = std::move(parent);
  }
  return EditorSearch{{}, focused_state};
}

Result<void> ensure_safe_ancestry(const Query& q, const ax::Element& start, const ax::Element& window,
                                  std::int32_t pid) {
  ax::Element element = start;
  for (int examined = 1;; ++examined) {
    PARLINO_TRY(q.check());
    std::int32_t owner = 0;
    PARLINO_TRY(ax_ok(backend().owner_pid(element, owner), "identify accessibility owner"));
    if (owner < 1) return fail(kNoOwner);
    if (owner != pid) return fail("original editor ancestry changed owner");
    if (PARLINO_TRY(is_sensitive(q, element))) return fail(kSensitive);
    if (equal(element, window)) return {};
    if (examined >= kAncestryLimit) return fail("cannot prove the original editor's window ancestry within the limit");
    auto parent = PARLINO_TRY(q.child(element, "AXParent"));
    if (equal(parent, element)) return fail("accessibility ancestry contains a cycle");
    element = std::move(parent);
  }
}

Result<std::string> bounded_text(const Query& q, const ax::Element& element, std::int64_t n, std::size_t limit) {
  PARLINO_TRY(q.check());
  ax::Value value;
  PARLINO_TRY(ax_ok(backend().copy_parameterized(element, "AXStringForRange", ax::Value{ax::Range{0, n}}, value),
                    "read bounded text range"));
  if (std::holds_alternative<std::monostate>(value.v)) return fail(kNullObject);
  PARLINO_TRY(q.check());
  return string(value, limit);
}

Result<std::pair<std::string, std::vector<Query::Read>>> bounded_text_with(const Query& q, const ax::Element& element,
                                                                          std::int64_t n, std::size_t limit,
                                                                          std::span<const std::string_view> names) {
  PARLINO_TRY(q.check());
  ax::Value value;
  std::vector<int> codes(names.size(), ax::kFailure);
  std::vector<ax::Value> values(names.size());
  const int code = backend().copy_range_with(element, ax::Range{0, n}, value, names, codes, values);
  PARLINO_TRY(ax_ok(code, "read bounded text range"));
  if (std::holds_alternative<std::monostate>(value.v)) return fail(kNullObject);
  PARLINO_TRY(q.check());
  auto text = PARLINO_TRY(string(value, limit));
  std::vector<Query::Read> reads;
  reads.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) reads.push_back(answered(codes[i], std::move(values[i])));
  return std::pair{std::move(text), std::move(reads)};
}

Result<ax::Range> ax_range(const ax::Value& value) {
  auto* range = std::get_if<ax::Range>(&value.v);
  if (!range) return fail("invalid AX character range");
  if (range->location < 0 || range->length < 0) return fail("negative AX character range");
  if (range->location > std::numeric_limits<std::int64_t>::max() - range->length)
    return fail("AX character range overflow");
  return *range;
}

Result<std::optional<ax::Range>> selected_ax_range(const Query& q, const ax::Element& element) {
  auto reads = PARLINO_TRY(q.optionals(element, kSelectionAttributes));
  return selected_ax_range(std::move(reads[0]), std::move(reads[1]));
}

Result<std::optional<ax::Range>> selected_ax_range(Query::Read ranges, Query::Read range) {
  if (auto list_value = PARLINO_TRY(std::move(ranges))) {
    auto* list = std::get_if<ax::Array>(&list_value->v);
    if (!list) return fail("invalid AX text selections");
    if (list->size() > 1) return fail("multiple selections cannot be safely observed");
  }
  auto value = PARLINO_TRY(std::move(range));
  if (!value) return std::optional<ax::Range>();
  return std::optional<ax::Range>(PARLINO_TRY(ax_range(*value)));
}

Result<std::pair<std::size_t, std::size_t>> map_range(ax::Range range, std::string_view text, ax::TextUnit unit) {
  if (range.location < 0 || range.length < 0) return fail("negative AX text range");
  if (range.location > std::numeric_limits<std::int64_t>::max() - range.length) return fail("AX text range overflow");
  auto start_unit = static_cast<std::uint64_t>(range.location);
  auto end_unit = start_unit + static_cast<std::uint64_t>(range.length);
  std::optional<std::size_t> start, end;
  std::uint64_t units = 0;
  std::size_t chars = 0;
  for (std::size_t i = 0;; ++chars) {
    if (units == start_unit) start = chars;
    if (units == end_unit) end = chars;
    if (i >= text.size() || units > end_unit) break;
    auto [width, bytes] = step(text, i);
    units += unit == ax::TextUnit::Utf16 ? width : 1;
    i += bytes;
  }
  if (!start || !end) return fail("AX range splits a surrogate pair or exceeds text");
  return std::pair{*start, *end};
}

Result<std::optional<std::pair<std::size_t, std::size_t>>> selected_range(const Query& q, const ax::Element& element,
                                                                          std::string_view text) {
  auto range = PARLINO_TRY(selected_ax_range(q, element));
  if (!range) return std::optional<std::pair<std::size_t, std::size_t>>();
  return std::optional(PARLINO_TRY(map_range(*range, text, backend().text_unit())));
}

Result<ax::Value> parameterized(const Query& q, const ax::Element& element, std::string_view name,
                                std::int64_t location, std::int64_t length) {
  PARLINO_TRY(q.check());
  if (location < 0 || length < 0) return fail("negative AX character range");
  if (location > std::numeric_limits<std::int64_t>::max() - length) return fail("AX character range overflow");
  ax::Value value;
  PARLINO_TRY(ax_ok(backend().copy_parameterized(element, name, ax::Value{ax::Range{location, length}}, value),
                    "read bounded visible AX range"));
  if (std::holds_alternative<std::monostate>(value.v)) return fail(kNullObject);
  PARLINO_TRY(q.check());
  return value;
}

Result<ax::Rect> range_bounds(const Query& q, const ax::Element& element, std::int64_t location,
                              std::int64_t length) {
  auto value = PARLINO_TRY(parameterized(q, element, "AXBoundsForRange", location, length));
  auto* rect = std::get_if<ax::Rect>(&value.v);
  if (!rect) return fail("invalid visible text rectangle");
  if (!usable(*rect)) return fail("cannot prove visible text rectangle");
  return *rect;
}

}  // namespace parlino::context
