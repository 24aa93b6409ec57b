#include "smart_cleanup/account_client.h"

#include <limits>

#include "asr/lease/lease_manager.h"
#include "net/backend_error.h"
#include "core/io_error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "development_log/log.h"
#include "net/http.h"
#include "smart_cleanup/wire.h"

namespace parlino::smart_cleanup {
namespace {

constexpr std::string_view kOperation = "voice_cleanup_http";

using failure::VoiceFailure;
using output_mode::OutputMode;

std::string_view transport_error(const net::HttpError& e) {
  if (e.timeout) return "timeout";
  switch (e.kind) {
    case net::HttpError::Kind::Connect: return "connect";
    case net::HttpError::Kind::Body: return "body";
    case net::HttpError::Kind::Decode: return "decode";
    default: return "request";
  }
}

bool needs_profile_policy(const output_mode::OutputSelection& selection) {
  const auto& profile = selection.cleanup_profile;
  return profile && (profile->message_style != productivity::MessageStyle::Formal ||
                     profile->cleanup_mode == productivity::CleanupMode::Custom);
}

}  // namespace

CleanupRequestLog::CleanupRequestLog(std::string task_id, std::string request_id)
    : started(rt::Clock::now()), task_id(std::move(task_id)), request_id(std::move(request_id)) {}

CleanupRequestLog::~CleanupRequestLog() {
  if (completed) return;
  log::info(kLogTarget, "cleanup request future was dropped before completion",
            {{"operation", kOperation},
             {"task_id", task_id},
             {"request_id", request_id},
             {"stage", stage},
             {"outcome", "aborted"},
             {"elapsed_ms", elapsed_ms()}});
}

std::uint64_t CleanupRequestLog::elapsed_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - started).count());
}

bool cleaned_output_is_plausible(std::string_view input, std::string_view output) {
  if (output.empty()) return false;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t in = context::cleanup::char_count(input);
  const std::uint64_t bound = in > (kMax - 64) / 3 ? kMax : 3 * in + 64;
  return context::cleanup::char_count(output) <= bound;
}

void log_cleanup_failure(const CleanupRequestLog& log, const Error& error) {
  if (!log::enabled(log::Level::Warn, kLogTarget)) return;
  const auto* backend = error.find<net::BackendHttpError>();
  const auto* http = error.find<net::HttpError>();
  const auto* json = error.find<JsonError>();
  const auto* io = error.find<IoError>();
  const bool elapsed = error.find<rt::Elapsed>() != nullptr;
  const std::string_view stage = json                  ? "response_decode"
                                 : http && http->is_body() ? "response_body"
                                                           : log.stage;
  const std::string_view error_class = backend ? "backend_http"
                                       : http  ? "curl"
                                       : json  ? "json"
                                       : elapsed ? "timeout"
                                                 : "validation";
  const auto* failure = backend ? &backend->failure : nullptr;
  log::warn(kLogTarget, "cleanup request failed at a recorded boundary",
            {{"operation", kOperation},
             {"task_id", log.task_id},
             {"request_id", log.request_id},
             {"stage", stage},
             {"outcome", "failed"},
             {"elapsed_ms", log.elapsed_ms()},
             {"status", backend ? backend->status : std::uint16_t{0}},
             {"code", backend ? backend->diagnostic_code() : std::string("none")},
             {"server_diagnostic_id", backend ? backend->diagnostic_id.value_or("") : std::string()},
             {"error_class", error_class},
             {"transport_error", http ? transport_error(*http) : "none"},
             {"error_kind", json ? category_label(json->category) : "none"},
             {"failure", failure::code(failure::from_error(error, VoiceFailure::CleanupFailed))},
             {"failure_code", failure ? failure->failure_code : std::string("unknown")},
             {"failure_stage", failure ? failure->stage : std::string("unknown")},
             {"failure_retryable", failure ? failure->retryable_text() : "unspecified"},
             {"correlation_id", failure ? failure->correlation_id : std::string("none")},
             {"provider_error_code", failure ? failure->provider_error_code : std::string("none")},
             {"provider_request_id", failure ? failure->provider_request_id : std::string("none")},
             {"provider_status", failure ? failure->provider_status : std::string("none")},
             {"provider_error_class", failure ? failure->provider_error_class : std::string("none")},
             {"io_error_kind", io ? io_error_kind(io->os_error) : "none"},
             {"os_error_code", io ? io->os_error : 0},
             {"os_error_available", io != nullptr}});
}

