/*
 * Walks byte strings as UTF-8 with the ICU macros, which move an index past one character or one
 * ill-formed sequence and report the latter as a negative code point. The validity check, the
 * repair and the trimming all rest on that sign. Trimming returns a view into the caller's bytes,
 * so the result lives no longer than they do.
 */
#include "core/utf8.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace parlino::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

bool is_valid(std::string_view bytes) {
  const auto* s = bytes_of(bytes);
  const auto length = static_cast<std::int32_t>(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9 and counts once.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string lossy(std::string_view bytes) {
  const auto* s = bytes_of(bytes);
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // The replacement takes three bytes, so the output may outgrow the reserved size.
    if (c < 0)
      out += kReplacement;
    else
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::string_view trim_whitespace(std::string_view text) {
  const auto* s = bytes_of(text);
  std::int32_t begin = 0;
  auto end = static_cast<std::int32_t>(text.size());
  while (begin < end) {
    // The macro moves `next`, and `begin` follows after the test, so the character that stops the
    // loop is kept.
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    // Reads backwards but not below `begin`, so the two ends cannot cross.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace parlino::utf8
