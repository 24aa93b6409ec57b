/*
 * Counts the units of a dictated text and builds the SQL condition that decides which history rows
 * belong to an account. The count walks the word segments of the text: one with a letter or number
 * is a single unit, and any other adds its visible grapheme clusters. The same count is offered to
 * SQL as a scalar function. The condition is returned as text for callers to place in their own
 * queries, with the account left as a parameter to bind.
 */
#include "history/entries.h"

#include <memory>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/rbbi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace parlino::history {
namespace {

// The default word-boundary rules of UAX #29, without ICU's dictionary segmentation: each
// ideograph and each Hiragana letter is a word of its own, as the standard's rules give it.
constexpr std::u16string_view kWordRules = uR"rules(
!!chain;
!!quoted_literals_only;
$CR = [\p{Word_Break = CR}];
$LF = [\p{Word_Break = LF}];
$Newline = [\p{Word_Break = Newline}];
$Extend = [\p{Word_Break = Extend}];
$ZWJ = [\p{Word_Break = ZWJ}];
$Regional_Indicator = [\p{Word_Break = Regional_Indicator}];
$Format = [\p{Word_Break = Format}];
$Katakana = [\p{Word_Break = Katakana}];
$Hebrew_Letter = [\p{Word_Break = Hebrew_Letter}];
$ALetter = [\p{Word_Break = ALetter}];
$Single_Quote = [\p{Word_Break = Single_Quote}];
$Double_Quote = [\p{Word_Break = Double_Quote}];
$MidNumLet = [\p{Word_Break = MidNumLet}];
$MidLetter = [\p{Word_Break = MidLetter}];
$MidNum = [\p{Word_Break = MidNum}];
$Numeric = [\p{Word_Break = Numeric}];
$ExtendNumLet = [\p{Word_Break = ExtendNumLet}];
$WSegSpace = [\p{Word_Break = WSegSpace}];
$Extended_Pict = [\p{Extended_Pictographic}];
$AHLetter = [$ALetter $Hebrew_Letter];
$MidNumLetQ = [$MidNumLet $Single_Quote];
$ExFm = [$Extend $Format $ZWJ];

$CR $LF;
$ZWJ $Extended_Pict;
$WSegSpace $WSegSpace;
^$ExFm+;
[^$CR $LF $Newline $ExFm] $ExFm*;
$AHLetter $ExFm* $AHLetter;
$AHLetter $ExFm* ($MidLetter | $MidNumLetQ) $ExFm* $AHLetter;
$Hebrew_Letter $ExFm* $Single_Quote;
$Hebrew_Letter $ExFm* $Double_Quote $ExFm* $Hebrew_Letter;
$Numeric $ExFm* $Numeric;
$AHLetter $ExFm* $Numeric;
$Numeric $ExFm* $AHLetter;
$Numeric $ExFm* ($MidNum | $MidNumLetQ) $ExFm* $Numeric;
$Katakana $ExFm* $Katakana;
($AHLetter | $Numeric | $Katakana | $ExtendNumLet) $ExFm* $ExtendNumLet;
$ExtendNumLet $ExFm* ($AHLetter | $Numeric | $Katakana);
^$Regional_Indicator $ExFm* $Regional_Indicator;
)rules";

// The rules are constant, so a rejection cannot depend on the dictated text; it is fatal rather
// than an error for callers to handle.
std::unique_ptr<icu::BreakIterator> make_word_iterator() {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  // Refers to the constant's characters without copying them; false says that the length, not a
  // terminating null, marks their end.
  icu::UnicodeString rules(false, kWordRules.data(), static_cast<int32_t>(kWordRules.size()));
  auto iterator = std::make_unique<icu::RuleBasedBreakIterator>(rules, parse_error, status);
  if (U_FAILURE(status)) fatal(fmt::format("word boundary rules rejected: {}", u_errorName(status)));
  return iterator;
}

// The root locale keeps cluster boundaries independent of the locale the process runs in.
std::unique_ptr<icu::BreakIterator> make_character_iterator() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) fatal(fmt::format("grapheme iterator unavailable: {}", u_errorName(status)));
  return iterator;
}

