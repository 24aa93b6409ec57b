/*
 * Cuts a change down to its dictated part, rejects changes that might belong to the text around
 * it, and checks that the inserted text survives. Cutting is exact on the old side, since the
 * boundary is an offset there; the matching place on the new side has to be searched for by
 * comparing equivalence keys. If no place is found the change stays whole, and the inside test
 * then refuses it if it reaches beyond the range. Ranges are half-open throughout.
 */
#include "editing/boundary.h"

#include <algorithm>

#include "edit_diff/chars.h"
#include "edit_diff/ime_guard.h"

namespace parlino::editing {

namespace {

std::string boundary_key(std::u32string_view text) { return edit_diff::ime_guard::equivalence_key(edit_diff::chars::encode(text)); }

bool any_alphanumeric(std::u32string_view text) { return std::ranges::any_of(text, edit_diff::chars::is_alphanumeric); }

// The first k in [0, min(L, 4t + 4)] whose probe(k) has `target`'s key.
template <typename Probe>
std::optional<std::size_t> first_matching(std::size_t length, std::size_t t, const std::string& target, Probe probe) {
  // The cap ties the search to the size of the part sought rather than to the whole replacement:
  // for t = 2, k runs at most from 0 to 12.
  const std::size_t limit = std::min(length, 4 * t + 4);
  for (std::size_t k = 0; k <= limit; ++k) {
    if (boundary_key(probe(k)) == target) return k;
  }
  return std::nullopt;
}

// Needs change.start < end, or the subtraction for `cut` wraps. `w` is how much of the new text
// belongs inside; the attempts go from the strongest evidence to the weakest, and each runs only
// if those before it failed.
edit_diff::EditChange trim_at_end(const edit_diff::EditChange& change, std::uint64_t end) {
  const std::u32string before = edit_diff::chars::decode(change.before);
  const std::u32string after = edit_diff::chars::decode(change.after);
  const std::u32string_view after_view = after;
  const std::size_t cut = std::min<std::size_t>(end - change.start, before.size());
  const std::u32string_view inside = std::u32string_view(before).substr(0, cut);
  const std::u32string_view outside = std::u32string_view(before).substr(cut);
  const std::size_t L = after.size();

  std::optional<std::size_t> w =
      first_matching(L, inside.size(), boundary_key(inside), [&](std::size_t k) { return after_view.substr(0, k); });
  // With only punctuation or space inside, everything before the first alphanumeric character is
  // its replacement: inside ", " and new text "; then" give w = 2. If there is none, w is the full
  // length.
  if (!w && !any_alphanumeric(inside)) {
    const auto first = std::ranges::find_if(after, edit_diff::chars::is_alphanumeric);
    w = static_cast<std::size_t>(first - after.begin());
  }
  if (!w) {
    std::size_t tail = 0;
    while (tail < inside.size() && !edit_diff::chars::is_alphanumeric(inside[inside.size() - 1 - tail]) &&
           !edit_diff::chars::is_whitespace(inside[inside.size() - 1 - tail])) {
      ++tail;
    }
    if (tail > 0) {
      const std::string tail_key = boundary_key(inside.substr(inside.size() - tail));
      // Looks for the punctuation that closed the inside part, with at least one character before
      // and after it. For inside "ab." and new text "ac.yz", tail is 1, the match is at j = 2 and
      // w = 3, leaving "ac.".
      for (std::size_t j = 1; j < L && !w; ++j) {
        if (j + tail < L && boundary_key(after_view.substr(j, tail)) == tail_key) w = j + tail;
      }
    }
    // Last attempt: find the outside part at the end of the new text. "cat dog" cut after "cat"
    // and changed to "bat dog" matches " dog" with k = 4, so w = 7 - 4 = 3 and "bat" remains.
    if (!w && !outside.empty()) {
      const auto k = first_matching(L, outside.size(), boundary_key(outside),
                                    [&](std::size_t k) { return after_view.substr(L - k); });
      if (k) w = L - *k;
    }
  }
  if (!w) return change;
  return edit_diff::EditChange{.start = change.start,
                    .end = end,
                    .before = edit_diff::chars::encode(inside),
                    .after = edit_diff::chars::encode(after_view.substr(0, *w))};
}

// Mirror of trim_at_end, where `o` is the index at which the inside part of the new text begins.
// The inside part is sought at the end of the new text, the outside part at its beginning.
edit_diff::EditChange trim_at_start(const edit_diff::EditChange& change, std::uint64_t start) {
  const std::u32string before = edit_diff::chars::decode(change.before);
  const std::u32string after = edit_diff::chars::decode(change.after);
  const std::u32string_view after_view = after;
  const std::size_t cut = std::min<std::size_t>(start - change.start, before.size());
  const std::u32string_view outside = std::u32string_view(before).substr(0, cut);
  const std::u32string_view inside = std::u32string_view(before).substr(cut);
  const std::size_t L = after.size();

  std::optional<std::size_t> o;
  if (const auto k = first_matching(L, inside.size(), boundary_key(inside),
                                    [&](std::size_t k) { return after_view.substr(L - k); })) {
    o = L - *k;
  } else if (!any_alphanumeric(inside)) {
    std::size_t run = 0;
    while (run < L && !edit_diff::chars::is_alphanumeric(after[L - 1 - run])) ++run;
    o = L - run;
  } else if (!outside.empty()) {
    o = first_matching(L, outside.size(), boundary_key(outside), [&](std::size_t k) { return after_view.substr(0, k); });
  }
  if (!o) return change;
  return edit_diff::EditChange{.start = start,
                    .end = change.end,
                    .before = edit_diff::chars::encode(inside),
                    .after = edit_diff::chars::encode(after_view.substr(*o))};
}

}  // namespace

edit_diff::EditChange split_at_dictation_boundaries(const edit_diff::EditChange& change, DictationRange range) {
  edit_diff::EditChange result = change;
  if (result.start < range.end && range.end <= result.end) result = trim_at_end(result, range.end);
  // Tests the already trimmed result, so a change that spans the whole range is cut on both sides.
  // A change that starts exactly at the range start is included: "cat" changed to "x cat" loses
  // the "x ".
  if (result.start <= range.start && range.start < result.end) result = trim_at_start(result, range.start);
  return result;
}

bool unambiguously_inside(std::string_view baseline_text, const edit_diff::EditChange& change, DictationRange range) {
  const std::u32string baseline = edit_diff::chars::decode(baseline_text);
  const std::size_t n = baseline.size();
  const std::uint64_t i = change.start;
  const std::uint64_t j = change.end;
  if (i < range.start || j > range.end || j > n) return false;
  // An insertion right on an edge could belong to either side, unless the baseline has no text
  // beyond that edge.
  if (i == j && ((range.start > 0 && i == range.start) || (i == range.end && range.end < n))) return false;
  if (!change.before.empty() && !change.after.empty()) return true;
  if (!change.after.empty()) {
    const std::u32string inserted = edit_diff::chars::decode(change.after);
    const std::size_t m = inserted.size();
    std::uint64_t p = i;
    // Inserting next to equal characters gives the same text at several offsets, so the insertion
    // is slid left, and below right, as far as that holds; the modulo follows its rotation.
    // Inserting "a" at 2 in "aab" slides to 0, so for the range [1, 3) it is ambiguous.
    for (std::size_t step = 0; p > 0 && baseline[p - 1] == inserted[m - 1 - step % m]; ++step) --p;
    if (range.start > 0 && p <= range.start) return false;
    std::uint64_t q = i;
    for (std::size_t step = 0; q < n && baseline[q] == inserted[step % m]; ++step) ++q;
    return !(range.end < n && q >= range.end);
  }
  if (i >= j) return true;
  std::uint64_t d = i;
  std::uint64_t c = j - 1;
  // A removed window can slide left while the character entering it equals the one leaving. In
  // "aab", removing [1, 2) equals removing [0, 1), which lies outside the range [1, 3).
  while (d > 0 && baseline[d - 1] == baseline[c]) {
    --d;
    --c;
  }
  if (d < range.start) return false;
  std::uint64_t k = i;
  std::uint64_t e = j;
  while (e < n && baseline[k] == baseline[e]) {
    ++k;
    ++e;
  }
  return e <= range.end;
}

bool inserted_body_still_present(std::string_view baseline_text, std::string_view current_text, DictationRange range,
                                 std::string_view inserted_text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  const auto strip = [&](std::string_view text) { return text.starts_with(bom) ? text.substr(bom.size()) : text; };
  std::string_view current = strip(current_text);
  const std::string_view inserted = strip(inserted_text);
  if (inserted.empty() || edit_diff::is_blank_text(current)) return false;
  // The text may be anywhere in the field, so an insertion that moved still counts and the range
  // is not consulted.
  if (current.find(inserted) != std::string_view::npos) return true;
  const std::u32string baseline = edit_diff::chars::decode(strip(baseline_text));
  current = strip(current);
  if (range.end < range.start || range.end > baseline.size()) return false;
  const std::string prefix = edit_diff::chars::encode(std::u32string_view(baseline).substr(0, range.start));
  const std::string suffix = edit_diff::chars::encode(std::u32string_view(baseline).substr(range.end));
  if (!current.starts_with(prefix)) return false;
  // The prefix is cut off before the suffix is tested, so the two cannot overlap in a shortened
  // field. For "To: Anna!" with range [4, 8), the current text "To: Hanna!" leaves the candidate
  // "Hanna".
  const std::string_view rest = current.substr(prefix.size());
  if (!rest.ends_with(suffix)) return false;
  const std::string_view candidate = rest.substr(0, rest.size() - suffix.size());
  if (edit_diff::is_blank_text(candidate)) return false;
  return !edit_diff::validate_correction_gates(inserted, candidate).has_value();
}

}  // namespace parlino::editing
