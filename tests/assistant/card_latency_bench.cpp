// Median time from a streamed answer chunk leaving the loopback account service to its delta event
// reaching the answer card (request layer, line reader, parse, apply, emit), beside the same
// chunks' arrival at a plain libcurl client of the same server, measured in the same run.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "assistant/assistant_fixture.h"

namespace parlino::assistant {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::size_t kChunks = 150;
constexpr int kRounds = 3;
constexpr auto kPause = std::chrono::milliseconds(6);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Send instants of one reply's chunks, written by the server's thread.
struct SendTimes {
  std::vector<std::atomic<std::int64_t>> at = std::vector<std::atomic<std::int64_t>>(kChunks);
  void mark(std::size_t i) { at[i] = Clock::now().time_since_epoch().count(); }
  Clock::time_point get(std::size_t i) const { return Clock::time_point(Clock::duration(at[i].load())); }
};

// `kChunks` delta lines, one per chunk, then the done line.
parlino::test::Reply streamed(const std::shared_ptr<SendTimes>& times) {
  parlino::test::Reply reply;
  reply.status = 200;
  reply.end = parlino::test::BodyEnd::Chunked;
  for (std::size_t i = 0; i < kChunks; ++i)
    reply.chunks.emplace_back(kPause, i == 0 ? "data: {\"delta\":\"word \",\"delivery\":\"reply\"}\n"
                                             : "data: {\"delta\":\"word \"}\n");
  reply.chunks.emplace_back(kPause, "data: {\"done\":true}\n");
  reply.before_chunk = [times](std::size_t i) {
    if (i < kChunks) times->mark(i);
  };
  return reply;
}

class CardBench final : public test_support::AssistantTest {
 public:
  void TestBody() override {}

  // Every chunk's latency to its card event, in microseconds; empty when the answer failed.
  std::vector<double> ours() {
    auto times = std::make_shared<SendTimes>();
    {
      std::lock_guard lock(m);
      respond = [times](const parlino::test::RecordedRequest&) { return streamed(times); };
    }
    std::size_t seen = events(kCardDeltaEvent).size();
    ask("how long does a word take?");
    std::vector<double> out;
    for (std::size_t i = 0; i < kChunks; ++i) {
      for (;;) {
        const auto all = shell_thread.shell().events();
        std::size_t deltas = 0;
        for (const auto& e : all) deltas += e.event == kCardDeltaEvent;
        if (deltas > seen + i) break;
        if (!shell_thread.shell().wait_for_events(all.size() + 1, 10s)) return {};
      }
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - times->get(i)).count());
    }
    if (!wait_status("done")) return {};
    return out;
  }

  // The same chunks read by a plain libcurl client: each line's arrival after its send.
  std::vector<double> raw() {
    auto times = std::make_shared<SendTimes>();
    {
      std::lock_guard lock(m);
      respond = [times](const parlino::test::RecordedRequest&) { return streamed(times); };
    }
    struct Sink {
      SendTimes* times;
      std::size_t lines = 0;
      std::vector<double> out;
    } sink{times.get(), 0, {}};
    auto write = +[](char* data, std::size_t, std::size_t n, void* user) -> std::size_t {
      auto* s = static_cast<Sink*>(user);
      const auto now = Clock::now();
      for (std::size_t k = 0; k < n; ++k)
        if (data[k] == '\n' && s->lines < kChunks)
          s->out.push_back(std::chrono::duration<double, std::micro>(now - s->times->get(s->lines++)).count());
      return n;
    };
    CURL* curl = curl_easy_init();
    const std::string url = server.base_url() + std::string(kRespondPath);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || sink.out.size() != kChunks) return {};
    return sink.out;
  }
};

void ChunkToCardEvent(benchmark::State& state) {
  CardBench bench;
  std::vector<double> ours;
  std::vector<double> raw;
  for (auto _ : state)
    for (int round = 0; round < kRounds; ++round) {
      auto a = bench.ours();
      auto b = bench.raw();
      if (a.empty() || b.empty()) {
        state.SkipWithError("an answer did not stream through");
        return;
      }
      ours.insert(ours.end(), a.begin(), a.end());
      raw.insert(raw.end(), b.begin(), b.end());
    }
  const double a = median(ours);
  const double b = median(raw);
  std::printf("chunk sent to card delta event: %.1f us (median of %zu chunks)\n", a, ours.size());
  std::printf("chunk sent to plain libcurl read: %.1f us (median of %zu chunks)\n", b, raw.size());
  std::printf("ratio: %.2fx\n", a / b);
  state.counters["ours_us"] = a;
  state.counters["raw_us"] = b;
  state.counters["ratio"] = a / b;
}

}  // namespace
}  // namespace parlino::assistant

BENCHMARK(parlino::assistant::ChunkToCardEvent)->Iterations(1)->Unit(benchmark::kMillisecond);
