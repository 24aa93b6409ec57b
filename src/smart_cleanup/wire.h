// The smart-cleanup exchange: POST /v1/smart-cleanup with the raw transcript and what is known of
// where it goes, answered by the text for the recording's output mode.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "context/cleanup/capture.h"
#include "context/target.h"
#include "core/error.h"
#include "output_mode/output_selection.h"

namespace parlino::smart_cleanup {

inline constexpr std::string_view kLogTarget = "parlino_client::smart_cleanup";

inline constexpr std::string_view kSmartCleanupPath = "/v1/smart-cleanup";

struct SmartCleanupContext {
  std::optional<std::string> app_name;
  std::optional<std::string> process_name;

  static SmartCleanupContext of(const std::optional<context::TargetContext>& target);
};

// The recording's context as the request carries it: read and shrunk to the policy once, when the
// body is first written.
class ContextAttachment {
 public:
  ContextAttachment(std::string task_id, context::cleanup::CleanupContextCapture capture,
                    context::cleanup::CleanupContextPolicy policy)
      : task_id_(std::move(task_id)), capture_(std::move(capture)), policy_(policy) {}

  const std::optional<context::cleanup::CleanupContextV1>& frozen_context();

 private:
  std::string task_id_;
  context::cleanup::CleanupContextCapture capture_;
  context::cleanup::CleanupContextPolicy policy_;
  std::once_flag once_;
  std::optional<context::cleanup::CleanupContextV1> context_;
};

struct SmartCleanupRequest {
  std::string text;  // as given, not trimmed
  SmartCleanupContext context;
  output_mode::OutputMode mode = output_mode::OutputMode::SmartCleanup;
  std::optional<std::string> target_language;
  ContextAttachment* attachment = nullptr;  // none: no "cleanup_context" member
  std::optional<output_mode::CleanupProfile> cleanup_profile;

  // The body in its member order; freezes the attachment.
  nlohmann::ordered_json body() const;
};

struct SmartCleanupResponse {
  std::string text;
  std::optional<output_mode::OutputMode> output_mode;
  std::optional<std::string> target_language;
};

// An object (unknown members ignored, repeated ones refused) or the three values as an array.
[[nodiscard]] Result<SmartCleanupResponse> read_json_text(std::type_identity<SmartCleanupResponse>,
                                                          std::string_view text);

}  // namespace parlino::smart_cleanup
