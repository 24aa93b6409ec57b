#include "auth/auth_manager.h"

#include <mutex>

#include "net/backend_error.h"
#include "auth/response.h"
#include "auth/tasks.h"
#include "net/client_contract.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "failure/diagnostics.h"
#include "net/forced_update.h"
#include "failure/voice_failure.h"

namespace parlino::auth {
namespace {

using failure::VoiceFailure;

constexpr std::string_view kAuthorizationHeader = "Authorization";
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kVoiceOwnerHeader = "x-parlino-voice-owner";
constexpr std::string_view kAssistantSnapshotHeader = "X-Parlino-Assistant-Snapshot";
constexpr std::string_view kAssistantRespondPath = "/v1/assistant/respond";
constexpr std::string_view kSmartCleanupPath = "/v1/smart-cleanup";
constexpr std::string_view kCapabilitiesPath = "/v1/voice/capabilities";
constexpr std::string_view kVoicePermitsPrefix = "/v1/voice/permits/";
constexpr std::string_view kTasksPrefix = "/v1/tasks/";
constexpr std::string_view kReceiptSuffix = "/receipt";
constexpr std::string_view kNoFreshReceiptToken = "no fresh cached access token for optional task receipt";
constexpr std::string_view kTaskReceiptRequestFailed = "backend task receipt request failed";
constexpr std::string_view kTaskReceiptUnreadable = "failed to read task receipt response";
constexpr net::Duration kTaskReceiptTimeout = std::chrono::seconds(3);
constexpr auto kReceiptTokenMargin = std::chrono::seconds(30);
constexpr std::string_view kAbandonSuffix = "/abandon";
constexpr std::string_view kEmptyJsonObject = "{}";
constexpr net::Duration kVoiceCancelTimeout = 2s;

constexpr std::string_view kAuthorizedJsonOperation = "authorized_json";
constexpr std::string_view kAuthorizedStreamOperation = "authorized_stream";
constexpr std::string_view kAuthorizedMultipartOperation = "authorized_multipart";
constexpr std::string_view kLateResponse = "late backend response discarded after account change";
constexpr std::string_view kLateParsedResponse = "late parsed response discarded after account change";
constexpr std::string_view kStreamingResponseUnavailable = "backend streaming error response unavailable";
constexpr std::string_view kStreamingResponseRejected = "backend streaming response rejected";
constexpr std::string_view kAccountChangedReason = "account_changed";

// The voice operation of a path, rows tested in order.
std::optional<std::string_view> voice_operation(std::string_view path) {
  if (path == kVoicePermitsPath) return "voice_permit";
  if (path == kSmartCleanupPath) return "voice_cleanup_http";
  if (path == kCapabilitiesPath) return "voice_capabilities_http";
  if (path.starts_with(kVoicePermitsPrefix)) return "voice_permit_revoke";
  if (path.starts_with(kTasksPrefix)) return "voice_task_http";
  return std::nullopt;
}

// The canonical UUID after "/v1/tasks/", up to the next "/".
std::optional<std::string> path_task_id(std::string_view path) {
  if (!path.starts_with(kTasksPrefix)) return std::nullopt;
  std::string_view segment = path.substr(kTasksPrefix.size());
  segment = segment.substr(0, segment.find('/'));
  return net::canonical_identifier(segment);
}

std::uint64_t millis_since(rt::Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A POST to `url` with the bearer token and a time-out.
net::Request bearer_post(std::string url, net::Duration timeout, std::string_view token) {
  net::Request request;
  request.method = std::string(kPost);
  request.url = std::move(url);
  request.timeout = timeout;
  request.add_header(kAuthorizationHeader, std::string(kBearerPrefix) + std::string(token));
  return request;
}

Result<net::Client> build_client(net::ClientBuilder builder, const ClientSettings& settings) {
  for (const auto& file : settings.extra_root_certificates) builder.add_root_certificates(file);
  return builder.build();
}

}  // namespace

AuthManager::AuthManager(std::string base_url, std::shared_ptr<AccountSession> session, ClientSettings settings,
                         net::Client account_client, net::Client voice_permit_client)
    : base_url_(std::move(base_url)),
      session_(std::move(session)),
      settings_(std::move(settings)),
      account_client_(std::move(account_client)),
      voice_permit_client_(std::move(voice_permit_client)),
      session_notice_(rt::watch(false).first) {}

Result<std::shared_ptr<AuthManager>> AuthManager::create(std::string base_url, std::shared_ptr<AccountSession> session,
                                                         ClientSettings settings) {
  auto account = build_client(net::client_contract::backend_client_builder(), settings);
  if (!account) return fail(std::move(account.error()).context(kAccountClientFailed));
  auto voice = build_voice_permit_client(settings);
  if (!voice) return fail(std::move(voice.error()).context(kVoicePermitClientFailed));
  while (base_url.ends_with('/')) base_url.pop_back();
  return std::shared_ptr<AuthManager>(new AuthManager(std::move(base_url), std::move(session), std::move(settings),
                                                      std::move(*account), std::move(*voice)));
}

Result<net::Client> AuthManager::build_voice_permit_client(const ClientSettings& settings) {
  auto builder = net::client_contract::backend_client_builder();
  builder.connect_timeout(kVoicePermitConnectTimeout);
  return build_client(std::move(builder), settings);
}

net::Client AuthManager::voice_permit_client() const {
  std::shared_lock lock(voice_permit_mutex_);
  return voice_permit_client_;
}

Result<void> AuthManager::refresh_voice_permit_connection_pool(std::uint64_t revision) {
  if (revision != account_revision()) return fail(VoiceFailure::SignInRequired);
  auto fresh = build_voice_permit_client(settings_);
  if (!fresh) return fail(std::move(fresh.error()).context(kVoicePermitPoolFailed));
  std::optional<net::Client> replaced;  // released after the lock
  std::unique_lock lock(voice_permit_mutex_);
  if (revision != account_revision()) return fail(VoiceFailure::SignInRequired);
  replaced.emplace(std::exchange(voice_permit_client_, std::move(*fresh)));
  return {};
}

void AuthManager::raise_session_notice() {
  session_notice_.send_if_modified([](bool& raised) { return !std::exchange(raised, true); });
}

rt::Task<Result<void>> AuthManager::exchange(Call spec, Decoder decode) {
  const std::string diagnostic_id = Uuid::new_v4().to_string();
  std::optional<VoiceHttpContext> token_context;
  std::optional<VoiceHttpDiagnostic> diagnostic;
  if (const auto operation = voice_operation(spec.path)) {
    VoiceHttpContext context{*operation, spec.trace_id ? *spec.trace_id : path_task_id(spec.path).value_or(""),
                             spec.request_id.value_or(""), "", spec.revision};
    diagnostic.emplace(context, diagnostic_id, spec.timeout);
    // The token operations name this call as their parent.
    context.parent_diagnostic_id = diagnostic_id;
    token_context = std::move(context);
  }
  Result<void> result =
      co_await json_attempts(spec, decode, diagnostic_id, token_context, diagnostic ? &*diagnostic : nullptr);
  if (diagnostic) diagnostic->finish(result ? nullptr : &result.error());
  co_return result;
}

rt::Task<Result<std::string>> AuthManager::renew_token(const std::string& refused, std::uint64_t revision,
                                                       const std::optional<VoiceHttpContext>& token_context,
                                                       VoiceHttpDiagnostic* diagnostic) {
  if (diagnostic) {
    diagnostic->set_phase("response_headers");
    diagnostic->emit("auth_retry");
    diagnostic->set_phase("auth_refresh");
  }
  auto invalidated = co_await session_->invalidate_access(refused, revision);
  if (!invalidated) co_return fail(std::move(invalidated.error()));
  co_return co_await session_->refresh_access_with_diagnostic(token_context);
}

Result<net::Request> AuthManager::bearer_request(const Call& spec, const std::string& token,
                                                 std::string_view failure) const {
  net::Request request;
  request.method = spec.method;
  request.url = url(spec.path);
  request.timeout = spec.timeout;
  request.add_header(kAuthorizationHeader, std::string(kBearerPrefix) + token);
  if (spec.body) {
    if (!*spec.body) return fail(Error(spec.body->error()).context(failure));
    request.set_json_body(**spec.body);
  }
  return request;
}

rt::Task<Result<net::Response>> AuthManager::authorized_reply(const Call& spec, const AttemptSender& send,
                                                              const LateReply& late,
                                                              const std::optional<VoiceHttpContext>& token_context,
                                                              VoiceHttpDiagnostic* diagnostic) {
  if (spec.revision % 2 == 1 || spec.revision != account_revision()) co_return fail(account_changed_error());
  auto first_token = co_await session_->access_token_with_diagnostic(token_context);
  if (!first_token) co_return fail(std::move(first_token.error()));
  std::string token = std::move(*first_token);
  const bool connect_timing = spec.path == kVoicePermitsPath;

  for (std::uint64_t attempt = 0;; ++attempt) {
    if (account_revision() != spec.revision) co_return fail(account_changed_error());
    if (diagnostic) {
      diagnostic->begin_attempt(attempt, connect_timing ? std::make_shared<ConnectTimingCell>() : nullptr);
    }

    auto sent = co_await send(token);
    if (!sent) co_return fail(std::move(sent.error()));
    net::Response response = std::move(*sent);
    if (diagnostic) diagnostic->headers(response);

    if (const auto current = account_revision(); current != spec.revision) {
      late(response, current);
      co_return fail(account_changed_error());
    }
    if (response.status() == 401 && attempt == 0) {
      auto renewed = co_await renew_token(token, spec.revision, token_context, diagnostic);
      if (!renewed) co_return fail(std::move(renewed.error()));
      token = std::move(*renewed);
      continue;
    }
    if (response.status() == 401) raise_session_notice();
    co_return std::move(response);
  }
}

rt::Task<Result<void>> AuthManager::json_attempts(const Call& spec, const Decoder& decode,
                                                  const std::string& diagnostic_id,
                                                  const std::optional<VoiceHttpContext>& token_context,
                                                  VoiceHttpDiagnostic* diagnostic) {
  const bool permits = spec.path == kVoicePermitsPath;
  const AttemptSender send = [&](const std::string& token) -> rt::Task<Result<net::Response>> {
    auto built = bearer_request(spec, token, kBackendRequestFailed);
    if (!built) co_return fail(std::move(built.error()));
    net::Request request = std::move(*built);
    if (spec.voice_owner && !spec.voice_owner->empty()) request.add_header(kVoiceOwnerHeader, *spec.voice_owner);
    net::attach_request_id(request, spec.request_id);
    if (spec.trace_id) request.add_header(net::kTraceIdHeader, *spec.trace_id);
    request.add_header(net::kDiagnosticIdHeader, diagnostic_id);
    if (diagnostic) request.connection_observer = diagnostic->connect_timing();

    const net::Client client = permits ? voice_permit_client() : account_client_;
    auto sent = co_await client.send(std::move(request));
    if (!sent) co_return fail(std::move(sent.error()).context(kBackendRequestFailed));
    co_return std::move(*sent);
  };
  auto warn_late = [&](std::string_view message, const net::Response& reply, std::uint64_t current) {
    log::warn(kAuthTarget, std::string(message),
              {{"operation", kAuthorizedJsonOperation},
               {"task_id", spec.trace_id.value_or("")},
               {"diagnostic_id", diagnostic_id},
               {"server_diagnostic_id", net::response_diagnostic_id(reply.headers()).value_or("")},
               {"account_revision", spec.revision},
               {"current_revision", current},
               {"status", reply.status()},
               {"reason", kAccountChangedReason}});
  };
  const LateReply late = [&](const net::Response& reply, std::uint64_t current) {
    warn_late(kLateResponse, reply, current);
  };

  auto reply = co_await authorized_reply(spec, send, late, token_context, diagnostic);
  if (!reply) co_return fail(std::move(reply.error()));
  net::Response response = std::move(*reply);
  auto body = co_await read_backend_response(response, diagnostic_id, permits);
  Result<void> outcome = body ? decode(*body).context(kResponseInvalid) : Result<void>(fail(std::move(body.error())));
  if (const auto current = account_revision(); current != spec.revision) {
    warn_late(kLateParsedResponse, response, current);
    co_return fail(account_changed_error());
  }
  co_return outcome;
}

rt::Task<Result<std::string>> AuthManager::multipart_body(std::string path, net::Duration timeout,
                                                          std::string diagnostic_id, std::uint64_t revision,
                                                          FormBuilder build) {
  const Call spec{std::string(kPost), std::move(path), std::nullopt, revision, timeout, std::nullopt, std::nullopt,
                  std::nullopt};
  const AttemptSender send = [&](const std::string& token) -> rt::Task<Result<net::Response>> {
    auto built = bearer_request(spec, token, kBackendRequestFailed);
    if (!built) co_return fail(std::move(built.error()));
    net::Request request = std::move(*built);
    auto form = build();
    if (!form) co_return fail(std::move(form.error()));
    request.set_form(std::move(*form));
    request.add_header(net::kDiagnosticIdHeader, diagnostic_id);
    auto sent = co_await account_client_.send(std::move(request));
    if (!sent) co_return fail(std::move(sent.error()).context(kBackendRequestFailed));
    co_return std::move(*sent);
  };
  const LateReply late = [&](const net::Response& reply, std::uint64_t current) {
    log::warn(kAuthTarget, std::string(kLateResponse),
              {{"operation", kAuthorizedMultipartOperation},
               {"diagnostic_id", diagnostic_id},
               {"status", reply.status()},
               {"account_revision", spec.revision},
               {"current_revision", current},
               {"reason", kAccountChangedReason}});
  };
  auto reply = co_await authorized_reply(spec, send, late, std::nullopt, nullptr);
  if (!reply) co_return fail(std::move(reply.error()));
  net::Response response = std::move(*reply);
  auto body = co_await read_backend_response(response, diagnostic_id, false);
  if (account_revision() != spec.revision) co_return fail(account_changed_error());
  co_return body;
}

rt::Task<Result<net::Response>> AuthManager::request_stream(AuthorizedCall spec) {
  if (!spec.revision) spec.revision = account_revision();
  Call resolved_spec = resolved(std::move(spec));  // a named value: g++ 12 mishandles temporaries under co_await
  co_return co_await stream(std::move(resolved_spec));
}

rt::Task<Result<net::Response>> AuthManager::stream(Call spec) {
  const std::string diagnostic_id = Uuid::new_v4().to_string();
  const auto task_id = path_task_id(spec.path);
  std::optional<VoiceHttpContext> token_context;
  std::optional<VoiceHttpDiagnostic> diagnostic;
  if (task_id) {
    VoiceHttpContext context{kAuthorizedStreamOperation, *task_id, spec.request_id.value_or(""), "", spec.revision};
    diagnostic.emplace(context, diagnostic_id, spec.timeout);
    context.parent_diagnostic_id = diagnostic_id;
    token_context = std::move(context);
  }
  auto result = co_await stream_attempts(spec, diagnostic_id, task_id, token_context, diagnostic ? &*diagnostic : nullptr);
  if (diagnostic) diagnostic->finish(result ? nullptr : &result.error());
  co_return result;
}

rt::Task<Result<net::Response>> AuthManager::stream_attempts(const Call& spec, const std::string& diagnostic_id,
                                                             const std::optional<std::string>& task_id,
                                                             const std::optional<VoiceHttpContext>& token_context,
                                                             VoiceHttpDiagnostic* diagnostic) {
  const std::string request_id = spec.request_id.value_or("");
  rt::Clock::time_point sent_at;  // of the latest attempt
  const auto warn_failed = [&](const Error& error) {
    const auto* http = error.find<net::HttpError>();
    log::warn(kAuthTarget, std::string(kStreamingRequestFailed),
              {{"operation", kAuthorizedStreamOperation},
               {"request_id", request_id},
               {"diagnostic_id", diagnostic_id},
               {"failure", http && http->timeout ? "timeout" : "transport"},
               {"elapsed_ms", millis_since(sent_at)}});
  };
  const AttemptSender send = [&](const std::string& token) -> rt::Task<Result<net::Response>> {
    sent_at = rt::Clock::now();
    auto built = bearer_request(spec, token, kStreamingRequestFailed);
    if (!built) {
      warn_failed(built.error());
      co_return fail(std::move(built.error()));
    }
    net::Request request = std::move(*built);
    if (spec.path == kAssistantRespondPath) request.add_header(kAssistantSnapshotHeader, "1");
    net::attach_request_id(request, spec.request_id);
    if (task_id) request.add_header(net::kTraceIdHeader, *task_id);
    request.add_header(net::kDiagnosticIdHeader, diagnostic_id);

    sent_at = rt::Clock::now();
    auto sent = co_await account_client_.send(std::move(request));
    if (!sent) {
      warn_failed(sent.error());
      co_return fail(std::move(sent.error()).context(kStreamingRequestFailed));
    }
    co_return std::move(*sent);
  };
  const LateReply late = [&](const net::Response& reply, std::uint64_t current) {
    log::warn(kAuthTarget, std::string(kLateResponse),
              {{"operation", kAuthorizedStreamOperation},
               {"request_id", request_id},
               {"diagnostic_id", diagnostic_id},
               {"status", reply.status()},
               {"server_diagnostic_id", net::response_diagnostic_id(reply.headers()).value_or("")},
               {"elapsed_ms", millis_since(sent_at)},
               {"account_revision", spec.revision},
               {"current_revision", current},
               {"reason", kAccountChangedReason}});
  };

  auto reply = co_await authorized_reply(spec, send, late, token_context, diagnostic);
  if (!reply) co_return fail(std::move(reply.error()));
  net::Response response = std::move(*reply);
  const std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) {
    if (diagnostic) diagnostic->set_phase("response_headers");
    co_return std::move(response);
  }

