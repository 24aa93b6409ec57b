// The result of a speech task (AsrTranscript), what finishing yields (AsrCompletion), and the
// one-shot confirmation that the final result was saved (the receipt pair).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "asr/feedback.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/task.h"
#include "core/uuid.h"
#include "failure/voice_failure.h"

namespace parlino::asr {

inline constexpr std::string_view kResultIdentityMismatch = "voice result identity mismatch";
inline constexpr auto kResultSavedWindow = std::chrono::milliseconds(500);

// Held by the result's consumer: confirms the history save to the waiting sender once.
class SavedResultReceipt {
 public:
  SavedResultReceipt(Uuid result_id, rt::OneshotSender<std::monostate> sender)
      : result_id_(result_id), sender_(std::move(sender)) {}
  // True when `stored_id` is this result and the confirmation reached the waiting sender.
  bool confirm_saved(std::string_view stored_id) &&;
  const Uuid& result_id() const { return result_id_; }

 private:
  Uuid result_id_;
  rt::OneshotSender<std::monostate> sender_;
};

struct PendingResultReceipt {
  std::string task_id;
  std::string result_id;
  rt::Clock::time_point deadline;
  rt::OneshotReceiver<std::monostate> receiver;

  // Completes with true on a confirmation before `deadline`, false when the receipt was dropped
  // unconfirmed or the deadline came first. True exactly when confirm_saved returned true.
  rt::Task<bool> await_message() &&;
};

// The two halves for a final whose `result_id` names the task.
[[nodiscard]] Result<std::pair<SavedResultReceipt, PendingResultReceipt>> result_receipt(std::string_view task_id,
                                                                                          std::string_view result_id);

struct AsrTranscript {
  std::optional<SavedResultReceipt> receipt;
  std::string final_text;
  std::string text;
  std::string raw_text;
  bool cleaned = false;
  bool cleanup_expected = false;
};

struct AsrCompletion {
  std::optional<SavedResultReceipt> receipt;
  std::string final_text;
  std::string text;
  std::string raw_text;
  std::optional<std::string> message;
  bool from_final = false;
  bool reconnected = false;
  bool cleaned = false;
  bool cleanup_expected = false;
  std::optional<failure::VoiceFailure> failure;

  static AsrCompletion from_transcript(AsrTranscript transcript, bool reconnected);
};

AsrCompletion completion_from_snapshot(const SharedSnapshot& snapshot, std::optional<std::string> message,
                                       failure::VoiceFailure failure);

}  // namespace parlino::asr
