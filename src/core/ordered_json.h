// JSON whose objects keep their members in the order they were set, so a value written out has
// the member order its builder chose; two objects still compare equal when they hold the same
// members in any order, as JSON objects do.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace parlino {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct InsertionOrderMap : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
  using nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>::ordered_map;

  friend bool operator==(const InsertionOrderMap& a, const InsertionOrderMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      const auto it = b.find(key);
      if (it == b.end() || !(it->second == value)) return false;
    }
    return true;
  }
};

using OrderedJson = nlohmann::basic_json<InsertionOrderMap>;

}  // namespace parlino
