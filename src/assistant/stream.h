// The streamed answer of the account service: one event per "data:" line, the checks that make a
// line invalid, what one event does to the runtime, the line reader that splits the body, and the
// card's delta payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/runtime.h"
#include "core/error.h"

namespace parlino::assistant {

inline constexpr std::string_view kStreamEventInvalid = "Assistant stream event was invalid";
inline constexpr std::string_view kResponseTooLong = "Assistant response is too long";
inline constexpr std::string_view kFrameTooLarge = "Assistant stream frame is too large";
inline constexpr std::string_view kActionFailedId = "native.assistant.action_failed";
inline constexpr std::size_t kMaxLineBuffer = 2000000;

struct AssistantToolStep {
  std::string id;
  std::string kind;
  std::string status;
  std::string text;
};

struct AssistantStreamEvent {
  std::string delta;
  bool has_snapshot_key = false;  // the key was present, even with null
  std::optional<std::string> answer_snapshot;
  bool done = false;
  std::optional<nlohmann::json> error;  // none for absent or null
  std::string request_id;
  std::optional<std::string> delivery;
  std::string reasoning_delta;
  std::vector<SourceRecord> sources;
  std::optional<std::string> search_status;
  std::optional<AssistantToolStep> tool_step;
  std::optional<std::uint64_t> thinking_ms;
};

struct StreamLine {
  AssistantStreamEvent event;
  nlohmann::json raw;
};

// Nothing for a line that carries no event; an error for an invalid payload or snapshot.
[[nodiscard]] Result<std::optional<StreamLine>> parse_stream_line(std::string_view line);

// Appends the delta or takes the snapshot, and the delivery; true when the card is to be shown
// (the first valid delivery is "reply"). Fails with kResponseTooLong and changes nothing.
[[nodiscard]] Result<bool> apply_stream_output(AssistantRuntime& runtime, const AssistantStreamEvent& event);

// The payload of "parlino:answer-card-delta" (its keys sorted, as written).
nlohmann::json delta_payload(const AssistantRuntime& runtime, std::string_view delta);

// Splits a streamed body into lines (through the line feed); holds at most kMaxLineBuffer bytes.
class LineReader {
 public:
  // Takes a chunk; fails with kFrameTooLarge when the buffer would then hold too much.
  [[nodiscard]] Result<void> push(std::string_view chunk);
  // The next complete line, if any.
  std::optional<std::string> next_line();
  // What is left once the body ended.
  std::string take_rest();

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes known to hold no line feed
  std::size_t start_ = 0;    // taken lines not yet erased
};

}  // namespace parlino::assistant
