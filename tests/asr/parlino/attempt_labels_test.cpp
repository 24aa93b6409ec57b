#include <thread>

#include <fmt/format.h>

#include "attempt_fixture.h"
#include "support/http_server.h"

namespace parlino::asr::parlino {
namespace {

using namespace test_support;

// Before cancels ahead of the attempt, so no name lookup or socket traffic is expected.
// WhileResolving cancels from a second thread once the resolver has been asked for hang.test.
enum class Cancel { Never, Before, WhileResolving };

// What every attempt leaves in the session metrics, whatever its outcome.
TEST_F(AttemptTest, EveryOutcomeLeavesItsTransportLabelsAndCounts) {
  // Shared by the two TLS rows. Its certificate comes from the test CA, so whether the client
  // accepts it depends on the root store installed at that moment.
  test::SpeechStandIn secure({.tls = ca_.issue(), .http_port = std::nullopt});
  test::RefusingPort refusing;
  // The lookup of this name stays pending, which gives the canceller time to act during
  // resolution. The fixture's destructor releases the resolver before it shuts the runtime down.
  resolver_->set("hang.test", {.addresses = {}, .os_error = 0, .hang = true});
  // Doubled braces are literal braces to fmt; the single pair in the middle takes the task id,
  // which has to match the permit's task for the event to count as this task's.
  const std::string failed_event = fmt::format(
      R"({{"type":"failed","task_id":"{}","generation":1,"code":"capacity_unavailable",)"
      R"("provider_error_code":"rate_limited","provider_error_class":"supplied","stage":"asr"}})",
      kAttemptTask);
  const std::string ready_event =
      fmt::format(R"({{"type":"ready","task_id":"{}","generation":1,"next_sample":0}})", kAttemptTask);

  // The rows use designated initializers, which must follow the declaration order, so a new field
  // has to be placed where the rows can name it in sequence. The defaults describe a failed
  // attempt that exchanged bytes but got no code from the server.
  struct Row {
    std::string name;
    // After scripting the row's own stand-in, which keeps the task's audio across connections.
    std::function<std::string(test::SpeechStandIn& plain)> endpoint;
    // Only the two cancellation rows set this; the others end by what the server or the network
    // does.
    Cancel cancel = Cancel::Never;
    bool succeeds = false;
    std::string phase, site, error_kind;
    std::string server_code = "none", provider_code = "none", provider_class = "none", stage = "none";
    std::optional<std::string> cause = std::nullopt;  // none: the label is removed
    std::uint64_t close_code = 0;
    bool traffic = true;  // bytes went both ways
    // The capture is still running and has no audio yet, so no write is outstanding when the
    // server's close arrives and the close is what ends the attempt.
    bool capturing = false;
    std::uint64_t acknowledged = 0;
  };
  // The lambdas capture locals by reference, and they run later, inside the loop, so those locals
  // must be declared before this table and outlive it.
  const std::vector<Row> rows = {
      {.name = "final after ready",
       .endpoint = [&](test::SpeechStandIn& plain) { return plain.endpoint("s1"); },
       .succeeds = true,
       .phase = "terminal",
       .site = "none",
       .error_kind = "none",
       .acknowledged = 3200},
      {.name = "normal close after ready",
       .endpoint =
           [&](test::SpeechStandIn& plain) {
             // The ready event moves the attempt to streaming before the close arrives, so the
             // failure is a closed read and not a failed handshake. The close reason, not the
             // number 1000, shows up as server_code.
             plain.enqueue(scripted([&](test::SpeechScript& s) {
               s.after_start = {ready_event};
               s.close_after_frames = 0;
               s.close_code = 1000;
               s.close_reason = "normal";
             }));
             return plain.endpoint("s1");
           },
       .phase = "streaming",
       .site = "read_close",
       .error_kind = "transport_unclassified",
       .server_code = "normal",
       .cause = "network",
       .close_code = 1000,
       .capturing = true},
      {.name = "failed event",
       .endpoint =
           [&](test::SpeechStandIn& plain) {
             // The scripted failure replaces the usual ready. The cause expected here is
             // rate_limit, unlike the network cause of the other failing rows.
             plain.enqueue(scripted([&](test::SpeechScript& s) {
               s.after_start = {failed_event};
               s.send_ready = false;
             }));
             return plain.endpoint("s1");
           },
       .phase = "terminal",
       .site = "server_terminal",
       .error_kind = "transport_unclassified",
       .server_code = "capacity_unavailable",
       .provider_code = "rate_limited",
       .provider_class = "supplied",
       .stage = "asr",
       .cause = "rate_limit"},
      {.name = "upgrade refused with 401",
       .endpoint =
           [&](test::SpeechStandIn& plain) {
             // A refused upgrade still moves bytes both ways, the request and the HTTP answer, so
             // traffic stays true although no live connection came about.
             plain.enqueue(scripted([](test::SpeechScript& s) { s.reject_status = 401; }));
             return plain.endpoint("s1");
           },
       .phase = "websocket_upgrade",
       .site = "handshake_rejected",
       .error_kind = "handshake_unauthorized",
       .cause = "network"},
      {.name = "upgrade refused with 503",
       .endpoint =
           [&](test::SpeechStandIn& plain) {
             // The same refusal with a 5xx status is filed under handshake_transport, where the
             // 401 above is filed under handshake_rejected.
             plain.enqueue(scripted([](test::SpeechScript& s) { s.reject_status = 503; }));
             return plain.endpoint("s1");
           },
       .phase = "websocket_upgrade",
       .site = "handshake_transport",
       .error_kind = "handshake_server_error",
       .cause = "network"},
      {.name = "name not resolved",
       .endpoint = [](test::SpeechStandIn&) { return std::string("ws://unknown.test:1/v1/voice/sessions/s1/stream"); },
       .phase = "dns_resolve",
       .site = "handshake_transport",
       .error_kind = "transport_io_error",
       .cause = "network",
       .traffic = false},
      {.name = "connect refused",
       .endpoint =
           [&](test::SpeechStandIn&) {
             return fmt::format("ws://127.0.0.1:{}/v1/voice/sessions/s1/stream", refusing.port());
           },
       .phase = "tcp_connect",
       .site = "handshake_transport",
       .error_kind = "connection_refused",
       .cause = "network",
       .traffic = false},
      {.name = "no native roots",
       .endpoint =
           [&](test::SpeechStandIn&) {
             // The store is swapped when the row runs, not when the table is built, so earlier
             // rows keep the test CA. The failure comes while TLS is being configured, and no
             // bytes are counted.
             platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>());
             return secure.endpoint("s1");
           },
       .phase = "tls_config",
       .site = "handshake_transport",
       .error_kind = "transport_io_error",
       .cause = "network",
       .traffic = false},
      {.name = "untrusted certificate",
       .endpoint =
           [&](test::SpeechStandIn&) {
             // Here the handshake does start, so bytes are counted in both directions before the
             // certificate is turned down.
             platform::install_root_store(nullptr);  // the system's roots, without the test CA
             return secure.endpoint("s1");
           },
       .phase = "tls_handshake",
       .site = "handshake_transport",
       .error_kind = "tls_certificate_untrusted",
       .cause = "network"},
      {.name = "cancelled before the attempt",
       .endpoint = [&](test::SpeechStandIn& plain) { return plain.endpoint("s1"); },
       .cancel = Cancel::Before,
       .phase = "connect_handshake",
       .site = "connect_handshake",
       .error_kind = "transport_unclassified",
       .cause = "network",
       .traffic = false},
      {.name = "cancelled while resolving",
       .endpoint = [](test::SpeechStandIn&) { return std::string("ws://hang.test:1/v1/voice/sessions/s1/stream"); },
       .cancel = Cancel::WhileResolving,
       .phase = "dns_resolve",
       .site = "handshake_cancelled",
       .error_kind = "transport_unclassified",
       .cause = "network",
       .traffic = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This must come before context(), which hands metrics_ to the session; a recorder kept from
    // the previous row would carry its labels and counts over.
    metrics_ = std::make_shared<test::RecordingSessionMetrics>();
    // A leftover label makes the success row meaningful: its cause is nullopt, which holds only if
    // the attempt removes the label.
    metrics_->label("failure_cause", "stale");
    // A capturing row gets 0 samples and an open capture; the others get 3200 samples and an ended
    // one.
    SessionContext ctx = context(row.capturing ? 0 : 3200, !row.capturing);
    test::SpeechStandIn plain;
    // Calling endpoint() has side effects: it queues the script or swaps the root store, so it has
    // to run before the attempt connects.
    const AsrLease p = permit(row.endpoint(plain));
    if (row.cancel == Cancel::Before) ctx.cancellation->cancel();
    // Joined before the row ends: a cancel still waking the attempt's waiters must not outlive the
    // runtime they belong to.
    std::jthread canceller;
    // Polls for at most 1000 times 5 ms, about 5 s, and then cancels whether or not the lookup was
    // seen, so a missing query shows up as wrong labels and not as a hang.
    if (row.cancel == Cancel::WhileResolving)
      canceller = std::jthread([this, cancellation = ctx.cancellation] {
        const auto resolving = [&] { return std::ranges::count(resolver_->queries(), "hang.test") > 0; };
        for (int i = 0; i < 1000 && !resolving(); ++i) std::this_thread::sleep_for(5ms);
        cancellation->cancel();
      });
    auto result = run(attempt(ctx, p));
    if (canceller.joinable()) canceller.join();
    // Restored ahead of the ASSERT below, which leaves the test at once on a mismatch.
    platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>(ca_.certificate_pem()));
    ASSERT_EQ(result.has_value(), row.succeeds) << (result ? "" : result.error().report());

    EXPECT_EQ(metrics_->label_value("client_connection_id"), "conn-1");
    EXPECT_EQ(metrics_->label_value("transport_phase"), row.phase);
    EXPECT_EQ(metrics_->label_value("transport_failure_site"), row.site);
    EXPECT_EQ(metrics_->label_value("transport_error_kind"), row.error_kind);
    EXPECT_EQ(metrics_->label_value("server_code"), row.server_code);
    EXPECT_EQ(metrics_->label_value("provider_error_code"), row.provider_code);
    EXPECT_EQ(metrics_->label_value("provider_error_class"), row.provider_class);
    EXPECT_EQ(metrics_->label_value("server_failure_stage"), row.stage);
    EXPECT_EQ(metrics_->label_value("failure_cause"), row.cause);
    // The comparison needs a recorded value: a row that expects 0 fails if the counter was never
    // written.
    EXPECT_EQ(metrics_->counter("transport_ws_close_code"), row.close_code);
    EXPECT_EQ(metrics_->counter("transport_socket_epoch"), 1u);
    // A counter that was never written compares as not greater than zero, so it satisfies the rows
    // without traffic.
    EXPECT_EQ(metrics_->counter("transport_tcp_read_bytes") > 0, row.traffic);
    EXPECT_EQ(metrics_->counter("transport_tcp_write_bytes") > 0, row.traffic);
    // The writer counts only what the live connection wrote: at least its start.
    const bool live = row.phase != "connect_handshake" && row.site != "handshake_transport" &&
                      row.site != "handshake_rejected" && row.site != "handshake_cancelled";
    // The untrusted certificate and the refused upgrades tell the two kinds of count apart: they
    // have TCP bytes but nothing from the writer.
    EXPECT_EQ(metrics_->counter("transport_writer_received_bytes") > 0, live);
    EXPECT_EQ(metrics_->counter("transport_sink_queued_bytes") > 0, live);
    EXPECT_EQ(metrics_->counter("transport_local_flushed_bytes") > 0, live);
    EXPECT_EQ(metrics_->counter("transport_acknowledged_samples"), row.acknowledged);
  }
}

}  // namespace
}  // namespace parlino::asr::parlino
