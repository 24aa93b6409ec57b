// Small text helpers shared by parsers.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/error.h"

namespace parlino::text {

// Unsigned decimal with an optional leading "+", bounded by `max`; errors read like
// "invalid digit found in string" or "number too large to fit in target type".
[[nodiscard]] Result<std::uint64_t> parse_unsigned(std::string_view text,
                                                   std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

bool is_ascii_lower_hex(std::string_view text);

// ASCII letters only; every other byte, UTF-8 included, is left as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace parlino::text
