// 200 one-second dictations through the provider over wss loopback, each to its final. Ours: from
// the all-audio-flushed milestone to `finish` returning the completion. Baseline: a plain
// synchronous Beast client over TLS, from its last audio write to reading the final. Both minus
// the stand-in's own delay (last audio frame in to final out). Counters: "median_ms", "p95_ms",
// "baseline_median_ms", "baseline_p95_ms", "median_ratio", "p95_ratio".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

// Each dictation is cut into ten frames of 1600 samples. 16000 divides evenly by 1600, so the
// slicing loops below need no check for a short last frame.
constexpr int kDictations = 200;
constexpr std::size_t kSamples = 16000;

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because sorting reorders it. The median is the upper middle value: 200 latencies
// give index 100 for the median and 200 * 95 / 100 = 190 for the 95th percentile.
std::pair<double, double> median_p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

// A repeatable ramp, so both clients send identical samples. The product outgrows 16 bits and
// wraps: i = 2520 gives 32760, and i = 2521 gives 32773, stored as -32763.
std::vector<std::int16_t> audio() {
  std::vector<std::int16_t> pcm(kSamples);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 13);
  return pcm;
}

// Runs the real provider with its sign-in and permit steps, but the measured span starts once the
// audio is drained, so that setup stays out of the latency. Dictations run one after another on a
// shared session and lease manager.
std::vector<double> ours(const test::TestCa& ca, const test::TlsIdentity& identity) {
  test::TempDir dir;
  test::HttpServer account;
  // The account server has to exist first because its port is passed in here. Its handler is set
  // afterwards, since it asks this service for the endpoint of each permit.
  test::SpeechStandIn service(test::SpeechStandIn::Options{.tls = identity, .http_port = account.port()});
  account.set_handler([&](const test::RecordedRequest& r) {
    // Other account requests get an empty success, so calls made besides the permit request do not
    // fail.
    if (r.target != "/v1/voice/permits") return test::Reply::json(200, "{}");
    const std::string session_id = Uuid::new_v4().to_string();
    // The permit repeats the task id from the request body and carries a fresh session id, which
    // also goes into the endpoint.
    json permit{{"protocol", "parlino.voice.v1"},
                {"session_id", session_id},
                {"task_id", json::parse(r.body).at("task_id")},
                {"endpoint", service.endpoint(session_id)},
                {"credential", std::string(32, 'c')},
                {"expires_at", format_rfc3339(wall_now() + 60s)},
                {"active_not_after", format_rfc3339(wall_now() + 600s)},
                {"lifetime", {{"start_remaining_ms", 60000}, {"active_remaining_ms", 600000}}},
                {"max_session_seconds", 300},
                {"recovery_v2", true},
                {"recovery",
                 {{"minimum_seconds", 5}, {"duration_multiplier", 1}, {"overhead_seconds", 2}, {"cleanup_timeout_seconds", 1}}}};
    return test::Reply::json(200, permit.dump());
  });
  rt::Runtime runtime(rt::Options{.worker_threads = 2});
  rt::CurrentRuntime current(runtime);
  auto session = auth::SessionManager::create_with_service(
      "parlino.auth", auth::SessionOptions{.store = std::make_shared<platform::sim::SimSecretStore>()});
  auth::ClientSettings settings;
  // The account connection gets the test CA as a file in the temporary directory, which stays in
  // scope until the function returns.
  settings.extra_root_certificates.push_back(dir.write("ca.pem", ca.certificate_pem()));
  auto manager = *session.connect(service.base_url(), settings);
  auth::TokenResponse tokens{"access-1", wall_now() + 1h, "refresh-1", wall_now() + 24h * 30};
  (void)runtime.block_on(session.install_tokens(tokens, "device-0001", std::string(64, 'a')));
  auto leases = lease::LeaseManager::create(session, manager);
  config::AsrConfig config;
  config.lease_wait_timeout_ms = 5000;
  auto provider = std::make_shared<ParlinoAsrProvider>(config, leases);
  const auto pcm = audio();
  std::vector<double> latencies;
  // One event channel serves all the dictations, and it is emptied after each one so that unread
  // events do not pile up.
  auto [events_tx, events_rx] = rt::channel<SessionAsrEvent>();
  for (int i = 0; i < kDictations; ++i) {
    // Fresh metrics for each dictation keep an AudioDrained mark from an earlier one out of this
    // measurement.
    auto metrics = std::make_shared<test::RecordingSessionMetrics>();
    auto [audio_tx, audio_rx] = rt::channel<audio::AudioEvent>();
    auto prepared = leases.prepare_session(manager->account_revision());
    // A dictation that cannot be prepared yields no latency, so the result may hold fewer than
    // kDictations values.
    if (!prepared) continue;
    auto handle = provider->start_session_with_cleanup_context(
        SessionStartRequest{.start = std::move(*prepared),
                            .recording_id = "rec",
                            .audio_events = std::move(audio_rx),
                            .events = events_tx,
                            .metrics = diagnostics::SharedSessionMetrics(metrics),
                            .selection = {},
                            .purpose = "dictation",
                            .application = std::nullopt,
                            .account_revision = manager->account_revision(),
                            .cleanup_capture = std::nullopt});
    // The second of audio is sent in one burst, not at speaking pace. Moving the sender into the
    // short-lived variable after the loop destroys it, and that ends the audio stream.
    for (std::size_t at = 0; at < pcm.size(); at += 1600)
      audio_tx.send(audio::Pcm{audio::Samples(pcm.begin() + at, pcm.begin() + at + 1600)});
    { auto ended = std::move(audio_tx); }
    handle->feedback().seal_at(rt::Clock::now());
    // finish() consumes the handle. The minimum of 0 s leaves the timeout to the computed value.
    AsrCompletion completion = runtime.block_on(AsrSessionHandle::finish(std::move(*handle), 0s));
    // Read before the events are drained, so emptying the channel does not count as latency.
    const auto done = rt::Clock::now();
    while (events_rx.try_recv()) {
    }
    const auto drained = metrics->marked_at(diagnostics::Milestone::AudioDrained);
    // A latency needs a real final and both time marks. A timed-out completion would otherwise
    // enter the statistics as a slow result.
    if (!completion.from_final || !drained || !service.final_delay()) continue;
    // If finish() returns 12 ms after the audio drained and the service itself took 5 ms, 7 ms is
    // recorded.
    latencies.push_back(ms(done - *drained) - ms(*service.final_delay()));
  }
  leases.stop_prewarm();
  runtime.shutdown();
  return latencies;
}

