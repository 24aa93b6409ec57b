// A signed-in account session against the scripted loopback server, the simulated secret store
// installed as the process's store, and a dictionary client on paused time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/session_fixture.h"
#include "dictionary/client.h"
#include "platform/secret_store.h"

namespace parlino::dictionary::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr std::string_view kPrefs = "parlino.preferences";

class DictionaryTest : public auth::test_support::SessionTest {
 protected:
  DictionaryTest() {
    platform::install_secret_store(store);
    server.set_handler([this](const parlino::test::RecordedRequest& r) {
      std::lock_guard lock(m);
      if (route) return route(r);
      return parlino::test::Reply::json(200, "{}");
    });
    open();
    sign_in();
    client.emplace(manager, *session, "parlino");
  }
  ~DictionaryTest() override {
    server.set_handler([](const parlino::test::RecordedRequest&) { return parlino::test::Reply::json(200, "{}"); });
    platform::install_secret_store(nullptr);
  }

  void serve(std::function<parlino::test::Reply(const parlino::test::RecordedRequest&)> f) {
    std::lock_guard lock(m);
    route = std::move(f);
  }
  // Requests other than the token refresh, in order.
  std::vector<parlino::test::RecordedRequest> sent() const {
    std::vector<parlino::test::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.target != "/v1/auth/refresh") out.push_back(r);
    return out;
  }
  // A new account revision, as after a switch of account.
  void switch_account() {
    manager->advance_account_revision();
    manager->advance_account_revision();
  }

  static json zones_with(std::initializer_list<std::string_view> terms) {
    json entries = json::array();
    for (auto t : terms) entries.push_back({{"term", t}});
    return json{{"zones", {{"hot", {{"count", entries.size()}, {"entries", entries}}}}}};
  }

  std::mutex m;
  std::function<parlino::test::Reply(const parlino::test::RecordedRequest&)> route;
  std::optional<DictionaryClient> client;
};

}  // namespace parlino::dictionary::test
