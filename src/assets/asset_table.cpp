/*
 * Serves embedded assets that are stored Brotli-compressed, and collects the policy hashes for a
 * page. fetch finds the entry, decompresses its body into a new string and then gives the
 * compressed pages back to the system, so each call decompresses again. perfect_hash_slot computes
 * a table position from a key and the displacement values.
 */
#include "assets/asset_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include <brotli/decode.h>

#include "assets/siphash.h"

namespace parlino::assets {
namespace {

// The whole pages of `bytes` leave this process's memory; they are the executable's constant data,
// which the next read maps again from the file.
void release_pages(std::string_view bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  // The start rounds up and the end down, so pages shared with neighbouring data stay mapped. With
  // 4096-byte pages, bytes 5000 to 15000 release only 8192 to 12288; a body without a whole page
  // releases nothing.
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + bytes.size()) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

// Any key gets a slot, even one that is not in the table, so the key stored there must still be
// compared. Example: d1 = 2, d2 = 3, f1 = 5 and f2 = 4 mix to 17, which is slot 7 of 10.
std::optional<std::size_t> perfect_hash_slot(std::uint64_t hash_key, std::span<const Displacement> displacements,
                                             std::size_t entry_count, std::string_view key) {
  if (displacements.empty() || entry_count == 0) return std::nullopt;
  const auto [h1, h2] = siphash13_128(0, hash_key, key);
  const auto g = static_cast<std::uint32_t>(h1 >> 32);
  const auto f1 = static_cast<std::uint32_t>(h1);
  const auto f2 = static_cast<std::uint32_t>(h2);
  const Displacement& d = displacements[g % displacements.size()];
  const std::uint32_t mixed = d.d2 + f1 * d.d1 + f2;  // wraps modulo 2^32
  return mixed % entry_count;
}

// Returns nothing for an unknown key, a decoder that cannot be created, a damaged body or one with
// bytes left over after the stream.
std::optional<std::string> AssetTable::fetch(std::string_view key) const {
  const AssetEntry* entry = assets.find(key);
  if (!entry) return std::nullopt;

  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(entry->body.size());
  std::array<std::uint8_t, 4096> staging{};
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(entry->body.data());
  std::size_t avail_in = entry->body.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is offered at once, so only a full staging buffer repeats the loop: 10000 bytes of
  // output arrive as 4096, 4096 and 1808.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = staging.data();
    std::size_t avail_out = staging.size();
    result = BrotliDecoderDecompressStream(decoder, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(staging.data()), staging.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  // Must follow the last decoder call, which still reads the body; it runs for failed streams too.
  release_pages(entry->body);
  // A stream that ends early (needs more input) or fails never yields a partial body.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// Global hashes come first and duplicates are kept; a page without its own entry gets just the
// global ones.
std::vector<PolicyHash> AssetTable::csp_hashes(std::string_view page) const {
  std::vector<PolicyHash> out(global_hashes.begin(), global_hashes.end());
  if (const PageHashesEntry* own = page_hashes.find(page)) out.insert(out.end(), own->hashes.begin(), own->hashes.end());
  return out;
}

}  // namespace parlino::assets
