// The onboarding service: the signed-in account's guide progress, the state document of the
// onboarding page, and the one practice run at a time that the page opens in the main window.
//
// All run state is in `Runtime` behind one mutex, held only for short work on its fields; every
// call into another component (keyboard engine, assistant, windows, database) and every emit
// happens with the lock released, so each operation that changes the runtime compares the
// target a second time under the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/session_manager.h"
#include "history/store.h"
#include "locale/message.h"
#include "history/guide_progress.h"
#include "onboarding/service.h"
#include "shell/shell.h"

namespace parlino::onboarding {

inline constexpr std::string_view kLogTarget = "parlino_client::onboarding";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPracticeEvent = "parlino:onboarding-practice";
inline constexpr std::string_view kAssistantStateEvent = "parlino:onboarding-assistant-state";
inline constexpr std::string_view kAssistantReturnEvent = "parlino:onboarding-assistant-return";

inline constexpr std::string_view kSaveFailedId = "onboarding.saveFailed";
inline constexpr std::string_view kStalePracticeId = "onboarding.stalePractice";
inline constexpr std::string_view kPracticeUnavailableId = "onboarding.practiceUnavailable";
inline constexpr std::string_view kPreviousProcessingId = "onboarding.previousProcessing";

std::string_view kind_name(PracticeKind kind);
std::optional<PracticeKind> kind_from(std::string_view name);
std::string_view phase_name(PracticePhase phase);
std::optional<PracticePhase> phase_from(std::string_view name);

// The command error of an onboarding failure: the message the chain carries, else
// "onboarding.practiceUnavailable".
locale::UiError ui_error(const Error& error);

// The keyboard engine's routing of the onboarding window; `engine_routing` is the engine's own.
struct KeyboardRouting {
  std::function<void(std::optional<std::uint64_t> window, bool recording_allowed)> set_window;
  std::function<Result<void>(std::string_view shortcut)> set_translation_hotkey;
  std::function<Result<bool>(std::uint64_t window, std::string_view code, bool down, bool repeat)> dom_key;
};
KeyboardRouting engine_routing();

enum class AssistantApply : std::uint8_t { Ignored, Applied, Completed };
// Applies an assistant state to the practice document of an assistant run.
AssistantApply apply_assistant_practice_state(nlohmann::json& practice, const nlohmann::json& state);

// The practice document of a run when it opens.
nlohmann::json practice_document(const PracticeTarget& target);

struct SelectionRequest {
  std::string request_id;
  rt::OneshotSender<std::optional<std::string>> reply;
};

struct Runtime {
  std::unique_ptr<SelectionRequest> selection_request;  // none: no open request
  std::optional<PracticeTarget> target;
  std::optional<std::string> pending_selection;
  nlohmann::json practice;  // null without a run
  bool cancelled = false;

  // Answers the open selection request `request_id` of `target` with the text (none when blank);
  // in every other case the request stays open. The caller holds the runtime lock.
  void confirm_selection(const PracticeTarget& target, std::string_view request_id, std::optional<std::string> text);
};

class Onboarding final : public OnboardingService {
 public:
  struct Services {
    shell::App app;
    history::HistoryStore history;
    auth::SessionManager session;
    std::shared_ptr<assistant::AssistantService> assistant;
    KeyboardRouting keyboard;
  };
  struct Created {
    std::shared_ptr<Onboarding> service;
    ActionReceiver actions;
  };
  // Subscribes to the assistant's practice state before it returns.
  static Created create(Services services);

  using Change = std::function<void(history::guide_progress::GuideProgress&)>;
  // The one writer of the account's progress row: one immediate transaction that is rolled back
  // when the account changed underneath it ("native.auth.accountChanged").
  [[nodiscard]] Result<void> update(std::string_view identity, std::uint64_t revision, const Change& change) const;
  // Saves the guide position (0 to 15; status none, "skipped" or "completed") and answers the state.
  [[nodiscard]] Result<nlohmann::json> progress(std::uint8_t step, std::optional<std::string_view> status) const;
  [[nodiscard]] Result<nlohmann::json> state() const override;

  // ---- runs ----
  bool is_target_owned(const PracticeTarget& target) const;
  bool set_pending_selection(const PracticeTarget& target, std::optional<std::string> text);
  // Under the runtime lock.
  void confirm_selection(const PracticeTarget& target, std::string_view request_id, std::optional<std::string> text);
  // Interrupts a practice-phase run until `resume_if_focused` finds the controller idle and the
  // window focused again.
  void cancel_run();
  // The run's window lost the focus to the run's own answer card.
  bool accepts_assistant_focus_handoff() const;
  // Ends the run `run_id` (none: whatever run is active).
  void close(std::optional<std::string_view> run_id = std::nullopt);
  void assistant_state(const nlohmann::json& payload);
  // Replaces the whole runtime by a fresh run and sets its keyboard routing.
  void install_run(const PracticeTarget& target, nlohmann::json practice);
  // The run `target` is active and its document holds a recognised result of task `task_id`.
  bool confirms_result(const PracticeTarget& target, std::string_view task_id) const;
  // A request to the controller; false when the controller has gone.
  bool send(OnboardingAction action) const;
  // The keyboard routing and the saved translation shortcut for a run of `kind`.
  [[nodiscard]] Result<void> apply_translation_hotkey(PracticeKind kind) const;
  const KeyboardRouting& keyboard() const { return keyboard_; }
  const auth::SessionManager& session() const { return session_; }
  const shell::App& app() const { return app_; }

  // ---- OnboardingService ----
  void set_dictation_busy(bool busy) override;
  void resume_if_focused() override;
  std::optional<PracticeTarget> active_target() const override;
  std::optional<PracticePhase> phase() const override;
  bool is_target_current(const PracticeTarget& target) const override;
  bool is_busy() const override;
  void set_busy(bool busy) override;
  bool assistant_busy() const override;
  std::shared_ptr<assistant::AssistantService> practice_assistant() const override { return assistant_; }
  bool target_is_focused(const PracticeTarget& target) const override;
  void record_shortcut(const PracticeTarget& target, std::optional<std::string> shortcut) override;
  void publish_held_keys(const PracticeTarget& target, std::vector<std::string> keys) override;
  std::optional<std::string> take_pending_selection(const PracticeTarget& target) override;
  void publish(const PracticeTarget& target, std::optional<std::string> task_id, std::string_view status,
               std::optional<std::string> text, std::optional<locale::LocalizedMessage> message) override;
  bool begin_selection_request(const PracticeTarget& target, std::string request_id,
                               rt::OneshotSender<std::optional<std::string>> reply) override;
  void end_selection_request(const std::string& request_id) override;

  Onboarding(Services services, rt::Sender<OnboardingAction> actions);

 private:
  bool owned(const PracticeTarget& target) const;
  void emit_practice(const nlohmann::json& practice) const;
  // The saved shortcut of a run's kind; null for transforms or when it cannot be read.
  nlohmann::json saved_shortcut(PracticeKind kind) const;

  shell::App app_;
  history::HistoryStore history_;
  auth::SessionManager session_;
  std::shared_ptr<assistant::AssistantService> assistant_;
  KeyboardRouting keyboard_;
  rt::Sender<OnboardingAction> actions_;
  mutable std::mutex mutex_;
  Runtime runtime_;
  std::atomic<bool> processing_{false};  // the controller records or finishes a dictation
  std::atomic<bool> finishing_{false};   // the controller finishes a practice result
};

}  // namespace parlino::onboarding
