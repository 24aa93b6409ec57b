// The presence loop on paused time, moved by the test: heartbeat intervals, prewarm debounce and
// switch-off.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "auth/session_fixture.h"
#include "account/presence.h"

namespace parlino::account::presence {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string path;
  std::chrono::seconds at;
  std::string reason;  // of a prewarm
};

class Presence : public auth::test_support::SessionTest {
 protected:
  Presence() : SessionTest(false) {}
  // The loop's requests use the recorder below, which goes before the base class stops the runtime.
  ~Presence() override { runtime->shutdown(); }

  // Answers `status(path, n, at)` for the n-th request of that path (from 1), sent at `at` of
  // paused time; 0 drops the connection before answering.
  template <class F>
  void answer(F status) {
    server.set_handler([this, status](const test::RecordedRequest& r) {
      std::lock_guard lock(m);
      const auto n = ++counts[r.target];
      const auto at = std::chrono::duration_cast<std::chrono::seconds>(elapsed());
      std::string reason;
      if (r.target == "/v1/prewarm") reason = nlohmann::json::parse(r.body)["reason"];
      seen.push_back({r.target, at, reason});
      const int code = status(r.target, n, at);
      if (code == 0) {
        test::Reply dropped;
        dropped.drop = true;
        return dropped;
      }
      return test::Reply::json(static_cast<std::uint16_t>(code), "{}");
    });
  }

  std::vector<Seen> of(std::string_view path) {
    std::lock_guard lock(m);
    std::vector<Seen> out;
    for (const auto& s : seen)
      if (s.path == path) out.push_back(s);
    return out;
  }

  // The instants of the requests of a path; a request whose connection was dropped is never sent
  // again, so each instant appears once.
  std::vector<long> times(std::string_view path) {
    std::vector<long> out;
    for (const auto& s : of(path)) out.push_back(static_cast<long>(s.at.count()));
    return out;
  }

  std::mutex m;
  std::map<std::string, int> counts;
  std::vector<Seen> seen;
};

TEST_F(Presence, HeartbeatEvery90SecondsAnd15AfterATransportFailure) {
  open();
  sign_in("access", 24h);
  answer([](const std::string& path, int n, std::chrono::seconds at) {
    if (path != "/v1/presence") return 200;
    return n == 2 ? 500 : at == 270s ? 0 : 200;
  });
  PresenceService service(manager, *session);
  service.start();
  run(rt::advance(380s));
  // 90: reached; 180: an error status still counts as reached; 270: dropped, so 15 s later.
  EXPECT_EQ(times("/v1/presence"), (std::vector<long>{90, 180, 270, 285, 375}));
  auto prewarms = of("/v1/prewarm");
  ASSERT_EQ(prewarms.size(), 2u);
  EXPECT_EQ(prewarms[0].at, 0s);  // the sign-in woke the loop
  EXPECT_EQ(prewarms[0].reason, "login_recovery");
  EXPECT_EQ(prewarms[1].at, 285s);  // the first heartbeat that reached the service again
  EXPECT_EQ(prewarms[1].reason, "network_recovery");
  EXPECT_EQ(nlohmann::json::parse(server.requests().front().body).dump(), R"({"client":"desktop","reason":"login_recovery"})");
}

TEST_F(Presence, SignedOutSendsNothingAndReadsTheKeyringOnce) {
  open();
  answer([](const std::string&, int, std::chrono::seconds) { return 200; });
  PresenceService service(manager, *session);
  service.start();
  EXPECT_TRUE(service.send(PresenceReason::Startup));
  run(rt::advance(100s));
  const auto reads = store->calls(platform::sim::SimSecretStore::Operation::Read);
  run(rt::advance(300s));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(store->calls(platform::sim::SimSecretStore::Operation::Read), reads)
      << "a heartbeat signed out read the keyring again";
}

TEST_F(Presence, PrewarmDebounceAndSwitchOff) {
  open();
  sign_in("access", 24h);
  answer([](const std::string& path, int n, std::chrono::seconds) {
    if (path != "/v1/prewarm") return 200;
    return n == 2 ? 500 : n == 3 ? 404 : 200;
  });
  PresenceService service(manager, *session);
  EXPECT_FALSE(service.send(PresenceReason::Startup));  // nobody listens yet
  service.start();
  run([](PresenceService& s) -> rt::Task<void> {
    co_await rt::advance(5s);
    s.send(PresenceReason::SystemWake);  // within 10 s of the sign-in prewarm: dropped
    co_await rt::advance(7s);
    s.send(PresenceReason::SystemWake);  // sent, answered 500
    co_await rt::advance(1s);
    s.send(PresenceReason::Startup);  // a failed prewarm does not delay the next: sent, 404
    co_await rt::advance(17s);
    s.send(PresenceReason::SystemWake);  // prewarm is off for good
    co_await rt::advance(170s);
  }(service));
  auto prewarms = of("/v1/prewarm");
  ASSERT_EQ(prewarms.size(), 3u);
  EXPECT_EQ(prewarms[1].at, 12s);
  EXPECT_EQ(prewarms[1].reason, "system_wake");
  EXPECT_EQ(prewarms[2].at, 13s);
  EXPECT_EQ(prewarms[2].reason, "startup");
  EXPECT_EQ(times("/v1/presence"), (std::vector<long>{90, 180}));
}

}  // namespace
}  // namespace parlino::account::presence
