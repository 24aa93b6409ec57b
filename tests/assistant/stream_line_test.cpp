/*
 * Follows the answer stream in stages: raw bytes are split into lines, a line is parsed into an
 * event, the event is applied to the runtime, and the runtime yields the payload for the card.
 * Each stage is tested alone with hand-written input, so no network or session is needed. The
 * limits on buffer, answer and snapshot are probed at their exact edge and one step past it.
 */
#include <gtest/gtest.h>

#include "assistant/stream.h"

namespace parlino::assistant {
namespace {

enum class Outcome { Event, Nothing, Invalid, ActionFailed };

// Folds the nested result into one value for the case table. An error may carry a localized
// message, recognised by its id, or plain text, recognised by its wording, so both forms are
// examined.
Outcome outcome_of(const Result<std::optional<StreamLine>>& parsed) {
  if (parsed) return *parsed ? Outcome::Event : Outcome::Nothing;
  if (const auto* message = parsed.error().find<locale::LocalizedMessage>())
    return message->id() == kActionFailedId ? Outcome::ActionFailed : Outcome::Invalid;
  return parsed.error().message() == kStreamEventInvalid ? Outcome::Invalid : Outcome::ActionFailed;
}

TEST(StreamLineTest, LinesAreReadAsTheirEventsOrIgnoredOrRefused) {
  const std::string big(100000, 'x');
  struct Case {
    std::string line;
    Outcome expected;
    std::string delta = "";
  };
  // The space after the colon, the carriage return and the final newline are optional, and unknown
  // keys are ignored. Repeated keys, wrong types and text after the object make the line invalid.
  // A snapshot has stricter terms: it needs done, visible text, a known delivery if one is given,
  // and at most 100,000 characters. A plain delta tolerates an unknown delivery.
  const std::vector<Case> cases{
      {"data:{\"delta\":\"a\"}\n", Outcome::Event, "a"},
      {"data: {\"delta\":\"a\"}\n", Outcome::Event, "a"},
      {"data:  {\"delta\":\"a\"}\n", Outcome::Event, "a"},
      {"data: {\"delta\":\"a\"}\r\n", Outcome::Event, "a"},
      {"data: {\"delta\":\"a\"}", Outcome::Event, "a"},
      {"data: {\"delta\":\"a\",\"error\":null,\"unknown\":[1]}\n", Outcome::Event, "a"},
      {"data:\n", Outcome::Nothing},
      {"data: \t \r\n", Outcome::Nothing},
      {": keep-alive\n", Outcome::Nothing},
      {"\n", Outcome::Nothing},
      {"event: x\n", Outcome::Nothing},
      {"dat", Outcome::Nothing},
      {"data: {\"delta\":null}\n", Outcome::Invalid},
      {"data: {\"done\":\"true\"}\n", Outcome::Invalid},
      {"data: {\"delta\":\"a\",\"delta\":\"b\"}\n", Outcome::Invalid},
      {"data: {\"delta\":\"a\"} x\n", Outcome::Invalid},
      {"data: [1]\n", Outcome::Invalid},
      {"data: {\"tool_step\":{\"status\":1}}\n", Outcome::Invalid},
      // A field read before the refused one is freed with the record (a long id owns its memory).
      {"data: {\"tool_step\":{\"id\":\"step-with-a-long-identifier\",\"status\":1}}\n", Outcome::Invalid},
      {"data: {\"answer_snapshot\":\"hi\"}\n", Outcome::ActionFailed},
      {"data: {\"answer_snapshot\":null,\"done\":true}\n", Outcome::ActionFailed},
      {"data: {\"answer_snapshot\":\" \\n\",\"done\":true}\n", Outcome::ActionFailed},
      {"data: {\"answer_snapshot\":\"hi\",\"done\":true,\"delivery\":\"shout\"}\n", Outcome::ActionFailed},
      {"data: {\"answer_snapshot\":\"" + big + "x\",\"done\":true}\n", Outcome::ActionFailed},
      {"data: {\"answer_snapshot\":\"" + big + "\",\"done\":true}\n", Outcome::Event},
      {"data: {\"delta\":\"b\",\"delivery\":\"shout\"}\n", Outcome::Event, "b"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_stream_line(c.line);
    EXPECT_EQ(outcome_of(parsed), c.expected) << c.line.substr(0, 80);
    // Snapshot cases leave the expected delta at its empty default, so this also checks that
    // snapshot text does not leak into the delta.
    if (parsed && *parsed) { EXPECT_EQ((*parsed)->event.delta, c.delta) << c.line.substr(0, 80); }
  }
}

TEST(StreamLineTest, OutputAppendsUpToTheLimitAndTheFirstReplyShowsTheCard) {
  AssistantRuntime runtime;
  AssistantStreamEvent event;
  // The limit counts characters, not bytes: 99,999 plus one two-byte character is 100,000
  // characters in 100,001 bytes. The refused "b" leaves the answer at that size.
  event.delta = std::string(99999, 'a');
  ASSERT_TRUE(apply_stream_output(runtime, event));
  event.delta = "\xC3\xA9";  // one character, two bytes: exactly 100,000 characters
  ASSERT_TRUE(apply_stream_output(runtime, event));
  event.delta = "b";
  auto too_long = apply_stream_output(runtime, event);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), kResponseTooLong);
  EXPECT_EQ(runtime.answer.size(), 100001u);

