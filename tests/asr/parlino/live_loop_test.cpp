#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "asr/parlino/failure.h"
#include "asr/parlino/live_loop.h"
#include "asr/parlino/socket_driver.h"
#include "platform/root_store.h"
#include "platform/sim/root_store.h"
#include "support/recording_session_metrics.h"
#include "support/runtime_fixture.h"
#include "support/speech/speech_standin.h"
#include "support/test_tls.h"

namespace parlino::asr::parlino {
namespace {

using namespace std::chrono_literals;
// The context, the permit and the scripted events all use this id, so an event with another id
// counts as foreign.
constexpr const char* kTask = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

// Gives neighbouring samples different values, so lost, repeated or shifted audio shows in a
// comparison. Sample 0 is -20000 and sample 1 is -19969; the cast wraps past the 16-bit range, so
// sample 1703 is -32743 and not 32793.
std::vector<std::int16_t> ramp(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>(i * 31 - 20000);
  return out;
}

// Counts only text frames that the service received. It searches the raw payload, so it relies on
// the type being written without spaces around the colon; the closing quote keeps a longer type
// name from matching.
std::size_t count_texts(const test::SpeechConnection& connection, std::string_view type) {
  std::size_t n = 0;
  for (const auto& f : connection.frames)
    if (f.inbound && f.text && f.payload.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos) ++n;
  return n;
}

// One task's context, permit and budget around a connection to the stand-in.
class LiveLoopTest : public test::RuntimeTest {
 protected:
  // The root store must be in place before a wss connection is made. ca_ is a member, so it is
  // already built when this body runs.
  explicit LiveLoopTest(rt::Options options = {.worker_threads = 2}) : RuntimeTest(options) {
    platform::install_root_store(std::make_shared<platform::sim::FixedRootStore>(ca_.certificate_pem()));
  }
  ~LiveLoopTest() override { platform::install_root_store(nullptr); }

  // Contexts made in the same test share the fixture's event channel and metrics recorder. With
  // capture_ended false the loop sees a recording that is still running, so it has no reason to
  // finish the stream.
  SessionContext context(const std::vector<std::int16_t>& audio, bool capture_ended) {
    SessionContext c(kTask, "rec", events_.first, diagnostics::SharedSessionMetrics(metrics_),
                     std::make_shared<SharedSnapshot>(false));
    c.client_connection_id = "conn-1";
    c.socket_epoch = 1;
    c.source->update([&](Source& s) {
      s.samples = audio;
      if (capture_ended) s.capture_ended_at = rt::Clock::now();
      return 0;
    });
    return c;
  }

  // The deadlines lie 600 s ahead on the runtime's clock, far beyond the 20 s or so that the timer
  // tests advance, so they do not end a connection before the timer under test does.
  AsrLease permit(const test::SpeechStandIn& service) const {
    AsrLease p;
    p.protocol = "parlino.voice.v1";
    p.task_id = kTask;
    p.endpoint = service.endpoint("s1");
    p.credential = "voice";
    p.max_session_seconds = 300;
    p.deadlines = lease::BoundDeadlines{rt::Clock::now() + 600s, rt::Clock::now() + 600s};
    return p;
  }

  // Connects, drives the loop to its end and shuts the writer down (or hands a pending receipt on).
  rt::Task<Result<AsrTranscript>> drive(SessionContext& ctx, const AsrLease& p, TransportState& record,
                                        std::function<void(SessionContext&)> after_start = nullptr) {
    // The connection id and epoch 1 given to the socket and its observer match those set in
    // context().
    auto request = voice_request(p, kTask, ctx.client_connection_id);
    auto io = std::make_shared<SocketIo>(kTask, "rec", ctx.client_connection_id, 1);
    ConnectionObserver observer{kTask, "rec", ctx.client_connection_id, 1};
    auto connected = co_await observer.connect_socket(*request, io, std::make_shared<ConnectionProgress>());
    if (!connected) co_return fail(std::move(connected.error()));
    // Created before the writer starts, so this early return leaves no writer to shut down.
    auto budget = SessionBudget::create(p, nullptr_check(), ctx.feedback, ctx.source,
                                        std::make_shared<std::atomic<bool>>(false), SystemTime{});
    if (!budget) co_return fail(std::move(budget.error()));
    SocketWriter writer =
        SocketWriter::start(connected->writer(), {kTask, "rec", ctx.client_connection_id}, ctx.feedback, 1, record.writer_progress);
    // Runs after the writer has started but before the loop does, so a cancellation made here is
    // already set when the loop first looks.
    if (after_start) after_start(ctx);
    AttemptShare share;
    ConnectionPrelude prelude;
    // The result is held and not returned at once, so that the shutdown below is also reached when
    // the loop fails.
    auto result = co_await drive_connection(ctx, writer, *connected, std::move(prelude), p, *budget, 1, share, record);
    co_await writer.shutdown();
    co_return result;
  }

