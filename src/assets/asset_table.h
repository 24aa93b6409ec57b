// The compiled web assets: (URL path, Brotli body) entries found by a hash-and-displace perfect
// hash, plus the script hashes that the content security policy of every served page lists.
// The data is constant and generated at build time (tools/asset_table_gen.cpp); a body's pages are
// mapped only while it is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlino::assets {

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// A policy source such as "'sha256-…'".
struct PolicyHash {
  enum class Kind : std::uint8_t { Script, Style };
  Kind kind;
  std::string_view value;
};

struct AssetEntry {
  std::string_view key;   // absolute URL path, e.g. "/index.html"
  std::string_view body;  // one complete Brotli stream
};

struct PageHashesEntry {
  std::string_view key;
  std::span<const PolicyHash> hashes;
};

// Slot of `key` among `entry_count` entries, or none when there are no displacements.
std::optional<std::size_t> perfect_hash_slot(std::uint64_t hash_key, std::span<const Displacement> displacements,
                                             std::size_t entry_count, std::string_view key);

template <class Entry>
struct PerfectHashMap {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;

  const Entry* find(std::string_view key) const {
    auto slot = perfect_hash_slot(hash_key, displacements, entries.size(), key);
    if (!slot || entries[*slot].key != key) return nullptr;
    return &entries[*slot];
  }
};

struct AssetTable {
  PerfectHashMap<AssetEntry> assets;
  std::span<const PolicyHash> global_hashes;
  PerfectHashMap<PageHashesEntry> page_hashes;

  // The decompressed body; none when the key is absent or its body does not decode. The compressed
  // body's whole pages leave the process's memory afterwards (most bodies are decoded once a run).
  std::optional<std::string> fetch(std::string_view key) const;
  // Every entry in table order, bodies compressed.
  std::span<const AssetEntry> enumerate() const { return assets.entries; }
  // The global hashes, then the page's own.
  std::vector<PolicyHash> csp_hashes(std::string_view page) const;
};

// The table of the application's pages under web/.
const AssetTable& web_assets();

}  // namespace parlino::assets
