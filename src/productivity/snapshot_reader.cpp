#include "productivity/snapshot_reader.h"

#include <array>
#include <cstddef>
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

// The closing quote of the string whose text starts at `at`; kNone when the text ends first.
std::size_t string_end(std::string_view t, std::size_t at) {
  for (; at < t.size(); ++at) {
    if (t[at] == '"') return at;
    if (t[at] == '\\') ++at;  // the escaped character cannot close the string
  }
  return kNone;
}

// One of the three lists of the top-level object: its brackets and its elements' texts.
struct ListText {
  std::size_t kind = 0;  // index into kListNames
  std::size_t open = 0, close = 0;
  std::vector<std::string_view> items;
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
      if (!last.empty()) list.items.push_back(last);
      list.close = i;
      return list;
    } else if (c == ',' && depth == 0) {
      const auto item = trimmed(t.substr(start, i - start));
      if (item.empty()) return std::nullopt;
      list.items.push_back(item);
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

// The entities of one list in text order: known ones taken over, the others from `fresh` in turn;
// `next` becomes the known entities of this text.
template <class T, class Known>
std::vector<T> assemble(const ListText& list, Known& known, std::vector<T>& fresh, Known& next) {
  std::vector<T> out;
  out.reserve(list.items.size());
  std::size_t taken = 0;
  for (const auto item : list.items) {
    if (const auto again = next.find(item); again != next.end()) {
      out.push_back(again->second);
      continue;
    }
    if (const auto hit = known.find(item); hit != known.end()) {
      auto node = known.extract(hit);
      out.push_back(node.mapped());
      next.insert(std::move(node));
      continue;
    }
    out.push_back(std::move(fresh[taken++]));
    next.try_emplace(std::string(item), out.back());
  }
  return out;
}

}  // namespace

Result<CloudSnapshot> SnapshotReader::read(std::string_view json) {
  // A text that does not split cleanly is read whole (and most likely refused).
  auto lists = split_lists(json);
  if (!lists) return read_snapshot(json);
  // The text with each list holding only the elements not known: every element stays where the
  // whole text has it, so this text reads as the whole does, apart from the known elements, which
  // read as they did before.
  const auto known = [&](const ListText& list, std::string_view item) {
    switch (list.kind) {
      case 0: return snippets_.find(item) != snippets_.end();
      case 1: return transforms_.find(item) != transforms_.end();
      default: return tombstones_.find(item) != tombstones_.end();
    }
  };
  std::array<std::size_t, kListNames.size()> fresh{};
  std::string reduced;
  reduced.reserve(json.size());
  std::size_t copied = 0;
  for (const auto& list : *lists) {
    reduced.append(json.substr(copied, list.open + 1 - copied));
    bool first = true;
    for (const auto item : list.items) {
      if (known(list, item)) continue;
      ++fresh[list.kind];
      if (!first) reduced += ',';
      first = false;
      reduced.append(item);
    }
    copied = list.close;
  }
  reduced.append(json.substr(copied));
  auto read = read_snapshot(reduced);
  if (!read) return read_snapshot(json);  // the whole text's own failure

  CloudSnapshot snapshot = std::move(*read);
  if (snapshot.snippets.size() != fresh[0] || snapshot.transforms.size() != fresh[1] ||
      snapshot.tombstones.size() != fresh[2])
    return read_snapshot(json);
  Known<Snippet> snippets;
  Known<Transform> transforms;
  Known<Tombstone> tombstones;
  for (const auto& list : *lists) {
    switch (list.kind) {
      case 0: snapshot.snippets = assemble(list, snippets_, snapshot.snippets, snippets); break;
      case 1: snapshot.transforms = assemble(list, transforms_, snapshot.transforms, transforms); break;
      default: snapshot.tombstones = assemble(list, tombstones_, snapshot.tombstones, tombstones); break;
    }
  }
  snippets_ = std::move(snippets);
  transforms_ = std::move(transforms);
  tombstones_ = std::move(tombstones);
  return snapshot;
}

}  // namespace parlino::productivity