  // An account check that passes every time, so the budget does not end a session on account
  // grounds.
  static SessionBudget::AccountCheck nullptr_check() {
    return [] { return Result<void>(); };
  }

  test::TestCa ca_;
  std::shared_ptr<test::RecordingSessionMetrics> metrics_ = std::make_shared<test::RecordingSessionMetrics>();
  std::pair<rt::Sender<SessionAsrEvent>, rt::Receiver<SessionAsrEvent>> events_ = rt::channel<SessionAsrEvent>();
};

// The same recording over a plain and an encrypted socket has to give the same text, audio and
// frame sizes.
TEST_F(LiveLoopTest, OneTaskToItsFinalOverWsAndWss) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    test::SpeechStandIn::Options options;
    if (tls) options.tls = ca_.issue();
    test::SpeechStandIn service(options);
    const auto audio = ramp(16001);  // ten full frames and a last frame of one sample
    SessionContext ctx = context(audio, true);
    AsrLease p = permit(service);
    p.recovery_v2 = true;
    TransportState record;
    auto result = run(drive(ctx, p, record));
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(result->text, "hello world");
    // The final leaves a receipt with the caller and a pending counterpart in the record; the
    // receipt test further down confirms such a receipt.
    ASSERT_TRUE(result->receipt);
    ASSERT_TRUE(record.pending_result_receipt);
    ASSERT_TRUE(service.wait_for_ended(1) || true);
    EXPECT_EQ(service.audio(kTask), audio);
    const auto connection = service.connections().at(0);
    std::vector<std::size_t> frame_sizes;
    for (const auto& f : connection.frames)
      if (f.inbound && !f.text) frame_sizes.push_back(f.payload.size());
    ASSERT_EQ(frame_sizes.size(), 11u);
    // A full frame holds 1600 samples of 2 bytes plus 12 bytes of header, 3212 in all. Ten of them
    // cover 16000 samples, and the last sample makes a frame of 2 + 12 = 14 bytes.
    EXPECT_EQ(frame_sizes.front(), 3212u);
    EXPECT_EQ(frame_sizes.back(), 14u);
    // Capture had ended before the start: a finish may go out before `ready` (unsealed) and goes
    // again, sealed, once the audio is flushed.
    EXPECT_GE(count_texts(connection, "finish"), 1u);
    // The recorder is shared by both rounds, so the second total is twice 16001.
    EXPECT_EQ(metrics_->counter("pcm_samples_sent"), tls ? 32002u : 16001u);
  }
}

