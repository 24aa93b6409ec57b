// The reads every text proof rests on: editor state and search, safe ancestry, bounded text,
// the single selected range and range-parameterised attributes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "context/query.h"

namespace parlino::context {

struct EditorState {
  std::string role;
  bool editable = false;
  bool secure = false;
};

struct EditorSearch {
  ax::Element editor;  // null when none was found
  EditorState state;
};

// The attributes an editor's state is read from, in the order `editor_state` takes their reads.
inline constexpr std::string_view kEditorStateAttributes[] = {"AXRole", "AXSubrole", "AXProtectedContent", "AXEnabled",
                                                              "AXEditable"};
[[nodiscard]] Result<EditorState> editor_state(const Query& q, const ax::Element& element);
[[nodiscard]] Result<EditorState> editor_state(const Query& q, const ax::Element& element,
                                               std::span<Query::Read> reads);
[[nodiscard]] Result<EditorSearch> find_editor(const Query& q, const ax::Element& focused, const ax::Element& window,
                                               std::int32_t pid);
[[nodiscard]] Result<void> ensure_safe_ancestry(const Query& q, const ax::Element& element, const ax::Element& window,
                                                std::int32_t pid);
// The text of the range [0, n) of at most `limit` units.
[[nodiscard]] Result<std::string> bounded_text(const Query& q, const ax::Element& element, std::int64_t n,
                                               std::size_t limit);
// `bounded_text` and the attributes `names` of the same element, read together (as
// `Query::optionals` answers them).
[[nodiscard]] Result<std::pair<std::string, std::vector<Query::Read>>> bounded_text_with(
    const Query& q, const ax::Element& element, std::int64_t n, std::size_t limit,
    std::span<const std::string_view> names);
// The single selection, or the caret as an empty range, read from the two attributes below.
inline constexpr std::string_view kSelectionAttributes[] = {"AXSelectedTextRanges", "AXSelectedTextRange"};
[[nodiscard]] Result<std::optional<ax::Range>> selected_ax_range(const Query& q, const ax::Element& element);
[[nodiscard]] Result<std::optional<ax::Range>> selected_ax_range(Query::Read ranges, Query::Read range);
[[nodiscard]] Result<ax::Range> ax_range(const ax::Value& value);
// The range as (start, end) character offsets into `text`, just read from the element.
[[nodiscard]] Result<std::optional<std::pair<std::size_t, std::size_t>>> selected_range(const Query& q,
                                                                                        const ax::Element& element,
                                                                                        std::string_view text);
[[nodiscard]] Result<std::pair<std::size_t, std::size_t>> map_range(ax::Range range, std::string_view text,
                                                                    ax::TextUnit unit);
[[nodiscard]] Result<ax::Value> parameterized(const Query& q, const ax::Element& element, std::string_view name,
                                              std::int64_t location, std::int64_t length);
[[nodiscard]] Result<ax::Rect> range_bounds(const Query& q, const ax::Element& element, std::int64_t location,
                                            std::int64_t length);

// Characters (Unicode scalar values) of a UTF-8 text.
std::size_t char_count(std::string_view text);
// Length of a UTF-8 text in the backend's unit.
std::size_t units_of(std::string_view text, ax::TextUnit unit);

}  // namespace parlino::context
