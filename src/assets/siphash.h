// SipHash-1-3 with its 128-bit output, as the asset table's perfect hash uses it.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace parlino::assets {

// The two 64-bit output words (h1, h2) of SipHash-1-3-128 over `message` with keys k0 and k1.
std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view message);

}  // namespace parlino::assets