// The alphabetic property takes in ideographs and kana as well; the number types add digits and
// signs such as ² and ½.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_visible(UChar32 c) { return !u_isUWhiteSpace(c) && u_charType(c) != U_CONTROL_CHAR; }

// Applies `pred` to the code points of text[start, end).
template <class Pred>
bool any_code_point(const icu::UnicodeString& text, int32_t start, int32_t end, Pred pred) {
  // Steps over both halves of a surrogate pair, so pred sees whole code points.
  for (int32_t i = start; i < end; i = text.moveIndex32(i, 1))
    if (pred(text.char32At(i))) return true;
  return false;
}

// Covers segments without letters or numbers: ___ is one word segment but three clusters, so it
// adds 3, while a run of spaces adds 0.
std::uint64_t visible_clusters(icu::BreakIterator& characters, const icu::UnicodeString& text, int32_t start,
                               int32_t end) {
  std::uint64_t count = 0;
  int32_t from = start;
  // The cluster iterator runs over the whole text, so the loop stops at the segment's end, and a
  // cluster reaching past it is tested only up to there.
  for (int32_t to = characters.following(start); to != icu::BreakIterator::DONE && from < end;
       from = to, to = characters.next()) {
    if (any_code_point(text, from, std::min(to, end), is_visible)) ++count;
  }
  return count;
}

}  // namespace

// "Hello, world!" gives 4: two words, the comma and the exclamation mark, with nothing for the
// space. "3.14" gives 1, as the rules keep a point between digits inside the word.
std::uint64_t dictated_text_units(std::string_view text) {
  if (text.empty()) return 0;
  // Iterators are not thread-safe; each thread keeps its own pair.
  thread_local auto words = make_word_iterator();
  thread_local auto characters = make_character_iterator();
  // Ill-formed UTF-8 turns into U+FFFD, which counts as a visible character instead of failing the
  // call.
  const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The iterators keep referring to this local string after the call returns, so each call must
  // set the text before moving them.
  words->setText(unicode);
  characters->setText(unicode);
  std::uint64_t units = 0;
  int32_t start = words->first();
  for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
    if (any_code_point(unicode, start, end, is_alphanumeric))
      ++units;
    else
      units += visible_clusters(*characters, unicode, start, end);
  }
  return units;
}

// SQLite keeps functions per connection, so this must run on each connection whose statements or
// triggers call dictated_text_units.
Result<void> register_dictated_text_units(sqlite::Connection& connection) {
  return connection.create_scalar_function("dictated_text_units", 1, [](const sqlite::FunctionArgs& args) -> Result<sqlite::Value> {
    auto text = PARLINO_TRY(args.text(0));
    return sqlite::Value(static_cast<std::int64_t>(dictated_text_units(text)));
  });
}

// The arguments enter the SQL as they stand, so they must be fixed program text, with the account
// value bound through the parameter. The owner condition is either empty or starts with AND, and
// may use the alias owner. The outer parentheses let a caller join the result to other conditions,
// as clear_rows does.
std::string account_visible_predicate(std::string_view alias, std::string_view account_parameter,
                                      std::string_view owner_condition) {
  return fmt::format(
      "(({0}.source = 'text_transform' AND EXISTS ( SELECT 1 FROM history_text_transforms AS transform "
      "WHERE transform.history_id={0}.id AND transform.account={1})) OR ({0}.source <> 'text_transform' AND EXISTS "
      "( SELECT 1 FROM recording_owners AS owner WHERE owner.session_id={0}.session_id AND owner.account={1} {2})))",
      alias, account_parameter, owner_condition);
}

// For queries that read the table under its own name and bind the account as ?1. Discarded
// recordings are left out here, whereas clear_history_for_account passes an empty owner condition
// and reaches them too.
std::string history_account_visible_predicate() {
  return account_visible_predicate("history", "?1", "AND owner.discarded=0");
}

}  // namespace parlino::history
