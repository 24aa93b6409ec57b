// The state of the current question and of the answer card, and the small rules applied to it:
// the selection a question is about, the cancellation of a running submission, the merging of an
// answer's web sources and the text an answer inserts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/service.h"
#include "context/target.h"
#include "core/channel.h"
#include "history/assistant_history.h"
#include "locale/message.h"

namespace parlino::assistant {

inline constexpr std::size_t kMaxSelectionScalars = 20000;
inline constexpr std::size_t kMaxQuestionScalars = 20000;
inline constexpr std::size_t kMaxAnswerScalars = 100000;
inline constexpr std::size_t kMaxSources = 64;
inline constexpr std::size_t kMaxIncomingSources = 128;
inline constexpr std::uint32_t kMaxSourceIndex = 1000;
inline constexpr std::string_view kUnknownApp = "Unknown app";

// Status words of the card.
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kListening = "listening";
inline constexpr std::string_view kThinking = "thinking";
inline constexpr std::string_view kStreaming = "streaming";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCancelled = "cancelled";

inline constexpr std::string_view kDeliveryReply = "reply";
inline constexpr std::string_view kDeliveryInsert = "insert";

using SourceRecord = history::AssistantSourceRecord;

// The selected text a question is about and the name of the application holding it.
struct AssistantRuntime {
  std::optional<QuestionSelection> selection;
  std::optional<context::TargetContext> target;
  bool has_selection = false;
  std::optional<SelectionReplacement> replacement;
  bool selection_pending = false;
  std::string question;
  std::string answer;
  std::size_t answer_scalars = 0;  // the characters of `answer`, kept with it
  std::optional<std::string> delivery;
  std::optional<std::string> search_status;
  std::vector<SourceRecord> sources;
  std::optional<std::uint64_t> thinking_ms;
  std::optional<locale::UiError> error;
  std::string status = std::string(kIdle);
  std::uint64_t generation = 0;
  std::uint64_t operation_revision = 0;
  bool listening = false;
  bool submitting = false;
  std::shared_ptr<rt::WatchSender<bool>> cancel_signal;  // of the running submission
  std::optional<std::string> parent_task_id;
  std::optional<std::uint64_t> parent_task_revision;
  std::optional<std::uint64_t> question_account_revision;
  std::optional<std::uint64_t> onboarding_card_revision;
  bool onboarding_main_focused = false;
};

// None for a missing or blank text; else the application's name ("Unknown app" without one) and
// the first 20,000 characters of the text as it was.
std::optional<QuestionSelection> selection_context(std::optional<std::string_view> text,
                                                   std::optional<std::string_view> app_name);
// Raises and drops the running submission's cancel signal and moves the operation revision on.
// The caller holds the runtime lock and sets the status.
void cancel_submission(AssistantRuntime& runtime);
// At most the first 128 incoming records; indexes 1 to 1000 with a valid URL; an equal index
// replaces, else appended while fewer than 64 are kept; sorted by index.
void merge_sources(std::vector<SourceRecord>& sources, std::span<const SourceRecord> incoming);
// The answer without trailing white space; replacing a selection, also without its leading blank
// lines (the first line's indentation stays).
std::string_view answer_for_editor(std::string_view answer, bool replaces_selection);

}  // namespace parlino::assistant
