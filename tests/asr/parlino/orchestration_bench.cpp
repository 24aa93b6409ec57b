// Through the provider over wss loopback against the speech stand-in, which sends its small frames at
// once (TCP_NODELAY) so that its socket does not hold back the final.
//
// Finish latency: 200 one-second dictations, each to its final. Ours: from the all-audio-flushed
// milestone to `finish` returning the completion. Baseline: a plain synchronous Beast client over
// TLS (TCP_NODELAY too), from its last audio write to reading the final. Both minus the stand-in's
// own delay (last audio frame in to final out). Counters: "median_ms", "p95_ms",
// "baseline_median_ms", "baseline_p95_ms", "median_ratio", "p95_ratio".
//
// Tee: a 60 s translating dictation whose audio passes the recording's tee, the copy it keeps for a
// second task read once all 60 s reached the service. Ours: a permit that takes the language at the
// finish. Baseline: one plain copy of the same 60 s of samples. Counters: "tee_bytes",
// "baseline_bytes", "ratio", and "start_language_tee_bytes" for a permit that fixes the language at
// the start (the copy a translation must keep).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "asr/parlino/provider.h"
#include "auth/session_manager.h"
#include "core/time.h"
#include "core/uuid.h"
#include "platform/root_store.h"
#include "platform/sim/root_store.h"
#include "platform/sim/secret_store.h"
#include "session/audio_tee.h"
#include "support/http_server.h"
#include "support/recording_session_metrics.h"
#include "support/speech/speech_standin.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace parlino::asr::parlino {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kDictations = 200;
// One second at 16 kHz. It must stay a multiple of 1600, because both senders cut the samples into
// 1600-sample slices without a check for a short tail: 16000 / 1600 = 10 frames per dictation.
constexpr std::size_t kSamples = 16000;

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's order stays as it was. The vector must not be empty. There
// is no interpolation: 200 values give the entries at index 100 (the upper of the two middle ones)
// and at index 190.
std::pair<double, double> median_p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

// A ramp that wraps within 16 bits: sample 2520 is 32760 and sample 2521 becomes -32763. It needs
// no file or random seed, so both sides of the comparison send identical samples.
std::vector<std::int16_t> audio() {
  std::vector<std::int16_t> pcm(kSamples);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 13);
  return pcm;
}

// A signed-in account whose account service shares the stand-in's origin, and the provider.
struct Loopback {
  // Every permit, warm or fetched, takes the language at the finish when `finish_target_language`.
  Loopback(const test::TestCa& ca, const test::TlsIdentity& identity, bool language_at_finish = false)
      : finish_target_language(language_at_finish) {
    account.set_handler([this](const test::RecordedRequest& r) {
      if (r.target != "/v1/voice/permits") return test::Reply::json(200, "{}");
      // Each permit gets a new session id, and the endpoint is built from that same id, so the two
      // agree.
      const std::string session_id = Uuid::new_v4().to_string();
      // The task id is echoed from the request body, so the permit belongs to the task that asked
      // for it. The expiry times are computed per request, which keeps late permits of a long run
      // as fresh as the first.
      json permit{{"protocol", "parlino.voice.v1"},
                  {"session_id", session_id},
                  {"task_id", json::parse(r.body).at("task_id")},
                  {"endpoint", service->endpoint(session_id)},
                  {"credential", std::string(32, 'c')},
                  {"expires_at", format_rfc3339(wall_now() + 60s)},
                  {"active_not_after", format_rfc3339(wall_now() + 600s)},
                  {"lifetime", {{"start_remaining_ms", 60000}, {"active_remaining_ms", 600000}}},
                  {"max_session_seconds", 300},
                  {"recovery_v2", true},
                  {"finish_target_language", finish_target_language},
                  {"recovery",
                   {{"minimum_seconds", 5}, {"duration_multiplier", 1}, {"overhead_seconds", 2}, {"cleanup_timeout_seconds", 1}}}};
      return test::Reply::json(200, permit.dump());
    });
    service.emplace(test::SpeechStandIn::Options{.tls = identity, .http_port = account.port(), .no_delay = true});
    auth::ClientSettings settings;
    settings.extra_root_certificates.push_back(dir.write("ca.pem", ca.certificate_pem()));
    manager = *session.connect(service->base_url(), settings);
    // The access token lasts an hour and the refresh token 30 days, while a permit expires after
    // 60 seconds.
    auth::TokenResponse tokens{"access-1", wall_now() + 1h, "refresh-1", wall_now() + 24h * 30};
    (void)runtime.block_on(session.install_tokens(tokens, "device-0001", std::string(64, 'a')));
    // Created last but for the provider: it takes the connected session and its manager, and the
    // provider in turn takes the lease manager.
    leases.emplace(lease::LeaseManager::create(session, manager));
    config::AsrConfig config;
    config.lease_wait_timeout_ms = 5000;
    provider = std::make_shared<ParlinoAsrProvider>(config, *leases);
  }
  // Prewarming stops before the runtime does, so no new permit work is started on a runtime that
  // is shutting down. Both happen in the destructor body, while the servers and the session still
  // exist, because members are destroyed only after it.
  ~Loopback() {
    leases->stop_prewarm();
    runtime.shutdown();
  }

