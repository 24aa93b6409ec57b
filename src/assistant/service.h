// The voice assistant as the dictation controller uses it, and the assistant's requests to the
// controller. The assistant implements this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "context/selection.h"
#include "context/target.h"
#include "core/channel.h"
#include "core/error.h"
#include "locale/message.h"
#include "output_mode/output_selection.h"

namespace parlino::assistant {

namespace action {
struct StartVoice {
  std::uint64_t run_id;
};
struct FinishVoice {
  std::uint64_t run_id;
};
struct CancelVoice {
  std::uint64_t run_id;
};
}  // namespace action
using AssistantAction = std::variant<action::StartVoice, action::FinishVoice, action::CancelVoice>;
using ActionReceiver = rt::Receiver<AssistantAction>;

// The selection a question is about: the application it was read from and its text.
struct QuestionSelection {
  std::string source_app;
  std::string text;
  bool operator==(const QuestionSelection&) const = default;
};

// The selected text handed to the assistant as the context of a question.
struct SelectionCapture {
  enum class Kind : std::uint8_t { Text, Empty, NotCaptured, Unavailable };
  Kind kind = Kind::NotCaptured;
  // Text: the selected text; Unavailable: the reason ("unsupported", "provider-error", "sensitive",
  // "target-changed").
  std::string value;
  bool operator==(const SelectionCapture&) const = default;
};

// The full selected text and the proof with which the answer may later replace it.
struct SelectionReplacement {
  std::string text;
  context::SelectedTargetProof proof;
  bool operator==(const SelectionReplacement&) const = default;
};

class AssistantService {
 public:
  virtual ~AssistantService() = default;
  virtual bool is_busy() const = 0;
  virtual bool blocks_app_update() const = 0;
  // Whether the run still waits for its voice input.
  virtual bool voice_generation_active(std::uint64_t run_id) const = 0;
  virtual void cancel_pending_voice(std::uint64_t run_id) = 0;
  // Ends the run's voice input; `cancelled` without text. True when the assistant took the
  // question and continues with it.
  virtual bool finish_voice(std::uint64_t run_id, bool cancelled, std::optional<std::string> text) = 0;
  virtual void voice_error(std::uint64_t run_id, const locale::LocalizedMessage& message) = 0;
  // Links the recording of a spoken question to its run.
  virtual void attach_voice_parent_task(std::uint64_t run_id, const std::string& recording_id) = 0;
  // Begins a follow-up voice input of the answer for a retried recording: the new run, or none
  // when refused.
  virtual std::optional<std::uint64_t> begin_followup_voice_with_selection(
      std::optional<QuestionSelection> selection) = 0;
  // The selection the run's question is about; none for another run or a question without one.
  virtual std::optional<QuestionSelection> question_selection(std::uint64_t run_id) const = 0;
  // Opens the answer card for the selection and begins a voice question: the new run id, or an
  // error (also when no account is signed in).
  [[nodiscard]] virtual Result<std::uint64_t> open_and_begin_voice(SelectionCapture selection,
                                                                   std::optional<std::string> app_name,
                                                                   std::optional<context::TargetContext> insert_target,
                                                                   std::optional<SelectionReplacement> replacement) = 0;
  // The same, with the selection still to come from `settle_selection`.
  [[nodiscard]] virtual Result<std::uint64_t> open_and_begin_voice_awaiting_selection(
      std::optional<context::TargetContext> insert_target) = 0;
  // Hands a selection read in the background to the run; ignored unless that run is current and
  // still waits for its selection. Called from a blocking thread.
  virtual void settle_selection(std::uint64_t run_id, SelectionCapture selection, std::optional<std::string> app_name,
                                std::optional<SelectionReplacement> replacement) = 0;
  // Escape with no recording: asks a visible answer card to close.
  virtual void close_on_escape() = 0;

  // ---- the onboarding course's practice runs ----
  // Binds the assistant to the practice run `run_id` and resets it.
  [[nodiscard]] virtual Result<void> set_onboarding_run(std::optional<std::string> run_id) = 0;
  // Unbinds the practice run, resets the assistant and hides a card shown for the practice.
  [[nodiscard]] virtual Result<void> abandon_scope() = 0;
  // Whether the focus that the run's window lost went to the run's answer card.
  virtual bool accepts_onboarding_card_focus(std::string_view run_id) = 0;
  // Sends the card state; while bound to a run also as the practice's assistant state.
  [[nodiscard]] virtual Result<void> emit_state() const = 0;
  // Cancels the current submission; the card state after it.
  [[nodiscard]] virtual Result<nlohmann::json> cancel() = 0;
  // Cancels a running question and closes the answer card.
  [[nodiscard]] virtual Result<void> close_current() = 0;
};

}  // namespace parlino::assistant