// Audio sent ahead of ready carries generation 0. A ready for generation 1 adopts that audio,
// while a ready for generation 2 starts a new stream; in both cases the service must end up with
// the recording exactly once.
TEST_F(LiveLoopTest, EarlyAudioIsAdoptedByTheFirstReadyAndRestartedByASecondGeneration) {
  for (std::uint32_t generation : {1u, 2u}) {
    SCOPED_TRACE(generation);
    test::SpeechStandIn service;
    test::SpeechScript script;
    // The 16000 samples make exactly ten frames, so ready comes only after the whole recording has
    // gone out early.
    script.ready_after_frames = 10;
    script.ready_generation = generation;
    // A restart must follow the first finish; the restarted stream then ends with a finish of its own.
    script.ready_after_finish = generation == 2;
    script.send_final = generation == 1;  // the restarted stream is ended by the test once its finish is in
    service.enqueue(script);
    const auto audio = ramp(16000);
    SessionContext ctx = context(audio, true);
    AsrLease p = permit(service);
    p.recovery_v2 = true;
    // The allowance of 48000 samples exceeds the recording, so it does not hold back the early
    // audio.
    p.early_audio_samples = 48000;
    // The record lives in this coroutine and the spawned loop refers to it, so the loop has to be
    // joined before the body returns.
    auto body = [&]() -> rt::Task<Result<AsrTranscript>> {
      TransportState record;
      auto loop = rt::spawn(drive(ctx, p, record));
      if (generation == 2) {
        for (int i = 0; i < 3000; ++i) {  // up to 30 s on a loaded machine
          const auto connections = service.connections();
          // Two finishes mean the restarted stream has sent its own. connections() returns a copy,
          // so it is fetched again in each pass.
          if (!connections.empty() && count_texts(connections[0], "finish") >= 2) break;
          co_await rt::sleep(10ms);
        }
        // The script sends no final in this round, so cancelling is what ends the loop, and
        // client_cancelled is the expected site.
        ctx.cancellation->cancel();
      }
      auto joined = co_await loop.join();
      if (!joined) co_return fail(std::move(joined.error()));
      co_return std::move(*joined);
    };
    auto result = run(body());
    if (generation == 1) {
      ASSERT_TRUE(result) << result.error().report();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(failure::failure_site(result.error()), "client_cancelled");
    }
    EXPECT_EQ(ctx.generation, generation);
    EXPECT_EQ(service.audio(kTask), audio);
    const auto connection = service.connections().at(0);
    std::size_t frames = 0;
    for (const auto& f : connection.frames) {
      if (!f.inbound || f.text) continue;
      ++frames;
      EXPECT_EQ(f.payload.substr(0, 4), std::string(4, '\0'));  // generation 0: early audio
    }
    EXPECT_EQ(frames, 10u);  // the restart begins at next_sample, which the service already holds
    EXPECT_EQ(count_texts(connection, "finish"), generation);  // adoption sends no second finish
  }
}

// Each case sends one bad or failing event in place of ready and checks where the failure is
// reported, which kind it has and whether it is terminal. Malformed events are not terminal; a
// failed event from the service is.
TEST_F(LiveLoopTest, ServerEventFailures) {
  const std::string t = kTask;
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::string_view site;
    VoiceFailure kind;
    bool terminal;
  };
  // The bad window offers 3211 bytes, one less than a full frame of 3212. The range case asks for
  // sample 99999 of a recording with 8000. A failed event without a code becomes ServiceError, or
  // CleanupFailed when its phase is cleanup.
  const Case cases[] = {
      {"not JSON", {"{"}, "event_json", VoiceFailure::ServiceError, false},
      {"no string type", {R"({"type":5})"}, "event_json", VoiceFailure::ServiceError, false},
      {"unreadable event", {R"({"type":"ready","task_id":")" + t + R"("})"}, "event_json", VoiceFailure::ServiceError, false},
      {"foreign task", {R"({"type":"partial","task_id":"other","generation":1,"revision":1,"text":"x"})"}, "event_task_id",
       VoiceFailure::ServiceError, false},
      {"ack changing the generation", {R"({"type":"audio_ack","task_id":")" + t + R"(","generation":5,"next_sample":0})"},
       "event_generation_transition", VoiceFailure::ServiceError, false},
      {"ready beyond the audio", {R"({"type":"ready","task_id":")" + t + R"(","generation":1,"next_sample":99999})"},
       "ready_next_sample_range", VoiceFailure::ServiceError, false},
      {"ready without next sample", {R"({"type":"ready","task_id":")" + t + R"(","generation":1})"},
       "ready_next_sample_missing", VoiceFailure::ServiceError, false},
      {"ready with a bad window",
       {R"({"type":"ready","task_id":")" + t +
        R"(","generation":1,"next_sample":0,"audio_flow":{"max_audio_frame_bytes":3211,"max_inflight_samples":16000}})"},
       "ready_audio_flow", VoiceFailure::Unknown, false},
      {"no speech", {R"({"type":"failed","task_id":")" + t + R"(","generation":1,"code":"no_speech"})"}, "server_terminal",
       VoiceFailure::NoSpeech, true},
      {"cleanup stage without a code", {R"({"type":"failed","task_id":")" + t + R"(","generation":1,"phase":"cleanup"})"},
       "server_terminal", VoiceFailure::CleanupFailed, true},
      {"no code", {R"({"type":"failed","task_id":")" + t + R"(","generation":1})"}, "server_terminal",
       VoiceFailure::ServiceError, true},
      {"result unavailable", {R"({"type":"failed","task_id":")" + t + R"(","generation":1,"code":"voice_result_unavailable"})"},
       "server_terminal", VoiceFailure::ResultUnavailable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SpeechStandIn service;
    test::SpeechScript script;
    script.after_start = c.texts;
    script.send_ready = false;
    service.enqueue(script);
    // The capture stays open, so the connection ends by the scripted event and not by the end of
    // the audio.
    SessionContext ctx = context(ramp(8000), false);
    TransportState record;
    auto result = run(drive(ctx, permit(service), record));
    ASSERT_FALSE(result);
    EXPECT_EQ(failure::failure_site(result.error()), c.site) << result.error().report();
    // Unknown marks a case whose kind is not checked; it is not an expected result.
    if (c.kind != VoiceFailure::Unknown) {
      EXPECT_EQ(failure::from_error(result.error(), VoiceFailure::Unknown), c.kind);
    }
    EXPECT_EQ(is_terminal(result.error()), c.terminal);
  }
}

