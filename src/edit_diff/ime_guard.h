// Recognises unfinished input-method composition (romanised syllables, loose Hangul jamo, stray
// combining marks) in an edit, and keys texts modulo typographic noise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlino::edit_diff::ime_guard {

// NFKC, each run of white space (and U+FEFF) as one space, typographic punctuation as ASCII.
// Case is kept.
[[nodiscard]] std::string equivalence_key(std::string_view text);
[[nodiscard]] bool equivalent(std::string_view a, std::string_view b);
// No alphanumeric character (the empty text included).
[[nodiscard]] bool is_punctuation_or_space(std::string_view text);
// The script of the text's letters ("Han", "Hiragana"), none when a Latin letter comes first or no
// letter has a specific script.
[[nodiscard]] std::optional<std::string> non_latin_letter_script(std::string_view text);
// Hangul jamo, or a combining mark without an alphanumeric character before it.
[[nodiscard]] bool has_composition_fragment(std::string_view text, std::optional<char32_t> preceding);
// Whether the change `before` → `after`, between `previous` and `next`, looks like composition
// text or its residue.
[[nodiscard]] bool looks_like_input_method_residue(std::string_view before, std::string_view after,
                                                   std::optional<char32_t> previous, std::optional<char32_t> next);

}  // namespace parlino::edit_diff::ime_guard

namespace parlino::edit_diff {

// Whether the difference between the field's baseline and its current text looks like composition.
[[nodiscard]] bool current_edit_looks_like_ime_composition(std::string_view baseline, std::string_view current);

}  // namespace parlino::edit_diff
