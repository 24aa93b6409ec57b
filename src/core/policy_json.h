// Readers shared by the small service policies: a pair of (version, limit) given as an object or a
// two-element array.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace parlino {

// The two members of an object (both required; other keys fail the read when `other_keys_fail`), or
// the two elements of a two-element array; the version must fit 8 bits.
[[nodiscard]] Result<std::pair<std::uint8_t, std::uint64_t>> read_versioned_limit(const nlohmann::json& value,
                                                                                 std::string_view limit_key,
                                                                                 bool other_keys_fail);

}  // namespace parlino