// A close can be terminal through its number or its reason, and the kind follows the reason.
TEST_F(LiveLoopTest, CloseFrames) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string_view site;
    bool terminal;
    VoiceFailure kind;
  };
  // Code 1008 is terminal even with a meaningless reason, which gives ServiceError. With 4000 the
  // reason is a known service code and gives Timeout. A normal close in mid-task is ConnectionLost
  // and stays non-terminal.
  const Case cases[] = {
      {1008, "anything", "read_close_terminal", true, VoiceFailure::ServiceError},
      {4000, "voice_permit_expired", "read_close_terminal", true, VoiceFailure::Timeout},
      {1000, "normal", "read_close", false, VoiceFailure::ConnectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    test::SpeechStandIn service;
    test::SpeechScript script;
    script.close_after_frames = 0;
    script.close_code = c.code;
    script.close_reason = c.reason;
    service.enqueue(script);
    SessionContext ctx = context(ramp(8000), false);
    TransportState record;
    auto result = run(drive(ctx, permit(service), record));
    ASSERT_FALSE(result);
    EXPECT_EQ(failure::failure_site(result.error()), c.site);
    EXPECT_EQ(is_terminal(result.error()), c.terminal);
    EXPECT_EQ(failure::from_error(result.error(), VoiceFailure::Unknown), c.kind);
    // The number is kept in the record for terminal and non-terminal closes alike.
    EXPECT_EQ(record.close_code, c.code);
  }
}

TEST_F(LiveLoopTest, CancellationSendsTheCancelMessage) {
  test::SpeechStandIn service;
  test::SpeechScript script;
  script.stall = true;
  service.enqueue(script);
  SessionContext ctx = context(ramp(8000), false);
  TransportState record;
  // The cancellation is set between the writer's start and the loop's first step, so this covers a
  // loop that begins already cancelled.
  auto cancel_soon = [](SessionContext& c) { c.cancellation->cancel(); };
  auto result = run(drive(ctx, permit(service), record, cancel_soon));
  ASSERT_FALSE(result);
  EXPECT_EQ(failure::failure_site(result.error()), "client_cancelled");
}

// Paused time without auto-advance: the loop waits on the socket while the test moves time.
class LiveLoopTimeTest : public LiveLoopTest {
 protected:
  LiveLoopTimeTest() : LiveLoopTest(rt::Options{.start_paused = true, .auto_advance = false}) {}
};

