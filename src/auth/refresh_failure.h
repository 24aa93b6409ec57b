// The remembered failure of a refresh, replayed to later callers during its back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "auth/auth_error.h"
#include "net/backend_error.h"
#include "core/clock.h"
#include "core/error.h"
#include "locale/message.h"
#include "failure/voice_failure.h"

namespace parlino::auth {

struct RefreshFailure {
  struct Backend {
    net::BackendHttpError error;
    std::optional<failure::VoiceFailure> kind;
  };
  struct Transport {
    LoginTransportFailure kind;
  };
  struct Message {
    locale::LocalizedMessage message;
  };
  std::variant<Backend, Transport, Message> value;

  static RefreshFailure capture(const Error& error);
  // The same kind of error as the first caller received (plain-text context is not kept).
  Error replay() const;
};

struct RefreshRetry {
  RefreshFailure failure;
  rt::Clock::time_point not_before;
  std::uint64_t account_revision = 0;
  std::uint64_t generation = 0;
  std::uint32_t attempts = 1;
};

// The code as logged: "none" for an empty code, itself for a known one, else "unknown".
std::string_view refresh_code_name(std::string_view code);

// 1, 2, 4, 8, 16, 32 s plus 0-255 ms of jitter for attempts 1 to 6, then 60 s; a Retry-After
// delay of the error that is longer wins.
rt::Clock::duration refresh_backoff(std::uint32_t attempts, const Error& error);

}  // namespace parlino::auth
