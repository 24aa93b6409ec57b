/*
 * Sends requests to a loopback server that answers with cut bodies, odd Retry-After values or
 * trailing text, and checks which error reaches the caller. One helper picks the voice-permit or
 * the authorized path, so a single table can hold both against the same reply. What differs is how
 * much of a faulty answer survives: the lenient path keeps the status and the raw delay where the
 * strict one drops them.
 */
#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "net/backend_error.h"

namespace parlino::auth {
namespace {

using nlohmann::json;
using test::BodyEnd;
using test::Reply;
using test_support::AuthTest;

// The voice-permit path reads leniently, every other path strictly.
class ResponseParsingTest : public AuthTest {
 protected:
  Result<json> call(bool lenient) {
    const json body = json::object();
    if (lenient) return run(manager->post_voice_permit_at_revision<json>(body, "id", 0, 5s));
    return run(manager->post_authorized_at_revision("/v1/smart-cleanup", body, 0));
  }
};

// Leniency helps only an error status: a cut 500 keeps its status, though not the code inside the
// half-read body. A cut 200 fails on both paths, as there is no value to return.
TEST_F(ResponseParsingTest, UnreadableBodies) {
  struct Case {
    std::uint16_t status;
    bool lenient;
    bool backend_error;  // else "failed to read backend response"
  };
  for (const Case& c : {Case{500, false, false}, Case{500, true, true}, Case{200, false, false},
                        Case{200, true, false}}) {
    Reply cut = Reply::json(c.status, R"({"detail":{"code":"broken","message":"half"}})");
    cut.end = BodyEnd::Cut;
    server.enqueue(cut);
    auto result = call(c.lenient);
    ASSERT_FALSE(result.has_value());
    const auto* error = net::find_backend_http_error(result.error());
    SCOPED_TRACE(testing::Message() << c.status << (c.lenient ? " lenient" : " strict"));
    if (c.backend_error) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->status, c.status);
      EXPECT_FALSE(error->code);
    } else {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(result.error().message(), "failed to read backend response");
    }
  }
}

TEST_F(ResponseParsingTest, RetryAfterOutsideOneSecondToAWeekCountsOnlyWhenLenient) {
  struct Case {
    std::string value;
    bool lenient;
    std::optional<std::uint64_t> expected;
  };
  // 604800 is 7 × 86400, the last value the strict path takes. A refused delay leaves
  // retry_after_secs empty but the error otherwise intact.
  for (const Case& c : {Case{"0", false, std::nullopt}, Case{"0", true, 0}, Case{"999999", false, std::nullopt},
                        Case{"999999", true, 999999}, Case{"604800", false, 604800}}) {
    server.enqueue(Reply::json(429, "{}").header("Retry-After", c.value));
    auto result = call(c.lenient);
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(net::find_backend_http_error(result.error()), nullptr);
    EXPECT_EQ(net::find_backend_http_error(result.error())->retry_after_secs, c.expected) << c.value << c.lenient;
  }
}

TEST_F(ResponseParsingTest, TrailingTextAfterTheValueIsInvalid) {
  server.enqueue(Reply::json(200, R"({"a":1} extra)"));
  auto result = call(false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "backend response was invalid");
}

}  // namespace
}  // namespace parlino::auth
