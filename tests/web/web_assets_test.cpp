// The application's own compiled pages: keys, hashed names and the script hashes of the policy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "assets/asset_table.h"

namespace parlino::assets {
namespace {

bool url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// How many of the pages that lie wholly inside `bytes` this process has mapped (the present bits of
// /proc/self/pagemap).
std::size_t mapped_pages(std::string_view bytes) {
  // Only whole pages count, since the bytes at either end can share a page with neighbouring data
  // that is mapped for other reasons. With 4096-byte pages, a body of 10000 bytes at address 5000
  // starts counting at 8192 and stops before 12288, because 16384 lies past its end at 15000: one
  // page.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::size_t mapped = 0;
  for (std::uintptr_t at = (start + page - 1) & ~(page - 1); at + page <= start + bytes.size(); at += page) {
    std::uint64_t entry = 0;
    // The pagemap file holds one 64-bit entry per virtual page, so the page number times 8 is the
    // offset: address 8192 with 4096-byte pages reads at 16.
    EXPECT_EQ(::pread(fd, &entry, sizeof entry, off_t(at / page * sizeof entry)), ssize_t(sizeof entry));
    // Bit 63 is the present flag, so the shift adds 0 or 1.
    mapped += entry >> 63;
  }
  ::close(fd);
  return mapped;
}

// The compressed body of the largest asset (a font of megabytes) is in memory only while it is
// decoded; the next fetch maps it again and decodes the same bytes.
TEST(WebAssets, AFetchedBodyLeavesTheProcessMemoryAndDecodesAgain) {
  const auto all = web_assets().enumerate();
  const AssetEntry& largest = *std::ranges::max_element(all, {}, [](const AssetEntry& e) { return e.body.size(); });
  // The size floor gives the body many whole pages; a body smaller than a page could count zero
  // without proving anything.
  ASSERT_GT(largest.body.size(), 1u << 20) << largest.key;
  // The volatile sink keeps the compiler from dropping the reads, and a step of 512 bytes touches
  // each page of the body.
  volatile char sink = 0;
  for (std::size_t i = 0; i < largest.body.size(); i += 512) sink = sink + largest.body[i];
  ASSERT_GT(mapped_pages(largest.body), 0u) << "the body read in place is mapped";
  const auto first = web_assets().fetch(largest.key);
  ASSERT_TRUE(first);
  EXPECT_EQ(mapped_pages(largest.body), 0u) << "the decoded body's compressed pages stay mapped";
  const auto again = web_assets().fetch(largest.key);
  ASSERT_TRUE(again);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of font data.
  EXPECT_TRUE(*again == *first);
}

// The two exact keys are asserted first, so a miss below comes from the changed spelling and not
// from an absent asset.
TEST(WebAssets, RootAndLetterCaseVariantsAreNoKeys) {
  const AssetTable& table = web_assets();
  ASSERT_TRUE(table.fetch("/index.html"));
  ASSERT_TRUE(table.fetch("/theme-bootstrap.js"));
  for (std::string_view path : {"/", "", "/Index.html", "/INDEX.HTML", "/index.html/", "index.html", "/Theme-Bootstrap.js"})
    EXPECT_FALSE(table.fetch(path)) << path;
}

TEST(WebAssets, AssetNamesEndInEightUrlSafeCharacters) {
  std::size_t assets = 0;
  for (const AssetEntry& e : web_assets().enumerate()) {
    if (!e.key.starts_with("/assets/")) continue;
    ++assets;
    const std::string_view name = e.key.substr(8);
    const auto dot = name.rfind('.');
    // npos is the largest value and would pass the next check, so a name without a dot has to be
    // caught here.
    ASSERT_NE(dot, std::string_view::npos) << e.key;
    // Ten is one name character, a hyphen and eight hash characters. For "a-12345678.js" the dot
    // is at 10 and the hyphen at stem[1]; a shorter stem could make the index below wrap around.
    ASSERT_GE(dot, 10u) << e.key;
    const std::string_view stem = name.substr(0, dot);
    EXPECT_EQ(stem[stem.size() - 9], '-') << e.key;
    for (char c : stem.substr(stem.size() - 8)) EXPECT_TRUE(url_safe(c)) << e.key;
  }
  EXPECT_GT(assets, 0u);
}

TEST(WebAssets, EveryScriptHasOneHashAndPagesAddNone) {
  const AssetTable& table = web_assets();
  std::size_t scripts = 0;
  for (const AssetEntry& e : table.enumerate()) scripts += e.key.ends_with(".js");
  ASSERT_GT(scripts, 1u);
  // One path is a page and the other a plain text file, so equal lists show that a page
  // contributes no hashes of its own.
  const auto page = table.csp_hashes("/index.html");
  const auto other = table.csp_hashes("/licenses/fonts/SOURCES.txt");
  ASSERT_EQ(page.size(), scripts);
  ASSERT_EQ(other.size(), page.size());
  std::set<std::string_view> distinct;
  for (std::size_t i = 0; i < page.size(); ++i) {
    EXPECT_EQ(page[i].value, other[i].value);
    EXPECT_EQ(page[i].kind, PolicyHash::Kind::Script);
    // 53 is 8 characters for the opening quote and "sha256-", 44 for the Base64 of 32 bytes, and 1
    // for the closing quote.
    EXPECT_EQ(page[i].value.size(), 53u);
    EXPECT_TRUE(page[i].value.starts_with("'sha256-") && page[i].value.ends_with("'")) << page[i].value;
    distinct.insert(page[i].value);
  }
  // Two scripts with identical content would share a hash and fail here.
  EXPECT_EQ(distinct.size(), scripts);
}

TEST(WebAssets, NoticesCoverWhatShips) {
  const AssetTable& table = web_assets();
  for (std::string_view path : {"/third-party-notices.txt", "/licenses/fonts/SOURCES.txt", "/licenses/fonts/ParlinoSans-OFL.txt",
                                "/licenses/fonts/NotoSansSC-OFL.txt", "/licenses/fonts/NotoSans-OFL.txt",
                                "/licenses/fonts/JetBrainsMono-OFL.txt"})
    EXPECT_TRUE(table.fetch(path)) << path;
  const auto notices = table.fetch("/third-party-notices.txt");
  ASSERT_TRUE(notices);
  EXPECT_NE(notices->find("## intl-messageformat"), std::string::npos);
  // A font whose name matches none of these prefixes fails the test, so a newly shipped font needs
  // an entry here.
  for (const AssetEntry& e : table.enumerate()) {
    if (!e.key.ends_with(".woff2")) continue;
    const bool known = e.key.starts_with("/assets/parlino-sans-latin-") || e.key.starts_with("/assets/parlino-sans-thai-") ||
                       e.key.starts_with("/assets/parlino-sans-devanagari-") || e.key.starts_with("/assets/NotoSansSC-") ||
                       e.key.starts_with("/assets/JetBrainsMono-Regular-");
    EXPECT_TRUE(known) << e.key;
  }
}

}  // namespace
}  // namespace parlino::assets