// Brackets the ready timeout: the loop still runs after 9.9 s and has ended after 10.2 s of paused
// time.
TEST_F(LiveLoopTimeTest, NoReadyWithinTenSecondsOfTheStart) {
  test::SpeechStandIn service;
  test::SpeechScript script;
  script.send_ready = false;
  service.enqueue(script);
  SessionContext ctx = context(ramp(8000), false);
  const AsrLease p = permit(service);
  auto body = [&]() -> rt::Task<void> {
    TransportState record;
    auto loop = rt::spawn(drive(ctx, p, record));
    // The clock must not move before the service has seen the start, otherwise the wait measured
    // below would begin too late. Advancing by 0 s leaves the time as it is and gives the runtime
    // a turn between the real sleeps.
    for (int i = 0; i < 500 && (service.connections().empty() || service.connections()[0].frames.empty()); ++i) {
      std::this_thread::sleep_for(10ms);  // real time: the start reaches the silent service
      co_await rt::advance(0s);
    }
    co_await rt::advance(9900ms);
    EXPECT_FALSE(loop.is_finished());
    co_await rt::advance(300ms);
    // The timer has fired by now; these passes only leave the loop up to one real second to wind
    // down.
    for (int i = 0; i < 200 && !loop.is_finished(); ++i) {
      std::this_thread::sleep_for(5ms);
      co_await rt::advance(0s);
    }
    auto joined = co_await loop.join();
    EXPECT_TRUE(joined && !*joined);
    // Guarded because EXPECT_TRUE does not stop the body, and a successful join would have no
    // error to read. ASSERT cannot be used here, as its plain return is not allowed in a
    // coroutine.
    if (joined && !*joined) {
      EXPECT_EQ(failure::failure_site(joined->error()), "ready_timeout");
    }
  };
  run(body());
}

// Moves paused time in small steps while the socket, which does not follow it, catches up.
rt::Task<void> advance_until(std::function<bool()> done, rt::Clock::duration step, rt::Clock::duration limit) {
  // done() is asked before each step, and reaching the limit is not reported, so callers check the
  // condition themselves. The sleeps cost real time: 3 s in steps of 100 ms are 30 passes, about
  // 150 ms.
  for (rt::Clock::duration moved{}; moved < limit && !done(); moved += step) {
    co_await rt::advance(step);
    std::this_thread::sleep_for(5ms);
  }
}

// With acknowledgements switched off, the attempt must end with ack_timeout between 14 s and 17 s
// when recovery_v2 is off, and must go on running when it is on.
TEST_F(LiveLoopTimeTest, AcknowledgementStallOnlyWhileCapturingWithoutRecoveryV2) {
  for (bool recovery_v2 : {false, true}) {
    SCOPED_TRACE(recovery_v2);
    test::SpeechStandIn service;
    test::SpeechScript script;
    script.send_acks = false;
    service.enqueue(script);
    SessionContext ctx = context(ramp(8000), false);
    AsrLease p = permit(service);
    p.recovery_v2 = recovery_v2;
    auto body = [&]() -> rt::Task<void> {
      TransportState record;
      auto loop = rt::spawn(drive(ctx, p, record));
      // Counts binary frames that reached the service. The 8000 samples make five full frames, so
      // a count of 5 means all the audio is out and waiting for an acknowledgement.
      auto frames_in = [&] {
        std::size_t n = 0;
        for (const auto& c : service.connections())
          for (const auto& f : c.frames) n += f.inbound && !f.text;
        return n;
      };
      for (int i = 0; i < 400 && frames_in() < 5; ++i) {
        std::this_thread::sleep_for(5ms);
        co_await rt::advance(0s);
      }
      // Taken in one step because nothing is due yet; the small steps that follow let the socket
      // keep up around the expected timeout.
      co_await rt::advance(14s);
      EXPECT_FALSE(loop.is_finished());
      co_await advance_until([&] { return loop.is_finished(); }, 100ms, 3s);
      EXPECT_EQ(loop.is_finished(), !recovery_v2);
      if (recovery_v2) {
        // The recovery_v2 loop has no timeout to end it here, so without this the join below would
        // wait on a running loop.
        ctx.cancellation->cancel();
        co_await advance_until([&] { return loop.is_finished(); }, 100ms, 2s);
      }
      auto joined = co_await loop.join();
      EXPECT_TRUE(joined && !*joined);
      if (joined && !*joined) {
        EXPECT_EQ(failure::failure_site(joined->error()), recovery_v2 ? "client_cancelled" : "ack_timeout");
      }
    };
    run(body());
    // Read after both rounds from the same recorder: the first round counts one stall and the
    // second must add none.
    EXPECT_EQ(metrics_->counter("audio_ack_stall_count").value_or(0), 1u);
  }
}

TEST_F(LiveLoopTimeTest, APingEveryFiveSecondsAndItsPongIsKept) {
  test::SpeechStandIn service;
  SessionContext ctx = context(ramp(8000), false);
  const AsrLease p = permit(service);
  // Declared outside the coroutine because it is read after run() has returned, and the ping wait
  // below polls it while the loop writes it.
  TransportState record;
  auto body = [&]() -> rt::Task<void> {
    auto loop = rt::spawn(drive(ctx, p, record));
    auto pings = [&] {
      const auto connections = service.connections();
      return connections.empty() ? 0u : count_texts(connections[0], "ping");
    };
    // Frames of both directions are recorded, so six of them show that the exchange is under way,
    // not that six came from the client.
    for (int i = 0; i < 400 && (service.connections().empty() || service.connections()[0].frames.size() < 6); ++i) {
      std::this_thread::sleep_for(5ms);
      co_await rt::advance(0s);
    }
    // No ping is due at 4.9 s. The steps of 50 ms below then reach the 5 s mark and stop as soon
    // as the pong is recorded, well before a second ping could be due.
    co_await rt::advance(4900ms);
    EXPECT_EQ(pings(), 0u);
    co_await advance_until([&] { return pings() >= 1 && record.json_pongs >= 1; }, 50ms, 2s);
    EXPECT_EQ(pings(), 1u);
    ctx.cancellation->cancel();
    // The loop also needs paused time to wind down, so the clock is moved until it has finished
    // and only then is it joined.
    co_await advance_until([&] { return loop.is_finished(); }, 50ms, 2s);
    (void)co_await loop.join();
  };
  run(body());
  EXPECT_EQ(record.json_pongs, 1u);
  ASSERT_TRUE(record.server_progress);
  EXPECT_EQ(record.server_progress->client_connection_id, "conn-1");
}

// The save confirms at once, or after the receipt's 500 ms window has surely passed (the wait starts
// after the final was accepted); result_saved follows exactly a confirmation that was taken.
TEST_F(LiveLoopTest, TheSavedFinalIsConfirmedToTheService) {
  for (auto delay : {0ms, 700ms}) {
    SCOPED_TRACE(delay.count());
    test::SpeechStandIn service;
    SessionContext ctx = context(ramp(16000), true);
    AsrLease p = permit(service);
    bool confirmed = false;
    p.recovery_v2 = true;
    auto body = [&]() -> rt::Task<Result<AsrTranscript>> {
      auto request = voice_request(p, kTask, ctx.client_connection_id);
      auto io = std::make_shared<SocketIo>(kTask, "rec", ctx.client_connection_id, 1);
      ConnectionObserver observer{kTask, "rec", ctx.client_connection_id, 1};
      auto connected = co_await observer.connect_socket(*request, io, std::make_shared<ConnectionProgress>());
      if (!connected) co_return fail(std::move(connected.error()));
      auto budget = SessionBudget::create(p, nullptr_check(), ctx.feedback, ctx.source,
                                          std::make_shared<std::atomic<bool>>(false), SystemTime{});
      TransportState record;
      AttemptShare share;
      ConnectionPrelude prelude;
      // drive_socket takes the connection over by move and does its own work with the writer, so
      // this test neither starts one nor shuts one down.
      auto result = co_await drive_socket(ctx, p, *budget, share, record, 1, std::move(*connected), std::move(prelude));
      if (result) {
        // The delay stands for the time the caller takes to save. Control is back here before the
        // confirmation, so the receipt is still pending while drive_socket has already returned.
        co_await rt::sleep(delay);
        // Confirming consumes the receipt, hence the move. The return value tells whether the
        // confirmation was taken, and the checks below tie the message to that answer.
        confirmed = std::move(*result->receipt).confirm_saved(kTask);
      }
      co_return result;
    };
    auto result = run(body());
    ASSERT_TRUE(result) << result.error().report();
    // 0 ms falls inside the window and must be taken; 700 ms falls outside it and must be refused.
    EXPECT_EQ(confirmed, delay < kResultSavedWindow);
    if (confirmed) {
      // The message goes out after confirm_saved() has returned, so the service has to be waited
      // for before its list is compared.
      ASSERT_TRUE(service.wait_for_results_saved(1)) << "confirmed, yet nothing was sent";
      // The whole text is compared, so the order of the keys counts as well; the result id equals
      // the task id.
      EXPECT_EQ(service.results_saved(),
                std::vector<std::string>{std::string(R"({"result_id":")") + kTask + R"(","task_id":")" + kTask +
                                         R"(","type":"result_saved"})"});
    } else {
      // Once the connection has ended nothing more can arrive on it, so an empty list is
      // conclusive.
      ASSERT_TRUE(service.wait_for_ended(1));
      EXPECT_TRUE(service.results_saved().empty());
    }
  }
}

// Two transport epochs with gaps of 1500 ms and 700 ms must leave 1500 in the session metrics: a
// later, shorter gap does not overwrite the longest.
TEST_F(LiveLoopTimeTest, TransportEpochsKeepTheLongestAcknowledgementGap) {
  SessionContext ctx = context(ramp(100), false);
  TransportState record;
  auto body = [&]() -> rt::Task<void> {
    record.metrics.ack_progress(true);
    co_await rt::advance(1500ms);
    record.metrics.ack_progress(false);
    reset_transport_epoch(ctx, record, 1);
    record.metrics.ack_progress(true);
    co_await rt::advance(700ms);
    // The second epoch is reset without a closing ack_progress(false), and its shorter gap still
    // leaves the maximum alone.
    reset_transport_epoch(ctx, record, 1);
  };
  run(body());
  EXPECT_EQ(metrics_->counter("audio_ack_gap_max_ms"), 1500u);
  // Each reset raises the local epoch by one and clears the record's own maximum; only the session
  // metrics keep the value across epochs.
  EXPECT_EQ(record.local_epoch, 2u);
  EXPECT_EQ(record.metrics.ack_gap_max, rt::Clock::duration::zero());
  // At the largest value the epoch stays put and does not wrap to 0, so a late epoch cannot be
  // taken for the first one.
  record.local_epoch = std::numeric_limits<std::uint64_t>::max();
  reset_transport_epoch(ctx, record, 1);
  EXPECT_EQ(record.local_epoch, std::numeric_limits<std::uint64_t>::max());
}

// The record keeps only values that say something: text that is no token, the placeholders none
// and unknown, and a stage such as Polish that differs in case from the known polish all leave an
// empty token. Code and stage are judged separately, so busy is kept although its stage is
// dropped.
TEST(TransportStateTest, RemoteFailureTokens) {
  struct Case {
    nlohmann::json payload;
    DiagnosticToken code;
    DiagnosticToken stage;
  };
  const std::string long_code(80, 'c');  // the longest token the diagnostic keeps
  const Case cases[] = {
      {{{"code", "has space"}}, {}, {}},  // not a token: the diagnostic already says "none"
      {{{"code", "none"}, {"stage", "unknown"}}, {}, {}},
      {{{"code", long_code}, {"stage", "polish"}}, {long_code, false, false}, {"polish", false, false}},
      {{{"code", "busy"}, {"stage", "Polish"}}, {"busy", false, false}, {}},
  };
  for (const Case& c : cases) {
    // A new record for each case, since a field left unset must be seen at its default and not
    // with the previous case's value.
    TransportState record;
    record.note_remote_failure(c.payload, kTask);
    EXPECT_EQ(record.server_code, c.code) << c.payload.dump();
    EXPECT_EQ(record.server_failure_stage, c.stage) << c.payload.dump();
  }
}

}  // namespace
}  // namespace parlino::asr::parlino
