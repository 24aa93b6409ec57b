/*
 * Folds text into comparison keys and judges whether an edit left unfinished input-method typing
 * behind. Text is decoded to scalar values first, so a character outside ASCII is one step in the
 * loops. The check on whole texts cuts away their common prefix and suffix, then passes the
 * differing middles and the characters next to them to the residue check. That check looks for
 * loose jamo or marks first, then for Latin runs where non-Latin letters stood. No state is kept
 * between calls.
 */
#include "edit_diff/ime_guard.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <vector>

#include "edit_diff/chars.h"

namespace parlino::edit_diff::ime_guard {

namespace {

// Meant for text that has been through NFKC, where full-width forms such as U+FF0C are already
// ASCII. Each character yields exactly one character, and one without a case comes back as it is.
char32_t punctuation_replacement(char32_t c) {
  switch (c) {
    case 0x0060: case 0x02BC: case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x2039: case 0x203A:
      return U'\'';
    case 0x00AB: case 0x00BB: case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x300C: case 0x300D:
    case 0x300E: case 0x300F: case 0x301D: case 0x301E:
      return U'"';
    case 0x2022: case 0x30FB: case 0xFF65:
      return 0x00B7;
    case 0x0589: case 0x06D4: case 0x0701: case 0x0964: case 0x0965: case 0x1362: case 0x3002: case 0xFF61:
      return U'.';
    case 0x060C: case 0x07F8: case 0x1363: case 0x3001: case 0xFF64:
      return U',';
    case 0x061B: case 0x1364:
      return U';';
    case 0x061F: case 0x1367:
      return U'?';
    case 0x1365:
      return U':';
    case 0x2212: case 0xFE63:
      return U'-';
    case 0x27E8: case 0x3008: case 0x300A:
      return U'<';
    case 0x27E9: case 0x3009: case 0x300B:
      return U'>';
    case 0x3010: case 0x3014: case 0x3016: case 0x3018: case 0x301A:
      return U'[';
    case 0x3011: case 0x3015: case 0x3017: case 0x3019: case 0x301B:
      return U']';
    case 0x301C: case 0x3030:
      return U'~';
    default:
      if (c >= 0x2010 && c <= 0x2015) return U'-';
      return c;
  }
}

std::u32string nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The normalizer pointer may be used only after this check. On either failure the text is
  // decoded without normalisation, so callers still get a key, but compatibility forms then stay
  // distinct.
  if (U_FAILURE(status)) return chars::decode(text);
  const icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return chars::decode(text);
  std::string utf8;
  normalized.toUTF8String(utf8);
  return chars::decode(utf8);
}

bool is_apostrophe_like(char32_t c) { return c == 0x27 || c == 0x2D || c == 0x60 || c == 0x2BC || c == 0x2019; }

// `preceding` stands in for the character before the text, so a mark at index 0 is judged by its
// real neighbour: U+0301 after "e" passes, with nothing before it it is a fragment. Joiners and
// selectors are not tested, yet they become the previous character for what follows.
bool fragment_in(std::u32string_view text, std::optional<char32_t> preceding) {
  std::optional<char32_t> previous = preceding;
  for (const char32_t c : text) {
    if (!chars::is_joiner_or_selector(c)) {
      if (chars::is_hangul_jamo(c)) return true;
      if (chars::is_combining_mark(c) && (!previous || !chars::is_alphanumeric(*previous))) return true;
    }
    previous = c;
  }
  return false;
}

// A Latin letter at any position gives none, even after a script was found: "東京" gives Han, "東京A"
// nothing. Otherwise the first letter with a specific script decides.
std::optional<std::string> script_of_letters(std::u32string_view text) {
  std::optional<std::string_view> found;
  for (const char32_t c : text) {
    if (!chars::is_letter(c)) continue;
    if (chars::is_latin_letter(c)) return std::nullopt;
    if (!found) found = chars::specific_script(c);
  }
  if (!found) return std::nullopt;
  return std::string(*found);
}

}  // namespace

std::string equivalence_key(std::string_view text) {
  std::u32string out;
  bool pending_space = false;
  for (const char32_t c : nfkc(text)) {
    if (chars::is_whitespace(c) || c == 0xFEFF) {
      pending_space = true;
      continue;
    }
    if (pending_space) {
      out.push_back(U' ');
      pending_space = false;
    }
    out.push_back(punctuation_replacement(c));
  }
  // The loop writes a space only when another character follows, so a trailing run is added here.
  // "ab " and "ab" therefore have different keys.
  if (pending_space) out.push_back(U' ');
  return chars::encode(out);
}

