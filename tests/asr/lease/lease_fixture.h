// A signed-in account on paused time (driven by the test with rt::advance) or on the runtime the
// options describe, its request layer pointed at a loopback account service that issues permits for
// the task ids it is asked for, and a permit manager whose wall clock follows the runtime's clock.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "asr/lease/lease_manager.h"
#include "auth/session_fixture.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"

namespace parlino::asr::lease::test_support {

using namespace std::chrono_literals;
using nlohmann::json;

inline std::string field(const log::Event& event, std::string_view name) {
  const log::FieldValue* value = event.field(name);
  return value ? value->to_string() : "<absent>";
}

class LeaseTest : public auth::test_support::SessionTest {
 protected:
  explicit LeaseTest(bool auto_advance = false)
      : LeaseTest(rt::Options{.start_paused = true, .auto_advance = auto_advance}) {}
  explicit LeaseTest(rt::Options options) : SessionTest(options) {
    server.set_handler([this](const test::RecordedRequest& r) { return answer(r); });
    open();
    sign_in();
    leases.emplace(LeaseManager::create(*session, manager, LeaseOptions{.wall_clock = [this] { return wall_now(); }}));
    revision = manager->account_revision();
  }
  // The handler reads this fixture's members: no task may reach the service once they are gone.
  ~LeaseTest() override {
    if (leases) leases->stop_prewarm();
    runtime->shutdown();
    server.reset_handler();
  }

  // A valid permit for the task, its start life given as a lifetime in milliseconds.
  json permit_for(const std::string& task_id, std::uint64_t start_ms = 60000, std::uint64_t active_ms = 120000) const {
    const std::string session_id = Uuid::new_v4().to_string();
    return json{{"protocol", "parlino.voice.v1"},
                {"session_id", session_id},
                {"task_id", task_id},
                {"endpoint", fmt::format("ws://127.0.0.1:{}/v1/voice/sessions/{}/stream", server.port(), session_id)},
                {"credential", std::string(32, 'c')},
                {"expires_at", format_rfc3339(wall_now() + std::chrono::milliseconds(start_ms))},
                {"active_not_after", format_rfc3339(wall_now() + std::chrono::milliseconds(active_ms))},
                {"lifetime", {{"start_remaining_ms", start_ms}, {"active_remaining_ms", active_ms}}},
                {"max_session_seconds", 300},
                {"recovery",
                 {{"minimum_seconds", 5}, {"duration_multiplier", 1}, {"overhead_seconds", 2}, {"cleanup_timeout_seconds", 1.5}}}};
  }

  // The account service: permits for the asked task id (shaped by `shape`), "{}" for the rest.
  test::Reply answer(const test::RecordedRequest& r) {
    std::lock_guard lock(m);
    arrivals.push_back({r.method + " " + r.target, rt::Clock::now()});
    if (r.method == "POST" && r.target == "/v1/voice/permits") {
      if (!permit_failures.empty()) {
        test::Reply failure = permit_failures.front();
        permit_failures.erase(permit_failures.begin());
        return failure;
      }
      json permit = permit_for(json::parse(r.body).at("task_id"), start_ms, start_ms + 60000);
      if (shape) shape(permit);
      return test::Reply::json(200, permit.dump());
    }
    if (r.method == "DELETE" && !delete_failures.empty()) {
      test::Reply failure = delete_failures.front();
      delete_failures.erase(delete_failures.begin());
      return failure;
    }
    return test::Reply::json(200, "{}");
  }

  std::vector<test::RecordedRequest> requests_of(std::string_view method) const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

  void advance(rt::Clock::duration d) { run(rt::advance(d)); }

  std::mutex m;
  struct Arrival {
    std::string what;
    rt::Clock::time_point at;
  };
  std::vector<Arrival> arrivals;
  std::vector<test::Reply> permit_failures;
  std::vector<test::Reply> delete_failures;
  std::uint64_t start_ms = 60000;
  std::function<void(json&)> shape;
  std::optional<LeaseManager> leases;
  std::uint64_t revision = 0;
};

}  // namespace parlino::asr::lease::test_support
