// Reads and checks a run of snapshot texts in which most entities recur unchanged, as the answers
// to the pushes of one queue do: each snippet, transform and tombstone whose text equals one read
// before in the run is taken over as it was summarised then, without being parsed, checked or
// written again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "productivity/snapshot.h"

namespace parlino::productivity {

class SnapshotReader {
 public:
  // read_snapshot's failure for the same text; otherwise checked() of the snapshot it reads (none
  // when that snapshot is not valid).
  [[nodiscard]] Result<std::optional<CheckedSnapshot>> read(std::string_view json);

 // An element's text and its hash, taken once per text read.
  struct HashedText {
    std::string_view text;
    std::size_t hash = 0;
  };

 private:
  struct Key {
    std::string text;
    std::size_t hash = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& key) const { return key.hash; }
    std::size_t operator()(const HashedText& text) const { return text.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.hash == b.hash && a.text == b.text;
    }
  };
  // An element's text and the summary of what it read as; `seen`, the last read that held it.
  struct Entry {
    ElementSummary summary;
    std::uint64_t seen = 0;
  };
  using Known = std::unordered_map<Key, Entry, KeyHash, KeyEqual>;

  std::uint64_t reads_ = 0;
  Known snippets_, transforms_, tombstones_;
};

}  // namespace parlino::productivity
