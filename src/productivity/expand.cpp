/*
 * Replaces snippet triggers in one left-to-right pass over UTF-8 bytes. The rules are filtered and
 * sorted first, so the first rule that matches at a position is the one to use. A whole-text match
 * on reduced keys is tried before the scan and ends the work at once. Replacements go straight to
 * the output and are not searched for further triggers.
 */
#include "productivity/expand.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/text.h"
#include "core/utf8.h"
#include "productivity/rules.h"

namespace parlino::productivity {
namespace {

constexpr std::size_t kMaxOutputChars = 20'000;

struct Decoded {
  UChar32 c;         // negative for an ill-formed sequence
  std::size_t next;  // byte offset after it
};

// `at` must lie below `s.size()`, as U8_NEXT reads a byte before it looks at the length. An
// ill-formed sequence still moves `next` forward, so loops built on it end.
Decoded char_at(std::string_view s, std::size_t at) {
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
  return {c, static_cast<std::size_t>(i)};
}

// `end` must be above 0, since U8_PREV steps back before it reads.
UChar32 char_before(std::string_view s, std::size_t end) {
  auto i = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(s.data(), 0, i, c);
  return c;
}

bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  // Wider than ASCII letters and digits: "²" counts as well, through U_OTHER_NUMBER.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Hangul jamo and syllables, CJK ideographs and kana: their letters run on without word breaks.
bool in_unspaced_script(UChar32 c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x323AF);
}

// Leaving out the unspaced scripts lets a trigger such as "ok" match directly after "は", where no
// space would be written.
bool is_word_char(UChar32 c) { return c == '_' || (is_alphanumeric(c) && !in_unspaced_script(c)); }

// Full lower-case mapping of one character on its own, so no context rule (final sigma) applies.
void append_lower(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out += text::ascii_lower(static_cast<char>(c));
    return;
  }
  // One character can become several: U+0130 turns into "i" followed by U+0307.
  icu::UnicodeString(c).toLower(icu::Locale::getRoot()).toUTF8String(out);
}

struct UsableRule {
  // Points into the caller's span, which must outlive the list.
  const SnippetRule* rule;
  std::size_t trigger_chars;
  bool word_start;  // the trigger begins with a word character
  bool word_end;    // the trigger ends with one
};

// Rules with a valid trigger and replacement: longest trigger first, then by id byte by byte.
std::vector<UsableRule> usable_rules(std::span<const SnippetRule> snippet_rules) {
  std::vector<UsableRule> usable;
  usable.reserve(snippet_rules.size());
  for (const auto& rule : snippet_rules) {
    if (!valid_trigger(rule.trigger) || !rules::valid_replacement(rule.replacement)) continue;
    usable.push_back({&rule, utf8::scalar_count(rule.trigger), is_word_char(char_at(rule.trigger, 0).c),
                      is_word_char(char_before(rule.trigger, rule.trigger.size()))});
  }
  std::ranges::stable_sort(usable, [](const UsableRule& a, const UsableRule& b) {
    // The scan takes the first match, so "brb now" has to stand before "brb" or it would never be
    // reached.
    if (a.trigger_chars != b.trigger_chars) return a.trigger_chars > b.trigger_chars;
    return a.rule->id < b.rule->id;
  });
  return usable;
}

bool matches_at(std::string_view text, std::size_t at, const UsableRule& usable, bool word_before) {
  const std::string_view trigger = usable.rule->trigger;
  // `at` is never past the end, so the subtraction cannot wrap. Folding ASCII case keeps the byte
  // length, so a match is exactly as long as the trigger.
  if (text.size() - at < trigger.size() || !text::equals_ignoring_ascii_case(text.substr(at, trigger.size()), trigger))
    return false;
  const auto end = at + trigger.size();
  // Refuses a match that would cut a multi-byte character and leave its continuation bytes behind.
  if (end < text.size() && U8_IS_TRAIL(text[end])) return false;
  // A boundary is asked for only where the trigger itself has a word character: "cat" matches in
  // neither "concat" nor "cats", while "/sig" matches in "a/sig".
  if (usable.word_start && word_before) return false;
  return !usable.word_end || end == text.size() || !is_word_char(char_at(text, end).c);
}

std::unexpected<Error> too_large() { return fail(ProductivityFailure{kExpansionTooLarge}); }

}  // namespace

std::string exact_trigger_text(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, next] = char_at(text, at);
    // Spaces, punctuation and ill-formed bytes drop out, so "B. R. B." and "brb" give the same
    // key.
    if (is_alphanumeric(c)) append_lower(out, c);
    at = next;
  }
  return out;
}

Result<std::string> expand_snippets(std::string_view text, std::string_view raw_text,
                                    std::span<const SnippetRule> snippet_rules) {
  const auto usable = usable_rules(snippet_rules);

  // Without the test for an empty key, a transcript of bare punctuation would match a trigger made
  // of symbols alone.
  if (const auto whole = exact_trigger_text(raw_text); !whole.empty())
    for (const auto& u : usable)
      if (exact_trigger_text(u.rule->trigger) == whole) return u.rule->replacement;

  std::string out;
  out.reserve(text.size());
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Looks at the input, not at the output, so an earlier replacement has no influence on the
    // boundary.
    const bool word_before = at > 0 && is_word_char(char_before(text, at));
    const auto hit = std::ranges::find_if(usable, [&](const UsableRule& u) { return matches_at(text, at, u, word_before); });
    if (hit != usable.end()) {
      const std::string& replacement = hit->rule->replacement;
      written += utf8::scalar_count(replacement);
      // Tested after adding here and before adding in the other branch; both let exactly 20,000
      // characters through.
      if (written > kMaxOutputChars) return too_large();
      out += replacement;
      at += hit->rule->trigger.size();
    } else {
      if (written == kMaxOutputChars) return too_large();
      const auto next = char_at(text, at).next;
      // Copies the original bytes, ill-formed ones included, and counts each decoded step as one
      // character.
      out.append(text.substr(at, next - at));
      ++written;
      at = next;
    }
  }
  return out;
}

}  // namespace parlino::productivity
