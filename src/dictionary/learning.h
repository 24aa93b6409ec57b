// The learning request of one corrected dictation: its body, the reading of the service's answer,
// which failures may be retried, and the pauses between attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "dictionary/client.h"
#include "edit_diff/diff.h"

namespace parlino::dictionary {

inline constexpr std::string_view kLearningPath = "/v1/dictionary/learning";
inline constexpr std::chrono::seconds kLearningTimeout{90};
inline constexpr std::uint32_t kLearningAttempts = 3;
inline constexpr std::string_view kLearningTemporarilyFailedId = "native.dictionary.dictionary_learning_temporarily_failed";

struct LearningEntry {
  nlohmann::json entry;
  bool notify = false;
};

struct LearningOutcome {
  std::vector<LearningEntry> entries;
  std::string reason;
  std::string account_id;
  std::uint64_t account_revision = 0;
  bool learned = false;
  bool activated = false;
};

// The request body (members sorted by name), or the reason the observation is not learnable.
[[nodiscard]] std::variant<nlohmann::json, edit_diff::Reason> learning_request_payload(
    std::string_view session_id, std::uint64_t expected_generation, const edit_diff::EditObservation& observation,
    std::optional<std::string> app_name);
// Reads a 2xx answer; `notify_allowed` is false while notices are off or the cached account is not
// confirmed for the current revision.
[[nodiscard]] LearningOutcome learning_outcome(const nlohmann::json& answer, const LearningContext& context,
                                               bool notify_allowed);
// Time-outs, connection and body failures, HTTP 408, 429 and 5xx, and JSON cut short.
[[nodiscard]] bool learning_error_is_retryable(const Error& error);
// The pause after a failed attempt (0-based).
[[nodiscard]] std::chrono::milliseconds learning_error_pause(std::uint32_t attempt);
// The pause a `retryable` answer asks for: `retry_after_ms` within 100 ms … 10 s, else 500 ms.
[[nodiscard]] std::chrono::milliseconds learning_retry_pause(const nlohmann::json& answer);
// The trace data of one answer: attempt, learned, activated, decision, reason, term, raw.
[[nodiscard]] nlohmann::json learning_response_trace(std::uint32_t attempt, const nlohmann::json& answer);

}  // namespace parlino::dictionary
