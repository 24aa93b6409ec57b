/*
 * Checks how server events are judged against the current generation, and how text from the server
 * is reduced to a bounded token for diagnostics.
 */
#include <gtest/gtest.h>

#include "asr/parlino/generations.h"

namespace parlino::asr::parlino {
namespace {

// Leaves the other fields at their defaults.
ServerEvent event(std::string type, std::uint32_t generation, std::optional<std::string> code = std::nullopt) {
  ServerEvent e;
  e.type = std::move(type);
  e.generation = generation;
  e.code = std::move(code);
  return e;
}

TEST(GenerationsTest, StaleEvents) {
  struct Case {
    ServerEvent event;
    std::optional<std::uint32_t> current;
    bool first_on_reconnect;
    bool stale;
  };
  // With no current generation nothing is stale. With 5 current, 4 is stale while 5 and 6 are not.
  // The exception is an older failed event carrying voice_result_unavailable, accepted only as the
  // first event after a reconnect.
  const Case cases[] = {
      {event("partial", 0), std::nullopt, false, false},
      {event("partial", 7), std::nullopt, false, false},
      {event("partial", 4), 5, false, true},
      {event("partial", 5), 5, false, false},
      {event("ready", 6), 5, false, false},
      {event("failed", 4, "voice_result_unavailable"), 5, true, false},
      {event("failed", 4, "service_error"), 5, true, true},
      {event("failed", 4, "voice_result_unavailable"), 5, false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_stale(c.event, c.current, c.first_on_reconnect), c.stale) << c.event.type << c.event.generation;
}

// An audio_ack or partial must not move the task to another generation.
TEST(GenerationsTest, TransitionsOnlyOnTheirTypes) {
  for (std::string_view type : {"ready", "final", "replay", "failed", "cleaning", "asr_final", "recovering"})
    EXPECT_TRUE(generation_transition_allows(type)) << type;
  for (std::string_view type : {"Ready", "partial", "audio_ack", "pong", ""})
    EXPECT_FALSE(generation_transition_allows(type)) << type;
}

TEST(GenerationsTest, RemoteTextsBecomeTokens) {
  // An absent text sets no flag, whereas an empty one is flagged as rejected.
  EXPECT_EQ(DiagnosticToken::from_remote(std::nullopt), (DiagnosticToken{"", false, false}));
  EXPECT_EQ(DiagnosticToken::from_remote("voice_permit-fenced.2"), (DiagnosticToken{"voice_permit-fenced.2", false, false}));
  for (std::string_view bad : {"", "has space", "caf\xc3\xa9"})
    EXPECT_EQ(DiagnosticToken::from_remote(bad), (DiagnosticToken{"", true, false})) << bad;
  // One character over the limit: 80 are kept and the last flag records the cut.
  const std::string long_reason(81, 'a');
  EXPECT_EQ(DiagnosticToken::from_remote(long_reason), (DiagnosticToken{std::string(80, 'a'), false, true}));
}

}  // namespace
}  // namespace parlino::asr::parlino
