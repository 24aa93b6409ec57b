// Relates changes found by the diff to the range [start, end) of the baseline that held the
// dictated text. Offsets count Unicode scalar values.
#pragma once

#include <cstdint>
#include <string_view>

#include "edit_diff/diff.h"

namespace parlino::editing {

struct DictationRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Trims a change that crosses the range's end or start to the part that concerns the dictated text.
[[nodiscard]] edit_diff::EditChange split_at_dictation_boundaries(const edit_diff::EditChange& change, DictationRange range);
// Whether the change lies inside the range and could not equally have been made outside it.
[[nodiscard]] bool unambiguously_inside(std::string_view baseline, const edit_diff::EditChange& change, DictationRange range);
// Whether the field still holds the inserted text, or a plausible correction of it between the
// unchanged text around the range.
[[nodiscard]] bool inserted_body_still_present(std::string_view baseline, std::string_view current,
                                               DictationRange range, std::string_view inserted);

}  // namespace parlino::editing