bool equivalent(std::string_view a, std::string_view b) { return equivalence_key(a) == equivalence_key(b); }

bool is_punctuation_or_space(std::string_view text) {
  for (const char32_t c : chars::decode(text)) {
    if (chars::is_alphanumeric(c)) return false;
  }
  return true;
}

std::optional<std::string> non_latin_letter_script(std::string_view text) {
  return script_of_letters(chars::decode(text));
}

bool has_composition_fragment(std::string_view text, std::optional<char32_t> preceding) {
  return fragment_in(chars::decode(text), preceding);
}

bool looks_like_input_method_residue(std::string_view before_text, std::string_view after_text,
                                     std::optional<char32_t> previous, std::optional<char32_t> next) {
  const std::u32string before = chars::decode(before_text);
  const std::u32string after = chars::decode(after_text);
  // A fragment counts only if the edit brought it in; one that the old text already had says
  // nothing about the new typing.
  if (fragment_in(after, previous) && !fragment_in(before, previous)) return true;

  bool before_has_letter = false;
  for (const char32_t c : before) before_has_letter = before_has_letter || chars::is_letter(c);
  std::optional<std::string> script;
  // The replaced letters decide the expected script. Without any, as in a pure insertion, the
  // neighbours do, and a Latin neighbour on either side ends the check with false.
  if (before_has_letter) {
    script = script_of_letters(before);
  } else {
    std::u32string neighbours;
    if (previous) neighbours.push_back(*previous);
    if (next) neighbours.push_back(*next);
    script = script_of_letters(neighbours);
  }
  if (!script) return false;

  struct Run {
    bool apostrophe = false;
    bool uppercase = false;
  };
  std::vector<Run> runs;
  bool in_run = false;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const char32_t c = after[i];
    if (chars::is_latin_letter(c)) {
      if (!in_run) runs.emplace_back();
      in_run = true;
      runs.back().uppercase = runs.back().uppercase || chars::is_uppercase(c);
    } else if (in_run && is_apostrophe_like(c) && i + 1 < after.size() && chars::is_latin_letter(after[i + 1])) {
      // The mark counts only between two Latin letters, and the run stays open: "ni'hao" is one
      // run, while "ni hao" is two.
      runs.back().apostrophe = true;
    } else {
      in_run = false;
    }
  }
  // One suspicious run is enough. A capital clears a run without an inner mark, so "iPhone"
  // passes, but "NASA nihao" is caught by its second run.
  for (const Run& run : runs) {
    if (run.apostrophe || !run.uppercase) return true;
  }
  return false;
}

}  // namespace parlino::edit_diff::ime_guard

namespace parlino::edit_diff {

// For "我你好吗" changed to "我nihao吗", i and j are both 1, the middles are "你好" and "nihao", and the
// neighbours 我 and 吗. The script is Han and the run has no capital, so the result is true.
bool current_edit_looks_like_ime_composition(std::string_view baseline_text, std::string_view current_text) {
  const std::u32string baseline = chars::decode(baseline_text);
  const std::u32string current = chars::decode(current_text);
  std::size_t i = 0;
  while (i < baseline.size() && i < current.size() && baseline[i] == current[i]) ++i;
  std::size_t j = 0;
  // The suffix may use only what the prefix left over; otherwise "aa" against "aaa" would count
  // characters twice and the lengths below would wrap around.
  while (j < baseline.size() - i && j < current.size() - i &&
         baseline[baseline.size() - 1 - j] == current[current.size() - 1 - j]) {
    ++j;
  }
  const std::u32string_view before = std::u32string_view(baseline).substr(i, baseline.size() - i - j);
  const std::u32string_view after = std::u32string_view(current).substr(i, current.size() - i - j);
  if (before == after) return false;
  std::optional<char32_t> previous;
  if (i > 0) previous = baseline[i - 1];
  std::optional<char32_t> next;
  if (j > 0) next = baseline[baseline.size() - j];
  return ime_guard::looks_like_input_method_residue(chars::encode(before), chars::encode(after), previous, next);
}

}  // namespace parlino::edit_diff
