#include "auth/voice_cancel.h"

#include "net/backend_error.h"
#include "auth/voice_diagnostic.h"
#include "net/client_contract.h"
#include "core/runtime.h"
#include "failure/voice_failure.h"

namespace parlino::auth {
namespace {

constexpr std::string_view kVoiceTaskOperation = "voice_task_http";
constexpr net::Duration kSendLimit = std::chrono::seconds(2);

}  // namespace

PreparedVoiceCancel::PreparedVoiceCancel(net::Request request, std::string diagnostic_id, std::string task_id,
                                         net::Client client, std::uint64_t account_revision)
    : request_(std::move(request)),
      diagnostic_id_(std::move(diagnostic_id)),
      task_id_(std::move(task_id)),
      client_(std::move(client)),
      account_revision_(account_revision) {}

rt::Task<Result<void>> PreparedVoiceCancel::deliver(const PreparedVoiceCancel& cancel, VoiceHttpDiagnostic& diagnostic) {
  auto sent = co_await cancel.client_.send(cancel.request_);
  if (!sent) co_return fail(std::move(sent.error()));
  net::Response response = std::move(*sent);
  diagnostic.headers(response);
  diagnostic.set_phase("response_headers");
  const std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) co_return Result<void>();

  const net::Headers& headers = response.headers();
  std::optional<std::string> diagnostic_id = net::response_diagnostic_id(headers);
  if (!diagnostic_id) diagnostic_id = cancel.diagnostic_id_;
  const auto min_version = net::owned_header(headers, net::kMinClientVersionHeader);
  const auto channel = net::owned_header(headers, net::client_contract::kChannelHeader);
  const auto retry_after = net::bounded_retry_delay(net::retry_after_delay(headers));
  auto body = co_await response.bytes();
  co_return fail(net::backend_http_error_with_trace(status, body ? *body : std::string(), std::move(diagnostic_id),
                                               std::nullopt, min_version, channel, retry_after));
}

rt::Task<void> PreparedVoiceCancel::send(PreparedVoiceCancel cancel) {
  VoiceHttpDiagnostic diagnostic(
      VoiceHttpContext{kVoiceTaskOperation, cancel.task_id_, cancel.task_id_, "", cancel.account_revision_},
      cancel.diagnostic_id_, kSendLimit);
  diagnostic.set_phase("request");
  Result<void> outcome = co_await rt::timeout(kSendLimit, deliver(cancel, diagnostic));
  if (!outcome && outcome.error().root().get<rt::Elapsed>())
    outcome = fail(std::move(outcome.error()).context(failure::VoiceFailure::Timeout));
  diagnostic.finish(outcome ? nullptr : &outcome.error());
}

}  // namespace parlino::auth
