// The writing-toolkit service: the synchronisation cycle between the cached snapshot with its
// operation queue and the account service, the state read, the toolkit's changes and conflict
// decisions, and the smart-cleanup requests (style example preview, text rewrite).
//
// ProductivityService is a handle: copies share the sync lock (a fair asynchronous mutex held
// across a cycle's network waits), the status slot and the request registry. Every database step
// runs on the blocking pool under the account-revision guard, on a connection of its own.
//
//   auto service = std::make_shared<ProductivityService>(app, history, session, account);
//   app.manage(service);
//   service->start();  // "accountchange" listener and a 30 s cycle, the first at once
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/session_manager.h"
#include "core/error.h"
#include "core/sqlite.h"
#include "core/task.h"
#include "history/store.h"
#include "locale/message.h"
#include "productivity/toolkit.h"
#include "productivity/conflict.h"
#include "productivity/snapshot.h"
#include "shell/shell.h"

namespace parlino::auth {
class AuthManager;
}

namespace parlino::productivity_service {

inline constexpr std::string_view kPolishTransformId = "builtin:polish";
// The transform the onboarding's transforms practice applies.
inline constexpr std::string_view kPracticeTransformId = kPolishTransformId;
inline constexpr std::string_view kPromptEngineerTransformId = "builtin:prompt_engineer";
inline constexpr std::string_view kPromptEngineerPrompt =
    "Rewrite the transcript as a clear, actionable prompt for an AI assistant. Preserve the user's goals, "
    "constraints, and requested output. Do not answer or execute the prompt.";

inline constexpr std::string_view kChangedEvent = "parlino:productivity-changed";

inline constexpr std::string_view kRequestInProgress = "productivity_request_in_progress";
inline constexpr std::string_view kAccountChanged = "productivity_account_changed";
inline constexpr std::string_view kSyncTimeout = "productivity_sync_timeout";
inline constexpr std::string_view kRequestCancelled = "productivity_request_cancelled";
inline constexpr std::string_view kInvalidText = "productivity_invalid_text";
inline constexpr std::string_view kInvalidCleanupProfile = "productivity_invalid_cleanup_profile";
inline constexpr std::string_view kWorkerUnavailable = "productivity database worker unavailable";

// The toolkit as its neighbours (transforms, the dictation controller) call it.
class ToolkitPort {
 public:
  virtual ~ToolkitPort() = default;
  // The signed-in account's page state: at least `account_revision` and `transforms` (objects
  // with `id` and `prompt`).
  virtual rt::Task<Result<nlohmann::json>> state() = 0;
  // The rewritten text of one rewrite request. Without a revision none is compared; without a
  // transform id "builtin:polish"; without a request id a new one.
  virtual rt::Task<Result<std::string>> run_text_rewrite(std::optional<std::uint64_t> account_revision,
                                                          std::string text, std::optional<std::string> transform_id,
                                                          std::optional<std::string> prompt,
                                                          std::optional<std::string> request_id) = 0;
};

// The command error: the chain's message (else "native.app.action_failed") with the code of a
// ProductivityFailure in the chain.
locale::UiError ui_error(const Error& failure);

// The arguments of productivity_apply, productivity_resolve_conflict and
// productivity_preview_style_example, read strictly: every key of its own once, no other key.
struct ApplyRequest {
  std::uint64_t account_revision = 0;
  std::string operation_id;
  std::vector<productivity::Mutation> mutations;
};
struct ConflictRequest {
  std::uint64_t account_revision = 0;
  std::string operation_id;
  productivity::ConflictAction action = productivity::ConflictAction::KeepLocal;
};
struct StyleExampleRequest {
  std::string text;
  std::string custom_cleanup_prompt;
  productivity::MessageStyle message_style = productivity::MessageStyle::Formal;
  std::optional<std::uint64_t> account_revision;
  std::optional<std::string> request_id;
};
[[nodiscard]] Result<ApplyRequest> read_apply_request(std::string_view json);
[[nodiscard]] Result<ConflictRequest> read_conflict_request(std::string_view json);
[[nodiscard]] Result<StyleExampleRequest> read_style_example_request(std::string_view json);

// {"cleanup_profile":{"cleanup_mode":"custom","custom_cleanup_prompt":..,"message_style":..},"text":..};
// kInvalidCleanupProfile for a prompt the custom mode refuses.
[[nodiscard]] Result<nlohmann::ordered_json> style_example_api_body(const StyleExampleRequest& request);

// The answer of "/v1/smart-cleanup": `text` required, other members ignored.
struct StyleExampleResponse {
  std::string text;
};
[[nodiscard]] Result<StyleExampleResponse> read_json_text(std::type_identity<StyleExampleResponse>,
                                                          std::string_view json);

struct ServiceLimits {
  std::chrono::milliseconds fetch{20'000};    // the whole snapshot request
  std::chrono::milliseconds request{15'000};  // one snapshot attempt
  std::chrono::milliseconds push{20'000};     // one push attempt
  std::chrono::milliseconds cleanup{120'000};  // one smart-cleanup request
  std::chrono::milliseconds period{30'000};   // between periodic cycles
};

class ProductivityService final : public ToolkitPort {
 public:
  struct Shared;

  // Registered while it runs; removes its own registry entry when it ends.
  class RequestGuard {
   public:
    RequestGuard(RequestGuard&&) noexcept = default;
    RequestGuard& operator=(RequestGuard&&) = delete;
    ~RequestGuard();
    const std::string& id() const { return id_; }

   private:
    friend class ProductivityService;
    struct Entry;
    RequestGuard(std::string id, std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry)
        : id_(std::move(id)), shared_(std::move(shared)), entry_(std::move(entry)) {}
    std::string id_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Entry> entry_;
  };

  ProductivityService(shell::App app, history::HistoryStore history, auth::SessionManager session,
                      std::shared_ptr<auth::AuthManager> account, ServiceLimits limits = {});

  // The first call registers the "accountchange" listener and spawns the periodic task.
  void start() const;
  // Emits kChangedEvent {"account_revision": revision} while `revision` is current.
  void changed(std::uint64_t revision) const;
  // Runs one cycle for `revision` as a detached task.
  void kick_sync(std::uint64_t revision) const;

  // One synchronisation cycle at `revision`: the page state, also after a recorded failure.
  rt::Task<Result<nlohmann::json>> sync(std::uint64_t revision) const;
  // The account service's snapshot, validated.
  rt::Task<Result<productivity::CloudSnapshot>> fetch(std::uint64_t revision) const;
  // The signed-in account's page state; also from a plain thread through Runtime::block_on.
  rt::Task<Result<nlohmann::json>> state() override;
  rt::Task<Result<nlohmann::json>> apply(ApplyRequest request) const;
  rt::Task<Result<nlohmann::json>> resolve_conflict(ConflictRequest request) const;

  rt::Task<Result<std::string>> preview_style_example(StyleExampleRequest request) const;
  rt::Task<Result<std::string>> run_text_rewrite(std::optional<std::uint64_t> account_revision, std::string text,
                                                 std::optional<std::string> transform_id,
                                                 std::optional<std::string> prompt,
                                                 std::optional<std::string> request_id) override;

  [[nodiscard]] Result<RequestGuard> begin_request(std::string id) const;
  void cancel_all_requests() const;

  // Runs `step` on the blocking pool under the account-revision guard for (account, revision),
  // after checking that the identity is still that pair, on a fresh connection.
  template <class T>
  rt::Task<Result<T>> database(std::string account, std::uint64_t revision,
                               std::function<Result<T>(sqlite::Connection&)> step) const {
    if constexpr (std::is_void_v<T>) {
      co_return co_await run_database(std::move(account), revision, std::move(step));
    } else {
      auto out = std::make_shared<std::optional<T>>();
      std::function<Result<void>(sqlite::Connection&)> keep = [out, step = std::move(step)](sqlite::Connection& c) -> Result<void> {
        auto value = step(c);
        if (!value) return fail(std::move(value.error()));
        out->emplace(std::move(*value));
        return {};
      };
      auto done = co_await run_database(std::move(account), revision, std::move(keep));
      if (!done) co_return fail(std::move(done.error()));
      co_return std::move(**out);
    }
  }

 private:
  rt::Task<Result<void>> run_database(std::string account, std::uint64_t revision,
                                      std::function<Result<void>(sqlite::Connection&)> step) const;
  rt::Task<Result<void>> synchronize(const std::string& account, std::uint64_t revision) const;
  // One POST of the smart-cleanup body, ended by the guard's signal; the answer only while the
  // account stayed at `revision`.
  rt::Task<Result<StyleExampleResponse>> execute(std::string path, std::uint64_t revision,
                                                 nlohmann::ordered_json body, const RequestGuard& guard) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace parlino::productivity_service
