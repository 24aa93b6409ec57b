#include "output_mode/languages.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"

namespace parlino::output_mode {

// The embedded catalogue document (generated from i18n/translation_languages.json).
extern const std::string_view TRANSLATION_CATALOG_DOCUMENT;

namespace {

constexpr std::string_view kCatalogInvalid = "bundled translation language catalog must be valid";

constexpr std::string_view kAbbreviations[] = {"mr",  "ms",  "dr",  "sr",  "jr",   "vs",  "co",
                                               "mrs", "etc", "inc", "ltd", "prof", "corp"};
// Sentence openers that the very casual style writes in lower case.
constexpr std::string_view kOpeners[] = {
    "Hi",    "We",    "It",    "An",     "My",     "No",     "Ok",     "Hey",    "You",   "The",
    "Our",   "Can",   "Yes",   "This",   "That",   "Here",   "Your",   "Okay",   "Hello", "Thank",
    "These", "Those", "There", "Could",  "Would",  "Let's",  "Please", "Thanks", "Should",
    "Let\u2019s",
};
// Characters that mark the last word before a stop as an address, path, code or markup.
constexpr std::u32string_view kTechnicalChars = U"@:/\\.=;()[]{}<>";

constexpr UChar32 kIdeographicStop = 0x3002;
constexpr UChar32 kFullwidthStop = 0xFF0E;
constexpr UChar32 kFullwidthExclamation = 0xFF01;
constexpr UChar32 kFullwidthComma = 0xFF0C;
constexpr UChar32 kFullwidthQuestion = 0xFF1F;
constexpr UChar32 kEllipsis = 0x2026;
constexpr UChar32 kRightSingleQuote = 0x2019;

struct Char {
  UChar32 code;  // negative for an ill-formed sequence
  std::size_t begin;
  std::size_t end;
};

Char char_at(std::string_view s, std::size_t begin) {
  auto i = static_cast<std::int32_t>(begin);
  UChar32 c = 0;
  U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
  return {c, begin, static_cast<std::size_t>(i)};
}

Char char_before(std::string_view s, std::size_t end) {
  auto i = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(s.data(), 0, i, c);
  return {c, static_cast<std::size_t>(i), end};
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
bool is_ascii_upper(UChar32 c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_letter(UChar32 c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }
bool is_word_char(UChar32 c) {
  return c == '_' || (c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                                 u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE));
}
bool is_sentence_terminator(UChar32 c) {
  return c == '!' || c == '.' || c == '?' || c == kIdeographicStop || c == kFullwidthExclamation ||
         c == kFullwidthQuestion;
}

// Byte offsets of the text without its surrounding white space (an all-blank text ends at 0).
std::size_t start_without_leading_space(std::string_view s) {
  return static_cast<std::size_t>(utf8::trim_whitespace(s).data() - s.data());
}
std::size_t end_without_trailing_space(std::string_view s) {
  const auto t = utf8::trim_whitespace(s);
  return t.empty() ? 0 : static_cast<std::size_t>(t.data() - s.data()) + t.size();
}

// The trimmed, non-empty protected terms.
std::vector<std::string_view> usable_terms(std::span<const std::string> terms) {
  std::vector<std::string_view> usable;
  for (const auto& term : terms)
    if (auto trimmed = utf8::trim_whitespace(term); !trimmed.empty()) usable.push_back(trimmed);
  return usable;
}

// Removes a single sentence-final full stop unless it belongs to an ellipsis, an abbreviation,
// a protected term or a technical word.
void drop_final_stop(std::string& result, const std::optional<std::span<const std::string>>& protected_terms) {
  std::string_view t(result.data(), end_without_trailing_space(result));
  if (t.empty()) return;

  std::size_t terminators = 0;
  for (std::size_t i = 0; i < t.size();) {
    auto c = char_at(t, i);
    if (is_sentence_terminator(c.code)) ++terminators;
    i = c.end;
  }
  if (terminators > 10) return;

  auto stop = char_before(t, t.size());
  if (stop.code != '.' && stop.code != kFullwidthStop && stop.code != kIdeographicStop) return;
  if (stop.begin == 0) return;
  auto previous = char_before(t, stop.begin).code;
  if (previous == '.' || previous == kEllipsis || previous == kIdeographicStop || previous == kFullwidthStop) return;

  if (protected_terms)
    for (auto term : usable_terms(*protected_terms))
      if (t.size() >= term.size() && text::equals_ignoring_ascii_case(t.substr(t.size() - term.size()), term)) return;

  auto word_begin = stop.begin;
  while (word_begin > 0) {
    auto c = char_before(t, word_begin);
    if (is_white_space(c.code)) break;
    if (c.code >= 0 && kTechnicalChars.find(static_cast<char32_t>(c.code)) != std::u32string_view::npos) return;
    word_begin = c.begin;
  }
  std::string word(t.substr(word_begin, stop.begin - word_begin));
  std::ranges::transform(word, word.begin(), text::ascii_lower);
  if (std::ranges::find(kAbbreviations, std::string_view(word)) != std::end(kAbbreviations)) return;

  result.erase(stop.begin, stop.end - stop.begin);
}

// Whether the caret context puts the text at the start of a sentence.
bool at_sentence_start(const std::optional<CaretFragments>& context) {
  if (!context) return true;
  if (const auto& after = context->after; after && !after->text.empty() && is_word_char(char_at(after->text, 0).code))
    return false;
  const auto& before = context->before;
  if (!before || before->tail_truncated) return false;
  std::string_view b = before->text;
  if (b.ends_with('\n') || b.ends_with('\r')) return true;
  auto end = end_without_trailing_space(b);
  if (end == 0) return !before->head_truncated;
  return is_sentence_terminator(char_before(b, end).code);
}

// Lowercases the first word when it is one of the common openers and nothing marks it as a name,
// an acronym or a protected term.
void lowercase_first_word(std::string& result, const std::optional<CaretFragments>& context,
                          const std::optional<std::span<const std::string>>& protected_terms) {
  if (!at_sentence_start(context) || !protected_terms) return;

  auto start = start_without_leading_space(result);
  auto end = start;
  std::size_t length = 0;
  bool later_capital = false;
  while (end < result.size()) {
    auto c = char_at(result, end);
    if (!is_ascii_letter(c.code) && c.code != '\'' && c.code != kRightSingleQuote) break;
    if (length > 0 && is_ascii_upper(c.code)) later_capital = true;
    ++length;
    end = c.end;
  }
  if (length < 2 || !is_ascii_upper(static_cast<unsigned char>(result[start])) || later_capital) return;
  std::string_view word(result.data() + start, end - start);
  if (std::ranges::find(kOpeners, word) == std::end(kOpeners)) return;

  if (end < result.size()) {
    auto next = char_at(result, end).code;
    if (!is_white_space(next) && next != '!' && next != ',' && next != '?' && next != kFullwidthExclamation &&
        next != kFullwidthComma && next != kFullwidthQuestion)
      return;
  }
  auto following = end;
  while (following < result.size() && is_white_space(char_at(result, following).code))
    following = char_at(result, following).end;
  if (following < result.size()) {
    auto c = char_at(result, following).code;
    if (is_ascii_upper(c) || (c >= 0xC0 && u_isupper(c))) return;
  }

  std::string_view rest(result.data() + start, result.size() - start);
  for (auto term : usable_terms(*protected_terms)) {
    if (rest.size() < term.size() || !text::equals_ignoring_ascii_case(rest.substr(0, term.size()), term)) continue;
    if (rest.size() == term.size() || !is_word_char(char_at(rest, term.size()).code)) return;
  }

  result[start] = text::ascii_lower(result[start]);
}

}  // namespace

void from_json(const nlohmann::json& j, TranslationLanguage& language) {
  j.at("code").get_to(language.code);
  j.at("name_en").get_to(language.name_en);
  j.at("name_zh").get_to(language.name_zh);
  j.at("native_name").get_to(language.native_name);
  j.at("direction").get_to(language.direction);
}

void from_json(const nlohmann::json& j, TranslationCatalog& catalog) {
  j.at("version").get_to(catalog.version);
  j.at("languages").get_to(catalog.languages);
}

Result<TranslationCatalog> parse_translation_catalog(std::string_view document) {
  return decode_json<TranslationCatalog>(document);
}

const TranslationCatalog& translation_catalog() {
  static const TranslationCatalog catalog = [] {
    auto parsed = parse_translation_catalog(TRANSLATION_CATALOG_DOCUMENT);
    if (!parsed) fatal(kCatalogInvalid);
    return std::move(*parsed);
  }();
  return catalog;
}

std::optional<std::string> normalize_target_language(std::string_view text) {
  auto trimmed = utf8::trim_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  for (const auto& language : translation_catalog().languages)
    if (text::equals_ignoring_ascii_case(language.code, trimmed)) return language.code;
  return std::nullopt;
}

std::string apply_message_style(std::string_view text, const std::optional<productivity::CleanupProfile>& profile,
                                const std::optional<CaretFragments>& context,
                                std::optional<std::span<const std::string>> protected_terms) {
  std::string result(text);
  using productivity::CleanupMode;
  using productivity::MessageStyle;
  if (!profile || profile->cleanup_mode == CleanupMode::Custom || profile->message_style == MessageStyle::Formal ||
      text.find('`') != std::string_view::npos)
    return result;
  drop_final_stop(result, protected_terms);
  if (profile->message_style == MessageStyle::VeryCasual) lowercase_first_word(result, context, protected_terms);
  return result;
}

}  // namespace parlino::output_mode
