// Median times of the permit manager's key-press step and of the strict permit read, each beside a
// raw baseline measured in the same run: prepare_session with a warm permit and cold (baseline: a
// lock and a UUID v4, the least a cold start does), and reading a permit (baseline: nlohmann's
// plain parse of the same text). Counters: "median_us", "baseline_us", "ratio".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "asr/lease/lease_manager.h"
#include "auth/session_manager.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "platform/sim/secret_store.h"
#include "support/http_server.h"

namespace parlino::asr::lease {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 2001 is odd, so index 2001 / 2 = 1000 is the exact middle of the sorted samples. The warm run
// takes 2001 / 4 = 500 samples, where index 250 is the upper of the two middle values.
constexpr int kSamples = 2001;

// Takes a copy because nth_element reorders its input, and needs at least one sample: on an empty
// vector the index would be out of range.
double median_us(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// Uses the real steady clock, since the service's runtime clock is paused and would show no time
// passing. The call of `f` is part of the figure, for our step and for its baseline alike.
template <class F>
double time_us(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& baseline) {
  const double m = median_us(ours);
  const double b = median_us(baseline);
  state.counters["median_us"] = m;
  state.counters["baseline_us"] = b;
  // A baseline step can be shorter than one clock tick and give a median of 0; the ratio is then
  // reported as 0 instead of dividing by it.
  state.counters["ratio"] = b > 0 ? m / b : 0;
}

// The session id is used twice, in its own field and in the endpoint path. Dates and lifetime
// agree on the gap between start and active life: one minute in the dates, 660000 - 600000 = 60000
// ms in the lifetime. Doubled braces are fmt's escape for literal ones.
std::string permit_text(const std::string& task_id, std::uint16_t port) {
  const std::string session_id = Uuid::new_v4().to_string();
  return fmt::format(
      R"({{"protocol":"parlino.voice.v1","session_id":"{0}","task_id":"{1}",)"
      R"("endpoint":"ws://127.0.0.1:{2}/v1/voice/sessions/{0}/stream","credential":"{3}",)"
      R"("expires_at":"2099-01-01T00:00:00Z","active_not_after":"2099-01-01T00:01:00Z",)"
      R"("lifetime":{{"start_remaining_ms":600000,"active_remaining_ms":660000}},"max_session_seconds":300,)"
      R"("recovery":{{"minimum_seconds":5,"duration_multiplier":1,"overhead_seconds":2,"cleanup_timeout_seconds":1.5}},)"
      R"("audio_flow":{{"max_audio_frame_bytes":3212,"max_inflight_samples":1600}},"recovery_v2":true,)"
      R"("cleanup_context":{{"version":1,"max_payload_bytes":4096}}}})",
      session_id, task_id, port, std::string(40, 'c'));
}

// A signed-in account against a loopback service that issues permits, on paused time.
struct Service {
  // With auto_advance off, runtime time moves only through rt::advance, so a warm permit does not
  // age however long the samples take.
  Service() : runtime(rt::Options{.start_paused = true, .auto_advance = false}), current(runtime) {
    server.set_handler([this](const test::RecordedRequest& r) {
      if (r.target != "/v1/voice/permits") return test::Reply::json(200, "{}");
      return test::Reply::json(200, permit_text(nlohmann::json::parse(r.body).at("task_id"), server.port()));
    });
    session.emplace(auth::SessionManager::create_with_service(
        "parlino.bench", {.store = std::make_shared<platform::sim::SimSecretStore>()}));
    auth = session->connect(server.base_url()).value();
    const auto now = parlino::wall_now();
    auto installed = runtime.block_on(session->install_tokens(
        auth::TokenResponse{"access", now + 1h, "refresh", now + 24h}, "device-bench", std::string(64, 'a')));
    if (!installed) throw std::runtime_error(installed.error().report());
    leases.emplace(LeaseManager::create(*session, auth));
  }
  // The prewarm task is stopped and the runtime shut down while the server and the session still
  // exist, because the request handler reads this object through `this`.
  ~Service() {
    leases->stop_prewarm();
    leases.reset();
    auth.reset();
    runtime.shutdown();
  }

  // Declared first so that it is destroyed last, after the session, the account and the permit
  // manager that were set up on it.
  rt::Runtime runtime;
  rt::CurrentRuntime current;
  test::HttpServer server;
  std::optional<auth::SessionManager> session;
  std::shared_ptr<auth::AuthManager> auth;
  std::optional<LeaseManager> leases;
};

// The mutex is never contended, so this is the lowest cost of a lock. DoNotOptimize keeps the
// compiler from dropping the unused UUID string.
void baseline_cold(std::vector<double>& out) {
  std::mutex m;
  for (int i = 0; i < kSamples; ++i)
    out.push_back(time_us([&] {
      std::lock_guard lock(m);
      benchmark::DoNotOptimize(Uuid::new_v4().to_string());
    }));
}

void PrepareSessionCold(benchmark::State& state) {
  Service service;
  const std::uint64_t revision = service.auth->account_revision();
  std::vector<double> ours, baseline;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      // Lives outside the timed closure, so destroying the start is not counted in the sample.
      std::optional<Result<VoiceSessionStart>> start;
      ours.push_back(time_us([&] { start.emplace(service.leases->prepare_session(revision)); }));
      if (!*start || (*start)->has_prepared_permit()) state.SkipWithError("not a cold start");
    }
    baseline_cold(baseline);
  }
  report(state, ours, baseline);
}

void PrepareSessionWarm(benchmark::State& state) {
  Service service;
  const std::uint64_t revision = service.auth->account_revision();
  service.leases->start_prewarm();
  std::vector<double> ours, baseline;
  for (auto _ : state) {
    // A quarter of the samples, as each one needs a fresh permit fetched over loopback before it
    // can be timed.
    for (int i = 0; i < kSamples / 4; ++i) {
      service.runtime.block_on(rt::advance(0s));  // the prewarm task refills the slot
      std::optional<Result<VoiceSessionStart>> start;
      ours.push_back(time_us([&] { start.emplace(service.leases->prepare_session(revision)); }));
      // A start without a permit would mix cold times into the warm median, so the run ends here
      // without reporting.
      if (!*start || !(*start)->has_prepared_permit()) {
        state.SkipWithError("not a warm start");
        return;
      }
      (void)(*start)->take_permit(revision);  // claimed: dropping it revokes nothing
    }
    baseline_cold(baseline);
  }
  report(state, ours, baseline);
}

void StrictPermitRead(benchmark::State& state) {
  // Built once, before the loop, so that neither UUID generation nor formatting enters the
  // samples.
  const std::string text = permit_text(Uuid::new_v4().to_string(), 443);
  std::vector<double> ours, baseline;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      ours.push_back(time_us([&] { benchmark::DoNotOptimize(decode_json<AsrLease>(text)); }));
      baseline.push_back(time_us([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); }));
    }
  }
  report(state, ours, baseline);
}

// One iteration for each benchmark, because the sampling loop is inside the body. More would
// repeat the whole batch; the results are the counters, while the library's own time covers the
// batch.
BENCHMARK(PrepareSessionWarm)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(PrepareSessionCold)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(StrictPermitRead)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parlino::asr::lease