// Speaks the stream protocol by hand with blocking calls and no account, permit or lease, which
// gives a floor to compare the provider with. Every dictation opens a new connection, but
// connecting and both handshakes come before the measured span.
std::vector<double> raw_beast(const test::TlsIdentity& identity, const std::string& ca_pem) {
  test::SpeechStandIn service(test::SpeechStandIn::Options{.tls = identity});
  const auto pcm = audio();
  std::vector<double> latencies;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(ca_pem));
  // Verifying the certificate against the test CA keeps certificate checking in the baseline's
  // handshake too.
  tls.set_verify_mode(asio::ssl::verify_peer);
  for (int i = 0; i < kDictations; ++i) {
    const std::string task = Uuid::new_v4().to_string();
    websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, tls);
    // The layers open from the bottom up, TCP, then TLS, then WebSocket, because each handshake
    // travels over the layer beneath it.
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), service.port()});
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/v1/voice/sessions/s1/stream");
    // The text or binary mode sticks to the stream until changed, so it is switched around the
    // audio: JSON messages go as text and samples as binary.
    ws.text(true);
    ws.write(asio::buffer(json{{"type", "start"}, {"task_id", task}, {"output_mode", "raw"}}.dump()));
    beast::flat_buffer buffer;
    ws.read(buffer);  // ready
    // read() appends to the buffer, so what has been handled must be dropped or it would show up
    // again in front of the next message.
    buffer.consume(buffer.size());
    ws.binary(true);
    std::chrono::steady_clock::time_point last_write;
    for (std::size_t at = 0; at < pcm.size(); at += 1600) {
      // A frame is a 12-byte header and 1600 two-byte samples. Byte 0 is 1, and bytes 4 to 11 hold
      // the offset of the first sample, lowest byte first: offset 1600 is 0x640, so byte 4 is 0x40
      // and byte 5 is 0x06. The remaining header bytes stay zero.
      std::string frame(12 + 3200, '\0');
      frame[0] = 1;
      for (int b = 0; b < 8; ++b) frame[4 + b] = static_cast<char>((at >> (8 * b)) & 0xff);
      std::memcpy(frame.data() + 12, pcm.data() + at, 3200);
      ws.write(asio::buffer(frame));
      // Overwritten on each pass, so the last audio frame's time remains. Writing the finish
      // message therefore falls inside the measured span.
      last_write = std::chrono::steady_clock::now();
    }
    ws.text(true);
    ws.write(asio::buffer(json{{"type", "finish"}, {"task_id", task}, {"source_samples", kSamples}}.dump()));
    // Messages before the final are skipped. A closed or failed connection makes read() throw, so
    // the loop cannot spin on a dead stream.
    for (;;) {
      ws.read(buffer);
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (text.find("\"type\":\"final\"") != std::string::npos) break;
    }
    const auto got = std::chrono::steady_clock::now();
    beast::error_code ignored;
    // Closes the socket without the WebSocket and TLS goodbyes, as the result is already in hand.
    // The error is dropped because it would not change the measurement.
    beast::get_lowest_layer(ws).close(ignored);
    latencies.push_back(ms(got - last_write) - ms(service.final_delay().value_or(std::chrono::steady_clock::duration{})));
  }
  return latencies;
}

// The root store is installed before either client runs and reset at the end, because it is set
// for the whole process and would otherwise reach later benchmarks.
void BM_FinishLatencyOverWss(benchmark::State& state) {
  test::TestCa ca;
  const test::TlsIdentity identity = ca.issue();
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
  // Subtracting the service's delay can leave a baseline of zero or less, and the ratio is then
  // reported as 0. Otherwise 6 ms against 4 ms gives 1.5, and a higher value means the provider is
  // slower.
  state.counters["median_ratio"] = b.first > 0 ? a.first / b.first : 0;
  state.counters["p95_ratio"] = b.second > 0 ? a.second / b.second : 0;
  platform::install_root_store(nullptr);
}
// A single iteration is enough because it already runs all the dictations for both clients.
BENCHMARK(BM_FinishLatencyOverWss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::asr::parlino
