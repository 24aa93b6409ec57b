/*
 * Builds a signed feed for one release archive and serves both from memory. open() loads or makes
 * the signing seed, reads the archive, takes the version and sequence from its release-info entry,
 * and signs a manifest that carries the archive's digest and size; a failed step ends it with an
 * error. Nothing changes after that: answer() returns the prepared feed or the archive bytes, so a
 * file replaced on disk has no effect until the feed is opened again.
 */
#include "update_feed.h"

#include <sodium.h>
#include <zip.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/sha256.h"
#include "state_file.h"
#include "updates/desktop/feed.h"
#include "updates/update_policy.h"

namespace parlino::devserver {
namespace {

namespace fs = std::filesystem;
namespace up = updates::update_policy;

constexpr std::string_view kKeyId = "utcngez-nljywto-9350";
constexpr std::size_t kMaxArchiveBytes = 536870912;
constexpr zip_uint64_t kMaxReleaseInfoBytes = 262144;

// A new seed is returned only after it is stored; otherwise the next start would make another key,
// and the public key given out before would no longer match.
Result<std::array<std::uint8_t, 32>> read_or_make_seed(const fs::path& file) {
  std::array<std::uint8_t, 32> seed{};
  auto text = PARLINO_TRY(read_state_file(file));
  if (!text) {
    // Must precede randombytes_buf. It returns 1 when the library was started earlier, so only a
    // negative value is a failure.
    if (sodium_init() < 0) return fail("libsodium could not start");
    randombytes_buf(seed.data(), seed.size());
    PARLINO_TRY(replace_state_file(file, sha256::to_hex(seed) + "\n"));
    return seed;
  }
  std::string hex = *text;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  if (hex.size() != 64) return fail(fmt::format("{}: the update key is not 64 hexadecimal digits", file.string()));
  for (std::size_t i = 0; i < seed.size(); ++i) {
    // Two digits make one byte: "a3" gives 163. The end check catches "4g", where parsing stops
    // after the 4 without an error.
    const auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, seed[i], 16);
    if (ec != std::errc() || end != hex.data() + 2 * i + 2)
      return fail(fmt::format("{}: the update key is not 64 hexadecimal digits", file.string()));
  }
  return seed;
}

Result<std::string> read_archive(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read the release archive {}", file.string()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return fail(fmt::format("cannot read the release archive {}", file.string()));
  std::string out = bytes.str();
  if (out.size() > kMaxArchiveBytes) return fail(fmt::format("the release archive {} is too large", file.string()));
  return out;
}

// The `parlino/release-info` entry of the archive.
Result<std::string> release_info(const fs::path& file) {
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
  if (!archive) return fail(fmt::format("{} is not a zip archive", file.string()));
  std::string text;
  zip_stat_t stat;
  // The size is read only once zip_stat has succeeded and marked it valid, and it is capped before
  // it sizes the buffer below.
  const bool found = zip_stat(archive, "parlino/release-info", 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
                     stat.size <= kMaxReleaseInfoBytes;
  if (found) {
    if (zip_file_t* entry = zip_fopen(archive, "parlino/release-info", 0)) {
      text.resize(stat.size);
      // A short read is cleared so that it is reported as unreadable instead of returned as a
      // cut-off entry.
      if (zip_fread(entry, text.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) text.clear();
      zip_fclose(entry);
    }
  }
  zip_discard(archive);
  if (!found || text.empty()) return fail(fmt::format("{} has no readable parlino/release-info", file.string()));
  return text;
}

// The character after the key must be '=', so "version" does not match a line "version_code=7".
// The first match wins, and the value runs to the end of the line.
std::optional<std::string> info_value(std::string_view info, std::string_view key) {
  std::istringstream lines{std::string(info)};
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') return line.substr(key.size() + 1);
  return std::nullopt;
}

}  // namespace

// Public because std::make_unique calls it; it checks nothing and expects the parts that open()
// has prepared.
UpdateFeed::UpdateFeed(test::UpdateSigner signer, std::string archive, std::string version, std::uint64_t sequence,
                       std::string feed)
    : signer_(std::move(signer)),
      archive_(std::move(archive)),
      version_(std::move(version)),
      sequence_(sequence),
      feed_(std::move(feed)) {}

Result<std::unique_ptr<UpdateFeed>> UpdateFeed::open(const fs::path& archive_file, const fs::path& key_file,
                                                     std::string origin, bool mandatory) {
  const auto seed = PARLINO_TRY(read_or_make_seed(key_file));
  std::string archive = PARLINO_TRY(read_archive(archive_file));
  const std::string info = PARLINO_TRY(release_info(archive_file));
  const auto version = info_value(info, "version");
  const auto sequence_text = info_value(info, "release_sequence");
  std::uint64_t sequence = 0;
  // The number must reach the end of its text: "42x" stops at the x and is refused.
  if (!version || !sequence_text ||
      std::from_chars(sequence_text->data(), sequence_text->data() + sequence_text->size(), sequence).ptr !=
          sequence_text->data() + sequence_text->size())
    return fail(fmt::format("{}: release-info lacks a version or a release_sequence", archive_file.string()));
  // Digest and size come from the very string that answer() later serves, so the manifest and the
  // download agree.
  auto manifest = up::ReleaseManifest::make(up::UpdateChannel::Stable, *version, sequence,
                                            up::Sha256Digest{sha256::digest(archive)}, archive.size());
  if (!manifest) return fail(std::move(manifest.error()).context("the release cannot be published"));
  // Has to be set before signed_feed() is given the manifest.
  manifest->mandatory = mandatory;
  test::UpdateSigner signer(std::string(kKeyId), seed);
  // The address uses the same expected_artifact_path() and version that answer() compares with, so
  // the feed's link leads to the archive held here.
  std::string feed = test::signed_feed(signer, *manifest, up::kDomainV2,
                                       origin + updates::desktop::expected_artifact_path(*version));
  return std::make_unique<UpdateFeed>(std::move(signer), std::move(archive), *version, sequence, std::move(feed));
}

// Shares read_or_make_seed() with open(), so whichever runs first makes the key and the other
// finds it.
Result<std::string> UpdateFeed::public_key_of(const fs::path& key_file) {
  const auto seed = PARLINO_TRY(read_or_make_seed(key_file));
  return test::UpdateSigner(std::string(kKeyId), seed).public_key_hex();
}

std::string UpdateFeed::feed_path() const {
  return "/linux/" + std::string(updates::desktop::release_arch()) + "/update.json";
}

// The target is compared whole, so an address with a query string gets none, as does any method
// but GET.
std::optional<test::Reply> UpdateFeed::answer(const test::RecordedRequest& request) const {
  if (request.method != "GET") return std::nullopt;
  if (request.target == feed_path()) return test::Reply::json(200, feed_);
  if (request.target == updates::desktop::expected_artifact_path(version_)) {
    test::Reply reply;
    reply.body = archive_;
    reply.header("Content-Type", "application/zip");
    return reply;
  }
  return std::nullopt;
}

}  // namespace parlino::devserver
