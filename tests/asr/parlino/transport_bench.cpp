// 60 s of audio (600 frames of 1600 samples) over one wss connection to the in-process speech
// stand-in, written as fast as each write completes. Ours: connect_socket and the socket writer.
// Baseline: a plain synchronous Beast WebSocket client over TLS writing the same frames. CPU is the
// process's CPU time minus the stand-in's own thread time. Counters: "cpu_ms_per_audio_s",
// "baseline_cpu_ms_per_audio_s", "cpu_ratio", "median_us" (submit to completion per frame),
// "baseline_median_us", "median_ratio".
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "asr/parlino/socket.h"
#include "asr/parlino/socket_writer.h"
#include "core/runtime.h"
#include "platform/root_store.h"
#include "platform/sim/root_store.h"
#include "support/speech/speech_standin.h"
#include "support/test_tls.h"

namespace parlino::asr::parlino {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// 600 frames of 1600 samples are 960,000 samples, which is 60 s at 16,000 samples a second.
// kAudioSeconds divides the CPU figures, so it has to change together with this count.
constexpr std::size_t kFrames = 600;
constexpr double kAudioSeconds = 60.0;

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // For example, 1 s and 250,000 µs give 1250 ms.
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Takes a copy because nth_element reorders its input. The input needs at least one value; for an
// even count the upper middle is returned, index 300 of 600.
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Builds the encoded frames once, before either client runs, so encoding is not part of the
// timings. The second argument of audio_frame is the frame's first sample: frame 2 starts at 3200.
std::vector<std::string> frames() {
  std::vector<std::int16_t> pcm(1600);
  std::vector<std::string> out;
  for (std::size_t f = 0; f < kFrames; ++f) {
    // The cast wraps the growing product into 16 bits, so the samples vary without a stored
    // recording.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((f * 1600 + i) * 13);
    out.push_back(audio_frame(1, f * 1600, pcm));
  }
  return out;
}

struct Figures {
  double cpu_ms = 0;
  double median_us = 0;
};

// Both clients send this same text before any audio. The result of start_packet is dereferenced
// unchecked, so the identity given here has to be one it accepts.
std::string start_text(const AsrLease& lease) {
  StartIdentity start{lease.task_id, "rec", "dictation", {}, {}, std::nullopt, false};
  return message_text(*start_packet(start, lease, "conn-1"));
}

AsrLease bench_permit(const std::string& endpoint) {
  AsrLease lease;
  lease.protocol = "parlino.voice.v1";
  lease.task_id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  lease.endpoint = endpoint;
  lease.credential = "bench";
  return lease;
}

// Connects, sends the start message and then the audio, awaiting each write before the next is
// submitted. CPU time covers connecting and shutdown as well, while the latencies cover audio
// frames alone.
Figures ours(const test::TlsIdentity& identity, const std::vector<std::string>& audio) {
  test::SpeechStandIn::Options options;
  options.tls = identity;
  test::SpeechStandIn service(options);
  const AsrLease lease = bench_permit(service.endpoint("s1"));
  rt::Runtime runtime(rt::Options{.worker_threads = 2});
  std::vector<double> latencies;
  const double cpu_before = process_cpu_ms();
  // The coroutine reaches its captures through this closure, so body has to stay alive until
  // block_on returns.
  auto body = [&]() -> rt::Task<void> {
    auto request = voice_request(lease, lease.task_id, "conn-1");
    auto io = std::make_shared<SocketIo>(lease.task_id, "rec", "conn-1", 1);
    ConnectionObserver observer{lease.task_id, "rec", "conn-1", 1};
    auto connected = co_await observer.connect_socket(*request, io, std::make_shared<ConnectionProgress>());
    if (!connected) co_return;
    AsrFeedback feedback(std::make_shared<SharedSnapshot>(false));
    SocketWriter writer = SocketWriter::start(connected->writer(), {lease.task_id, "rec", "conn-1"}, feedback, 1,
                                              std::make_shared<WriterProgress>());
    OutgoingMessage start{OutgoingMessage::Kind::Text, start_text(lease)};
    // Reused for every write below. For audio it carries the frame's end sample and length: the
    // first frame gives 1600 and 1600.
    PendingWrite identity{std::nullopt, 1, 1, 0, 0, false, WriteKind::Start};
    (void)writer.submit(std::move(start), identity);
    (void)co_await writer.completion();
    for (std::size_t f = 0; f < audio.size(); ++f) {
      const auto submitted = Clock::now();
      // Building the message falls inside the timed span.
      OutgoingMessage frame{OutgoingMessage::Kind::Binary, audio[f]};
      identity = {1, 1, 1, (f + 1) * 1600, 1600, false, WriteKind::Audio};
      (void)writer.submit(std::move(frame), identity);
      (void)co_await writer.completion();
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - submitted).count());
    }
    co_await writer.shutdown();
  };
  runtime.block_on(body());
  const double cpu_after = process_cpu_ms();
  service.wait_for_ended(1);
  return {cpu_after - cpu_before - service.server_cpu_ms(), median(latencies)};
}

Figures raw_beast(const test::TlsIdentity& identity, const std::string& ca_pem, const std::vector<std::string>& audio) {
  test::SpeechStandIn::Options options;
  options.tls = identity;
  test::SpeechStandIn service(options);
  const AsrLease lease = bench_permit(service.endpoint("s1"));
  std::vector<double> latencies;
  const double cpu_before = process_cpu_ms();
  {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.add_certificate_authority(asio::buffer(ca_pem));
    tls.set_verify_mode(asio::ssl::verify_peer);
    websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, tls);
    // The layers open from the inside out: TCP, then TLS, then the WebSocket upgrade.
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), service.port()});
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/v1/voice/sessions/s1/stream");
    // The message type holds for later writes, so it is switched to binary before the audio.
    ws.text(true);
    ws.write(asio::buffer(start_text(lease)));
    ws.binary(true);
    for (const auto& frame : audio) {
      const auto submitted = Clock::now();
      ws.write(asio::buffer(frame));
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - submitted).count());
    }
  }
  const double cpu_after = process_cpu_ms();
  service.wait_for_ended(1);
  return {cpu_after - cpu_before - service.server_cpu_ms(), median(latencies)};
}

void BM_SixtySecondsOverWss(benchmark::State& state) {
  test::TestCa ca;
  const test::TlsIdentity identity = ca.issue();
  // The store is process-wide and has to be in place before ours connects, because ours is given
  // no CA. The baseline gets the same certificate directly.
  platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>(ca.certificate_pem()));
  const auto audio = frames();
  Figures a, b;
  for (auto _ : state) {
    // Later iterations overwrite the figures, so the counters show the last one.
    a = ours(identity, audio);
    b = raw_beast(identity, ca.certificate_pem(), audio);
  }
  state.counters["cpu_ms_per_audio_s"] = a.cpu_ms / kAudioSeconds;
  state.counters["baseline_cpu_ms_per_audio_s"] = b.cpu_ms / kAudioSeconds;
  // Above 1 means ours costs more: 30 ms against 20 ms gives 1.5. A baseline of zero or less gives
  // 0 instead of a division.
  state.counters["cpu_ratio"] = b.cpu_ms > 0 ? a.cpu_ms / b.cpu_ms : 0;
  state.counters["median_us"] = a.median_us;
  state.counters["baseline_median_us"] = b.median_us;
  state.counters["median_ratio"] = b.median_us > 0 ? a.median_us / b.median_us : 0;
  platform::install_root_store(nullptr);
}
BENCHMARK(BM_SixtySecondsOverWss)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlino::asr::parlino
