// The pure text functions that decide what the user changed after an insertion and whether it is
// a plausible correction: a bounded character diff, noise equivalence, the correction gates and the
// final check of an observation. Offsets and lengths count Unicode scalar values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace parlino::edit_diff {

// A reason code: a static text naming why a check refused.
using Reason = std::string_view;

struct EditChange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string before;
  std::string after;
  bool operator==(const EditChange&) const = default;
};
void to_json(nlohmann::json& json, const EditChange& change);
void to_json(nlohmann::ordered_json& json, const EditChange& change);

struct EditObservation {
  std::string inserted_text;
  std::vector<EditChange> changes;  // offsets into inserted_text, ascending
  std::string_view trigger;
  [[nodiscard]] std::optional<Reason> validate_for_learning() const;
};

inline constexpr std::size_t DIFF_TEXT_LIMIT = 10'000;
inline constexpr std::uint64_t DIFF_CELL_LIMIT = 1'000'000;
inline constexpr std::size_t EDIT_CHANGE_LIMIT = 64;
inline constexpr std::size_t CORRECTION_EDIT_LIMIT = 20;

// Empty, or only White_Space characters and U+FEFF.
[[nodiscard]] bool is_blank_text(std::string_view text);
// The changes that turn `old_text` into `new_text`, offsets into `old_text`.
[[nodiscard]] std::expected<std::vector<EditChange>, Reason> structured_diff(std::string_view old_text,
                                                                             std::string_view new_text);
namespace noise_equivalent {
[[nodiscard]] std::string key(std::string_view text);
}
// Whether `current` is `baseline` with only its characters [start, end) replaced by something
// noise-equivalent.
[[nodiscard]] bool noise_equivalent_in_range(std::string_view baseline, std::string_view current, std::uint64_t start,
                                             std::uint64_t end);
[[nodiscard]] std::optional<Reason> validate_correction_gates(std::string_view inserted, std::string_view correction);
// `inserted` with the changes applied; unchanged when a change is out of range.
[[nodiscard]] std::string reconstruct_edited_text(std::string_view inserted, const std::vector<EditChange>& changes);

}  // namespace parlino::edit_diff