  // Starts a task on `audio` with these metrics and output mode.
  std::unique_ptr<AsrSessionHandle> start(lease::VoiceSessionStart prepared, audio::EventReceiver audio,
                                          std::shared_ptr<test::RecordingSessionMetrics> metrics,
                                          output_mode::OutputMode mode) {
    // Only the mode is set. The sender given to the request is the one in `events`, so sessions on
    // the same Loopback share one event channel, and the account revision is read at the moment of
    // the start.
    output_mode::OutputSelection selection;
    selection.mode = mode;
    return provider->start_session_with_cleanup_context(
        SessionStartRequest{.start = std::move(prepared),
                            .recording_id = "rec",
                            .audio_events = std::move(audio),
                            .events = events.first,
                            .metrics = diagnostics::SharedSessionMetrics(std::move(metrics)),
                            .selection = selection,
                            .purpose = "dictation",
                            .application = std::nullopt,
                            .account_revision = manager->account_revision(),
                            .cleanup_capture = std::nullopt});
  }
  // Empties the shared channel without waiting, so events of one dictation do not pile up behind
  // the next.
  void drain_events() {
    while (events.second.try_recv()) {
    }
  }

  // The order of these members matters, since they are built top to bottom and destroyed bottom to
  // top. `account` precedes `service`, which needs its port, and `runtime` precedes whatever is
  // created on it.
  const bool finish_target_language;
  test::TempDir dir;
  test::HttpServer account;
  std::optional<test::SpeechStandIn> service;
  rt::Runtime runtime{rt::Options{.worker_threads = 2}};
  // Sits between `runtime` and `session` so that it is in place while the later members are built,
  // and is gone before `runtime` itself is destroyed.
  rt::CurrentRuntime current{runtime};
  auth::SessionManager session = auth::SessionManager::create_with_service(
      "parlino.auth", auth::SessionOptions{.store = std::make_shared<platform::sim::SimSecretStore>()});
  std::shared_ptr<auth::AuthManager> manager;
  std::optional<lease::LeaseManager> leases;
  std::shared_ptr<ParlinoAsrProvider> provider;
  std::pair<rt::Sender<SessionAsrEvent>, rt::Receiver<SessionAsrEvent>> events = rt::channel<SessionAsrEvent>();
};

// Runs the dictations one after another on a single Loopback, so account, runtime and provider are
// set up once and stay outside the measured time. A dictation without a permit or without a usable
// measurement is skipped, so the result can hold fewer than 200 values.
std::vector<double> ours(const test::TestCa& ca, const test::TlsIdentity& identity) {
  Loopback loopback(ca, identity);
  const auto pcm = audio();
  std::vector<double> latencies;
  for (int i = 0; i < kDictations; ++i) {
    auto metrics = std::make_shared<test::RecordingSessionMetrics>();
    auto [audio_tx, audio_rx] = rt::channel<audio::AudioEvent>();
    auto prepared = loopback.leases->prepare_session(loopback.manager->account_revision());
    if (!prepared) continue;
    auto handle = loopback.start(std::move(*prepared), std::move(audio_rx), metrics, output_mode::OutputMode::Raw);
    // Sends ten slices of 100 ms each with no pause between them. Afterwards the sender is moved
    // into a block that ends at once, and its destruction closes the channel, which tells the task
    // that no more audio follows.
    for (std::size_t at = 0; at < pcm.size(); at += 1600)
      audio_tx.send(audio::Pcm{audio::Samples(pcm.begin() + at, pcm.begin() + at + 1600)});
    { auto ended = std::move(audio_tx); }
    // Seals after the audio has ended and before `finish`, which consumes the handle.
    handle->feedback().seal_at(rt::Clock::now());
    AsrCompletion completion = loopback.runtime.block_on(AsrSessionHandle::finish(std::move(*handle), 0s));
    // Taken directly after `block_on` returns, so draining the events and reading the metrics do
    // not count towards the latency.
    const auto done = rt::Clock::now();
    loopback.drain_events();
    const auto drained = metrics->marked_at(diagnostics::Milestone::AudioDrained);
    const auto service_delay = loopback.service->final_delay();
    // `final_delay` takes no task id, so it is read here, before the next dictation starts. A
    // completion that did not come from a final, or a missing timestamp, would distort the figures
    // and is left out.
    if (!completion.from_final || !drained || !service_delay) continue;
    latencies.push_back(ms(done - *drained) - ms(*service_delay));
  }
  return latencies;
}

