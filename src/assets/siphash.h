// SipHash-1-3: the 128-bit output of the asset table's perfect hash and the 64-bit output of the
// voice bar's card keys.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace parlino::assets {

// The two 64-bit output words (h1, h2) of SipHash-1-3-128 over `message` with keys k0 and k1.
std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view message);
// SipHash-1-3 with its 64-bit output.
std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view message);

}  // namespace parlino::assets
