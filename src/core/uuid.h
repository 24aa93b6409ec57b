// UUIDs: random version 4 generation and the canonical text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlino {

class Uuid {
 public:
  // A random version-4 UUID.
  static Uuid new_v4();
  // Hyphenated 8-4-4-4-12 hexadecimal text in any letter case; no braces, no prefix, no trimming.
  static std::optional<Uuid> parse(std::string_view text);
  // Also the simple (32 digits), braced and "urn:uuid:" forms; no trimming.
  static std::optional<Uuid> parse_any(std::string_view text);

  // Lower-case hyphenated text.
  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace parlino
