/*
 * Exercises the socket layer over real local TCP and TLS connections: connecting phase by phase,
 * writing, closing, cancelling and reporting a saved result. A typical test scripts a local
 * service, connects through the fixture, runs a coroutine on the test runtime, then judges by the
 * returned error, by what the service received and by captured log records. The root store and
 * name resolver are installed globally by the fixture, so a test that swaps the root store has to
 * put it back. SocketWriter holds one write at a time, so a submit is normally followed by a wait
 * on completion().
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "asr/parlino/failure.h"
#include "asr/parlino/socket.h"
#include "asr/parlino/socket_driver.h"
#include "asr/parlino/socket_writer.h"
#include "core/log.h"
#include "net/forced_update.h"
#include "platform/name_resolver.h"
#include "platform/root_store.h"
#include "platform/sim/name_resolver.h"
#include "platform/sim/root_store.h"
#include "support/http_server.h"
#include "support/recording_session_metrics.h"
#include "support/runtime_fixture.h"
#include "support/speech/speech_standin.h"
#include "support/test_tls.h"

namespace parlino::asr::parlino {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Makes the service answer the upgrade request with this status in place of 101, so the connect
// fails in its last phase.
test::SpeechScript rejecting(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  test::SpeechScript script;
  script.reject_status = status;
  script.reject_headers = std::move(headers);
  script.reject_body = std::move(body);
  return script;
}

// For tests that need the service to hold the connection open while they work on the writer.
test::SpeechScript stalling() {
  test::SpeechScript script;
  script.stall = true;
  return script;
}

test::SpeechStandIn::Options with_tls(test::TlsIdentity identity) {
  test::SpeechStandIn::Options options;
  options.tls = std::move(identity);
  return options;
}

// Collects the socket module's log records from construction to destruction. Records can arrive on
// runtime threads while the test thread reads, hence the lock around the vector.
class Records {
 public:
  Records()
      : subscription_(log::subscribe(*log::Filter::parse("parlino_client::asr::parlino=info"), [this](const log::Event& e) {
          std::lock_guard lock(m_);
          events_.push_back(e);
        })) {}
  // Returns a copy, so callers can loop over it without holding the lock while new records arrive.
  std::vector<log::Event> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<log::Event> with_message(std::string_view message) const {
    std::vector<log::Event> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  // "phase outcome" of every boundary record, in order.
  std::vector<std::string> boundaries() const {
    std::vector<std::string> out;
    for (auto& e : with_message("ASR connection phase boundary"))
      out.push_back(e.field("transport_phase")->to_string() + " " + e.field("outcome")->to_string());
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<log::Event> events_;
  // Must stay the last member: it is created after the mutex and vector its callback uses, and
  // destroyed before them.
  log::Subscription subscription_;
};

AsrLease permit(std::string endpoint) {
  AsrLease lease;
  lease.protocol = "parlino.voice.v1";
  lease.task_id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  lease.session_id = "s1";
  lease.endpoint = std::move(endpoint);
  lease.credential = "voice-secret";
  return lease;
}

class SocketTest : public test::RuntimeTest {
 protected:
  // The trusted roots are just this test's own CA, so certificates from ca_ verify and others do
  // not. Host names resolve as scripted on resolver_; a name that was not set gives a resolver
  // error.
  SocketTest() {
    platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>(ca_.certificate_pem()));
    platform::install_name_resolver(resolver_);
  }
  // Passing null removes the test doubles, so a later test does not run with this fixture's CA or
  // names.
  ~SocketTest() override {
    platform::install_root_store(nullptr);
    platform::install_name_resolver(nullptr);
  }

  // Holds the same four values as the SocketIo created in connect().
  ConnectionObserver observer() const { return {"task", "rec", "conn-1", 1}; }

  // Makes a fresh SocketIo and progress for each attempt and keeps them in members, so a test can
  // read them after the connect has returned. Failures come back in the result; the time limit
  // keeps a stuck phase from hanging the test.
  Result<WebSocketConnection> connect(const std::string& endpoint) {
    auto request = voice_request(permit(endpoint), "task", "conn-1");
    EXPECT_TRUE(request);
    io_ = std::make_shared<SocketIo>("task", "rec", "conn-1", 1);
    progress_ = std::make_shared<ConnectionProgress>();
    return run(rt::timeout(10s, observer().connect_socket(*request, io_, progress_)));
  }

  test::TestCa ca_;
  std::shared_ptr<platform::sim::ScriptedNameResolver> resolver_ = std::make_shared<platform::sim::ScriptedNameResolver>();
  std::shared_ptr<SocketIo> io_;
  std::shared_ptr<ConnectionProgress> progress_;
  // Sees the whole test, including every connect. Tests that look at one attempt among several
  // create a local Records instead.
  Records records_;
};

// Reads until a text message of the given type arrives.
rt::Task<json> next_of_type(WebSocketConnection& ws, std::string type) {
  for (;;) {
    auto message = co_await ws.receive();
    // An error and an ended stream both give a null json, so the caller gets an answer instead of
    // waiting on.
    if (!message || !*message) co_return json();
    // Frames other than text are skipped before parsing, as the events are JSON text.
    if ((*message)->kind != WsMessage::Kind::Text) continue;
    json event = json::parse((*message)->payload);
    // Events of other types are thrown away, so callers must ask for types in the order the
    // service sends them.
    if (event["type"] == type) co_return event;
  }
}

// Plays a complete task, first over plain ws and then over TLS: start, ready, ten audio frames, an
// acknowledgement, finish, final and result_saved. The client's counters and the service's copy of
// the data must agree at the end.
TEST_F(SocketTest, OneTaskOverWsAndWss) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    test::SpeechStandIn::Options options;
    if (tls) options.tls = ca_.issue();
    test::SpeechStandIn service(options);
    const AsrLease lease = permit(service.endpoint("s1"));

    std::vector<std::int16_t> pcm(16000);
    // Neighbouring samples differ, so lost, repeated or reordered audio shows up in the
    // comparison. The ramp also wraps: sample 0 is -30000, sample 8966 is 32762 and sample 8967
    // becomes -32767, which covers both signs.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 7 - 30000);

    auto exchange = [&]() -> rt::Task<void> {
      auto request = voice_request(lease, lease.task_id, "conn-1");
      auto io = std::make_shared<SocketIo>(lease.task_id, "rec", "conn-1", 1);
      auto connected = co_await observer().connect_socket(*request, io, std::make_shared<ConnectionProgress>());
      EXPECT_TRUE(connected) << connected.error().report();
      if (!connected) co_return;
      WebSocketConnection ws = std::move(*connected);
      EXPECT_EQ(ws.response().status, 101);
      AsrFeedback feedback(std::make_shared<SharedSnapshot>(false));
      auto progress = std::make_shared<WriterProgress>();
      SocketWriter writer = SocketWriter::start(ws.writer(), {lease.task_id, "rec", "conn-1"}, feedback, 1, progress);

      // Waits for the completion before returning, because the writer refuses a second write while
      // one is pending. The completion must echo the identity that was submitted, which is how an
      // owner knows which write has ended.
      auto write = [&](OutgoingMessage m, PendingWrite w) -> rt::Task<void> {
        EXPECT_TRUE(writer.submit(std::move(m), w));
        auto done = co_await writer.completion();
        EXPECT_TRUE(done && !done->error);
        if (done) {
          EXPECT_EQ(done->identity, w);
        }
      };
      StartIdentity start{lease.task_id, "rec", "dictation", {"en"}, {}, std::nullopt, false};
      OutgoingMessage message{OutgoingMessage::Kind::Text, message_text(*start_packet(start, lease, "conn-1"))};
      // The first field stays empty until ready has arrived; the writes after it carry 1.
      PendingWrite identity{std::nullopt, 1, 1, 0, 0, false, WriteKind::Start};
      co_await write(std::move(message), identity);
      // Audio starts after ready, and its frames carry the generation announced there.
      json ready = co_await next_of_type(ws, "ready");
      EXPECT_EQ(ready["generation"], 1);
      for (std::uint64_t f = 0; f < 10; ++f) {
        message = {OutgoingMessage::Kind::Binary, audio_frame(1, f * 1600, std::span(pcm).subspan(f * 1600, 1600))};
        // A frame is 1600 samples of 2 bytes, 3200 in total, plus a 12-byte header.
        EXPECT_EQ(message.payload.size(), 3212u);
        // The fourth value is the position after this frame: 1600 for the first frame and 16000
        // for the tenth, the same total that finish reports.
        identity = {1, 1, 1, (f + 1) * 1600, 1600, false, WriteKind::Audio};
        co_await write(std::move(message), identity);
      }
      json ack = co_await next_of_type(ws, "audio_ack");
      // Just a positive position is required, since the first acknowledgement need not cover all
      // 16000 samples.
      EXPECT_GT(ack["next_sample"].get<std::uint64_t>(), 0u);
      message = {OutgoingMessage::Kind::Text, finish_message(60000, 16000, std::nullopt, std::nullopt)};
      identity = {1, 1, 1, 16000, 0, true, WriteKind::Finish};
      co_await write(std::move(message), identity);
      json final = co_await next_of_type(ws, "final");
      EXPECT_EQ(final["result_id"], lease.task_id);
      // Sends back the result id taken from the final, so the service can match the confirmation
      // to its result.
      message = {OutgoingMessage::Kind::Text, result_saved_message(final["result_id"].get<std::string>(), lease.task_id)};
      identity = {1, 1, 1, 16000, 0, false, WriteKind::ResultSaved};
      co_await write(std::move(message), identity);
      co_await writer.shutdown();
      EXPECT_EQ(progress->binary_local_flushed_frames.load(), 10u);
      // Ten frames of 3212 bytes. The start, finish and result_saved messages are text and are not
      // counted here.
      EXPECT_EQ(progress->binary_local_flushed_bytes.load(), 32120u);
      // The TCP count must be larger, as it also includes the upgrade request, the text messages
      // and the WebSocket frame headers.
      EXPECT_GT(io->tcp_write_bytes.load(), 32120u);
    };
    EXPECT_TRUE(run(rt::timeout(20s, exchange())));
    // The service's records are compared after the connection has ended, when no more data can be
    // added to them.
    ASSERT_TRUE(service.wait_for_ended(1));

    EXPECT_EQ(service.audio(lease.task_id), pcm);
    // Compared as exact text, so the keys must appear in this alphabetical order and without
    // spaces.
    EXPECT_EQ(service.results_saved(),
              std::vector<std::string>{R"({"result_id":")" + lease.task_id + R"(","task_id":")" + lease.task_id +
                                       R"(","type":"result_saved"})"});
    const auto connection = service.connections().at(0);
    std::vector<std::string> extra;
    for (const auto& [name, value] : connection.headers)
      if (name.starts_with("X-Parlino") || name == "Authorization" || name == "User-Agent") extra.push_back(name);
    // Checks both the set and the order of these headers. A new X-Parlino header on the upgrade
    // request must be added here too.
    EXPECT_EQ(extra, (std::vector<std::string>{"Authorization", "User-Agent", "X-Parlino-Trace-ID",
                                               "X-Parlino-Diagnostic-ID", "X-Parlino-Channel",
                                               "X-Parlino-Client-Version"}));
  }
  // Only the first audio write of a connection logs its checkpoints.
  std::size_t audio_started = 0;
  for (const auto& e : records_.with_message("ASR local writer boundary checkpoint"))
    if (e.field("write_kind")->to_string() == "audio" && e.field("outcome")->to_string() == "started") ++audio_started;
  // One for the ws connection and one for the wss connection, although twenty audio frames were
  // written.
  EXPECT_EQ(audio_started, 2u);
}

// Ending the connection after the last write waits for the service to close it, or for the bound
// when the service never does; the outer limits lie between the two bounds.
TEST_F(SocketTest, CloseAfterPeerEndsWithTheServiceOrAtItsBound) {
  struct Case {
    std::string name;
    bool service_closes;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {{"service closes", true, 60s}, {"service holds on", false, 100ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SpeechStandIn service;
    test::SpeechScript script;
    script.stall = !c.service_closes;
    service.enqueue(script);
    auto connected = connect(service.endpoint("s1"));
    ASSERT_TRUE(connected);
    auto body = [&]() -> rt::Task<void> {
      if (!c.service_closes) {
        OutgoingMessage start{OutgoingMessage::Kind::Text, R"({"type":"start"})"};
        auto started = co_await connected->send(std::move(start));
        EXPECT_TRUE(started);
      }
      EXPECT_TRUE(co_await rt::timeout(30s, connected->close_after_peer(c.bound)));
      // A failed receive and an empty one both mean the connection is over; an actual message
      // would mean it was left open.
      auto after = co_await connected->receive();
      EXPECT_TRUE(!after || !*after) << "the connection is still open";
    };
    run(body());
    if (c.service_closes) { EXPECT_TRUE(service.wait_for_ended(1)); }
  }
}

// A TLS connect passes through five phases, and each logs "started" before its outcome. A plain ws
// connect skips the two TLS phases, as the failure table in ConnectFailures shows.
TEST_F(SocketTest, ConnectRecordsInOrder) {
  test::SpeechStandIn service(with_tls(ca_.issue()));
  auto connected = connect(service.endpoint("s1"));
  ASSERT_TRUE(connected) << connected.error().report();
  EXPECT_EQ(records_.boundaries(),
            (std::vector<std::string>{"dns_resolve started", "dns_resolve success", "tcp_connect started",
                                      "tcp_connect success", "tls_config started", "tls_config success",
                                      "tls_handshake started", "tls_handshake success", "websocket_upgrade started",
                                      "websocket_upgrade success"}));
  const auto peer = records_.with_message("ASR authenticated TLS peer metadata");
  ASSERT_EQ(peer.size(), 1u);
  // No ALPN protocol is negotiated with this service, and the record says "none" instead of
  // leaving the field out.
  EXPECT_EQ(peer[0].field("tls_alpn")->to_string(), "none");
  // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(peer[0].field("tls_peer_certificate_sha256")->to_string().size(), 64u);
  const auto boundary = records_.with_message("ASR connection phase boundary").at(0);
  std::vector<std::string> names;
  for (const auto& f : boundary.fields) names.push_back(f.name);
  // The exact field list and its order are checked, so adding, renaming or moving a field of this
  // record means changing this list as well.
  EXPECT_EQ(names, (std::vector<std::string>{"operation", "task_id", "recording_id", "diagnostic_id",
                                             "client_connection_id", "socket_epoch", "attempt", "transport_phase",
                                             "outcome", "phase_elapsed_ms", "elapsed_ms", "transport_error",
                                             "os_error_available", "os_error_code", "status", "tcp_read_bytes",
                                             "tcp_write_bytes"}));
  EXPECT_EQ(progress_->phase.load(), 5);
}

// Breaks the connect at one phase after another. The expected boundaries end with the phase that
// failed, which shows that no later phase was started.
TEST_F(SocketTest, ConnectFailures) {
  test::SpeechStandIn plain;
  test::SpeechStandIn secure(with_tls(ca_.issue()));
  // Signed by the trusted CA but carrying the host name just in the common name, so the chain
  // verifies and the name check is what fails.
  test::SpeechStandIn common_name_only(with_tls(ca_.issue_without_alt_names("localhost")));
  // An empty answer is a successful resolution. The failure therefore appears at tcp_connect, with
  // no address to try, and not at dns_resolve.
  resolver_->set("empty.test", {});
  resolver_->set("localhost", {.addresses = {{"127.0.0.1", false, 0}}});
  struct Case {
    std::string name;
    // A function rather than a string, because some cases must swap the root store or queue a
    // rejection right before their own connect.
    std::function<std::string()> setup;
    std::string label;
    std::vector<std::string> boundaries;
  };
  // The https endpoint still yields a request from voice_request and is refused by connect_socket
  // before name resolution, so its boundary list is empty.
  const Case cases[] = {
      {"https without a port", [] { return std::string("https://127.0.0.1/v1/voice/sessions/s1/stream"); },
       "connection_request_invalid", {}},
      {"no resolved address", [] { return std::string("ws://empty.test/v1/voice/sessions/s1/stream"); },
       "transport_io_error",
       {"dns_resolve started", "dns_resolve success", "tcp_connect started", "tcp_connect failed"}},
      {"resolver error", [] { return std::string("ws://unknown.test:1/v1/voice/sessions/s1/stream"); },
       "transport_io_error", {"dns_resolve started", "dns_resolve failed"}},
      {"no native roots",
       [&] {
         // An empty root store fails while TLS is being configured, before any handshake bytes are
         // exchanged.
         platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>());
         return secure.endpoint("s1");
       },
       "transport_io_error",
       {"dns_resolve started", "dns_resolve success", "tcp_connect started", "tcp_connect success",
        "tls_config started", "tls_config failed"}},
      {"untrusted certificate: the system's own roots",
       [&] {
         // With no store installed the system's roots apply. They do not contain the test CA, so
         // configuring succeeds and the handshake fails.
         platform::install_root_store(nullptr);
         return secure.endpoint("s1");
       },
       "tls_certificate_untrusted",
       {"dns_resolve started", "dns_resolve success", "tcp_connect started", "tcp_connect success",
        "tls_config started", "tls_config success", "tls_handshake started", "tls_handshake failed"}},
      {"a name only in the common name",
       [&] {
         // Uses the host name and not the address, since the name is what gets compared with the
         // certificate.
         return "wss://localhost:" + std::to_string(common_name_only.port()) + "/v1/voice/sessions/s1/stream";
       },
       "tls_certificate_name_mismatch",
       {"dns_resolve started", "dns_resolve success", "tcp_connect started", "tcp_connect success",
        "tls_config started", "tls_config success", "tls_handshake started", "tls_handshake failed"}},
      {"unauthorized upgrade",
       [&] {
         plain.enqueue(rejecting(401));
         return plain.endpoint("s1");
       },
       "handshake_unauthorized",
       {"dns_resolve started", "dns_resolve success", "tcp_connect started", "tcp_connect success",
        "websocket_upgrade started", "websocket_upgrade failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Local to the case, so the comparison below does not see boundaries from earlier cases.
    Records records;
    auto connected = connect(c.setup());
    ASSERT_FALSE(connected);
    EXPECT_EQ(error_transport_kind(connected.error()), c.label) << connected.error().report();
    EXPECT_EQ(records.boundaries(), c.boundaries);
    // Two of the cases replace the root store; without this the cases after them would fail for
    // the wrong reason.
    platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>(ca_.certificate_pem()));
  }
}

// A refused upgrade must keep its status, headers and body inside the error, because the
// forced-update decision is made from them afterwards.
TEST_F(SocketTest, RejectedUpgradeKeepsTheResponse) {
  test::SpeechStandIn service;
  service.enqueue(rejecting(426, {{"X-Parlino-Min-Client-Version", "0.2.0"}}, R"({"code":"CLIENT_UPGRADE_REQUIRED"})"));
  Records records;
  auto connected = connect(service.endpoint("s1"));
  ASSERT_FALSE(connected);
  const auto* ws = connected.error().find<net::WebSocketError>();
  ASSERT_TRUE(ws && ws->response);
  EXPECT_EQ(ws->response->status, 426);
  EXPECT_EQ(ws->response->body, R"({"code":"CLIENT_UPGRADE_REQUIRED"})");
  ASSERT_NE(ws->response->header("X-Parlino-Min-Client-Version"), nullptr);
  const auto failed = records.with_message("ASR connection phase boundary").back();
  EXPECT_EQ(failed.field("status")->to_string(), "426");
  // Takes the failed connect's error and turns the 426 answer into the forced-update state, which
  // is read without reference to this connection.
  note_handshake_upgrade(&connected.error());
  EXPECT_TRUE(net::forced_update::engaged());
}

TEST_F(SocketTest, DefaultPortsAndAddressOrder) {
  // The URLs have no port, so the scheme decides: 80 for ws and 443 for wss. The name is not
  // scripted in this test and the connect fails, but the target record is already written by then.
  for (const auto& [url, port] : {std::pair{"ws://empty.test/v1/voice/sessions/s1/stream", 80},
                                  std::pair{"wss://empty.test/v1/voice/sessions/s1/stream", 443}}) {
    Records records;
    (void)connect(url);
    EXPECT_EQ(records.with_message("ASR connection target metadata").at(0).field("endpoint_port")->to_string(),
              std::to_string(port));
  }

  test::SpeechStandIn service;
  // The IPv6 address comes first and cannot be connected to at this port, so the connect has to
  // move on to the second address.
  resolver_->set("dual.test", {.addresses = {{"::1", true, 0}, {"127.0.0.1", false, 0}}});
  Records records;
  auto connected = connect("ws://dual.test:" + std::to_string(service.port()) + "/v1/voice/sessions/s1/stream");
  ASSERT_TRUE(connected) << connected.error().report();
  const auto attempts = records.with_message("ASR TCP address attempt completed");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].field("address_family")->to_string(), "ipv6");
  EXPECT_EQ(attempts[0].field("outcome")->to_string(), "failed");
  // Indexes count from 0, so "1" is the second address in resolver order.
  EXPECT_EQ(attempts[1].field("address_index")->to_string(), "1");
  EXPECT_EQ(attempts[1].field("outcome")->to_string(), "success");
  // A failed address is logged as an attempt. The phase itself fails when no address is left, so
  // one success keeps "tcp_connect failed" out of the records.
  for (const auto& b : records.boundaries()) EXPECT_NE(b, "tcp_connect failed");
}

// Follows one writer through its limits: a second write while one is pending, a ping and an audio
// write long after the seal, and submits after a failed write.
TEST_F(SocketTest, WriterRefusesASecondWriteAndCutsMediaOffAtTheSeal) {
  test::SpeechStandIn service;
  service.enqueue(stalling());
  auto connected = connect(service.endpoint("s1"));
  ASSERT_TRUE(connected);
  auto body = [&]() -> rt::Task<void> {
    AsrFeedback feedback(std::make_shared<SharedSnapshot>(false));
    SocketWriter writer =
        SocketWriter::start(connected->writer(), {"task", "rec", "conn-1"}, feedback, 1, std::make_shared<WriterProgress>());
    const PendingWrite ping{std::nullopt, 1, 1, 0, 0, false, WriteKind::Ping};
    EXPECT_TRUE(writer.submit({OutgoingMessage::Kind::Text, ping_message()}, ping));
    // No completion has been taken since the first submit, so this one is refused. The refusal
    // does not disturb the first ping, which still completes without error.
    auto second = writer.submit({OutgoingMessage::Kind::Text, ping_message()}, ping);
    EXPECT_EQ(failure::from_error(second.error(), VoiceFailure::Unknown), VoiceFailure::ServiceError);
    auto done = co_await writer.completion();
    EXPECT_TRUE(done && !done->error);

    // Puts the seal 31 seconds in the past, so the media cutoff has passed without the test having
    // to wait for it.
    feedback.seal_at(rt::Clock::now() - 31s);
    EXPECT_TRUE(writer.submit({OutgoingMessage::Kind::Text, ping_message()}, ping));
    done = co_await writer.completion();
    EXPECT_TRUE(done && !done->error);  // a ping is never cut off

    const PendingWrite audio{1, 1, 1, 1, 1, false, WriteKind::Audio};
    // Even a single sample is refused after the cutoff. The submit itself succeeds, and the error
    // arrives through completion().
    EXPECT_TRUE(writer.submit({OutgoingMessage::Kind::Binary, audio_frame(1, 0, std::vector<std::int16_t>{1})}, audio));
    done = co_await writer.completion();
    EXPECT_TRUE(done && done->error);
    if (done && done->error) {
      EXPECT_EQ(failure::failure_site(*done->error), "voice_send_cutoff");
      EXPECT_EQ(failure::from_error(*done->error, VoiceFailure::Unknown), VoiceFailure::ConnectionLost);
    }
    // The cutoff ended the writer, so now even a ping is refused, though the same ping went
    // through after the seal a moment ago.
    auto after = writer.submit({OutgoingMessage::Kind::Text, ping_message()}, ping);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(failure::from_error(after.error(), VoiceFailure::Unknown), VoiceFailure::ConnectionLost);
    }
    // With the writer ended and nothing pending, completion() returns nullopt instead of waiting.
    EXPECT_EQ(co_await writer.completion(), std::nullopt);
    co_await writer.shutdown();
  };
  EXPECT_TRUE(run(rt::timeout(10s, body())));
}

TEST_F(SocketTest, ADroppedWriterWarns) {
  test::SpeechStandIn service;
  service.enqueue(stalling());
  auto connected = connect(service.endpoint("s1"));
  ASSERT_TRUE(connected);
  auto body = [&]() -> rt::Task<void> {
    AsrFeedback feedback(std::make_shared<SharedSnapshot>(false));
    // Held by pointer so that the test can destroy the writer at a chosen moment without calling
    // shutdown(), which is what triggers the warning.
    auto writer = std::make_unique<SocketWriter>(SocketWriter::start(
        connected->writer(), {"task", "rec", "conn-1"}, feedback, 3, std::make_shared<WriterProgress>()));
    writer.reset();
    co_return;
  };
  run(body());
  const auto warnings = records_.with_message("ASR connection owner exited before normal socket shutdown");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("pending_write_kind")->to_string(), "none");
  // The writer was started with 3 while the connection used 1, so the record must take the value
  // from the writer.
  EXPECT_EQ(warnings[0].field("socket_epoch")->to_string(), "3");
  EXPECT_EQ(warnings[0].field("error_site")->to_string(), "connection_future_dropped");
}

// The socket's strand is held inside the record of the upgrade request's write while the answer
// arrives and the connect is abandoned: the abort's wake-up then runs first, and the answer is read
// (at once, the bytes being there) after the connect has gone.
TEST_F(SocketTest, AConnectAbandonedWhileTheUpgradeAnswerArrivesLeavesTheAnswerAlive) {
  namespace asio = boost::asio;
  // A bare acceptor replaces the scripted service, because this test must decide the exact moment
  // at which the answer is written. Port 0 lets the system pick a free port.
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string endpoint =
      "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/voice/sessions/s1/stream";

  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by m. writing says that the strand is now held, and release lets it go
  // on.
  bool writing = false, release = false;
  auto hold = log::subscribe(*log::Filter::parse("parlino_client::asr::parlino=info"), [&](const log::Event& e) {
    if (e.message != "ASR TCP kernel counters (distinct from application acknowledgement)") return;
    std::unique_lock lock(m);
    // Holds just the first matching record. Later ones pass straight through, so the strand is not
    // stopped a second time.
    if (release || writing) return;
    writing = true;
    cv.notify_all();
    // Blocks the thread that is logging, and with it the socket's strand. The wait gives up the
    // mutex, so let_go can take it.
    cv.wait(lock, [&] { return release; });
  });
  auto let_go = [&] {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  };
  // A failed ASSERT returns from the test early. Without this guard the logging thread would stay
  // blocked and the teardown could hang.
  struct LetGo {
    std::function<void()> f;
    ~LetGo() { f(); }
  } let_go_at_exit{let_go};

  auto request = voice_request(permit(endpoint), "task", "conn-1");
  ASSERT_TRUE(request);
  io_ = std::make_shared<SocketIo>("task", "rec", "conn-1", 1);
  progress_ = std::make_shared<ConnectionProgress>();
  // A named object, because the spawned connect goes on running after this statement and may still
  // use the observer.
  const ConnectionObserver attempt = observer();
  // Spawned and not run, since this thread has to play the server meanwhile.
  auto connecting = runtime_.spawn(attempt.connect_socket(*request, io_, progress_));

  asio::ip::tcp::socket peer(server_io);
  acceptor.accept(peer);
  asio::streambuf upgrade;
  // Reads up to the blank line that ends the request header, so the answer is not written before
  // the request has arrived.
  asio::read_until(peer, upgrade, "\r\n\r\n");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return writing; })) << "the request's write was never recorded";
  }
  // The answer and the abort must both be in place before let_go(). Releasing the strand earlier
  // could let the connect end normally with the 426 error.
  asio::write(peer, asio::buffer(std::string_view("HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n")));
  connecting.abort();
  let_go();
  auto abandoned = run(connecting.join());
  ASSERT_FALSE(abandoned);
  // The task must end as aborted; a handshake error here would mean the connect had handled the
  // answer itself.
  EXPECT_TRUE(abandoned.error().find<rt::Aborted>());

  // The read completes, then the close reaches the socket.
  char byte = 0;
  boost::system::error_code ec;
  // Blocks until the client closes. An end of file, and not a reset, fits a client that had read
  // the answer before closing, since closing with unread bytes usually resets the connection.
  asio::read(peer, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// ---- result-saved sender, cancel step, active-cancel guard ----

class SocketDriverTest : public SocketTest {
 protected:
  // The channel's receiving half is dropped at once, so session events go nowhere. These tests
  // judge by the service and the log records instead.
  SocketDriverTest() : context_(kTaskId, "rec", rt::channel<SessionAsrEvent>().first,
                                diagnostics::SharedSessionMetrics(std::make_shared<test::RecordingSessionMetrics>()),
                                std::make_shared<SharedSnapshot>(false)) {
    context_.client_connection_id = "conn-1";
  }

  // Starts the writer with the context's own feedback, so both work from the same session state.
  SocketWriter writer_on(WebSocketConnection& ws) {
    return SocketWriter::start(ws.writer(), {kTaskId, "rec", "conn-1"}, context_.feedback, 1,
                               std::make_shared<WriterProgress>());
  }

  static constexpr const char* kTaskId = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  SessionContext context_;
};

// Whether result_saved goes out is decided with the confirmation: sent exactly when confirm_saved
// returned true, however late the sender runs after it. The cases wait on events, not on time:
// "too late" confirms after the sender has ended at its deadline.
TEST_F(SocketDriverTest, ResultSavedOnlyWhenTheSaveConfirmsWithinItsWindow) {
  enum class Confirm { AtOnce, AfterTheSenderEnded, Never };
  struct Case {
    std::string name;
    Confirm confirm;
    bool cancel = false;
    bool sent;
  };
  // Cancelling wins over a confirmation: the last case confirms at once and still expects nothing
  // to be sent.
  const Case cases[] = {
      {"confirmed in time", Confirm::AtOnce, false, true},
      {"confirmed too late", Confirm::AfterTheSenderEnded, false, false},
      {"never confirmed", Confirm::Never, false, false},
      {"cancelled while saving", Confirm::AtOnce, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SpeechStandIn service;
    auto connected = connect(service.endpoint("s1"));
    ASSERT_TRUE(connected);
    auto cancellation = std::make_shared<SessionCancellation>();
    std::optional<bool> confirmed;
    auto body = [&]() -> rt::Task<void> {
      auto pair = result_receipt(kTaskId, kTaskId);
      EXPECT_TRUE(pair);
      const PendingWrite identity{1, 1, 1, 0, 0, false, WriteKind::ResultSaved};
      // The sender takes over both the waiting half of the receipt and the writer, so the test
      // keeps just the confirming half.
      auto sender = rt::spawn(send_result_saved(std::move(pair->second), writer_on(*connected), cancellation, nullptr,
                                                identity));
      // Comes before the confirmation, so the save is reported to a session that is already
      // cancelled.
      if (c.cancel) cancellation->cancel();
      if (c.confirm == Confirm::AtOnce) confirmed = std::move(pair->first).confirm_saved(kTaskId);
      // This limit must stay above the sender's own deadline; otherwise the cases that wait for
      // the deadline would fail here.
      EXPECT_TRUE(co_await rt::timeout(5s, sender.join()));
      // The sender has ended and its half of the receipt is gone, so this returns false even for
      // the right id.
      if (c.confirm == Confirm::AfterTheSenderEnded) confirmed = std::move(pair->first).confirm_saved(kTaskId);
    };
    run(body());
    if (c.confirm == Confirm::AfterTheSenderEnded) { EXPECT_EQ(confirmed, false); }
    if (c.sent) {
      ASSERT_EQ(confirmed, true);
      ASSERT_TRUE(service.wait_for_results_saved(1)) << "confirmed, yet nothing was sent";
      EXPECT_EQ(service.results_saved(),
                std::vector<std::string>{std::string(R"({"result_id":")") + kTaskId + R"(","task_id":")" + kTaskId +
                                         R"(","type":"result_saved"})"});
    } else {
      // Nothing more can arrive once the service has seen the connection end, so an empty list
      // then proves that no message was sent.
      connected->close();
      ASSERT_TRUE(service.wait_for_ended(1));
      EXPECT_TRUE(service.results_saved().empty());
    }
  }
}

// Cancels twice on one writer. With the ping still pending the first attempt gives up as
// "writer_busy" instead of queueing; after the completion is taken, the second one is written and
// logged as "flushed".
TEST_F(SocketDriverTest, CancelOutcomes) {
  test::SpeechStandIn service;
  auto connected = connect(service.endpoint("s1"));
  ASSERT_TRUE(connected);
  auto body = [&]() -> rt::Task<void> {
    SocketWriter writer = writer_on(*connected);
    const PendingWrite ping{std::nullopt, 1, 1, 0, 0, false, WriteKind::Ping};
    OutgoingMessage message{OutgoingMessage::Kind::Text, ping_message()};
    EXPECT_TRUE(writer.submit(std::move(message), ping));
    co_await cancel_socket(context_, writer, {1, 1, 0});
    (void)co_await writer.completion();
    co_await cancel_socket(context_, writer, {1, 1, 0});
    co_await writer.shutdown();
  };
  run(body());
  std::vector<std::string> outcomes;
  for (const auto& e : records_.with_message("Cancellation transport attempt completed"))
    outcomes.push_back(e.field("outcome")->to_string());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"writer_busy", "flushed"}));
  connected->close();
  ASSERT_TRUE(service.wait_for_ended(1));
  const auto frames = service.connections().at(0).frames;
  ASSERT_FALSE(frames.empty());
  // The cancel message must be the last frame the service received, so nothing followed it on this
  // connection.
  EXPECT_EQ(frames.back().payload, R"({"type":"cancel"})");
}

// The guard decides in its destructor whether to send the prepared request. A normal end sends
// nothing, while a cancelled session, exhausted ingress or a failing account check is enough by
// itself.
TEST_F(SocketDriverTest, TheAbandonRequestGoesOnlyAfterCancelStallOrAccountChange) {
  struct Case {
    std::string name;
    bool cancelled, exhausted, account_ok;
    bool sent;
  };
  const Case cases[] = {
      {"normal end", false, false, true, false},
      {"cancelled", true, false, true, true},
      {"ingress stalled", false, true, true, true},
      {"account changed", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpServer server;
    net::Request request;
    request.method = "POST";
    request.url = server.base_url() + "/v1/tasks/t/abandon";
    request.set_json_body("{}");
    auto client = net::ClientBuilder().build();
    ASSERT_TRUE(client);
    auto cancellation = std::make_shared<SessionCancellation>();
    if (c.cancelled) cancellation->cancel();
    {
      // Lives just for this block, so the closing brace is what triggers the decision. The account
      // check is a callback, which lets the guard ask for the account's state when it needs it.
      ActiveCancelOnDrop guard(auth::PreparedVoiceCancel(request, "diag", "t", *client, 2),
                               [&]() -> Result<void> { return c.account_ok ? Result<void>() : fail("changed"); },
                               cancellation, std::make_shared<std::atomic<bool>>(c.exhausted));
    }
    // The wait returns as soon as a request arrives, so 5 seconds is just an upper limit. When
    // none is expected the full time passes, which is why that limit is kept at 300 ms.
    EXPECT_EQ(server.wait_for_requests(1, c.sent ? 5s : 300ms), c.sent);
  }
}

}  // namespace
}  // namespace parlino::asr::parlino
