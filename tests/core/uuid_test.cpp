/*
 * Checks that UUIDs survive the way from text to value and back, and that new ones are random
 * version 4 values. The strict parser takes the hyphenated form alone, while the lenient one also
 * takes plain hex, braces and the urn prefix. Whatever form was read, the output is lower-case and
 * hyphenated.
 */
#include "core/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace parlino {
namespace {

TEST(Uuid, NewV4IsCanonicalVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string text = Uuid::new_v4().to_string();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(Uuid::parse(text)->to_string(), text);
    for (char c : text) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParseAcceptsOnlyTheHyphenatedForm) {
  EXPECT_EQ(Uuid::parse("0F2E9C4A-1B3D-4E5F-8A6B-7C8D9E0F1A2B")->to_string(), "0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2b");
  EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000")->to_string(), "00000000-0000-0000-0000-000000000000");
  // One entry keeps all 36 characters but moves a hyphen by one place, so a check of length and
  // alphabet alone would let it through.
  for (std::string_view bad : {"", "0f2e9c4a1b3d4e5f8a6b7c8d9e0f1a2b", "{0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2b}",
                               "urn:uuid:0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2b", " 0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2b",
                               "0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2g", "0f2e9c4a1-b3d-4e5f-8a6b-7c8d9e0f1a2b",
                               "0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2b0"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
  }
}

TEST(Uuid, ParseAnyAcceptsTheOtherWrittenForms) {
  const std::string canonical = "0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
  for (std::string_view good : {"0F2E9C4A1B3D4E5F8A6B7C8D9E0F1A2B", "{0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2b}",
                                "urn:uuid:0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2b",
                                "URN:UUID:0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2b", "0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2b"}) {
    auto id = Uuid::parse_any(good);
    ASSERT_TRUE(id) << good;
    EXPECT_EQ(id->to_string(), canonical) << good;
  }
  // The forms do not combine freely: braces need the hyphens inside them, and leading space is
  // refused here too.
  for (std::string_view bad : {"", " 0f2e9c4a-1b3d-4e5f-8a6b-7c8d9e0f1a2b", "{0f2e9c4a1b3d4e5f8a6b7c8d9e0f1a2b}",
                               "0f2e9c4a1b3d4e5f8a6b7c8d9e0f1a2g", "urn:uuid:0f2e9c4a1b3d4e5f8a6b7c8d9e0f1a2b0"}) {
    EXPECT_EQ(Uuid::parse_any(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace parlino
