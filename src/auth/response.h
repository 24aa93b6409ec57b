// Backend response parsing: a 2xx body decoded into the caller's type, any other status turned
// into a net::BackendHttpError (reaching the forced-update gate on the way).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/task.h"
#include "net/http.h"

namespace parlino::auth {

inline constexpr std::string_view kResponseUnreadable = "failed to read backend response";
inline constexpr std::string_view kResponseInvalid = "backend response was invalid";

// The whole body of a 2xx answer; for any other status the net::BackendHttpError. Lenient reading (the
// voice permit) keeps any Retry-After value and builds the error from an empty body when the
// body cannot be read.
[[nodiscard]] rt::Task<Result<std::string>> read_backend_response(net::Response& response,
                                                                  std::optional<std::string> fallback_diagnostic_id,
                                                                  bool lenient);

// A whole 2xx body as T: trailing text, an empty body or the wrong shape read as invalid.
template <class T>
[[nodiscard]] Result<T> decode_backend_body(std::string_view body) {
  return decode_json<T>(body).context(kResponseInvalid);
}

template <class T>
[[nodiscard]] rt::Task<Result<T>> parse_backend_response(net::Response response,
                                                         std::optional<std::string> fallback_diagnostic_id,
                                                         bool lenient) {
  auto body = co_await read_backend_response(response, std::move(fallback_diagnostic_id), lenient);
  if (!body) co_return fail(std::move(body.error()));
  co_return decode_backend_body<T>(*body);
}

template <class T>
[[nodiscard]] rt::Task<Result<T>> parse_response_with_fallback(net::Response response,
                                                               std::optional<std::string> fallback_diagnostic_id) {
  return parse_backend_response<T>(std::move(response), std::move(fallback_diagnostic_id), false);
}

template <class T>
[[nodiscard]] rt::Task<Result<T>> parse_response(net::Response response) {
  return parse_backend_response<T>(std::move(response), std::nullopt, false);
}

}  // namespace parlino::auth
