// Character-level helpers of the edit comparison: text as Unicode scalar values and the Unicode
// classes the comparison uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parlino::edit_diff::chars {

// Ill-formed sequences decode as U+FFFD.
[[nodiscard]] std::u32string decode(std::string_view utf8);
[[nodiscard]] std::string encode(std::u32string_view text);

[[nodiscard]] bool is_whitespace(char32_t c);
[[nodiscard]] bool is_letter(char32_t c);
[[nodiscard]] bool is_alphanumeric(char32_t c);
[[nodiscard]] bool is_uppercase(char32_t c);
[[nodiscard]] bool is_latin_letter(char32_t c);
[[nodiscard]] bool is_hangul_jamo(char32_t c);
[[nodiscard]] bool is_combining_mark(char32_t c);
// Zero-width joiners and variation selectors: never a composition fragment.
[[nodiscard]] bool is_joiner_or_selector(char32_t c);
// The script's long name ("Han", "Greek") when the character has a script other than Common,
// Inherited or Unknown.
[[nodiscard]] std::optional<std::string_view> specific_script(char32_t c);

}  // namespace parlino::edit_diff::chars
