// 1,000 sequential authorised requests over one pooled loopback connection; reports the median
// time per request (counter "median_us").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "auth/auth_manager.h"
#include "core/runtime.h"
#include "support/http_server.h"

namespace parlino {
namespace {

class StaticSession final : public auth::AccountSession {
 public:
  rt::Task<Result<std::string>> access_token_with_diagnostic(std::optional<auth::VoiceHttpContext>) override {
    co_return std::string("bench-token");
  }
  rt::Task<Result<void>> invalidate_access(std::string, std::uint64_t) override { co_return Result<void>(); }
  rt::Task<Result<std::string>> refresh_access_with_diagnostic(std::optional<auth::VoiceHttpContext>) override {
    co_return std::string("bench-token");
  }
  rt::Task<std::optional<auth::AccessToken>> cached_access() override {
    co_return auth::AccessToken{"bench-token", parlino::wall_now() + std::chrono::hours(1)};
  }
};

constexpr int kRequests = 1000;

rt::Task<std::vector<double>> timed_requests(std::shared_ptr<auth::AuthManager> manager) {
  std::vector<double> micros;
  micros.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto result = co_await manager->get_authorized_at_revision("/v1/productivity", 0);
    if (!result) throw std::runtime_error(result.error().report());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  co_return micros;
}

void PooledAuthorisedRequests(benchmark::State& state) {
  rt::Runtime runtime;
  rt::CurrentRuntime current(runtime);
  test::HttpServer server;
  server.set_handler([](const test::RecordedRequest&) { return test::Reply::json(200, R"({"items":[]})"); });
  auto manager = auth::AuthManager::create(server.base_url(), std::make_shared<StaticSession>());
  if (!manager) {
    state.SkipWithError(manager.error().report().c_str());
    return;
  }
  double median = 0;
  for (auto _ : state) {
    std::vector<double> micros = runtime.block_on(timed_requests(*manager));
    std::nth_element(micros.begin(), micros.begin() + kRequests / 2, micros.end());
    median = micros[kRequests / 2];
  }
  state.counters["median_us"] = median;
  state.counters["connections"] = static_cast<double>(server.connection_count());
}
BENCHMARK(PooledAuthorisedRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino
