#include "productivity/snapshot_reader.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace parlino::productivity {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t at) {
  while (at < t.size() && json_space(t[at])) ++at;
  return at;
}

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && json_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && json_space(t.back())) t.remove_suffix(1);
  return t;
}

// The closing quote of the string whose text starts at `at`; kNone when the text ends first. A
// quote is escaped when an odd run of backslashes inside the string comes right before it.
std::size_t string_end(std::string_view t, std::size_t at) {
  const std::size_t start = at;
  while (at < t.size()) {
    const void* found = std::memchr(t.data() + at, '"', t.size() - at);
    if (!found) return kNone;
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - t.data());
    std::size_t slashes = 0;
    while (quote - slashes > start && t[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote;
    at = quote + 1;
  }
  return kNone;
}

using HashedText = SnapshotReader::HashedText;

HashedText hashed(std::string_view text) { return HashedText{text, std::hash<std::string_view>{}(text)}; }

// One of the three lists of the top-level object: its brackets and its elements' texts.
struct ListText {
  std::size_t kind = 0;  // index into kListNames
  std::size_t open = 0, close = 0;
  std::vector<HashedText> items;
};

constexpr std::array<std::string_view, 3> kListNames = {"snippets", "transforms", "tombstones"};

// The elements of the array opened at `open`, split at the commas outside strings and nested
// values; none when the brackets do not close or an element is empty.
std::optional<ListText> split_list(std::string_view t, std::size_t open) {
  ListText list;
  list.open = open;
  std::size_t depth = 0, start = open + 1;
  for (std::size_t i = open + 1; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i + 1);
      if (i == kNone) return std::nullopt;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth > 0) {
        --depth;
        continue;
      }
      if (c == '}') return std::nullopt;
      const auto last = trimmed(t.substr(start, i - start));
      if (last.empty() && !list.items.empty()) return std::nullopt;
      if (!last.empty()) list.items.push_back(hashed(last));
      list.close = i;
      return list;
    } else if (c == ',' && depth == 0) {
      const auto item = trimmed(t.substr(start, i - start));
      if (item.empty()) return std::nullopt;
      list.items.push_back(hashed(item));
      start = i + 1;
    }
  }
  return std::nullopt;
}

// The lists that are members of the top-level object under their plain names, in text order; none
// when the text does not split cleanly (a name twice, unclosed brackets or strings).
std::optional<std::vector<ListText>> split_lists(std::string_view t) {
  std::vector<ListText> lists;
  std::array<bool, kListNames.size()> seen{};
  std::size_t depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      const std::size_t end = string_end(t, i + 1);
      if (end == kNone) return std::nullopt;
      const std::string_view text = t.substr(i + 1, end - i - 1);
      i = end;
      if (depth != 1) continue;
      std::size_t next = skip_space(t, end + 1);
      if (next >= t.size() || t[next] != ':') continue;
      next = skip_space(t, next + 1);
      if (next >= t.size() || t[next] != '[') continue;
      for (std::size_t kind = 0; kind < kListNames.size(); ++kind) {
        if (text != kListNames[kind]) continue;
        if (seen[kind]) return std::nullopt;
        seen[kind] = true;
        auto list = split_list(t, next);
        if (!list) return std::nullopt;
        list->kind = kind;
        i = list->close;
        lists.push_back(std::move(*list));
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      --depth;
    }
  }
  return lists;
}

// The summaries of one list's elements in text order: those found known before (`found`, in item
// order, null for the others) taken over, the others made from `fresh` in turn and kept in `known`;
// each is marked seen by read `read`.
template <class T, class Known>
std::vector<const ElementSummary*> assemble(const ListText& list, const std::vector<typename Known::mapped_type*>& found,
                                            const std::vector<T>& fresh, Known& known, std::uint64_t read) {
  std::vector<const ElementSummary*> out;
  out.reserve(list.items.size());
  std::size_t taken = 0;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    auto* entry = found[i];
    if (!entry) {
      const auto& item = list.items[i];
      // A text twice in this answer reads twice; the summary of its first reading is kept.
      auto made = known.try_emplace(typename Known::key_type{std::string(item.text), item.hash},
                                    typename Known::mapped_type{summarize(fresh[taken++]), 0});
      entry = &made.first->second;
    }
    entry->seen = read;
    out.push_back(&entry->summary);
  }
  return out;
}

// Forgets the elements that the last read did not hold once they outnumber those it did.
template <class Known>
void forget_unseen(Known& known, std::size_t held, std::uint64_t read) {
  if (known.size() <= 2 * held + 64) return;
  std::erase_if(known, [&](const auto& entry) { return entry.second.seen != read; });
}

// The whole text read and checked at once.
Result<std::optional<CheckedSnapshot>> read_whole(std::string_view json) {
  auto read = PARLINO_TRY(read_snapshot(json));
  return checked(read);
}

}  // namespace

Result<std::optional<CheckedSnapshot>> SnapshotReader::read(std::string_view json) {
  // A text that does not split cleanly is read whole (and most likely refused).
  auto lists = split_lists(json);
  if (!lists) return read_whole(json);
  // The text with each list holding only the elements not known: every element stays where the
  // whole text has it, so this text reads as the whole does, apart from the known elements, which
  // read as they did before.
  const auto known = [&](std::size_t kind) -> Known& {
    switch (kind) {
      case 0: return snippets_;
      case 1: return transforms_;
      default: return tombstones_;
    }
  };
  std::array<std::vector<Entry*>, kListNames.size()> found;
  std::array<std::size_t, kListNames.size()> fresh{};
  std::string reduced;
  reduced.reserve(json.size());
  std::size_t copied = 0;
  for (const auto& list : *lists) {
    reduced.append(json.substr(copied, list.open + 1 - copied));
    auto& map = known(list.kind);
    auto& hits = found[list.kind];
    hits.reserve(list.items.size());
    bool first = true;
    for (const auto& item : list.items) {
      const auto hit = map.find(item);
      hits.push_back(hit == map.end() ? nullptr : &hit->second);
      if (hits.back()) continue;
      ++fresh[list.kind];
      if (!first) reduced += ',';
      first = false;
      reduced.append(item.text);
    }
    copied = list.close;
  }
  reduced.append(json.substr(copied));
  auto read = read_snapshot(reduced);
  if (!read) return read_whole(json);  // the whole text's own failure

  const CloudSnapshot& frame = *read;
  if (frame.snippets.size() != fresh[0] || frame.transforms.size() != fresh[1] || frame.tombstones.size() != fresh[2])
    return read_whole(json);
  ++reads_;
  std::array<std::vector<const ElementSummary*>, kListNames.size()> elements;
  for (const auto& list : *lists) {
    auto& out = elements[list.kind];
    switch (list.kind) {
      case 0: out = assemble(list, found[0], frame.snippets, snippets_, reads_); break;
      case 1: out = assemble(list, found[1], frame.transforms, transforms_, reads_); break;
      default: out = assemble(list, found[2], frame.tombstones, tombstones_, reads_); break;
    }
  }
  auto result = check_snapshot(frame, elements[0], elements[1], elements[2]);
  for (std::size_t kind = 0; kind < kListNames.size(); ++kind) forget_unseen(known(kind), elements[kind].size(), reads_);
  return result;
}

}  // namespace parlino::productivity
