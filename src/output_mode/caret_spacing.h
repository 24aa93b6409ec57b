// The spaces a dictation needs where it lands: text inserted right after a word or a sentence's
// end, or right before a word, is set apart from it by one space, as typing it would be.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "output_mode/languages.h"

namespace parlino::output_mode {

// `text` with a space in front when the text before the caret ends in a letter, digit or closing
// punctuation and `text` starts with a letter or digit, and with one behind when the text after
// the caret starts with a letter or digit and `text` ends in one or in closing punctuation. No
// space where either side already has white space, where a side was cut at the caret (its
// neighbouring character is unknown), next to an opening bracket or quote, or between
// characters of scripts written without spaces (Han, kana, their punctuation).
std::string spaced_for_caret(std::string_view text, const std::optional<CaretFragments>& context);

// The text of a field before and after the range [start, end) (in Unicode scalar values) that an
// insertion replaces; none when the range lies outside the text or the text is not UTF-8.
std::optional<CaretFragments> fragments_around(std::string_view field, std::size_t start, std::size_t end);

}  // namespace parlino::output_mode
