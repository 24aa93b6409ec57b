// UTF-8 checks and Unicode white-space trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parlino::utf8 {

[[nodiscard]] bool is_valid(std::string_view bytes);
// The number of Unicode scalar values of well-formed text.
[[nodiscard]] std::size_t scalar_count(std::string_view text);
// The bytes with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy(std::string_view bytes);
// Removes characters with the Unicode White_Space property from both ends; ill-formed input is
// only trimmed up to the first ill-formed sequence from each side.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);
// Whether nothing but white space remains after trimming.
[[nodiscard]] inline bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

}  // namespace parlino::utf8
