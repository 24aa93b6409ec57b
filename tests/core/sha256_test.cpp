/*
 * Checks one-shot SHA-256 hex digests against known values, and that hashing in pieces gives the
 * same digest.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

namespace parlino {
namespace {

TEST(Sha256, MatchesKnownDigests) {
  struct Case {
    std::string_view input;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256::hex(c.input), c.hex) << c.input;
}

TEST(Sha256, RunningDigestEqualsOneShot) {
  sha256::Hasher hasher;
  hasher.update("a");
  // An empty piece must leave the running state as it was: "a", "", "bc" hashes as "abc".
  hasher.update("");
  hasher.update("bc");
  EXPECT_EQ(sha256::to_hex(hasher.finish()), sha256::hex("abc"));
}

}  // namespace
}  // namespace parlino