rt::Task<Result<std::string>> AccountSmartCleanupClient::process_strict_for_output_with_context_at_revision(
    std::string text, output_mode::OutputSelection selection, std::optional<context::TargetContext> target,
    std::uint64_t revision, std::optional<std::string> task_id,
    std::optional<context::cleanup::CleanupContextCapture> capture, std::optional<CleanupContextPolicy> policy,
    std::optional<std::string> identity) const {
  std::string request_id = Uuid::new_v4().to_string();
  std::string task = task_id.value_or(request_id);
  if (!identity && session_.require_signed_in()) {
    if (auto read = session_.statistics_cached_identity(); read && read->revision == revision)
      identity = std::move(read->identity);
  }
  if (identity) {
    development_log::bind_recording(task, *identity);
    development_log::bind_recording(request_id, *identity);
  }
  CleanupRequestLog log(std::move(task), std::move(request_id));
  log::info(kLogTarget, "cleanup request linked to its source operation",
            {{"operation", kOperation},
             {"task_id", log.task_id},
             {"request_id", log.request_id},
             {"stage", log.stage},
             {"outcome", "started"},
             {"text_bytes", text.size()}});
  auto steps = strict_steps(log, text, selection, target, revision, std::move(capture), policy);
  auto result = co_await std::move(steps);
  log.completed = true;
  if (!result) {
    log_cleanup_failure(log, result.error());
  } else {
    log::info(kLogTarget, "cleanup response accepted",
              {{"operation", kOperation},
               {"task_id", log.task_id},
               {"request_id", log.request_id},
               {"stage", log.stage},
               {"outcome", "completed"},
               {"text_bytes", result->size()},
               {"elapsed_ms", log.elapsed_ms()}});
  }
  co_return result;
}

