// Smart cleanup through the account service: the strict path (a classified error instead of a
// fallback), the live path of a dictation (the raw final on failure) and the request's log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "smart_cleanup/client.h"

namespace parlino::smart_cleanup {

inline constexpr std::string_view kCleanupUnavailable = "润色服务暂时不可用";
inline constexpr std::string_view kChooseTargetLanguage = "请选择翻译目标语言";
inline constexpr std::size_t kCustomAnswerLimit = 20000;

// Follows one strict call in the log; dropped before `completed` it logs the call as aborted.
struct CleanupRequestLog {
  rt::Clock::time_point started;
  std::string task_id;
  std::string request_id;
  std::string_view stage = "input_validation";
  bool completed = false;

  CleanupRequestLog(std::string task_id, std::string request_id);
  CleanupRequestLog(const CleanupRequestLog&) = delete;
  CleanupRequestLog& operator=(const CleanupRequestLog&) = delete;
  ~CleanupRequestLog();
  std::uint64_t elapsed_ms() const;
};

// Not empty, and at most 3 × the input's characters + 64 (saturating).
bool cleaned_output_is_plausible(std::string_view input, std::string_view output);
// The warning "cleanup request failed at a recorded boundary", classified by the error's chain.
void log_cleanup_failure(const CleanupRequestLog& log, const Error& error);

class AccountSmartCleanupClient final : public SmartCleanupClient {
 public:
  AccountSmartCleanupClient(auth::SessionManager session, std::shared_ptr<auth::AuthManager> auth,
                            std::uint64_t timeout_ms)
      : session_(std::move(session)), auth_(std::move(auth)), timeout_(std::chrono::milliseconds(timeout_ms)) {}

  // `identity`, the account identity read with `revision`, binds the request's log lines to the
  // account; without it the identity is read here.
  rt::Task<Result<std::string>> process_strict_for_output_with_context_at_revision(
      std::string text, output_mode::OutputSelection selection, std::optional<context::TargetContext> target,
      std::uint64_t revision, std::optional<std::string> task_id,
      std::optional<context::cleanup::CleanupContextCapture> capture, std::optional<CleanupContextPolicy> policy,
      std::optional<std::string> identity = std::nullopt) const;

  rt::Task<SmartCleanupOutcome> process_with_metrics_for_output_and_context_at_revision(
      std::string text, output_mode::OutputSelection selection, diagnostics::SharedSessionMetrics metrics,
      std::optional<context::TargetContext> target, std::uint64_t revision,
      std::optional<context::cleanup::CleanupContextCapture> capture,
      std::optional<CleanupContextPolicy> policy) override;

 private:
  rt::Task<Result<std::string>> strict_steps(CleanupRequestLog& log, const std::string& text,
                                             const output_mode::OutputSelection& selection,
                                             const std::optional<context::TargetContext>& target,
                                             std::uint64_t revision,
                                             std::optional<context::cleanup::CleanupContextCapture> capture,
                                             const std::optional<CleanupContextPolicy>& policy) const;

  auth::SessionManager session_;
  std::shared_ptr<auth::AuthManager> auth_;
  std::chrono::milliseconds timeout_;
};

}  // namespace parlino::smart_cleanup
