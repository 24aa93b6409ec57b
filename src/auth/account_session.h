// What the request layer needs from the account session: the access token of the signed-in
// account, its invalidation after a refusal and a refresh.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "auth/voice_diagnostic.h"
#include "core/error.h"
#include "core/task.h"
#include "core/time.h"

namespace parlino::auth {

struct AccessToken {
  std::string token;
  SystemTime expires_at;
};

class AccountSession {
 public:
  virtual ~AccountSession() = default;

  // A valid access token, from the cache or after a refresh. `context` names the voice call the
  // token is wanted for (its diagnostic id as parent), if any.
  [[nodiscard]] virtual rt::Task<Result<std::string>> access_token_with_diagnostic(
      std::optional<VoiceHttpContext> context) = 0;
  // Drops the cached token if it is still `token`; fails with "native.auth.accountChanged" when
  // `revision` is no longer current.
  [[nodiscard]] virtual rt::Task<Result<void>> invalidate_access(std::string token, std::uint64_t revision) = 0;
  // A new access token; the refresh runs to its end in a task of its own even when the caller
  // stops waiting.
  [[nodiscard]] virtual rt::Task<Result<std::string>> refresh_access_with_diagnostic(
      std::optional<VoiceHttpContext> context) = 0;
  // The access token cached right now with its expiry, whatever its remaining lifetime; never
  // refreshes.
  [[nodiscard]] virtual rt::Task<std::optional<AccessToken>> cached_access() = 0;
  // Runs `use` on the access token cached right now while the cache stays read-locked, so that
  // what `use` decides holds against an account change that waits for the cache; never refreshes.
  virtual rt::Task<void> with_cached_access(std::function<void(const std::optional<AccessToken>&)> use) = 0;
};

}  // namespace parlino::auth
