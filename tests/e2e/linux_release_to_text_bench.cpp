// Release of the stopping tap to the text in the field, as a person meets it: the built application
// on the private desktop of e2e/linux_desktop.h (Xvfb managed by openbox, PulseAudio's pipe source
// playing the spoken phrase, the development service as a child), signed in through its gate,
// dictating hands-free into the GTK test program's focused entry. Each dictation is started by a
// tap of the shortcut on the server's keyboard, hears the phrase, and is stopped by a second tap;
// ours runs from that tap's release to the entry's change that made it hold the cleaned phrase
// (the GTK program answers from its signal handler), minus the service's own time from the
// client's end of the audio in to the final out, which the service prints with each final.
// Baseline, in the same run: one bare AT-SPI read of the same entry's text and caret.
// Printed: the median and p90 of ours, the service's share and the baseline, the ratio, and where
// the time goes: each line of the application's log, by the median time from the release at which
// it was written (its first occurrence in each dictation, at the log's millisecond resolution).
// The slowest dictation's own lines follow, to show where a tail comes from.
// Counters: "median_ms", "p90_ms", "service_median_ms", "bare_read_median_ms", "median_ratio".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>

#include "e2e/linux_desktop.h"
#include "support/bare_text_read.h"

namespace parlino::e2e::linux_desktop {
namespace {

constexpr int kDictations = 30;

class Desktop : public LinuxDesktopTest {
 public:
  void TestBody() override {}
  using LinuxDesktopTest::SetUp;
  using LinuxDesktopTest::TearDown;
  using LinuxDesktopTest::shortcut;
  using LinuxDesktopTest::sign_in_through_the_gate;
  using LinuxDesktopTest::start_application;
  using LinuxDesktopTest::target_focused;
  bool ready() const { return desktop && pulse && keyring && service && speech; }
  test::AccessibilityDesktop& screen() { return *desktop; }
  fs::path pipe() const { return pulse->pipe(); }
  const std::vector<std::int16_t>& phrase() const { return *speech; }
  // The service's own time of its latest final, from what it printed.
  std::optional<double> service_share() {
    service->read_pending(1 << 20);
    static const std::regex final_line(R"(final of task \S+ \(\d+ samples, ([0-9.]+) ms after the end\))");
    const std::string& out = service->output();
    std::optional<double> last;
    for (std::sregex_iterator it(out.begin(), out.end(), final_line), end; it != end; ++it)
      last = std::stod((*it)[1].str());
    return last;
  }
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Milliseconds into the UTC day.
double day_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  return ms(since - std::chrono::floor<std::chrono::days>(since));
}

// Each log line written from `offset` on, as (milliseconds into the UTC day, "target: message"):
// the line's text up to its first field.
std::vector<std::pair<double, std::string>> timed_lines(const std::string& log, std::size_t offset) {
  static const std::regex line(R"(^\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d)\.(\d{3})Z\s+\w+ (.*)$)");
  std::vector<std::pair<double, std::string>> out;
  std::istringstream in(log.substr(std::min(offset, log.size())));
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    const double at = ((std::stod(m[1]) * 60 + std::stod(m[2])) * 60 + std::stod(m[3])) * 1000 + std::stod(m[4]);
    std::string what = m[5];
    // Up to the first " name=value" field.
    static const std::regex field(R"( [A-Za-z_][A-Za-z0-9_.]*=)");
    if (std::smatch f; std::regex_search(what, f, field)) what = what.substr(0, f.position(0));
    out.emplace_back(at, std::move(what));
  }
  return out;
}

void BM_ReleaseToText(benchmark::State& state) {
  Desktop d;
  d.SetUp();
  std::string why_not;
  if (!d.ready() || !d.screen().start_window_manager(why_not)) {
    state.SkipWithError(("no private desktop: " + why_not).c_str());
    return;
  }
  const std::string display = d.screen().display();
  const KeyCode right_alt = keycode(display, "RALT");
  std::vector<double> ours, service, bare;
  // Per log line: its offsets from the release, one per dictation that wrote it.
  std::map<std::string, std::vector<double>> timeline;
  // The slowest dictation's own offsets.
  std::map<std::string, double> slowest;
  double slowest_ms = 0;
  for (auto _ : state) {
    PipeFeeder feeder(d.pipe());
    auto app = d.start_application();
    if (!app || !app->started()) {
      state.SkipWithError("the application did not start");
      return;
    }
    d.sign_in_through_the_gate(*app, false);
    if (::testing::Test::HasFatalFailure()) {
      std::fprintf(stderr, "%s\n", last_lines(app->log()).c_str());
      state.SkipWithError("the application did not sign in");
      return;
    }
    auto editor = test::GtkTarget::start(d.screen(), {}, why_not);
    if (!editor || !editor->command("clear") || !editor->command("move 420 260") || !editor->command("front 1") ||
        !d.target_focused()) {
      state.SkipWithError(("the GTK entry did not take the focus: " + why_not).c_str());
      return;
    }
    auto reader = test::BareTextRead::find(d.screen().accessibility_bus(), editor->pid());
    if (!reader) {
      state.SkipWithError("the GTK entry is not on the accessibility bus");
      return;
    }
    for (int n = 1; n <= kDictations; ++n) {
      const auto lost = [&](const std::string& why) {
        std::fprintf(stderr, "LOST: dictation %d of %d: %s\n%s\n", n, kDictations, why.c_str(),
                     last_lines(app->log()).c_str());
        state.SkipWithError(("dictation " + std::to_string(n) + ": " + why).c_str());
      };
      if (!editor->command("clear")) return lost("the entry was not emptied");
      if (!d.shortcut(*app, {{right_alt, true}, {right_alt, false}}, "starting hands-free recording"))
        return lost("the recording did not start");
      feeder.play(d.phrase());
      feeder.play(std::vector<std::int16_t>(16000 * 3 / 10));
      if (!within(30s, [&] { return feeder.played(); })) return lost("the pipe source took no audio");
      std::this_thread::sleep_for(300ms);  // the silence after the phrase reaches the capture
      const auto from = app->log().size();
      auto text = std::async(std::launch::async, [&] { return editor->await_entry_text(30s, kCleanText.size()); });
      if (!keys(display, {{right_alt, true}})) return lost("the stopping press was not sent");
      std::this_thread::sleep_for(40ms);
      if (!keys(display, {{right_alt, false}})) return lost("the stopping release was not sent");
      const auto released = Clock::now();
      const double released_ms = day_ms(std::chrono::system_clock::now());
      const auto shown = text.get();
      const auto visible = Clock::now();
      if (shown != kCleanText) return lost("the entry shows \"" + shown.value_or("") + "\"");
      const auto share = d.service_share();
      if (!share) return lost("the service printed no final");
      ours.push_back(ms(visible - released) - *share);
      service.push_back(*share);
      // The finish has ended once the dictation's report is written.
      if (!within(30s, [&] { return app->log().find("session performance", from) != std::string::npos; }))
        return lost("the dictation did not report its end");
      std::map<std::string, double> first;
      for (const auto& [at, what] : timed_lines(app->log(), from)) first.try_emplace(what, at - released_ms);
      for (const auto& [what, offset] : first) timeline[what].push_back(offset);
      if (ours.back() > slowest_ms) {
        slowest_ms = ours.back();
        slowest = first;
      }
      const auto start = Clock::now();
      reader->read();
      bare.push_back(ms(Clock::now() - start));
    }
  }
  d.TearDown();

  std::vector<std::pair<double, std::string>> order;
  for (const auto& [what, offsets] : timeline)
    if (offsets.size() * 2 >= ours.size()) order.emplace_back(quantile(offsets, 0.5), what);
  std::sort(order.begin(), order.end());
  std::printf("\nwhere the time goes (median ms from the release; the service's share not subtracted):\n");
  for (const auto& [at, what] : order)
    if (at > -50 && at < quantile(ours, 0.5) + quantile(service, 0.5) + 500) std::printf("%9.0f  %s\n", at, what.c_str());
  std::vector<std::pair<double, std::string>> slow;
  for (const auto& [what, at] : slowest) slow.emplace_back(at, what);
  std::sort(slow.begin(), slow.end());
  std::printf("\nthe slowest dictation (%.1f ms, the service's share out):\n", slowest_ms);
  for (const auto& [at, what] : slow)
    if (at > -50 && at < slowest_ms + quantile(service, 0.5) + 500) std::printf("%9.0f  %s\n", at, what.c_str());
  const double median = quantile(ours, 0.5), base = quantile(bare, 0.5);
  std::printf("\n%-44s %9s %9s\n", "", "median", "p90");
  std::printf("%-44s %9.2f %9.2f ms\n", "release to text, the service's share out", median, quantile(ours, 0.9));
  std::printf("%-44s %9.2f %9.2f ms\n", "the service's share", quantile(service, 0.5), quantile(service, 0.9));
  std::printf("%-44s %9.3f %9.3f ms\n", "bare read of the entry's text and caret", base, quantile(bare, 0.9));
  std::printf("%-44s %9.1fx\n", "ratio", base > 0 ? median / base : 0.0);
  state.counters["median_ms"] = median;
  state.counters["p90_ms"] = quantile(ours, 0.9);
  state.counters["service_median_ms"] = quantile(service, 0.5);
  state.counters["bare_read_median_ms"] = base;
  state.counters["median_ratio"] = base > 0 ? median / base : 0;
}

}  // namespace
}  // namespace parlino::e2e::linux_desktop

BENCHMARK(parlino::e2e::linux_desktop::BM_ReleaseToText)->Iterations(1)->Unit(benchmark::kSecond);
