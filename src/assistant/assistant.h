// The voice assistant: the current question and the answer card behind the controller's
// interface, the answer task that streams an answer in, its insertion and the saved answers.
//
//   auto created = Assistant::new_with_scope(app, history, session);   // once, in the set-up
//   controller_services.assistant = created.service;
//   controller_services.assistant_actions = std::move(created.actions);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/runtime.h"
#include "assistant/service.h"
#include "assistant/stream.h"
#include "auth/session_manager.h"
#include "core/channel.h"
#include "core/task.h"
#include "history/store.h"
#include "shell/shell.h"

namespace parlino::assistant {

inline constexpr std::string_view kTarget = "parlino_client::assistant";
inline constexpr std::string_view kCardLabel = "answer-card";
inline constexpr int kCardWidth = 700;
inline constexpr int kCardHeight = 450;
inline constexpr std::string_view kCardStateEvent = "parlino:answer-card-state";
inline constexpr std::string_view kCardDeltaEvent = "parlino:answer-card-delta";
inline constexpr std::string_view kCapsuleCardOpenEvent = "parlino:capsule-card-open";
inline constexpr std::string_view kCapsuleCardCloseEvent = "parlino:capsule-card-close";
inline constexpr std::string_view kPracticeStateEvent = "parlino:onboarding-assistant-state";
inline constexpr std::string_view kRecordedEvent = "parlino:assistant-recorded";
inline constexpr std::string_view kRespondPath = "/v1/assistant/respond";
inline constexpr std::string_view kPrivacyAcknowledgedKey = "assistant_privacy_acknowledged";

inline constexpr std::string_view kRuntimePoisoned = "Assistant runtime state is poisoned";
inline constexpr std::string_view kCardCreateFailed = "failed to create the answer card";
inline constexpr std::string_view kCardUpdateFailed = "failed to update the answer card";
inline constexpr std::string_view kCardCloseFailed = "failed to close the answer card";
inline constexpr std::string_view kStaleQuestion = "stale question";

inline constexpr auto kSelectionWait = std::chrono::milliseconds(1500);
inline constexpr auto kAnswerLimit = std::chrono::seconds(600);
inline constexpr auto kEscapeCloseDelay = std::chrono::milliseconds(620);
// How long a window request waits for the shell's main thread.
inline constexpr auto kShellWait = std::chrono::seconds(2);

// What one submission applied, kept for its own history row and receipt when a newer question
// took the runtime over.
struct SubmissionCopy {
  std::string answer;
  std::vector<SourceRecord> sources;
  std::optional<std::uint64_t> thinking_ms;
};

// The compact request body: `parent_task_id` (when there is one), `contexts` (one with a
// selection), `messages`, `enable_thinking` false, `enable_search` true.
nlohmann::ordered_json request_body(const std::optional<std::string>& parent_task_id,
                                    const std::optional<QuestionSelection>& selection, std::string_view question);

// The one mapping of an assistant command's error to what the page receives.
locale::UiError assistant_error_ref(const Error& error);

class Assistant final : public AssistantService, public std::enable_shared_from_this<Assistant> {
 public:
  struct Created {
    std::shared_ptr<Assistant> service;
    ActionReceiver actions;  // the controller's; the assistant never sends on it
  };
  static Created new_with_scope(shell::App app, history::HistoryStore history, auth::SessionManager session);

  // ---- AssistantService ----
  bool is_busy() const override;
  bool blocks_app_update() const override { return is_busy(); }
  bool voice_generation_active(std::uint64_t generation) const override;
  void cancel_pending_voice(std::uint64_t generation) override;
  bool finish_voice(std::uint64_t generation, bool cancelled, std::optional<std::string> text) override;
  void voice_error(std::uint64_t generation, const locale::LocalizedMessage& message) override;
  void attach_voice_parent_task(std::uint64_t generation, const std::string& task_id) override;
  std::optional<std::uint64_t> begin_followup_voice_with_selection(std::optional<QuestionSelection> selection) override;
  std::optional<QuestionSelection> question_selection(std::uint64_t run_id) const override;
  Result<std::uint64_t> open_and_begin_voice(SelectionCapture selection, std::optional<std::string> app_name,
                                             std::optional<context::TargetContext> target,
                                             std::optional<SelectionReplacement> replacement) override;
  Result<std::uint64_t> open_and_begin_voice_awaiting_selection(std::optional<context::TargetContext> target) override;
  void settle_selection(std::uint64_t generation, SelectionCapture selection, std::optional<std::string> app_name,
                        std::optional<SelectionReplacement> replacement) override;
  void close_on_escape() override;

  // ---- question lifecycle and practice runs ----
  [[nodiscard]] Result<void> reset();
  [[nodiscard]] Result<nlohmann::json> cancel() override;
  [[nodiscard]] Result<void> set_onboarding_run(std::optional<std::string> run_id) override;
  [[nodiscard]] Result<void> abandon_scope() override;
  bool accepts_onboarding_card_focus(std::string_view run_id) override;
  // Abandons a backend task in the background, once; the outcome is ignored.
  void schedule_abandon_task(std::string task_id) const;
  // Completes once the question `generation` no longer waits for its selection.
  rt::Task<void> await_pending_selection(std::uint64_t generation) const;

  // ---- the answer ----
  static rt::Task<Result<void>> submit(std::shared_ptr<Assistant> self, std::uint64_t generation,
                                       std::uint64_t account_revision);
  rt::Task<Result<void>> stream_response(std::uint64_t run, std::string request_id, std::uint64_t account_revision,
                                         nlohmann::ordered_json request, std::shared_ptr<SubmissionCopy> copy);
  // Applies one event of the submission `run`, mirrored into its copy while the run is current.
  [[nodiscard]] Result<void> apply_event(std::uint64_t account_revision, std::uint64_t run, std::string_view request_id,
                                         const StreamLine& line, SubmissionCopy& copy);

  // ---- the card ----
  [[nodiscard]] Result<shell::Window> ensure_card() const;
  [[nodiscard]] Result<void> show_request_card(std::uint64_t operation_revision);
  [[nodiscard]] Result<void> close_current() override;
  [[nodiscard]] Result<nlohmann::json> snapshot() const;
  [[nodiscard]] Result<void> emit_state() const override;
  // To the card only; nothing when it does not exist.
  [[nodiscard]] Result<void> emit(std::string_view event, const nlohmann::json& payload) const;

  // ---- insertion and saved answers ----
  bool try_deliver_insert(std::uint64_t generation, std::uint64_t operation_revision, std::uint64_t account_revision);
  // Blocking: call it on the blocking pool.
  [[nodiscard]] Result<void> open_saved(std::string_view id);
  [[nodiscard]] Result<void> acknowledge_privacy() const;
  [[nodiscard]] Result<nlohmann::json> recent(std::optional<std::uint64_t> limit) const;

  const shell::App& app() const { return app_; }
  const auth::SessionManager& session() const { return session_; }

  Assistant(shell::App app, history::HistoryStore history, auth::SessionManager session,
            rt::Sender<AssistantAction> actions);

 private:
  // The question's start, shared by the openers.
  Result<std::uint64_t> begin(std::optional<QuestionSelection> selection, std::optional<context::TargetContext> target,
                              std::optional<SelectionReplacement> replacement, bool selection_pending);
  std::optional<std::string> run_id() const;
  // Places the card when it is hidden and ends the capsule's processing; whether it was placed.
  Result<bool> place_hidden_card(shell::Window card) const;
  // Shows and focuses the card; `announce` emits "parlino:capsule-card-open".
  Result<void> show_focused(shell::Window card, bool announce) const;
  void end_organizing(std::optional<std::uint64_t> generation) const;
  bool main_window_focused() const;

  shell::App app_;
  history::HistoryStore history_;
  auth::SessionManager session_;
  mutable std::mutex run_id_mutex_;
  std::optional<std::string> run_id_;
  mutable std::mutex runtime_mutex_;
  AssistantRuntime runtime_;
  rt::Sender<AssistantAction> action_sender_;
  rt::WatchSender<std::uint64_t> selection_watch_;
};

// Runs `work` on the shell's main thread (at once when called there) and waits for it at most
// kShellWait.
[[nodiscard]] Result<void> on_shell_thread(const shell::App& app, std::move_only_function<Result<void>()> work);

}  // namespace parlino::assistant
