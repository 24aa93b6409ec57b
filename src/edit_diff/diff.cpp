#include "edit_diff/diff.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "edit_diff/chars.h"
#include "edit_diff/ime_guard.h"

namespace parlino::edit_diff {

namespace {

template <typename Json>
void write_change(Json& json, const EditChange& change) {
  json = Json::object();
  json["start"] = change.start;
  json["end"] = change.end;
  json["before"] = change.before;
  json["after"] = change.after;
}

std::u32string_view strip_bom(std::u32string_view text) {
  if (!text.empty() && text.front() == 0xFEFF) text.remove_prefix(1);
  return text;
}

bool blank(std::u32string_view text) {
  return std::ranges::all_of(text, [](char32_t c) { return c == 0xFEFF || chars::is_whitespace(c); });
}

// Levenshtein distance, or any value above `limit` once it is certain to exceed it.
std::size_t bounded_distance(std::u32string_view a, std::u32string_view b, std::size_t limit) {
  if (a.size() < b.size()) std::swap(a, b);
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    std::size_t smallest = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, substitution});
      smallest = std::min(smallest, row[j]);
    }
    if (smallest > limit) return limit + 1;
    std::swap(previous, row);
  }
  return previous[b.size()];
}

std::u32string apply_changes(std::u32string text, const std::vector<EditChange>& changes, bool& ok) {
  ok = true;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (it->end < it->start || it->end > text.size()) {
      ok = false;
      return text;
    }
    text.replace(it->start, it->end - it->start, chars::decode(it->after));
  }
  return text;
}

}  // namespace

void to_json(nlohmann::json& json, const EditChange& change) { write_change(json, change); }
void to_json(nlohmann::ordered_json& json, const EditChange& change) { write_change(json, change); }

bool is_blank_text(std::string_view text) { return blank(chars::decode(text)); }

std::expected<std::vector<EditChange>, Reason> structured_diff(std::string_view old_text, std::string_view new_text) {
  const std::u32string old_chars = chars::decode(old_text);
  const std::u32string new_chars = chars::decode(new_text);
  if (old_chars.size() > DIFF_TEXT_LIMIT || new_chars.size() > DIFF_TEXT_LIMIT) return std::unexpected("snapshot_over_limit");
  std::size_t p = 0;
  while (p < old_chars.size() && p < new_chars.size() && old_chars[p] == new_chars[p]) ++p;
  std::size_t s = 0;
  while (s < old_chars.size() - p && s < new_chars.size() - p &&
         old_chars[old_chars.size() - 1 - s] == new_chars[new_chars.size() - 1 - s]) {
    ++s;
  }
  const std::u32string_view A = std::u32string_view(old_chars).substr(p, old_chars.size() - p - s);
  const std::u32string_view B = std::u32string_view(new_chars).substr(p, new_chars.size() - p - s);
  const std::size_t a = A.size();
  const std::size_t b = B.size();
  // Both sides are at most 10,000 characters, so the product cannot overflow 64 bits.
  if (static_cast<std::uint64_t>(a + 1) * (b + 1) > DIFF_CELL_LIMIT) return std::unexpected("diff_work_budget_exceeded");

  const std::size_t width = b + 1;
  std::vector<std::uint16_t> table((a + 1) * width, 0);
  const auto T = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * width + j]; };
  for (std::size_t i = a; i-- > 0;) {
    for (std::size_t j = b; j-- > 0;) {
      T(i, j) = A[i] == B[j] ? static_cast<std::uint16_t>(T(i + 1, j + 1) + 1) : std::max(T(i + 1, j), T(i, j + 1));
    }
  }

  std::vector<EditChange> changes;
  std::size_t l = 0;
  std::size_t m = 0;
  while (l < a || m < b) {
    if (l < a && m < b && A[l] == B[m]) {
      ++l;
      ++m;
      continue;
    }
    std::size_t d = l;
    std::size_t e = m;
    while (!((d < a && e < b && A[d] == B[e]) || (d == a && e == b))) {
      if (e == b) {
        ++d;
      } else if (d == a) {
        ++e;
      } else if (T(d + 1, e) >= T(d, e + 1)) {
        ++d;
      } else {
        ++e;
      }
    }
    if (changes.size() == EDIT_CHANGE_LIMIT) return std::unexpected("too_many_edit_changes");
    changes.push_back(EditChange{.start = p + l,
                                 .end = p + d,
                                 .before = chars::encode(A.substr(l, d - l)),
                                 .after = chars::encode(B.substr(m, e - m))});
    l = d;
    m = e;
  }
  return changes;
}

