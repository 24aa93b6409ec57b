// A session on the simulated secret store, attached to a request layer that talks to a loopback
// server, on a runtime with paused time (advanced automatically unless the test drives it with
// rt::advance) or on the runtime the given options describe. The wall clock follows the runtime's
// clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "core/runtime.h"
#include "platform/sim/secret_store.h"
#include "support/http_server.h"

namespace parlino::auth::test_support {

using namespace std::chrono_literals;

inline constexpr std::string_view kService = "parlino.auth";
inline const std::string kAccountKey = std::string(64, 'a');
inline constexpr std::string_view kDeviceId = "device-0001";

class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(bool auto_advance = true)
      : SessionTest(rt::Options{.start_paused = true, .auto_advance = auto_advance}) {}
  explicit SessionTest(rt::Options options) {
    runtime = std::make_unique<rt::Runtime>(options);
    current = std::make_unique<rt::CurrentRuntime>(*runtime);
    mono_start = runtime->now();
  }
  ~SessionTest() override {
    manager.reset();
    runtime->shutdown();
  }

  // Creates the session from what the store holds now, and its request layer for `base_url`
  // (the server's by default).
  void open(SessionOptions options = {}, std::optional<std::string> base_url = std::nullopt) {
    options.store = store;
    options.wall_clock = [this] { return wall_now(); };
    session.emplace(SessionManager::create_with_service(std::string(kService), std::move(options)));
    auto created = session->connect(base_url.value_or(server.base_url()));
    ASSERT_TRUE(created) << created.error().report();
    manager = *created;
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime->block_on(std::move(task));
  }

  SystemTime wall_now() const {
    return wall_start + std::chrono::floor<std::chrono::milliseconds>(rt::Clock::now() - mono_start);
  }
  SystemTime wall_in(rt::Clock::duration d) const { return wall_now() + std::chrono::floor<std::chrono::milliseconds>(d); }
  rt::Clock::duration elapsed() const { return rt::Clock::now() - mono_start; }

  // Stores a binding as a previous run of the program left it.
  void store_binding(std::string refresh_token, std::optional<std::string> attempt = std::nullopt) {
    SessionBinding b{.account_key = kAccountKey,
                     .device_id = std::string(kDeviceId),
                     .refresh_token = std::move(refresh_token),
                     .refresh_attempt = std::move(attempt),
                     .refresh_expires_at = std::nullopt};
    store->put_raw(kService, kSessionItem, encode_session_binding(b).value());
  }

  std::optional<SessionBinding> stored_binding() const {
    auto raw = store->raw(kService, kSessionItem);
    if (!raw) return std::nullopt;
    return decode_session_binding(*raw).value();
  }

  TokenResponse pair(std::string access, rt::Clock::duration access_life, std::string refresh = "refresh-new") const {
    return TokenResponse{std::move(access), wall_in(access_life), std::move(refresh), wall_now() + 24h * 30};
  }

  // A refresh answer whose access token lives `life` from now.
  test::Reply token_reply(std::string access, rt::Clock::duration life, std::string refresh = "refresh-new") const {
    auto at = [](SystemTime t) { return format_rfc3339(t); };
    return test::Reply::json(
        200, fmt::format(R"({{"access_token":"{}","access_expires_at":"{}","refresh_token":"{}","refresh_expires_at":"{}"}})",
                         access, at(wall_in(life)), refresh, at(wall_now() + 24h * 30)));
  }

  // Signs in with a pair whose access token lives `life`.
  void sign_in(std::string access = "access-1", rt::Clock::duration life = 1h) {
    auto installed = run(session->install_tokens(pair(std::move(access), life, "refresh-1"), std::string(kDeviceId),
                                                 kAccountKey));
    ASSERT_TRUE(installed) << installed.error().report();
  }

  std::size_t refresh_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.target == "/v1/auth/refresh") ++n;
    return n;
  }

  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<rt::CurrentRuntime> current;
  rt::Clock::time_point mono_start;
  SystemTime wall_start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::shared_ptr<platform::sim::SimSecretStore> store = std::make_shared<platform::sim::SimSecretStore>();
  test::HttpServer server;
  std::optional<SessionManager> session;
  std::shared_ptr<AuthManager> manager;
};

}  // namespace parlino::auth::test_support