std::vector<double> raw_beast(const test::TlsIdentity& identity, const std::string& ca_pem) {
  test::SpeechStandIn service(test::SpeechStandIn::Options{.tls = identity, .no_delay = true});
  const auto pcm = audio();
  std::vector<double> latencies;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // The certificate is signed by the test CA, which this context must know; with `verify_peer` the
  // handshake would fail otherwise.
  tls.add_certificate_authority(asio::buffer(ca_pem));
  tls.set_verify_mode(asio::ssl::verify_peer);
  for (int i = 0; i < kDictations; ++i) {
    const std::string task = Uuid::new_v4().to_string();
    websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, tls);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), service.port()});
    beast::get_lowest_layer(ws).set_option(asio::ip::tcp::no_delay(true));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/v1/voice/sessions/s1/stream");
    ws.text(true);
    // The dumped string is a temporary that lives until the end of this statement. That is long
    // enough because the write is synchronous; an asynchronous one would need a string that
    // outlives it.
    ws.write(asio::buffer(json{{"type", "start"}, {"task_id", task}, {"output_mode", "raw"}}.dump()));
    beast::flat_buffer buffer;
    ws.read(buffer);  // ready
    // A Beast read appends to the buffer, so what has been handled must be consumed or it would
    // show up again in front of the next message.
    buffer.consume(buffer.size());
    ws.binary(true);
    std::chrono::steady_clock::time_point last_write;
    for (std::size_t at = 0; at < pcm.size(); at += 1600) {
      // 12 header bytes plus 1600 samples of 2 bytes. The header is a 4-byte number, here 1, and
      // the 8-byte offset of the first sample, both low byte first: offset 1600 (0x640) is written
      // as 0x40, 0x06 and six zeros.
      std::string frame(12 + 3200, '\0');
      frame[0] = 1;
      for (int b = 0; b < 8; ++b) frame[4 + b] = static_cast<char>((at >> (8 * b)) & 0xff);
      std::memcpy(frame.data() + 12, pcm.data() + at, 3200);
      ws.write(asio::buffer(frame));
      // Overwritten on each pass, so it ends up as the time after the last audio frame. Sending
      // the finish message is therefore part of the measured time.
      last_write = std::chrono::steady_clock::now();
    }
    ws.text(true);
    ws.write(asio::buffer(json{{"type", "finish"}, {"task_id", task}, {"source_samples", kSamples}}.dump()));
    // Skips whatever arrives before the final. The match is on raw text and relies on JSON without
    // spaces, which keeps parsing out of the baseline.
    for (;;) {
      ws.read(buffer);
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (text.find("\"type\":\"final\"") != std::string::npos) break;
    }
    const auto got = std::chrono::steady_clock::now();
    // Drops the TCP connection without a WebSocket close exchange. The time is already taken, so
    // an error here does not matter.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    latencies.push_back(ms(got - last_write) - ms(service.final_delay().value_or(std::chrono::steady_clock::duration{})));
  }
  return latencies;
}