rt::Task<Result<std::string>> AccountSmartCleanupClient::strict_steps(
    CleanupRequestLog& log, const std::string& text, const output_mode::OutputSelection& selection,
    const std::optional<context::TargetContext>& target, std::uint64_t revision,
    std::optional<context::cleanup::CleanupContextCapture> capture,
    const std::optional<CleanupContextPolicy>& policy) const {
  if (revision % 2 == 1 || revision != auth_->account_revision()) co_return fail(VoiceFailure::SignInRequired);
  if (utf8::trim_whitespace(text).empty()) co_return fail(VoiceFailure::NoSpeech);
  if (selection.mode == OutputMode::Raw) co_return text;
  const bool translation = selection.is_translation_mode();
  if (translation && (!selection.target_language || utf8::trim_whitespace(*selection.target_language).empty()))
    co_return fail(std::string(kChooseTargetLanguage));

  const bool cleaning = selection.is_cleanup_mode();
  std::optional<ContextAttachment> attachment;
  if (cleaning && policy && policy->supported() && capture) attachment.emplace(log.task_id, std::move(*capture), *policy);
  capture.reset();
  std::optional<output_mode::CleanupProfilePolicy> profile_policy;
  if (cleaning && needs_profile_policy(selection)) {
    log.stage = "capabilities";
    const auto leases = asr::lease::LeaseManager::create(session_, auth_);
    auto fetch = leases.capabilities_at_revision(revision);
    auto capabilities = co_await std::move(fetch);
    if (!capabilities) co_return fail(std::move(capabilities.error()));
    profile_policy = capabilities->cleanup_profile;
  }
  auto profile = selection.cleanup_profile_for_policy(profile_policy);
  if (!profile) co_return fail(std::move(profile.error()).context(VoiceFailure::CleanupFailed));

  log.stage = "request_dispatch";
  SmartCleanupRequest request{text, SmartCleanupContext::of(target), selection.mode, selection.target_language,
                              attachment ? &*attachment : nullptr, std::move(*profile)};
  const nlohmann::ordered_json body = request.body();
  auto call = auth_->request<SmartCleanupResponse>(auth::AuthorizedCall{auth::kPost, std::string(kSmartCleanupPath), auth::json_body(body)}.at(revision).within(timeout_).with_request_id(log.request_id).with_trace_id(log.task_id));
  auto answer = co_await rt::timeout(timeout_, std::move(call));
  if (!answer) {
    if (answer.error().find<rt::Elapsed>() && !answer.error().find<net::HttpError>())
      co_return fail(std::move(answer.error()).context(VoiceFailure::Timeout));
    auto failed = std::move(answer.error()).context(std::string(kCleanupUnavailable));
    // The request layer drops an answer that arrives after an account change.
    if (auth_->account_revision() != revision) {
      log.stage = "response_account";
      co_return fail(std::move(failed).context(VoiceFailure::SignInRequired));
    }
    co_return fail(std::move(failed));
  }

  if (answer->output_mode || translation) {
    log.stage = "response_mode";
    if (answer->output_mode != selection.mode) co_return fail(VoiceFailure::CleanupInvalid);
    log.stage = "response_language";
    if (answer->target_language != selection.target_language) co_return fail(VoiceFailure::CleanupInvalid);
  }
  log.stage = "response_account";
  if (auth_->account_revision() != revision) co_return fail(VoiceFailure::SignInRequired);
  log.stage = "response_empty";
  const std::string_view trimmed = utf8::trim_whitespace(answer->text);
  if (trimmed.empty()) co_return fail(VoiceFailure::CleanupEmpty);
  log.stage = "response_plausibility";
  const auto normalized = selection.normalized_cleanup_profile();
  if (normalized && normalized->cleanup_mode == productivity::CleanupMode::Custom) {
    if (context::cleanup::char_count(trimmed) > kCustomAnswerLimit) co_return fail(VoiceFailure::CleanupInvalid);
  } else if (!translation && !cleaned_output_is_plausible(text, trimmed)) {
    co_return fail(VoiceFailure::CleanupInvalid);
  }
  co_return std::string(trimmed);
}

rt::Task<SmartCleanupOutcome> AccountSmartCleanupClient::process_with_metrics_for_output_and_context_at_revision(
    std::string text, output_mode::OutputSelection selection, diagnostics::SharedSessionMetrics metrics,
    std::optional<context::TargetContext> target, std::uint64_t revision,
    std::optional<context::cleanup::CleanupContextCapture> capture, std::optional<CleanupContextPolicy> policy) {
  metrics.label("cleanup_source", "client");
  auto timer = metrics.time("client_clean_ms");
  auto strict = process_strict_for_output_with_context_at_revision(text, std::move(selection), std::move(target),
                                                                   revision, metrics.session_id(), std::move(capture),
                                                                   std::move(policy));
  auto result = co_await std::move(strict);
  SmartCleanupOutcome outcome;
  if (result) {
    outcome.text = std::move(*result);
    metrics.label("cleanup_status", "completed");
  } else {
    const Error& error = result.error();
    log::warn(kLogTarget, "smart cleanup failed; raw ASR final will be used", {{"error", error.message()}});
    outcome.text = std::move(text);
    outcome.fell_back = true;
    outcome.failure = failure::from_error(error, VoiceFailure::CleanupFailed);
    outcome.diagnostic = net::FailureDiagnostic::from_error(error);
    if (outcome.diagnostic) failure::write_labels(*outcome.diagnostic, metrics);
    metrics.label("cleanup_status", "fallback");
    metrics.label("error_stage", "cleanup");
  }
  timer.stop();
  co_return outcome;
}

}  // namespace parlino::smart_cleanup
