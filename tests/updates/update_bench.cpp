// The desktop updater's costs beside raw work in the same run: a feed check against the update
// host on loopback (ours: request, size limit, parse, signature and phase; raw: the same GET
// through the same HTTP client), in µs per check; and a 256 MiB release (ours: download with the
// running digest, unpacking, sealing and the script's seal check; raw: `sha256sum` of the same
// archive file), in MB/s.
#include <benchmark/benchmark.h>

#include <fstream>

#include "core/runtime.h"
#include "net/http.h"
#include "platform/linux/process_launcher.h"
#include "support/temp_dir.h"
#include "support/update_host.h"
#include "updates/desktop/updater.h"

namespace parlino::updates::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Gives a benchmark its own loopback host, a minimal installed release and a runtime, all within
// one temporary folder.
struct Bench {
  Bench() {
    // The host's CA goes to a file because both the updater and the raw client are told to accept
    // it by path.
    host.write_ca(dir / "ca.pem");
    fs::create_directories(dir / "opt" / "parlino");
    std::ofstream(dir / "opt" / "parlino" / "parlino") << "#!/bin/sh\n";
    std::ofstream(dir / "opt" / "parlino" / "release-info") << "identifier=com.parlino.desktop\n";
  }
  // Each call builds a new updater on the same data folder. With `automatic` the update mode hook
  // is set, and a check is then expected to go on and stage the release; without it the feed
  // benchmark times the check alone.
  std::shared_ptr<DesktopUpdates> make(bool automatic) {
    DesktopSettings settings;
    settings.host = UpdateHost::parse(host.host_setting()).value();
    // The key entry is captured by value, so the callable does not depend on the host when it is
    // called later.
    settings.keyring = [keys = host.signer().key_list_entry()] {
      return update_host::PinnedUpdateKeyring::parse_embedded(keys, "");
    };
    settings.extra_roots = {dir / "ca.pem"};
    settings.executable = dir / "opt" / "parlino" / "parlino";
    settings.data_dir = dir / "data";
    settings.launcher = std::make_shared<platform::linux_desktop::SpawnProcessLauncher>();
    DesktopHooks hooks;
    if (automatic) hooks.update_mode = [] { return Result<std::optional<std::string>>(std::string("automatic")); };
    return DesktopUpdates::make(std::move(settings), std::move(hooks)).value();
  }

  // The order of the members matters: they are destroyed in reverse, so the runtime goes before
  // the host and the folder its tasks may use, and `current` goes before the runtime it refers to.
  test::TempDir dir;
  test::UpdateHostServer host;
  rt::Runtime runtime{rt::Options{.worker_threads = 2}};
  rt::CurrentRuntime current{runtime};
};

void BM_FeedCheck(benchmark::State& state) {
  Bench b;
  test::PublishedRelease release;
  release.sequence = 2100000551;
  release.archive = "x";
  b.host.publish(release);
  auto updates = b.make(false);
  auto client = net::ClientBuilder().add_root_certificates(b.dir / "ca.pem").build().value();
  const std::string url = b.host.origin() + b.host.feed_path();
  // The benchmark loop runs once, so the averaging happens here: 0.1 s for 200 checks gives 0.1 /
  // 200 * 1e6 = 500 µs per check.
  constexpr int kRounds = 200;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i)
      if (!b.runtime.block_on(updates->check_inner())) state.SkipWithError("check failed");
    const double ours = seconds_since(start) / kRounds * 1e6;
    start = Clock::now();
    // The coroutine gets its data as parameters and captures nothing, as captures would live in
    // the closure and not in the coroutine. The client may be a reference because block_on waits
    // for the end.
    for (int i = 0; i < kRounds; ++i)
      b.runtime.block_on([](const net::Client& c, std::string u) -> rt::Task<void> {
        net::Request request;
        request.url = std::move(u);
        request.add_header("Cache-Control", "no-cache");
        auto sent = co_await c.send(std::move(request));
        // The body is read to its end, so the raw time includes the whole transfer.
        if (sent) (void)co_await sent->bytes();
      }(client, url));
    const double raw = seconds_since(start) / kRounds * 1e6;
    state.counters["ours_us_per_check"] = ours;
    state.counters["raw_us_per_get"] = raw;
    // Here the ratio compares times: 750 µs against 500 µs gives 1.5, and lower is better.
    state.counters["ratio"] = ours / raw;
  }
}
BENCHMARK(BM_FeedCheck)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Download256MiB(benchmark::State& state) {
  Bench b;
  auto entries = test::release_entries("2.0.0", 2100000552, b.dir / "started.log");
  std::string payload(256u << 20, '\0');
  // Writes the block number's low eight bits into the first byte of each 4096-byte block, so the
  // blocks are not all alike; the pattern repeats after 256 blocks, or 1 MiB.
  for (std::size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>(i >> 12);
  entries.push_back({"parlino/resources/model.bin", std::move(payload)});
  test::PublishedRelease release;
  release.archive = test::make_zip(entries);
  // Taken from the archive and not from the payload, in units of 10^6 bytes, so both rates below
  // divide the same amount.
  const double megabytes = static_cast<double>(release.archive.size()) / 1e6;
  std::ofstream(b.dir / "archive.zip", std::ios::binary) << release.archive;
  b.host.publish(release);
  platform::linux_desktop::SpawnProcessLauncher launcher;
  for (auto _ : state) {
    // Made before the clock starts, so setting up the updater is not timed.
    auto updates = b.make(true);
    auto start = Clock::now();
    auto staged = b.runtime.block_on(updates->check_inner());
    const double ours = megabytes / seconds_since(start);
    // A check can succeed without staging anything, so the state is looked at as well; otherwise
    // the rate could describe a download that never took place.
    if (!staged || !updates->state().staged) state.SkipWithError("download failed");
    start = Clock::now();
    auto summed = launcher.run({"/usr/bin/sha256sum", {(b.dir / "archive.zip").string()}, {}}, std::chrono::minutes(5));
    const double raw = megabytes / seconds_since(start);
    if (!summed || *summed != 0) state.SkipWithError("sha256sum failed");
    state.counters["ours_MB_per_s"] = ours;
    state.counters["raw_sha256sum_MB_per_s"] = raw;
    // Here the ratio compares rates, the other way round from the feed check: 200 MB/s against 400
    // MB/s gives 0.5, and higher is better.
    state.counters["ratio"] = ours / raw;
  }
}
BENCHMARK(BM_Download256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::updates::desktop
