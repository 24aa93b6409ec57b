/*
 * Reads a response's headers and body, then returns the body for a 2xx status or builds a backend
 * error from both.
 */
#include "auth/response.h"

#include "net/backend_error.h"
#include "net/client_contract.h"

namespace parlino::auth {

rt::Task<Result<std::string>> read_backend_response(net::Response& response,
                                                    std::optional<std::string> fallback_diagnostic_id, bool lenient) {
  const std::uint16_t status = response.status();
  const net::Headers& headers = response.headers();
  std::optional<std::string> diagnostic_id = net::response_diagnostic_id(headers);
  const auto min_version = net::owned_header(headers, net::kMinClientVersionHeader);
  const auto channel = net::owned_header(headers, net::client_contract::kChannelHeader);
  auto retry_after = net::retry_after_delay(headers);
  if (!lenient) retry_after = net::bounded_retry_delay(retry_after);
  const auto trace_id = net::response_trace_id(headers);
  // The response's own diagnostic id wins; the caller's fallback is used only when the headers
  // hold none.
  if (!diagnostic_id) diagnostic_id = std::move(fallback_diagnostic_id);

  const bool success = status >= 200 && status <= 299;
  auto body = co_await response.bytes();
  if (!body) {
    // A 2xx answer without a readable body fails even in lenient reading, as there is nothing to
    // decode. For other statuses lenient reading goes on, so the status and retry delay still
    // reach the caller.
    if (!lenient || success) co_return fail(std::move(body.error()).context(kResponseUnreadable));
    body = std::string();
  }
  if (success) co_return std::move(*body);
  co_return fail(net::backend_http_error_with_trace(status, *body, std::move(diagnostic_id), trace_id, min_version, channel,
                                               retry_after));
}

}  // namespace parlino::auth
