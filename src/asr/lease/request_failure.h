// The classification of a failed permit request, as the log "voice permit request failed" and
// the retry decision read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace parlino::asr::lease {

struct RequestFailureContext {
  std::string_view task_id;
  bool prewarm = false;
  std::uint64_t account_revision = 0;
  std::uint64_t current_revision = 0;
  rt::Clock::duration timeout{};
  rt::Clock::duration elapsed{};
  bool deadline = false;  // the 10 s prewarm limit passed
};

// "tls_*" labels with a TLS error; else the HTTP client's "timeout", "connect", "body", "decode" or
// "request"; else "timeout" when the prewarm limit passed; else "none".
std::string_view permit_transport_error(const Error& error, bool deadline);
void log_request_failure(const Error& error, const RequestFailureContext& context);

}  // namespace parlino::asr::lease
