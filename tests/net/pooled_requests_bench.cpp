// 1,000 sequential authorised requests over one pooled loopback connection against the same number
// of requests from a plain libcurl easy handle (kept-alive connection, same server, same run).
// Counters: median_us (ours), raw_us (libcurl), ratio, and the context switches of the process per
// request in each loop (switches, raw_switches: hand-offs between threads).
#include <curl/curl.h>
#include <sys/resource.h>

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

// A session that answers at once with a fixed token, so that no sign-in or refresh traffic gets
// into the timings.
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
    // The expiry is reckoned anew on each call, so the token always has an hour left.
    co_return auth::AccessToken{"bench-token", parlino::wall_now() + std::chrono::hours(1)};
  }
  rt::Task<void> with_cached_access(std::function<void(const std::optional<auth::AccessToken>&)> use) override {
    // The token is a temporary that lives only for this call, so the callback must not keep a
    // reference to it.
    use(auth::AccessToken{"bench-token", parlino::wall_now() + std::chrono::hours(1)});
    co_return;
  }
};

constexpr int kRounds = 10;
constexpr int kRequestsPerRound = 100;
// 10 rounds of 100 make 1,000 requests in each loop, the number by which the context switches are
// divided.
constexpr int kRequests = kRounds * kRequestsPerRound;

// micros may be a reference because the caller's vector outlives the coroutine: block_on returns
// only when it is done.
rt::Task<void> timed_requests(std::shared_ptr<auth::AuthManager> manager, std::vector<double>& micros) {
  for (int i = 0; i < kRequestsPerRound; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto result = co_await manager->request(auth::AuthorizedCall{auth::kGet, "/v1/productivity"}.at(0));
    // A failed request stops the run, as its time would otherwise count as a sample.
    if (!result) throw std::runtime_error(result.error().report());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
}

// Without a callback libcurl writes the body to standard output. Returning the full size tells it
// that all was taken; any smaller number would abort the transfer.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The baseline: one easy handle reused for every request, as a plain program would.
class RawClient {
 public:
  explicit RawClient(const std::string& url)
      : easy_(curl_easy_init()), headers_(curl_slist_append(nullptr, "Authorization: Bearer bench-token")) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // libcurl keeps a pointer to this list and does not copy it, so the list has to live as long
    // as the handle uses it. The address, by contrast, is copied.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &discard);
    // Keeps libcurl from using signals, which do not go well with a process of several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  }
  ~RawClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  // A copy would free the same handle and list a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void timed_requests(std::vector<double>& micros) {
    for (int i = 0; i < kRequestsPerRound; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (curl_easy_perform(easy_) != CURLE_OK) throw std::runtime_error("raw request failed");
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }

 private:
  CURL* easy_;
  curl_slist* headers_;
};

// Counts voluntary and forced switches of the whole process, so the threads of the test server are
// included in both loops.
double context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// Takes a copy because nth_element reorders it. The vector must not be empty; with 1,000 samples
// the result is the one at index 500, the upper of the two middle ones.
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The two loops alternate in rounds, so that a change in the machine's load reaches both alike.
void PooledAuthorisedRequests(benchmark::State& state) {
  rt::Runtime runtime;
  // Declared after the runtime and therefore destroyed before it.
  rt::CurrentRuntime current(runtime);
  test::HttpServer server;
  server.set_handler([](const test::RecordedRequest&) { return test::Reply::json(200, R"({"items":[]})"); });
  auto manager = auth::AuthManager::create(server.base_url(), std::make_shared<StaticSession>());
  if (!manager) {
    state.SkipWithError(manager.error().report().c_str());
    return;
  }
  RawClient raw_client(server.base_url() + "/v1/productivity");
  std::vector<double> ours, raw;
  double switches = 0, raw_switches = 0;
  for (auto _ : state) {
    ours.clear();
    raw.clear();
    for (int round = 0; round < kRounds; ++round) {
      const double before = context_switches();
      runtime.block_on(timed_requests(*manager, ours));
      // One reading closes the first loop's count and opens the second's, so no switch between
      // them is lost or counted twice.
      const double between = context_switches();
      raw_client.timed_requests(raw);
      switches += between - before;
      raw_switches += context_switches() - between;
    }
  }
  const double ours_us = median(ours), raw_us = median(raw);
  state.counters["median_us"] = ours_us;
  state.counters["raw_us"] = raw_us;
  // Above 1 means that the pooled client is slower than plain libcurl.
  state.counters["ratio"] = ours_us / raw_us;
  state.counters["switches"] = switches / kRequests;
  state.counters["raw_switches"] = raw_switches / kRequests;
  // One kept-alive connection for each of the two clients gives 2; a higher number means that one
  // of them had to reconnect.
  state.counters["connections"] = static_cast<double>(server.connection_count());
}
// A single iteration already holds all 1,000 requests of each loop. The switch totals add up over
// iterations but are divided by the requests of one, so the count has to stay at 1.
BENCHMARK(PooledAuthorisedRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino
