// 100 hands-free dictations of 3 s of audio through the application on the simulated platform
// against the scripted development service in-process. The audio is played as a live microphone's
// (see `speak_live`), so at the stop the client holds only what a real-time capture would leave it.
// Ours: the client-added latency from the stopping press to the paste shortcut posted to the
// focused field, minus the service's own delay (the client's end of the audio in to the final out).
// Baseline: one durable SQLite transaction (WAL, synchronous=FULL) of the final's commit's shape in
// the same data root: the staged row updated with the texts, an output version and a commit record
// inserted. It is the least the commit before the paste costs; it is taken after each dictation once
// the application has settled, on a connection kept open as the store's pool keeps its own. Its 99th
// percentile shows how far the disk's flushes stall here.
// Counters: "median_ms", "p99_ms", "baseline_median_ms", "baseline_p99_ms", "median_ratio",
// "p99_ratio", "peak_rss_mb" (the whole process, the service included). A lost dictation prints
// "LOST:" with the step it was lost at, and the labels of the latest dictation report (how it ended:
// its outcome, delivery method and reason), and fails the run. The stages the dictations' performance
// reports time are printed first, then our figure's two parts, as its breakdown.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>

#include "asr/parlino/protocol.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "diagnostics/capsule_timing.h"
#include "e2e/sim_app.h"
#include "platform/sim/audio.h"
#include "session/voice_finish.h"

namespace parlino::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDictations = 100;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The client-added latency of one dictation in its two parts: from the stop to the client's end of
// the audio in at the service, and from the service's final out to the paste.
struct Latency {
  double to_end = 0;
  double from_final = 0;
  double total() const { return to_end + from_final; }
};

class BenchApp final : public SimAppTest {
 public:
  BenchApp() {
    env.set("PARLINO_CONFIG", (std::filesystem::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string());
  }
  void TestBody() override {}

  void open() {
    // The keyboard's clock is the real one, as a desktop's is: a test thread held up between two key
    // events then makes a longer press, where a clock moved only by the test would jump, and the tap
    // would take the jump for a stalled machine and let the held key go.
    keys->use_clock([] { return std::chrono::steady_clock::now(); });
    sign_in();
    launch();
  }

  // The client's parts of one dictation, or what went wrong.
  // The previous recording's row goes once its audio is archived, which can come after its paste.
  bool settled() { return eventually([&] { return count("SELECT COUNT(*) FROM pending_recordings") == 0; }, 30s); }

  std::expected<Latency, std::string> dictate(const std::vector<std::int16_t>& pcm) {
    const int pasted = target.pastes.load();
    target.edit(u"", 0, 0);
    const Microphone microphone{host->last_stream(), host->last_stream() ? host->last_stream()->play_calls() : 0};
    // Until then a pending row is not this dictation's start.
    if (!settled()) return std::unexpected("the previous recording was not settled within 30 s");
    // A tap during the previous finish is refused: tap again then, and only then. The recording's row
    // is written at the tap's confirmation, on the blocking pool, which a loaded machine can hold up
    // for a second: a tap taken for refused because its row had not come yet would be a second tap,
    // which stops the recording.
    bool started_recording = false;
    for (const auto until = Clock::now() + 30s; !started_recording; std::this_thread::sleep_for(100ms)) {
      if (Clock::now() >= until) return std::unexpected("every tap was refused for 30 s");
      log::Capture answers(fmt::format("off,{}=info", session::kTarget));
      tap();
      const auto answer = tap_answer(answers);
      if (!answer) return std::unexpected("a tap neither started a recording nor was refused within 30 s");
      started_recording = *answer;
    }
    if (!eventually([&] { return count("SELECT COUNT(*) FROM pending_recordings") == 1; }, 30s))
      return std::unexpected("the started recording's row did not come within 30 s");
    const auto started = Clock::now();
    if (auto spoken = speak_live(pcm, microphone); !spoken) return std::unexpected(spoken.error());
    std::this_thread::sleep_until(started + 350ms);  // past the stop guard of a second tap
    const auto stop = Clock::now();
    tap();
    if (!eventually([&] { return target.pastes.load() > pasted; }, 60s, 100us))
      return std::unexpected("it was not pasted within 60 s");
    const auto end = service.speech().end_times();
    if (!end || end->end_in < stop) return std::unexpected("the service did not see its end of the audio");
    return Latency{ms(end->end_in - stop), ms(target.pasted_at.load() - end->final_out)};
  }

  // What the application made of a tap, from its log: true when it started a hands-free recording,
  // false when it refused the tap (while a finish runs, or dropped from a stale queue) or cancelled
  // what it began; none when it said neither within 30 s.
  static std::optional<bool> tap_answer(const log::Capture& answers) {
    std::optional<bool> answer;
    eventually([&] {
      for (const auto& e : answers.events()) {
        if (e.message == "short tap confirmed; starting hands-free recording") answer = true;
        const auto* event = e.field("keyboard_event");
        const auto* outcome = e.field("keyboard_outcome");
        const bool refused = e.message == "shortcut input reached the session controller" && event && outcome &&
                             event->to_string() == "voice_down" &&
                             (outcome->to_string() == "ignored" || outcome->to_string() == "rejected");
        if (refused || e.message == "shortcut input dropped from a stale queue" ||
            e.message == "recording cancellation requested")
          answer = false;
        if (answer) return true;
      }
      return false;
    }, 30s);
    return answer;
  }

  // The microphone stream before a dictation's start, and how often it had been played.
  struct Microphone {
    std::shared_ptr<platform::sim::SimStreamState> stream;
    int plays = 0;
  };

  // Plays `pcm` as a live microphone would, in 20 ms buffers, without spending its wall time: the
  // next buffer comes once the service has taken in every whole frame of the audio played so far (a
  // client keeping up with a real-time capture has sent it by then), or one buffer's duration after
  // the last at the latest, so audio the client holds back is paced in real time. The prepared
  // stream is kept between recordings, and the last one's pause may still be on its way when this
  // recording's row appears: the audio goes to the stream once this recording has played it.
  std::expected<void, std::string> speak_live(const std::vector<std::int16_t>& pcm, const Microphone& before) {
    constexpr std::size_t kBuffer = 320;
    constexpr std::size_t kFrame = asr::parlino::kMaxFrameSamples;
    const bool played = eventually([&] {
      auto stream = host->last_stream();
      return stream && stream->playing() && (stream != before.stream || stream->play_calls() > before.plays);
    });
    if (!played) return std::unexpected("the microphone was not played within 30 s");
    auto stream = host->last_stream();
    const std::uint64_t heard = service.samples_heard();
    for (std::size_t at = 0; at < pcm.size(); at += kBuffer) {
      const auto fed = Clock::now();
      const auto end = std::min(pcm.size(), at + kBuffer);
      if (!stream->feed(std::span<const std::int16_t>(pcm.data() + at, end - at)))
        return std::unexpected(fmt::format("the microphone stopped taking audio after {} of {} samples", at, pcm.size()));
      const std::uint64_t whole_frames = end / kFrame * kFrame;
      while (service.samples_heard() - heard < whole_frames && Clock::now() < fed + 20ms)
        std::this_thread::sleep_for(50us);
    }
    return {};
  }

  // One durable transaction in a file of the data root, once the application is quiet; none when
  // it did not settle or a statement failed.
  std::optional<double> raw_commit_ms(std::int64_t i) {
    if (!settled()) return std::nullopt;
    if (!baseline_) {
      auto opened = sqlite::Connection::open(root.path() / "baseline.db");
      if (!opened || !opened->execute(
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                         "CREATE TABLE IF NOT EXISTS h (id INTEGER PRIMARY KEY, session_id TEXT UNIQUE, raw_text TEXT, "
                         "clean_text TEXT, status TEXT, revision INTEGER); "
                         "CREATE TABLE IF NOT EXISTS v (history_id INTEGER, task_id TEXT, raw_text TEXT, text TEXT, "
                         "PRIMARY KEY (history_id, task_id)); "
                         "CREATE TABLE IF NOT EXISTS c (history_id INTEGER, task_id TEXT, fingerprint BLOB, "
                         "PRIMARY KEY (history_id, task_id))"))
        return std::nullopt;
      baseline_.emplace(std::move(*opened));
    }
    auto run = [&](const char* sql, auto&&... values) {
      auto statement = baseline_->prepare(sql);
      return statement && statement->bind_all(values...) && statement->run();
    };
    const std::string session = fmt::format("session-{}", i), task = fmt::format("task-{}", i);
    const std::string text = "hello from the speech service";
    const std::vector<std::uint8_t> fingerprint(32, 7);
    if (!run("INSERT INTO h (id, session_id, status, revision) VALUES (?1, ?2, 'processing', 0)", i, session))
      return std::nullopt;
    const auto start = Clock::now();
    auto transaction = sqlite::Transaction::immediate(*baseline_);
    if (!transaction ||
        !run("UPDATE h SET raw_text=?2, clean_text=?2, status='completed', revision=revision+1 WHERE id=?1", i, text) ||
        !run("INSERT INTO v (history_id, task_id, raw_text, text) VALUES (?1, ?2, ?3, ?3)", i, task, text) ||
        !run("INSERT INTO c (history_id, task_id, fingerprint) VALUES (?1, ?2, ?3)", i, task,
             std::span<const std::uint8_t>(fingerprint)) ||
        !transaction->commit())
      return std::nullopt;
    return ms(Clock::now() - start);
  }

 private:
  std::optional<sqlite::Connection> baseline_;

  int count(const char* sql) {
    auto connection = store->connect();
    if (!connection) return -1;
    auto query = connection->prepare(sql);
    if (!query || !query->step().value_or(false)) return -1;
    return static_cast<int>(query->int64(0).value_or(-1));
  }
};

void print_times(std::string_view name, const std::vector<double>& values) {
  fmt::print("{:<36} median {:9.2f} ms   p99 {:9.2f} ms   n={}\n", name, quantile(values, 0.5), quantile(values, 0.99),
             values.size());
}

// The median and 99th percentile of every stage the dictations' performance reports time, printed
// as the breakdown of our figure.
void print_stage_times(const log::Capture& capture) {
  std::map<std::string, std::vector<double>> stages;
  for (const auto& event : capture.with_message("session performance"))
    for (const auto& field : event.fields) {
      if (!field.name.ends_with("_ms")) continue;
      const auto text = field.value.to_string();
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      if (end != text.c_str() && *end == '\0') stages[field.name].push_back(value);
    }
  for (const auto& [name, values] : stages) print_times(name, values);
}

// How the latest reported dictation ended, for a lost one.
void print_last_outcome(const log::Capture& capture) {
  const auto reports = capture.with_message("session performance");
  if (reports.empty()) return;
  for (const auto& field : reports.back().fields)
    if (!field.name.ends_with("_ms")) fmt::print(stderr, "  {} = {}\n", field.name, field.value.to_string());
}

void BM_DictationLatency(benchmark::State& state) {
  for (auto _ : state) {
    log::Capture performance(fmt::format("off,{}=info", diagnostics::kDiagnosticsTarget));
    BenchApp app;
    app.open();
    const auto pcm = tone(3.0);
    std::vector<double> ours;
    std::vector<double> to_end;
    std::vector<double> from_final;
    std::vector<double> baseline;
    for (int n = 1; n <= kDictations; ++n) {
      auto latency = app.dictate(pcm);
      if (!latency) {
        fmt::print(stderr, "LOST: dictation {} of {}: {}\n", n, kDictations, latency.error());
        print_last_outcome(performance);
        state.SkipWithError(fmt::format("dictation {}: {}", n, latency.error()).c_str());
        return;
      }
      ours.push_back(latency->total());
      to_end.push_back(latency->to_end);
      from_final.push_back(latency->from_final);
      auto raw = app.raw_commit_ms(n);
      if (!raw) {
        state.SkipWithError(fmt::format("the baseline transaction after dictation {} failed", n).c_str());
        return;
      }
      baseline.push_back(*raw);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    print_stage_times(performance);
    print_times("stop to the end of the audio in", to_end);
    print_times("final out to the paste", from_final);
    state.counters["median_ms"] = quantile(ours, 0.5);
    state.counters["p99_ms"] = quantile(ours, 0.99);
    state.counters["baseline_median_ms"] = quantile(baseline, 0.5);
    state.counters["baseline_p99_ms"] = quantile(baseline, 0.99);
    state.counters["median_ratio"] = quantile(ours, 0.5) / quantile(baseline, 0.5);
    state.counters["p99_ratio"] = quantile(ours, 0.99) / quantile(baseline, 0.99);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
}
BENCHMARK(BM_DictationLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::e2e
