/*
 * Creates random UUIDs and converts between their 16 bytes and text. parse() is the strict reader;
 * parse_any() strips or rewrites the looser forms until they have its layout and leaves the
 * checking to it. Boost supplies the random bytes and the output text.
 */
#include "core/uuid.h"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace parlino {
namespace {

constexpr std::size_t kTextLength = 36;

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::new_v4() {
  // One generator per thread: a generator is not safe to share.
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid id = generator();
  Uuid out;
  std::copy(id.begin(), id.end(), out.bytes_.begin());
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  Uuid out;
  std::size_t byte = 0;
  // Reads two digits a turn. The groups have even lengths, so `i` lands exactly on the hyphens and
  // steps over them; i + 1 reaches at most 35, and exactly 16 bytes are written.
  for (std::size_t i = 0; i < kTextLength; i += 2) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
    }
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    // A hyphen in any other place has no hex value and is refused here.
    if (high < 0 || low < 0) return std::nullopt;
    out.bytes_[byte++] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::optional<Uuid> Uuid::parse_any(std::string_view text) {
  // The lengths tell the forms apart: 9 + 36 with the prefix, 1 + 36 + 1 with braces. 32 bare
  // digits inside braces or after the prefix match neither and are refused by parse().
  if (text.size() == 45 && (text.starts_with("urn:uuid:") || text.starts_with("URN:UUID:"))) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 32) return parse(text);
  std::string hyphenated;
  for (std::size_t i = 0; i < 32; ++i) {
    // These positions count digits without hyphens, so they differ from those in
    // is_hyphen_position().
    if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated.push_back('-');
    hyphenated.push_back(text[i]);
  }
  return parse(hyphenated);
}

std::string Uuid::to_string() const {
  boost::uuids::uuid id{};
  std::copy(bytes_.begin(), bytes_.end(), id.begin());
  return boost::uuids::to_string(id);
}

}  // namespace parlino
