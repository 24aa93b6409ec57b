// 1,000 sequential authorised requests over one pooled loopback connection against the same number
// of requests from a plain libcurl easy handle (kept-alive connection, same server, same run).
// Counters: median_us (ours), raw_us (libcurl), ratio.
#include <curl/curl.h>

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
  rt::Task<void> with_cached_access(std::function<void(const std::optional<auth::AccessToken>&)> use) override {
    use(auth::AccessToken{"bench-token", parlino::wall_now() + std::chrono::hours(1)});
    co_return;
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

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The baseline: one easy handle reused for every request, as a plain program would.
std::vector<double> raw_requests(const std::string& url) {
  std::vector<double> micros;
  micros.reserve(kRequests);
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (int i = 0; i < kRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (curl_easy_perform(easy) != CURLE_OK) throw std::runtime_error("raw request failed");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return micros;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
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
  double ours = 0, raw = 0;
  for (auto _ : state) {
    ours = median(runtime.block_on(timed_requests(*manager)));
    raw = median(raw_requests(server.base_url() + "/v1/productivity"));
  }
  state.counters["median_us"] = ours;
  state.counters["raw_us"] = raw;
  state.counters["ratio"] = ours / raw;
  state.counters["connections"] = static_cast<double>(server.connection_count());
}
BENCHMARK(PooledAuthorisedRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino
