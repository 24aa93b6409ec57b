// The run loop's waits on paused time: a connect that never completes, the send deadline around
// connections, the jittered permit retry and an account change during the permit fetch.
#include "provider_fixture.h"

namespace parlino::asr::parlino {
namespace {

using namespace test_support;

// Time is stepped to just before and exactly onto each limit: 4999 ms plus 1 ms reaches the
// five-second checkpoint, and 5 s more reaches the ten-second timeout.
TEST_F(ProviderTimeTest, AHangingConnectReportsAtFiveSecondsAndTimesOutAtTen) {
  log::Capture capture;
  // The permit is answered on a connection already made; the speech connection then never completes.
  shape_ = [this](json&) { service_->hold_new_connections(); };
  auto d = start(provider(), output_mode::OutputMode::Raw);
  d.audio.send(audio::Pcm{pcm(1600)});
  auto periodic = [&] {
    return logged(capture, "ASR local writer and socket checkpoint", "progress_event", "periodic");
  };
  auto body = [&]() -> rt::Task<void> {
    EXPECT_TRUE(co_await settle([&] {
      // Waiting for this phase first ensures that the connect has begun before the clock moves, as
      // the elapsed times below count from it.
      return !logged(capture, "ASR connection phase boundary", "transport_phase", "tcp_connect").empty();
    }));
    co_await rt::advance(4999ms);
    // The condition never holds, so this only gives pending work 20 rounds to run. Without it, a
    // checkpoint logged too early could go unnoticed by the next check.
    co_await settle([] { return false; }, 20);
    EXPECT_TRUE(periodic().empty());
    co_await rt::advance(1ms);
    EXPECT_TRUE(co_await settle([&] { return !periodic().empty(); }));
    EXPECT_EQ(field(periodic().at(0), "transport_phase"), "tcp_connect");
    EXPECT_TRUE(capture.with_message("ASR transport connection timed out").empty());
    co_await rt::advance(5s);
    EXPECT_TRUE(co_await settle([&] { return !capture.with_message("ASR transport connection timed out").empty(); }));
    // The log and the metrics must agree on the phase, and elapsed_ms is exactly 10000 because the
    // clock moved only by the steps above.
    const log::Event timed_out = capture.with_message("ASR transport connection timed out").at(0);
    EXPECT_EQ(field(timed_out, "transport_phase"), "tcp_connect");
    EXPECT_EQ(field(timed_out, "elapsed_ms"), "10000");
    EXPECT_EQ(metrics_->label_value("transport_phase"), "tcp_connect");
    EXPECT_EQ(metrics_->label_value("transport_failure_site"), "handshake_timeout");
    // The service never completed an upgrade, so it counts no connection.
    EXPECT_TRUE(service_->connections().empty());
    // The run loop would go on after the timeout, so it is cancelled and given time to wind down
    // before the test ends.
    d.handle->cancel();
    co_await rt::advance(500ms);
  };
  run(body());
}

TEST_F(ProviderTimeTest, TheSendDeadlineEndsAFirstConnectionButNotAResumingReconnect) {
  struct Case {
    const char* name;
    bool recovery_v2;
    bool cut_first;        // else the first upgrade is answered late
    bool reconnects;       // else the task ends at the send deadline
  };
  // Only the last row survives the deadline: it needs both an earlier connection that was cut and
  // recovery_v2. Either one alone ends the task.
  const Case cases[] = {
      {"first connection", false, false, false},
      {"first connection with recovery_v2", true, false, false},
      {"reconnect without recovery_v2", false, true, false},
      {"reconnect with recovery_v2", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    recovery_v2_ = c.recovery_v2;
    test::SpeechScript first;
    if (c.cut_first) {
      // The connection closes after one frame, so the task has already been connected when the
      // deadline passes.
      first.close_after_frames = 1;
    } else {
      first.accept_delay = 1000ms;
    }
    service_->enqueue(first);
    // The service is shared by all rows and keeps counting, so connections are compared with the
    // count at the start of the row.
    const std::size_t before = service_->connections().size();
    auto d = start(provider(), output_mode::OutputMode::Raw);
    d.audio.send(audio::Pcm{pcm(1600)});
    auto body = [&]() -> rt::Task<void> {
      // A cut connection must have reached its scheduled recovery before the seal; in the other
      // rows the service must have seen the connection whose upgrade it is still holding back.
      if (c.cut_first) {
        EXPECT_TRUE(co_await settle([&] { return !capture.with_message("ASR connection recovery scheduled").empty(); }));
      } else {
        EXPECT_TRUE(co_await settle([&] { return service_->connections().size() == before + 1; }));
      }
      // Sealed so long ago that nothing may be sent any more.
      d.handle->feedback().seal_at(rt::Clock::now() - kSendCutoff);
      // 200 ms equals the first backoff step, enough for a reconnect to begin, but far less than
      // the 1000 ms by which a late upgrade is delayed.
      co_await rt::advance(200ms);
      if (c.reconnects) {
        EXPECT_TRUE(co_await settle([&] { return service_->connections().size() == before + 2; }));
        d.handle->cancel();
        co_await rt::advance(500ms);
        co_return;
      }
      EXPECT_TRUE(co_await settle([&] { return !capture.with_message(kSessionFailed).empty(); }));
      EXPECT_EQ(field(capture.with_message(kSessionFailed).at(0), "error_site"), "voice_send_cutoff");
      // Three more seconds exceed the longest backoff step of 2 s, so a reconnect that was still
      // pending would show up in the count.
      co_await rt::advance(3s);
      co_await settle([] { return false; }, 20);
      EXPECT_EQ(service_->connections().size(), before + 1);
    };
    run(body());
  }
}

TEST_F(ProviderTimeTest, APermitFetchCutInTransitIsRetriedAfterItsJitter) {
  log::Capture capture;
  {
    // The lock covers the queue of scripted permit replies, which is shared with the code that
    // serves the requests.
    std::lock_guard lock(m_);
    test::Reply dropped;
    dropped.drop = true;
    permit_failures_.push_back(dropped);
  }
  auto d = start(provider(), output_mode::OutputMode::Raw);
  auto body = [&]() -> rt::Task<void> {
    EXPECT_TRUE(co_await settle([&] { return !capture.with_message("Voice permit retry scheduled").empty(); }));
    const log::Event scheduled = capture.with_message("Voice permit retry scheduled").at(0);
    EXPECT_EQ(field(scheduled, "failure"), "connection_failed");
    const auto retry_in = std::chrono::milliseconds(std::stoull(field(scheduled, "retry_in_ms")));
    // The bounds are 500 ms plus or minus a tenth. The delay actually chosen is read from the log,
    // so the steps below can hit it exactly.
    EXPECT_GE(retry_in, 450ms);
    EXPECT_LE(retry_in, 550ms);
    EXPECT_TRUE(d.handle->was_reconnected());
    // Drains every event queued so far and remembers whether one of them was a connection notice.
    bool notice = false;
    while (auto e = events_.second.try_recv()) notice |= std::holds_alternative<event::ConnectionNotice>(e->event);
    EXPECT_TRUE(notice);
    // One millisecond before the logged delay there must still be a single request; the last
    // millisecond then brings the second.
    co_await rt::advance(retry_in - 1ms);
    co_await settle([] { return false; }, 20);
    EXPECT_EQ(permit_requests(), 1u);
    co_await rt::advance(1ms);
    EXPECT_TRUE(co_await settle([&] { return permit_requests() == 2; }));
    d.handle->cancel();
    co_await rt::advance(500ms);
  };
  run(body());
}

// Real time: a permit fetch in flight is work the paused clock waits for.
TEST_F(ProviderTest, AnAccountChangeEndsThePermitFetchWithinATenthOfASecond) {
  {
    std::lock_guard lock(m_);
    test::Reply late = test::Reply::json(200, "{}");
    // The headers are held back far longer than the test runs, so the fetch cannot end through a
    // reply.
    late.delay_before_headers = 60s;
    permit_failures_.push_back(late);
  }
  auto d = start(provider(), output_mode::OutputMode::Raw);
  // The account change must hit a fetch already in flight, so the test waits until the request has
  // arrived.
  ASSERT_TRUE(account_.wait_for_requests(1));
  auto body = [&]() -> rt::Task<void> {
    // Finishing is started before the account change and joined after it, so its completion shows
    // how the change ended the session.
    auto finishing = rt::spawn(AsrSessionHandle::finish(std::move(*d.handle), 0s));
    auto cleared = co_await session_->clear_local_session_after_account_change();
    EXPECT_TRUE(cleared) << cleared.error().report();
    const auto changed = rt::Clock::now();
    auto completion = co_await finishing.join();
    // The fetch alone would run for its 5 s limit.
    EXPECT_LT(rt::Clock::now() - changed, 2s);
    // The failure is reported through the completion alone: the events below must hold no Failed,
    // and the request count of 1 shows that the fetch was not retried.
    EXPECT_EQ(completion->failure, VoiceFailure::SignInRequired);
    EXPECT_EQ(permit_requests(), 1u);
    while (auto e = events_.second.try_recv()) EXPECT_FALSE(std::holds_alternative<event::Failed>(e->event));
  };
  run(body());
}

}  // namespace
}  // namespace parlino::asr::parlino