  AssistantRuntime insert_first;
  AssistantStreamEvent insert;
  insert.delivery = "insert";
  // The dereferenced value says whether this event should show the card. It is true only when
  // reply is the first delivery seen; after an insert, a reply still changes the stored delivery
  // but yields false.
  EXPECT_FALSE(*apply_stream_output(insert_first, insert));
  AssistantStreamEvent reply;
  reply.delivery = "reply";
  EXPECT_FALSE(*apply_stream_output(insert_first, reply));
  EXPECT_EQ(insert_first.delivery, "reply");

  AssistantRuntime reply_first;
  EXPECT_TRUE(*apply_stream_output(reply_first, reply));
  EXPECT_FALSE(*apply_stream_output(reply_first, reply));
}

TEST(StreamLineTest, ReaderSplitsLinesOnceAndBoundsItsBuffer) {
  LineReader reader;
  ASSERT_TRUE(reader.push("data: {\"del"));
  // An unfinished line stays buffered until its newline arrives, and take_rest hands over a last
  // line that never got one.
  EXPECT_FALSE(reader.next_line());
  ASSERT_TRUE(reader.push("ta\":\"a\"}\ndata: x"));
  EXPECT_EQ(reader.next_line(), "data: {\"delta\":\"a\"}\n");
  EXPECT_FALSE(reader.next_line());
  EXPECT_EQ(reader.take_rest(), "data: x");

  LineReader full;
  // The newline counts towards the bound, and a buffer of exactly that size is accepted. Taking
  // the line frees its room, so another full-size push succeeds before one more byte is refused.
  ASSERT_TRUE(full.push(std::string(kMaxLineBuffer - 1, 'a')));
  EXPECT_FALSE(full.next_line());
  ASSERT_TRUE(full.push("\n"));  // exactly 2,000,000 bytes
  EXPECT_EQ(full.next_line()->size(), kMaxLineBuffer);
  ASSERT_TRUE(full.push(std::string(kMaxLineBuffer, 'b')));
  auto over = full.push("c");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kFrameTooLarge);
}

TEST(StreamLineTest, DeltaPayloadKeysAndValues) {
  AssistantRuntime runtime;
  runtime.operation_revision = 7;
  runtime.status = "streaming";
  runtime.delivery = "reply";
  // Comparing the dumped text pins the key set, the alphabetical key order, and null rather than
  // absence for unset values.
  EXPECT_EQ(delta_payload(runtime, "hi").dump(),
            R"({"delivery":"reply","delta":"hi","operation_revision":7,"reasoning_delta":"","search_status":null,)"
            R"("source_count":0,"status":"streaming","step":[],"thinking":false,"thinking_ms":null})");
}

}  // namespace
}  // namespace parlino::assistant
