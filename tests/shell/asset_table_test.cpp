/*
 * The embedded asset table is checked against the files on disk it should hold, then against
 * damaged copies of itself. The tests read the source directory at run time, so a file added there
 * must also be in the table. Damaged tables are built from the real table's hash key,
 * displacements and entries with one part replaced, which leaves the real one untouched.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "assets/asset_table.h"

namespace parlino::assets {
const AssetTable& test_web_assets();
}

namespace parlino::assets {
namespace {

namespace fs = std::filesystem;
const fs::path kWeb = fs::path(PARLINO_TEST_SOURCE_DIR) / "tests/shell/web";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // Base64 turns the 32 digest bytes into 44 characters, and EVP_EncodeBlock adds a terminating
  // NUL, hence 45.
  unsigned char b64[45];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(AssetTable, EveryFileFindsItsEntryAndDecompressesToItsBytes) {
  const AssetTable& table = test_web_assets();
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kWeb)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Keys start with a slash and use forward slashes whatever the platform's separator is.
    const std::string key = "/" + fs::relative(e.path(), kWeb).generic_string();
    auto body = table.fetch(key);
    ASSERT_TRUE(body) << key;
    EXPECT_EQ(*body, read(e.path())) << key;
  }
  // The loop proves that each file has an entry; equal counts then prove that the table holds no
  // extra ones.
  EXPECT_EQ(table.enumerate().size(), files);
}

TEST(AssetTable, PathsThatAreNotKeysAreNotFound) {
  const AssetTable& table = test_web_assets();
  for (std::string_view path : {"/", "/INDEX.html", "/index.htm", "index.html", "/index.html?x=1", "/assets/missing.js"})
    EXPECT_FALSE(table.fetch(path)) << path;
}

TEST(AssetTable, BodiesThatDoNotDecodeAreNotFound) {
  const AssetTable& real = test_web_assets();
  const AssetEntry* entry = real.assets.find("/index.html");
  ASSERT_TRUE(entry);
  // One body is not compressed data at all, the other is a real body cut in half, so decoding
  // starts well and runs out of input.
  for (std::string_view bad : {std::string_view("not brotli at all"), entry->body.substr(0, entry->body.size() / 2)}) {
    std::vector<AssetEntry> entries(real.assets.entries.begin(), real.assets.entries.end());
    for (auto& e : entries)
      if (e.key == "/index.html") e.body = bad;
    AssetTable broken{{real.assets.hash_key, real.assets.displacements, entries}, {}, {}};
    EXPECT_FALSE(broken.fetch("/index.html"));
    EXPECT_TRUE(broken.fetch("/assets/page.css"));
  }
}

TEST(AssetTable, MapWithoutDisplacementsFindsNothing) {
  const AssetTable& real = test_web_assets();
  AssetTable empty{{real.assets.hash_key, {}, real.assets.entries}, {}, {}};
  EXPECT_FALSE(empty.fetch("/index.html"));
}

TEST(AssetTable, PageHashesAreTheScriptDigestsThenThePagesOwn) {
  const AssetTable& table = test_web_assets();
  std::vector<std::string> expected;
  for (std::string_view js : {"assets/binary.js", "assets/conformance.js", "assets/deep.js", "assets/foreign.js", "assets/notification.js",
                               "assets/page.js", "assets/panels.js", "assets/pointer.js"}) expected.push_back(sha256_source(read(kWeb / js)));
  for (std::string_view page : {"/index.html", "/not-a-page.html"}) {
    std::vector<std::string> got;
    for (const auto& h : table.csp_hashes(page)) {
      EXPECT_EQ(h.kind, PolicyHash::Kind::Script);
      got.emplace_back(h.value);
    }
    // Both lists are sorted, so the comparison ignores order but still notices a missing or
    // repeated hash.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << page;
  }
  // An opening quote and "sha256-" make 8 characters, the digest 44 and the closing quote 1, which
  // gives 53.
  EXPECT_EQ(table.csp_hashes("/index.html").front().value.size(), 53u);
}

}  // namespace
}  // namespace parlino::assets