namespace noise_equivalent {

std::string key(std::string_view text) {
  std::u32string chars_ = chars::decode(text);
  std::u32string unified;
  unified.reserve(chars_.size());
  for (std::size_t i = 0; i < chars_.size(); ++i) {
    if (chars_[i] == U'\r' && i + 1 < chars_.size() && chars_[i + 1] == U'\n') continue;
    unified.push_back(chars_[i]);
  }
  std::u32string_view view = unified;
  const auto space_or_tab = [](char32_t c) { return c == U' ' || c == U'\t'; };
  while (!view.empty() && space_or_tab(view.front())) view.remove_prefix(1);
  while (!view.empty() && space_or_tab(view.back())) view.remove_suffix(1);
  while (!view.empty() && (view.back() == 0x3002 || view.back() == 0xFF1F || view.back() == 0xFF01)) {
    view.remove_suffix(1);
  }
  while (!view.empty() && space_or_tab(view.back())) view.remove_suffix(1);
  return ime_guard::equivalence_key(chars::encode(view));
}

}  // namespace noise_equivalent

bool noise_equivalent_in_range(std::string_view baseline_text, std::string_view current, std::uint64_t start,
                               std::uint64_t end) {
  const std::u32string baseline = chars::decode(baseline_text);
  if (end < start || end > baseline.size()) return false;
  const std::string prefix = chars::encode(std::u32string_view(baseline).substr(0, start));
  const std::string suffix = chars::encode(std::u32string_view(baseline).substr(end));
  if (current.size() < prefix.size() + suffix.size() || !current.starts_with(prefix) || !current.ends_with(suffix)) {
    return false;
  }
  const std::string_view middle = current.substr(prefix.size(), current.size() - prefix.size() - suffix.size());
  return noise_equivalent::key(chars::encode(std::u32string_view(baseline).substr(start, end - start))) ==
         noise_equivalent::key(middle);
}

std::optional<Reason> validate_correction_gates(std::string_view inserted_text, std::string_view correction_text) {
  const std::u32string inserted_chars = chars::decode(inserted_text);
  const std::u32string correction_chars = chars::decode(correction_text);
  const std::u32string_view inserted = strip_bom(inserted_chars);
  const std::u32string_view correction = strip_bom(correction_chars);
  if (blank(inserted) || blank(correction)) return "correction_empty_or_blank";
  const std::size_t n = inserted.size();
  const std::size_t m = correction.size();
  if (2 * m < n) return "correction_too_much_shorter";
  if ((n > m ? n - m : m - n) > CORRECTION_EDIT_LIMIT) return "correction_edit_exceeds_limit";
  const std::size_t d = bounded_distance(inserted, correction, CORRECTION_EDIT_LIMIT);
  if (d > CORRECTION_EDIT_LIMIT) return "correction_edit_exceeds_limit";
  if (n > CORRECTION_EDIT_LIMIT && d > std::min<std::size_t>(n / 3, CORRECTION_EDIT_LIMIT)) {
    return "correction_edit_exceeds_relative_limit";
  }
  return std::nullopt;
}

std::string reconstruct_edited_text(std::string_view inserted, const std::vector<EditChange>& changes) {
  bool ok = true;
  std::u32string result = apply_changes(chars::decode(inserted), changes, ok);
  return ok ? chars::encode(result) : std::string(inserted);
}

std::optional<Reason> EditObservation::validate_for_learning() const {
  const std::u32string inserted = chars::decode(inserted_text);
  const std::size_t n = inserted.size();
  if (n == 0 || blank(inserted) || n > DIFF_TEXT_LIMIT) return "invalid_edit_evidence";
  if (changes.empty() || changes.size() > EDIT_CHANGE_LIMIT) return "invalid_edit_evidence";
  std::uint64_t growth = 0;
  std::int64_t length = static_cast<std::int64_t>(n);
  const EditChange* previous = nullptr;
  for (const EditChange& change : changes) {
    if (change.start > change.end || change.end > n) return "invalid_edit_evidence";
    if (previous != nullptr && change.start <= previous->end) return "invalid_edit_evidence";
    if (chars::encode(std::u32string_view(inserted).substr(change.start, change.end - change.start)) != change.before) {
      return "invalid_edit_evidence";
    }
    if (change.before == change.after) return "invalid_edit_evidence";
    const auto replaced = static_cast<std::int64_t>(change.end - change.start);
    const auto added = static_cast<std::int64_t>(chars::decode(change.after).size());
    growth += static_cast<std::uint64_t>(std::max<std::int64_t>(0, added - replaced));
    if (growth > CORRECTION_EDIT_LIMIT) return "edit_growth_exceeds_correction_limit";
    length += added - replaced;
    if (length > static_cast<std::int64_t>(DIFF_TEXT_LIMIT)) return "snapshot_over_limit";
    previous = &change;
  }
  return validate_correction_gates(inserted_text, reconstruct_edited_text(inserted_text, changes));
}

}  // namespace parlino::edit_diff
