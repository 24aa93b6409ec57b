// The voice assistant as the dictation controller uses it, and the assistant's requests to the
// controller. The assistant implements this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/channel.h"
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

class AssistantService {
 public:
  virtual ~AssistantService() = default;
  virtual bool is_busy() const = 0;
  virtual bool blocks_app_update() const = 0;
  // Whether the run still waits for its voice input.
  virtual bool voice_generation_active(std::uint64_t run_id) const = 0;
  virtual void cancel_pending_voice(std::uint64_t run_id) = 0;
  // Ends the run's voice input; `cancelled` without text.
  virtual void finish_voice(std::uint64_t run_id, bool cancelled, std::optional<std::string> text) = 0;
  virtual void voice_error(std::uint64_t run_id, const locale::LocalizedMessage& message) = 0;
  // Begins a follow-up voice input of the answer for a retried recording: the new run, or none
  // when refused.
  virtual std::optional<std::uint64_t> begin_followup_voice_with_selection(
      const output_mode::OutputSelection& selection) = 0;
};

}  // namespace parlino::assistant