void BM_FinishLatencyOverWss(benchmark::State& state) {
  test::TestCa ca;
  const test::TlsIdentity identity = ca.issue();
  // The store is set for the process, so it is reset at the end to keep this CA from reaching
  // later benchmarks.
  platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>(ca.certificate_pem()));
  std::pair<double, double> a, b;
  for (auto _ : state) {
    a = median_p95(ours(ca, identity));
    b = median_p95(raw_beast(identity, ca.certificate_pem()));
  }
  state.counters["median_ms"] = a.first;
  state.counters["p95_ms"] = a.second;
  state.counters["baseline_median_ms"] = b.first;
  state.counters["baseline_p95_ms"] = b.second;
  // The subtracted delays can push a baseline to zero or below; the ratio is then reported as 0.
  // Otherwise 3 ms against 2 ms gives 1.5, and lower is better for the provider.
  state.counters["median_ratio"] = b.first > 0 ? a.first / b.first : 0;
  state.counters["p95_ratio"] = b.second > 0 ? a.second / b.second : 0;
  platform::install_root_store(nullptr);
}
// One iteration is enough, because it already holds up to 200 dictations per side, and the
// counters would show only the last iteration anyway.
BENCHMARK(BM_FinishLatencyOverWss)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bytes the tee keeps once a translating dictation of 60 s has reached the service; none when
// the dictation did not get there.
std::optional<std::size_t> tee_bytes(const test::TestCa& ca, const test::TlsIdentity& identity, bool finish_target_language) {
  // 320 samples are 20 ms, so the loop below sends 3000 buffers.
  constexpr std::size_t kSeconds = 60, kBuffer = 320;
  Loopback loopback(ca, identity, finish_target_language);
  auto prepared = loopback.leases->prepare_session(loopback.manager->account_revision());
  if (!prepared) return std::nullopt;
  // Copied now because `prepared` is moved into the start below, and the waits still need the id
  // afterwards.
  const std::string task_id = prepared->task_id();
  auto [capture_tx, capture_rx] = rt::channel<audio::AudioEvent>();
  // Puts the tee between the capture channel and the task. The permit decides through
  // `legacy_translation_replay` how the tee treats the audio, and it has to be asked before it is
  // moved away.
  auto [tee, tee_rx] = session::AudioTee::wrap_legacy_translation(std::move(capture_rx), prepared->legacy_translation_replay());
  auto handle = loopback.start(std::move(*prepared), std::move(tee_rx), std::make_shared<test::RecordingSessionMetrics>(),
                               output_mode::OutputMode::RawTranslate);
  audio::Samples buffer(kBuffer);
  // `at` counts samples, so the ramp runs on across buffers. The check inside matches once, at
  // 15680 + 320 = 16000, after the first second of audio.
  for (std::size_t at = 0; at < kSeconds * 16000; at += kBuffer) {
    for (std::size_t i = 0; i < kBuffer; ++i) buffer[i] = static_cast<std::int16_t>((at + i) * 13);
    capture_tx.send(audio::Pcm{buffer});
    // As in a recording, the task streams long before the capture ends.
    if (at + kBuffer == 16000 && !loopback.service->wait_for_audio(task_id, 1600, 20s)) return std::nullopt;
  }
  // Waits for all 960000 samples. Reading the tee earlier would count audio it may still hold only
  // because the service has not received it yet.
  if (!loopback.service->wait_for_audio(task_id, kSeconds * 16000, 60s)) return std::nullopt;
  // Read while the capture is still open, before the finish can change what the tee holds. Samples
  // are converted to bytes, 2 each.
  const std::size_t kept = tee->hand_over().samples * sizeof(std::int16_t);
  { auto ended = std::move(capture_tx); }
  // The size is already known; the task is still finished properly so that it is not running when
  // Loopback is torn down.
  handle->feedback().seal_at(rt::Clock::now());
  (void)loopback.runtime.block_on(AsrSessionHandle::finish(std::move(*handle), 0s));
  loopback.drain_events();
  return kept;
}

void BM_TeeBytesOfA60sTranslation(benchmark::State& state) {
  test::TestCa ca;
  const test::TlsIdentity identity = ca.issue();
  platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>(ca.certificate_pem()));
  std::optional<std::size_t> ours, start_language;
  std::size_t baseline = 0;
  for (auto _ : state) {
    // The same dictation twice, each on a fresh Loopback: first with the language at the finish,
    // then with it fixed at the start.
    ours = tee_bytes(ca, identity, true);
    start_language = tee_bytes(ca, identity, false);
    // 960000 samples of 2 bytes make 1920000 bytes. `DoNotOptimize` keeps the compiler from
    // dropping a copy that nothing else reads.
    const audio::Samples copy(60 * 16000, 1);
    baseline = copy.size() * sizeof(std::int16_t);
    benchmark::DoNotOptimize(copy.data());
  }
  // Reset before the check below, so the early return also leaves no store behind.
  platform::install_root_store(nullptr);
  if (!ours || !start_language) return state.SkipWithError("a dictation's audio did not reach the service");
  state.counters["tee_bytes"] = static_cast<double>(*ours);
  state.counters["baseline_bytes"] = static_cast<double>(baseline);
  state.counters["ratio"] = baseline > 0 ? static_cast<double>(*ours) / static_cast<double>(baseline) : 0;
  state.counters["start_language_tee_bytes"] = static_cast<double>(*start_language);
}
BENCHMARK(BM_TeeBytesOfA60sTranslation)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::asr::parlino
