// A signed-in session on paused time with a real history.db, and a loopback account service that
// acknowledges statistics uploads.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/statistics.h"
#include "auth/session_fixture.h"
#include "history/store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::account::statistics::test_support {

using nlohmann::json;
using namespace std::chrono_literals;

// Gives the statistics tests their data, their database and their server side. snapshot_text()
// writes a snapshot as the service's JSON and snapshot() parses that same text, so both forms
// describe the same values. StatisticsTest opens a history store under a temporary root, signs in
// unless told not to, and offers small SQL helpers for checking and planting rows. AccountStandIn
// supplies the server's handler and answers uploads and snapshot requests from one version
// counter, under the mutex that also guards its request log.
inline std::string snapshot_text(std::uint64_t version, std::string_view timezone = "Asia/Shanghai",
                                 std::size_t days = 1, std::uint64_t voice_count = 1) {
  json daily = json::array();
  // Days stop at 28, so each month yields valid dates: i = 27 is 2024-01-28 and i = 28 is
  // 2024-02-01. After 336 days the dates repeat.
  for (std::size_t i = 0; i < days; ++i)
    daily.push_back({{"date", fmt::format("2024-{:02}-{:02}", 1 + i / 28 % 12, 1 + i % 28)},
                     {"voice_count", 1},
                     {"question_count", 0}});
  return json{{"voice_words", 10},    {"voice_duration_ms", 600000}, {"voice_count", voice_count},
              {"question_count", 0},  {"version", version},          {"timezone", timezone},
              {"daily", daily}}
      .dump();
}

// Reading does not judge the values: a snapshot with another timezone or too many days is still
// built, which lets tests hand it to the store and see it refused there.
inline Snapshot snapshot(std::uint64_t version, std::string_view timezone = "Asia/Shanghai", std::size_t days = 1,
                         std::uint64_t voice_count = 1) {
  return read_json_text(std::type_identity<Snapshot>{}, snapshot_text(version, timezone, days, voice_count)).value();
}

class StatisticsTest : public auth::test_support::SessionTest {
 protected:
  explicit StatisticsTest(bool signed_in = true, bool auto_advance = true) : SessionTest(auto_advance) {
    // Set before the open below, so that the history store is found under this test's own root.
    env.set("PARLINO_TEST_DATA_ROOT", (root.path() / "data").string());
    open();
    if (signed_in) {
      sign_in("access", 24h * 365);
      identity = session->statistics_cached_identity().value();
    }
    store.emplace(history::HistoryStore::open("parlino").value());
  }

  sqlite::Connection db() { return store->connect().value(); }
  void exec(const std::string& sql) {
    auto c = db();
    auto done = c.execute(sql);
    // The assertion returns from exec() only; a failed statement marks the test as failed, but the
    // caller runs on.
    ASSERT_TRUE(done) << done.error().report();
  }
  std::int64_t number(const std::string& sql) {
    auto c = db();
    auto s = c.prepare(sql).value();
    EXPECT_TRUE(s.step().value());
    return s.int64(0).value();
  }
  std::vector<std::int64_t> sequences() {
    auto c = db();
    auto s = c.prepare("SELECT sequence FROM statistics_outbox ORDER BY sequence").value();
    std::vector<std::int64_t> out;
    while (s.step().value()) out.push_back(s.int64(0).value());
    return out;
  }
  // `n` increments of the signed-in account, sequences 1..n, each one dictation of 2 units.
  void fill_outbox(int n) {
    // next_sequence follows the last row, as if n tasks had been counted: 250 rows give 251.
    exec(fmt::format("INSERT INTO statistics_streams(account,stream_id,next_sequence) VALUES ('{}','{}',{})",
                     identity.identity, kStream, n + 1));
    std::string sql = "BEGIN;";
    for (int i = 1; i <= n; ++i)
      sql += fmt::format("INSERT INTO statistics_outbox VALUES ('{}',{},'2024-05-01T08:30:00+00:00',2,1000,1,0);",
                         identity.identity, i);
    exec(sql + "COMMIT;");
  }

  static constexpr std::string_view kStream = "6f1c2e9a-3b4d-4c5e-8f70-1a2b3c4d5e6f";
  test::TempDir root;
  test::ScopedEnv env;
  auth::CachedIdentity identity;
  std::optional<history::HistoryStore> store;
};

// Acknowledges every upload up to its last sequence with a snapshot of growing version; GET of the
// snapshot answers the current one. Records the instants (paused time) of each request.
class AccountStandIn {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::string body;
    rt::Clock::duration at;
  };

  // `answer(n)` for the n-th upload (from 1): 0 acknowledges, any other value is that status.
  void install(test::HttpServer& server, rt::Clock::time_point start, std::function<int(int)> answer = {}) {
    server.set_handler(handler(start, std::move(answer)));
  }
  // The handler keeps a pointer to this object, which must outlive every request the server may
  // still pass to it.
  test::Handler handler(rt::Clock::time_point start, std::function<int(int)> answer = {}) {
    return [this, start, answer](const test::RecordedRequest& r) {
      std::lock_guard lock(m_);
      seen_.push_back({r.method, r.target, r.body, rt::Clock::now() - start});
      // The version rises with each snapshot request as well as each acknowledged upload, so the
      // first answer has version 1.
      if (r.target == "/v1/account-statistics") return test::Reply::json(200, snapshot_text(++version_));
      if (r.target != "/v1/account-statistics/increments") return test::Reply::json(404, R"({"detail":"no"})");
      // Uploads are counted only when a callback was given.
      const int status = answer ? answer(++uploads_) : 0;
      if (status != 0) return test::Reply::json(static_cast<std::uint16_t>(status), R"({"detail":"refused"})");
      const auto body = json::parse(r.body);
      // The body must carry at least one increment; for sequences 1 to 100 the answer acknowledges
      // 100.
      const auto last = body["increments"].back()["sequence"].get<std::uint64_t>();
      return test::Reply::json(200, fmt::format(R"({{"acknowledged_sequence":{},"statistics":{}}})", last,
                                                snapshot_text(++version_)));
    };
  }
  std::vector<Seen> of(std::string_view target) const {
    std::lock_guard lock(m_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.target == target) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<Seen> seen_;
  int uploads_ = 0;
  std::uint64_t version_ = 0;
};

}  // namespace parlino::account::statistics::test_support