  const auto server_diagnostic_id = net::response_diagnostic_id(response.headers());
  const auto min_version = net::owned_header(response.headers(), net::kMinClientVersionHeader);
  const auto channel = net::owned_header(response.headers(), net::client_contract::kChannelHeader);
  const auto retry_after = net::bounded_retry_delay(net::retry_after_delay(response.headers()));
  const auto trace_id = net::response_trace_id(response.headers());
  auto body = co_await response.bytes();
  if (!body) {
    net::forced_update::note_http(status, min_version, channel, "");
    log::warn(kAuthTarget, std::string(kStreamingResponseUnavailable),
              {{"operation", kAuthorizedStreamOperation},
               {"request_id", request_id},
               {"diagnostic_id", diagnostic_id},
               {"server_diagnostic_id", server_diagnostic_id.value_or("")},
               {"status", status},
               {"failure", "transport"},
               {"elapsed_ms", millis_since(sent_at)}});
    co_return fail(std::move(body.error()).context(kStreamingErrorUnreadable));
  }
  net::BackendHttpError error = net::backend_http_error_with_trace(status, *body, server_diagnostic_id.value_or(diagnostic_id),
                                                         trace_id, min_version, channel, retry_after);
  const auto& f = error.failure;
  log::warn(kAuthTarget, std::string(kStreamingResponseRejected),
            {{"operation", kAuthorizedStreamOperation},
             {"request_id", request_id},
             {"diagnostic_id", diagnostic_id},
             {"server_diagnostic_id", server_diagnostic_id.value_or("")},
             {"status", status},
             {"code", error.diagnostic_code()},
             {"failure_code", f.failure_code},
             {"failure_stage", f.stage},
             {"failure_retryable", f.retryable_text()},
             {"correlation_id", f.correlation_id},
             {"provider_error_code", f.provider_error_code},
             {"provider_request_id", f.provider_request_id},
             {"provider_status", f.provider_status},
             {"provider_error_class", f.provider_error_class},
             {"elapsed_ms", millis_since(sent_at)}});
  co_return fail(std::move(error));
}

rt::Task<Result<nlohmann::json>> AuthManager::request_json_with_timeout(std::string_view method, std::string path,
                                                                        std::optional<nlohmann::json> body,
                                                                        std::optional<std::string> bearer_token,
                                                                        net::Duration timeout) {
  net::Request request;
  request.method = std::string(method);
  request.url = url(path);
  request.timeout = timeout;
  if (body) {
    const nlohmann::json* value = &*body;
    auto text = serialize_body(value);
    if (!*text) co_return fail(std::move(text->error()).context(kBackendRequestFailed));
    request.set_json_body(std::move(**text));
  }
  if (bearer_token) request.add_header(kAuthorizationHeader, std::string(kBearerPrefix) + *bearer_token);
  const std::string diagnostic_id = Uuid::new_v4().to_string();
  request.add_header(net::kDiagnosticIdHeader, diagnostic_id);
  auto sent = co_await account_client_.send(std::move(request));
  if (!sent) co_return fail(std::move(sent.error()).context(kBackendRequestFailed));
  co_return co_await parse_response_with_fallback<nlohmann::json>(std::move(*sent), diagnostic_id);
}

rt::Task<Result<PreparedVoiceCancel>> AuthManager::prepare_voice_cancel_at_revision(std::string task_id,
                                                                                   std::string voice_owner,
                                                                                   std::uint64_t revision) {
  if (revision % 2 == 1 || revision != account_revision()) co_return fail(VoiceFailure::SignInRequired);
  auto task = task_path(task_id, kAbandonSuffix);
  if (!task) co_return fail(std::move(task.error()).context("invalid voice task id"));
  const std::string path = std::move(*task);

  // Built while the token cache is read-locked: an account change that waits for the cache
  // comes after it.
  Result<PreparedVoiceCancel> prepared = fail(VoiceFailure::SignInRequired);
  std::function<void(const std::optional<AccessToken>&)> build = [&](const std::optional<AccessToken>& cached) {
    if (revision != account_revision() || !cached) return;
    const std::string diagnostic_id = Uuid::new_v4().to_string();
    net::Request request = bearer_post(url(path), kVoiceCancelTimeout, cached->token);
    request.set_json_body(std::string(kEmptyJsonObject));
    if (!voice_owner.empty()) request.add_header(kVoiceOwnerHeader, voice_owner);
    net::attach_request_id(request, task_id);
    request.add_header(net::kTraceIdHeader, task_id);
    request.add_header(net::kDiagnosticIdHeader, diagnostic_id);
    if (auto checked = net::check_request(request); !checked) {
      prepared = fail(std::move(checked.error()));
      return;
    }
    prepared = PreparedVoiceCancel(std::move(request), diagnostic_id, task_id, account_client_, revision);
  };
  co_await session_->with_cached_access(std::move(build));
  co_return prepared;
}

rt::Task<Result<void>> AuthManager::post_task_receipt_once_at_revision(std::string task_id, std::string body,
                                                                     std::uint64_t revision) {
  // Task ids are ours: anything but a UUID never reaches a path.
  auto task = task_path(task_id, kReceiptSuffix);
  if (!task || !Uuid::parse(task_id)) co_return fail(kTaskIdCondition);
  const std::string path = std::move(*task);
  const auto current = [this, revision] { return revision % 2 == 0 && revision == account_revision(); };
  if (!current()) co_return fail(account_changed_error());
  const std::optional<AccessToken> cached = co_await session_->cached_access();
  if (!cached || cached->expires_at <= wall_now() + kReceiptTokenMargin)
    co_return fail(kNoFreshReceiptToken);
  if (!current()) co_return fail(account_changed_error());

  const std::string diagnostic_id = Uuid::new_v4().to_string();
  net::Request request = bearer_post(url(path), kTaskReceiptTimeout, cached->token);
  request.add_header(net::kDiagnosticIdHeader, diagnostic_id);
  request.set_json_body(std::move(body));
  auto sent = co_await account_client_.send(std::move(request));
  if (!sent) co_return fail(std::move(sent.error()).context(kTaskReceiptRequestFailed));
  net::Response& reply = *sent;
  if (account_revision() != revision) {
    log::warn(kAuthTarget, "late backend response discarded after account change",
              {{"operation", "task_receipt"}, {"task_id", task_id}, {"diagnostic_id", diagnostic_id}, {"status", reply.status()}});
    co_return fail(account_changed_error());
  }
  const std::uint16_t status = reply.status();
  if (status >= 200 && status <= 299) co_return Result<void>();
  const net::Headers& headers = reply.headers();
  std::optional<std::string> answer_id = net::response_diagnostic_id(headers);
  if (!answer_id) answer_id = diagnostic_id;
  const auto min_version = net::owned_header(headers, net::kMinClientVersionHeader);
  const auto channel = net::owned_header(headers, net::client_contract::kChannelHeader);
  const auto retry_after = net::bounded_retry_delay(net::retry_after_delay(headers));
  const auto trace_id = net::response_trace_id(headers);
  auto text = co_await reply.bytes();
  if (!text) co_return fail(std::move(text.error()).context(kTaskReceiptUnreadable));
  if (account_revision() != revision) co_return fail(account_changed_error());
  co_return fail(net::backend_http_error_with_trace(status, *text, std::move(answer_id), trace_id, min_version, channel,
                                               retry_after));
}

}  // namespace parlino::auth
