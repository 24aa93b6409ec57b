#include "edit_diff/chars.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

namespace parlino::edit_diff::chars {

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) {
    std::uint8_t buffer[4];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
  }
  return out;
}

namespace {

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

bool has_property(char32_t c, UProperty property) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0;
}

UScriptCode script_of(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_FAILURE(status) ? USCRIPT_UNKNOWN : script;
}

}  // namespace

bool is_whitespace(char32_t c) { return has_property(c, UCHAR_WHITE_SPACE); }

bool is_letter(char32_t c) { return is_ascii_letter(c) || (c >= 0xAA && has_property(c, UCHAR_ALPHABETIC)); }

bool is_alphanumeric(char32_t c) {
  if (is_ascii_letter(c) || (c >= U'0' && c <= U'9')) return true;
  if (c >= 0xAA && has_property(c, UCHAR_ALPHABETIC)) return true;
  if (c < 0xB2) return false;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && has_property(c, UCHAR_UPPERCASE)); }

bool is_latin_letter(char32_t c) { return is_letter(c) && script_of(c) == USCRIPT_LATIN; }

bool is_hangul_jamo(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3131 && c <= 0x318E) || (c >= 0xA960 && c <= 0xA97F) ||
         (c >= 0xD7B0 && c <= 0xD7FF) || (c >= 0xFFA0 && c <= 0xFFDC);
}

bool is_joiner_or_selector(char32_t c) {
  return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_combining_mark(char32_t c) { return script_of(c) == USCRIPT_INHERITED && !is_joiner_or_selector(c); }

std::optional<std::string_view> specific_script(char32_t c) {
  const UScriptCode script = script_of(c);
  if (script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_UNKNOWN) return std::nullopt;
  const char* name = uscript_getName(script);
  if (name == nullptr) return std::nullopt;
  return std::string_view(name);
}

}  // namespace parlino::edit_diff::chars
