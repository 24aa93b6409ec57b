#include "output_mode/caret_spacing.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

namespace parlino::output_mode {
namespace {

UChar32 first_char(std::string_view s) {
  if (s.empty()) return U_SENTINEL;
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
  return c;
}

UChar32 last_char(std::string_view s) {
  if (s.empty()) return U_SENTINEL;
  auto i = static_cast<std::int32_t>(s.size());
  UChar32 c = 0;
  U8_PREV(s.data(), 0, i, c);
  return c;
}

bool word_char(UChar32 c) {
  return c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE);
}

// Punctuation that ends what comes before it: a sentence's or clause's end, a closing bracket or
// quote.
bool closing(UChar32 c) {
  if (c == '.' || c == '!' || c == '?' || c == ',' || c == ';' || c == ':' || c == 0x2026) return true;
  const auto category = u_charType(c);
  return category == U_END_PUNCTUATION || category == U_FINAL_PUNCTUATION;
}

// A character of a script written without spaces between words or sentences, or its punctuation.
bool unspaced(UChar32 c) {
  if (c >= 0x3000 && c <= 0x303F) return true;  // CJK symbols and punctuation
  if (c >= 0xFF00 && c <= 0xFFEF) return true;  // half- and full-width forms
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || script == USCRIPT_THAI ||
         script == USCRIPT_LAO || script == USCRIPT_KHMER || script == USCRIPT_MYANMAR;
}

// A space between `left` and `right`, which meet at the caret.
bool apart(UChar32 left, UChar32 right) {
  if (left < 0 || right < 0 || unspaced(left) || unspaced(right)) return false;
  return (word_char(left) || closing(left)) && word_char(right);
}

// The byte offset of the scalar value numbered `chars`; none past the end or in invalid UTF-8.
std::optional<std::size_t> byte_offset(std::string_view text, std::size_t chars) {
  std::int32_t i = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  for (std::size_t n = 0; n < chars; ++n) {
    if (i >= size) return std::nullopt;
    UChar32 c = 0;
    U8_NEXT(text.data(), i, size, c);
    if (c < 0) return std::nullopt;
  }
  return static_cast<std::size_t>(i);
}

}  // namespace

std::optional<CaretFragments> fragments_around(std::string_view field, std::size_t start, std::size_t end) {
  if (start > end) return std::nullopt;
  const auto from = byte_offset(field, start);
  const auto to = byte_offset(field, end);
  if (!from || !to) return std::nullopt;
  return CaretFragments{InputFragment{std::string(field.substr(0, *from))}, InputFragment{std::string(field.substr(*to))}};
}

std::string spaced_for_caret(std::string_view text, const std::optional<CaretFragments>& context) {
  std::string out(text);
  if (!context || text.empty()) return out;
  const auto& before = context->before;
  if (before && !before->tail_truncated && apart(last_char(before->text), first_char(text))) out.insert(0, 1, ' ');
  const auto& after = context->after;
  if (after && !after->head_truncated && apart(last_char(text), first_char(after->text))) out.push_back(' ');
  return out;
}

}  // namespace parlino::output_mode
