// Reads a run of snapshot texts in which most entities recur unchanged, as the answers to the
// pushes of one queue do: each snippet, transform and tombstone whose text equals one of the last
// read text is taken over without being parsed again.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "productivity/snapshot.h"

namespace parlino::productivity {

class SnapshotReader {
 public:
  // What read_snapshot answers for the same text, success and failure alike.
  [[nodiscard]] Result<CloudSnapshot> read(std::string_view json);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // An element's text and what it read as.
  template <class T>
  using Known = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

  Known<Snippet> snippets_;
  Known<Transform> transforms_;
  Known<Tombstone> tombstones_;
};

}  // namespace parlino::productivity
