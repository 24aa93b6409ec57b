/*
 * Checks the text form in which a session binding is stored: writing, strict reading, and the
 * version check that recognizes newer formats. A binding becomes segments joined by dots, with the
 * account key, device id and refresh token in hex, so no dot inside a value can split it. Reading
 * reverses this and applies its own rules to each segment. A newer version gets a different error
 * from a damaged text, so the two can be told apart.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "auth/session_binding.h"

namespace parlino::auth {
namespace {

using std::chrono::seconds;

// An account key is either empty or 64 characters long; this is the shortest way to a valid one.
const std::string kKey = std::string(64, 'a');

SessionBinding binding() {
  return SessionBinding{.account_key = kKey, .device_id = "Mac-mini", .refresh_token = "rt-1"};
}

// Version, account key, device id, token, attempt and expiry make six segments. The empty ones
// keep their dots, because reading goes by position and count.
TEST(SessionBinding, EmptyFieldsLeaveTheirSegmentsEmptyAndReadBack) {
  SessionBinding b{.account_key = "", .device_id = "Mac-mini", .refresh_token = "rt"};
  auto text = encode_session_binding(b);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "v2..4d61632d6d696e69.7274..");
  EXPECT_EQ(decode_session_binding(*text).value(), b);
}

TEST(SessionBinding, FullBindingRoundTripsAndDropsFractions) {
  auto b = binding();
  b.refresh_attempt = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The expiry is stored in whole seconds, so the 999 ms are cut off and not rounded up to
  // 1700000001.
  b.refresh_expires_at = SystemTime(seconds(1'700'000'000)) + std::chrono::milliseconds(999);
  auto text = encode_session_binding(b).value();
  EXPECT_TRUE(text.ends_with(".0f8fad5b-d9cb-469f-a165-70867728950e.1700000000")) << text;
  auto back = decode_session_binding(text).value();
  EXPECT_EQ(back.refresh_expires_at, SystemTime(seconds(1'700'000'000)));
  EXPECT_EQ(back.refresh_attempt, b.refresh_attempt);
}

TEST(SessionBinding, ReadingRules) {
  const std::string dev = hex_encode("Mac-mini");
  const std::string rt = hex_encode("rt");
  struct Case {
    std::string stored;
    const char* error;  // null: accepted
  };
  // A v1 text has four segments and a v2 text six, and no other count is read. The version is
  // compared as a number however long it is, so twenty-odd digits still mean newer, while a
  // leading zero or a capital V makes the text invalid. In "c328" the byte c3 opens a two-byte
  // character that 28 cannot continue.
  const Case cases[] = {
      {"v1.." + dev + "." + rt, nullptr},
      {"v2.." + dev + "." + rt + "..", nullptr},
      {"v2.." + std::string("4D61632D6D696E69") + "." + rt + "..", nullptr},  // upper-case hex
      {"v2.." + dev + "." + rt + "..-1", nullptr},
      {"v2.." + dev + "." + rt + ".{0F8FAD5B-D9CB-469F-A165-70867728950E}.", nullptr},
      {"v3.anything", "stored session requires a newer client"},
      {"v10.anything", "stored session requires a newer client"},
      {"v99999999999999999999999.x", "stored session requires a newer client"},
      {"v02.." + dev + "." + rt + "..", "stored auth session binding is invalid"},
      {"v2", "stored auth session binding is invalid"},
      {"v2.." + dev + "." + rt + ".", "stored auth session binding is invalid"},     // five segments
      {"v2.." + dev + "." + rt + "...", "stored auth session binding is invalid"},   // seven segments
      {"v1.." + dev + "." + rt + ".", "stored auth session binding is invalid"},
      {"v2.." + dev + ".727.", "stored auth session binding is invalid"},           // odd length
      {"v2.." + dev + ".7g..", "stored auth session binding is invalid"},           // not hex
      {"v2.." + dev + ".c328..", "stored auth session binding is invalid"},         // not UTF-8
      {"v2.." + dev + "...", "stored auth session binding is invalid"},             // empty token
      {"v2.." + hex_encode("short") + "." + rt + "..", "stored auth session binding is invalid"},
      {"v2.6162." + dev + "." + rt + "..", "stored auth session binding is invalid"},  // account key "ab"
      {"v2.." + dev + "." + rt + ".not-a-uuid.", "stored auth session binding is invalid"},
      {"v2.." + dev + "." + rt + "..1.5", "stored auth session binding is invalid"},
      {"v2.." + dev + "." + rt + "..99999999999999999999", "stored auth session binding is invalid"},
      {"V2.." + dev + "." + rt + "..", "stored auth session binding is invalid"},
  };
  for (const auto& c : cases) {
    auto result = decode_session_binding(c.stored);
    if (!c.error) {
      EXPECT_TRUE(result) << c.stored << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.stored;
      EXPECT_EQ(result.error().message(), c.error) << c.stored;
    }
  }
  // A negative expiry is a real time, one second before 1970, and does not stand for a missing
  // one.
  auto before_epoch = decode_session_binding("v2.." + dev + "." + rt + "..-1").value();
  EXPECT_EQ(before_epoch.refresh_expires_at, SystemTime(seconds(-1)));
}

// Only "v", digits and a dot with a number above 2 are refused. Everything else passes here, even
// "v02.x", which full decoding rejects. The last newer value is 2^64, one more than 64 bits hold,
// so it must not wrap round to a small number.
TEST(SessionBinding, FormatCheckLooksOnlyAtTheVersionPrefix) {
  for (auto ok : {"v2", "v2.x", "v.x", "x.y", ".x", "V3.x", "v02.x", "v2a.x"}) EXPECT_TRUE(check_session_format(ok)) << ok;
  for (auto newer : {"v3.x", "v10.", "v18446744073709551616.x"}) {
    auto r = check_session_format(newer);
    ASSERT_FALSE(r) << newer;
    // The typed error lets callers recognize a newer format without comparing message text.
    EXPECT_NE(r.error().find<FutureSessionFormat>(), nullptr);
  }
}

TEST(SessionBinding, WriteValidationInOrderAndSizeLimit) {
  struct Case {
    SessionBinding b;
    const char* error;
  };
  // Starts from a valid binding, so only the changed fields can cause the error.
  auto with = [](auto change) {
    auto b = binding();
    change(b);
    return b;
  };
  // The first two cases break two fields at once, and the message names the earlier one: account
  // key before device id before token. A device id has 8 to 128 bytes, so 7 and 129 fail.
  const Case cases[] = {
      {with([](auto& b) { b.account_key = std::string(63, 'a'); b.device_id = ""; }),
       "session binding account key is invalid"},
      {with([](auto& b) { b.device_id = "1234567"; b.refresh_token = ""; }), "session binding device id is invalid"},
      {with([](auto& b) { b.device_id = std::string(129, 'd'); }), "session binding device id is invalid"},
      {with([](auto& b) { b.refresh_token = ""; }), "session binding refresh token is empty"},
      {with([](auto& b) { b.refresh_attempt = "nope"; }), "session binding refresh attempt is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_session_binding(c.b).error().message(), c.error);

  // "v2." + 128 + "." + 16 + "." + 2n + ".." is 151 + 2n bytes: n = 436 gives 1023, so add a
  // byte through the expiry segment to land on 1024 and another for 1025.
  auto sized = with([](auto& b) { b.refresh_token = std::string(436, 't'); });
  sized.refresh_expires_at = SystemTime(seconds(1));
  EXPECT_EQ(encode_session_binding(sized).value().size(), 1024u);
  // "10" is one digit longer than "1", which is the byte that passes the limit.
  sized.refresh_expires_at = SystemTime(seconds(10));
  EXPECT_EQ(encode_session_binding(sized).error().message(), "session binding is too large for secure storage");
}

// Hex is written in lower case and read in either. Empty input decodes to an empty string, not to
// a failure.
TEST(SessionBinding, HexCodec) {
  EXPECT_EQ(hex_encode("Mac-mini"), "4d61632d6d696e69");
  EXPECT_EQ(hex_decode("4D61632D6D696E69"), "Mac-mini");
  EXPECT_EQ(hex_decode(""), "");
  EXPECT_EQ(hex_decode("4"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
  EXPECT_EQ(hex_decode("c328"), std::nullopt);
}

}  // namespace
}  // namespace parlino::auth
