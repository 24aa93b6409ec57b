// A scripted account session and a fixture with an AuthManager pointed at a loopback server.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_manager.h"
#include "core/log.h"
#include "support/http_server.h"
#include "support/runtime_fixture.h"

namespace parlino::auth::test_support {

// Hands out "token-1", and "token-<n+1>" after each refresh; records what it was asked.
class FakeSession final : public AccountSession {
 public:
  // Returns the current token as it stands, so repeated calls without a refresh get the same
  // string. The count and the stored context let a test prove that a call failed before it asked
  // for a token.
  rt::Task<Result<std::string>> access_token_with_diagnostic(std::optional<VoiceHttpContext> context) override {
    std::lock_guard lock(m);
    ++token_requests;
    token_contexts.push_back(context);
    co_return token;
  }
  // Only notes the refused token. `token` changes in a refresh and nowhere else here, so a caller
  // that invalidates without refreshing is handed the refused token again.
  rt::Task<Result<void>> invalidate_access(std::string refused, std::uint64_t) override {
    std::lock_guard lock(m);
    invalidated.push_back(std::move(refused));
    co_return Result<void>();
  }
  rt::Task<Result<std::string>> refresh_access_with_diagnostic(std::optional<VoiceHttpContext> context) override {
    std::lock_guard lock(m);
    refresh_contexts.push_back(context);
    // The size is read after the push, so the first refresh gives 1 + 1, "token-2".
    token = "token-" + std::to_string(refresh_contexts.size() + 1);
    co_return token;
  }
  // Goes through with_cached_access() so that the release hook fires on this path too. `copy`
  // lives in this coroutine's frame, which outlasts the awaited call, so capturing it by reference
  // holds.
  rt::Task<std::optional<AccessToken>> cached_access() override {
    std::optional<AccessToken> copy;
    std::function<void(const std::optional<AccessToken>&)> take = [&copy](const auto& c) { copy = c; };
    co_await with_cached_access(std::move(take));
    co_return copy;
  }
  // Calls `use` with `m` held. The mutex is not recursive, so a callback must not call a method of
  // this class that locks it.
  rt::Task<void> with_cached_access(std::function<void(const std::optional<AccessToken>&)> use) override {
    {
      std::lock_guard lock(m);
      std::optional<AccessToken> access;
      if (cached) access = AccessToken{*cached, parlino::wall_now() + std::chrono::hours(1)};
      use(access);
    }
    // Outside the lock scope, so the hook may itself lock `m`. The exchange empties the member
    // before the call, so a hook that reads the cache again does not run a second time.
    if (on_cache_released) std::exchange(on_cache_released, nullptr)();
    co_return;
  }

  std::mutex m;
  std::string token = "token-1";
  std::optional<std::string> cached = "cached-token";
  // Runs once, as soon as the cache is released: an account change that was waiting for it.
  std::function<void()> on_cache_released;
  int token_requests = 0;
  std::vector<std::optional<VoiceHttpContext>> token_contexts;
  std::vector<std::string> invalidated;
  std::vector<std::optional<VoiceHttpContext>> refresh_contexts;
};

class AuthTest : public test::RuntimeTest {
 protected:
  explicit AuthTest(test::ServerOptions options = {}) : server(std::move(options)) {}

  std::shared_ptr<AuthManager> manager_for(std::string base_url) {
    auto created = AuthManager::create(std::move(base_url), session);
    EXPECT_TRUE(created.has_value());
    return *created;
  }

  // Declaration order matters: `manager` is built from `session` and from the server's address, so
  // both must stand above it.
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  test::HttpServer server;
  std::shared_ptr<AuthManager> manager = manager_for(server.base_url());
};

// A missing field reads as "<absent>", so a comparison fails with a readable text instead of
// dereferencing null.
inline std::string field_text(const log::Event& event, std::string_view name) {
  const log::FieldValue* value = event.field(name);
  return value ? value->to_string() : "<absent>";
}

// The lifecycle events' outcomes, in order.
inline std::vector<std::string> outcomes(const std::vector<log::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.message == "voice HTTP request lifecycle") out.push_back(field_text(e, "outcome"));
  return out;
}

}  // namespace parlino::auth::test_support
