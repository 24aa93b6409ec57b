// Compresses every file under a web directory with Brotli and writes a C++ source that defines
// the asset table (perfect-hash maps, script hashes) returned by parlino::assets::<function>().
//
//   parlino-asset-table <web-dir> <output.cpp> <function>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "assets/siphash.h"

namespace fs = std::filesystem;
using parlino::assets::siphash13_128;

namespace {

struct Hashes {
  std::uint32_t g, f1, f2;
};

Hashes hashes_of(std::uint64_t hash_key, const std::string& key) {
  auto [h1, h2] = siphash13_128(0, hash_key, key);
  return {static_cast<std::uint32_t>(h1 >> 32), static_cast<std::uint32_t>(h1), static_cast<std::uint32_t>(h2)};
}

struct PerfectHash {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> order;  // slot -> index into the keys
};

// Hash-and-displace: buckets of about five keys, largest first, each given the first
// displacement pair that puts all its keys into free slots.
std::optional<PerfectHash> try_build(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  const std::size_t bucket_count = (n + 4) / 5;
  std::vector<Hashes> hashes;
  for (const auto& k : keys) hashes.push_back(hashes_of(hash_key, k));
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> bucket_order(bucket_count);
  std::iota(bucket_order.begin(), bucket_order.end(), 0);
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });

  PerfectHash out{hash_key, std::vector<std::pair<std::uint32_t, std::uint32_t>>(bucket_count), {}};
  std::vector<std::optional<std::size_t>> slots(n);
  std::vector<std::size_t> taken;
  for (std::size_t b : bucket_order) {
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        taken.clear();
        bool ok = true;
        for (std::size_t i : buckets[b]) {
          const std::size_t slot = std::uint32_t(d2 + hashes[i].f1 * d1 + hashes[i].f2) % n;
          if (slots[slot] || std::find(taken.begin(), taken.end(), slot) != taken.end()) {
            ok = false;
            break;
          }
          taken.push_back(slot);
        }
        if (!ok) continue;
        for (std::size_t j = 0; j < taken.size(); ++j) slots[taken[j]] = buckets[b][j];
        out.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  for (auto& s : slots) out.order.push_back(*s);
  return out;
}

PerfectHash build(const std::vector<std::string>& keys, std::uint64_t first_key) {
  if (keys.empty()) return PerfectHash{first_key, {}, {}};
  for (std::uint64_t k = first_key;; ++k)
    if (auto ph = try_build(keys, k)) return *ph;
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return fmt::format("'sha256-{}'", reinterpret_cast<const char*>(b64));
}

std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out += "\"\n    \"";
      column = 0;
    }
    out += fmt::format("\\{:03o}", c);
    column += 4;
  }
  out += "\"";
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: parlino-asset-table <web-dir> <output.cpp> <function>\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];

  std::vector<std::string> keys;
  if (fs::is_directory(dir))
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) keys.push_back("/" + fs::relative(e.path(), dir).generic_string());
  std::sort(keys.begin(), keys.end());

  std::vector<std::string> bodies, script_hashes, pages;
  for (const auto& key : keys) {
    const std::string data = read_file(dir / key.substr(1));
    bodies.push_back(compress(data));
    if (key.ends_with(".js")) script_hashes.push_back(sha256_source(data));
    if (key.ends_with(".html")) pages.push_back(key);
  }

  // Both maps share one hash key: the first that suits both.
  PerfectHash assets, page_map;
  for (std::uint64_t k = 0;; k = assets.hash_key + 1) {
    assets = build(keys, k);
    if (auto p = try_build(pages, assets.hash_key); p || pages.empty()) {
      page_map = pages.empty() ? PerfectHash{assets.hash_key, {}, {}} : *p;
      break;
    }
  }

  std::ostringstream o;
  o << "// Generated by parlino-asset-table from " << dir.generic_string() << ". Do not edit.\n"
    << "#include \"assets/asset_table.h\"\n\nnamespace parlino::assets {\nnamespace {\n\n"
    << "using Kind = PolicyHash::Kind;\n\n";
  auto displacements = [&](const PerfectHash& ph, std::string_view name) {
    o << "constexpr Displacement " << name << "[] = {";
    for (auto [d1, d2] : ph.displacements) o << "{" << d1 << "u, " << d2 << "u}, ";
    if (ph.displacements.empty()) o << "{0u, 0u}";  // zero-length arrays are not standard
    o << "};\n";
  };
  displacements(assets, "asset_displacements");
  displacements(page_map, "page_displacements");
  o << "constexpr PolicyHash global_hashes[] = {";
  for (const auto& h : script_hashes) o << "{Kind::Script, \"" << h << "\"}, ";
  if (script_hashes.empty()) o << "{Kind::Script, \"\"}";
  o << "};\n";
  o << "constexpr AssetEntry asset_entries[] = {\n";
  for (std::size_t i : assets.order)
    o << "  {\"" << keys[i] << "\", {" << literal(bodies[i]) << ", " << bodies[i].size() << "}},\n";
  if (keys.empty()) o << "  {\"\", \"\"}\n";
  o << "};\n";
  o << "constexpr PageHashesEntry page_entries[] = {\n";
  for (std::size_t i : page_map.order) o << "  {\"" << pages[i] << "\", {}},\n";  // pages carry no inline scripts
  if (pages.empty()) o << "  {\"\", {}}\n";
  o << "};\n\n}  // namespace\n\n";
  auto span = [&](std::string_view name, bool empty) {
    return empty ? fmt::format("std::span({}, 0)", name) : fmt::format("std::span({})", name);
  };
  o << "const AssetTable& " << function << "() {\n  static const AssetTable table{\n"
    << "      {" << assets.hash_key << "ull, " << span("asset_displacements", assets.displacements.empty()) << ", "
    << span("asset_entries", keys.empty()) << "},\n"
    << "      " << span("global_hashes", script_hashes.empty()) << ",\n"
    << "      {" << page_map.hash_key << "ull, " << span("page_displacements", page_map.displacements.empty()) << ", "
    << span("page_entries", pages.empty()) << "}};\n  return table;\n}\n\n}  // namespace parlino::assets\n";

  fs::create_directories(output.parent_path());
  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << o.str();
    if (!out) {
      std::fprintf(stderr, "parlino-asset-table: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, output);
  return 0;
}
