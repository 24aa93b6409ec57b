// Backend answers: any body parses to a value or a JsonError, never quotes itself in the error,
// and a parsed value writes back to a text that parses to the same value. Token answers and error
// bodies decode without crashing.
#include <string>

#include "auth/token_response.h"
#include "core/json.h"
#include "failure/diagnostics.h"
#include "fuzz_support.h"

using namespace parlino;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto parsed = parse_json(text);
  if (parsed) {
    const std::string written = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto again = parse_json(written);
    PARLINO_FUZZ_CHECK(again.has_value());
    // Numbers may change form (1.0 and 1e0), never value; the second writing is stable.
    PARLINO_FUZZ_CHECK(again->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) == written);
  } else {
    PARLINO_FUZZ_CHECK(parsed.error().find<JsonError>() != nullptr);
    // Seeds carry this marker; no excerpt of the body reaches the error.
    PARLINO_FUZZ_CHECK(parsed.error().report().find("SECRET") == std::string::npos);
  }
  auto token = decode_json<auth::TokenResponse>(text);
  if (!token) PARLINO_FUZZ_CHECK(token.error().report().find("SECRET") == std::string::npos);
  const auto diagnostic = net::FailureDiagnostic::from_http(503, text, std::nullopt, std::nullopt);
  (void)diagnostic;
  return 0;
}
