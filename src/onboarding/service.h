// The onboarding and its practice runs as the dictation controller uses them, and the
// onboarding's requests to the controller. The onboarding implements this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/service.h"
#include "core/channel.h"
#include "core/error.h"
#include "locale/message.h"
#include "productivity/toolkit.h"

namespace parlino::onboarding {

enum class PracticePhase : std::uint8_t { Prepare, Practice, Complete };
enum class PracticeKind : std::uint8_t { Dictation, Translation, Assistant, Transforms };

struct PracticeTarget {
  std::string run_id;
  std::string account;  // the account identity the run was opened for
  std::string window_label;
  std::uint64_t window_identity = 0;
  std::string view;
  std::uint64_t account_revision = 0;
  std::optional<std::string> target_language;
  std::optional<productivity::CleanupProfile> cleanup_profile;
  bool requires_selection = false;
  PracticePhase phase = PracticePhase::Prepare;
  PracticeKind kind = PracticeKind::Dictation;
  bool operator==(const PracticeTarget&) const = default;
};

namespace action {
struct IdleQuery {
  std::shared_ptr<rt::OneshotSender<bool>> reply;
};
struct StartPractice {
  PracticeTarget target;
};
struct StopPractice {
  std::string run_id;
};
struct CancelPractice {
  std::string run_id;
};
}  // namespace action
using OnboardingAction = std::variant<action::IdleQuery, action::StartPractice, action::StopPractice, action::CancelPractice>;
using ActionReceiver = rt::Receiver<OnboardingAction>;

class OnboardingService {
 public:
  virtual ~OnboardingService() = default;
  virtual void set_dictation_busy(bool busy) = 0;
  virtual void resume_if_focused() = 0;
  virtual std::optional<PracticeTarget> active_target() const = 0;
  virtual std::optional<PracticePhase> phase() const = 0;
  virtual bool is_target_current(const PracticeTarget& target) const = 0;
  virtual bool is_busy() const = 0;
  // Marks the onboarding busy while the controller runs a practice rewrite.
  virtual void set_busy(bool busy) = 0;
  // The practice runs' own assistant.
  virtual bool assistant_busy() const = 0;
  virtual std::shared_ptr<assistant::AssistantService> practice_assistant() const = 0;
  // Whether the target's window exists, is the target's and has the focus.
  virtual bool target_is_focused(const PracticeTarget& target) const = 0;
  // When `target` is current and active: keeps the shortcut shown for the run.
  virtual void record_shortcut(const PracticeTarget& target, std::optional<std::string> shortcut) = 0;
  // When `target` is current and active: keeps and shows the keys held for the run.
  virtual void publish_held_keys(const PracticeTarget& target, std::vector<std::string> keys) = 0;
  // Removes and returns the text the page stored for `target` when it is the active target.
  virtual std::optional<std::string> take_pending_selection(const PracticeTarget& target) = 0;
  // Updates the run's practice document with a status of the dictation task `task_id` (none:
  // not tied to a task) and sends it to the page.
  virtual void publish(const PracticeTarget& target, std::optional<std::string> task_id, std::string_view status,
                       std::optional<std::string> text, std::optional<locale::LocalizedMessage> message) = 0;
  // Under the service's lock: when the service is open and `target` is its active target, keeps
  // the request as the pending selection request (dropping an earlier one's reply) and returns
  // true; otherwise false.
  virtual bool begin_selection_request(const PracticeTarget& target, std::string request_id,
                                       rt::OneshotSender<std::optional<std::string>> reply) = 0;
  // Under the service's lock: removes the pending selection request if it is still this one.
  virtual void end_selection_request(const std::string& request_id) = 0;
  // The signed-in account's guide progress with its active run and shortcut settings.
  [[nodiscard]] virtual Result<nlohmann::json> state() const = 0;
};

}  // namespace parlino::onboarding
