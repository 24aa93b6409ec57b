#include "provider_fixture.h"

#include "asr/parlino/failure.h"
#include "asr/parlino/run_loop.h"
#include "asr/parlino/session_budget.h"

#include <iostream>

namespace parlino::asr::parlino {
namespace {

using namespace test_support;

// The variant's index picks the name, so the table must keep the order of the alternatives of
// AsrEvent. A new alternative needs its name at the same position.
std::string_view event_name(const AsrEvent& e) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "Connecting", "ConnectionRestored", "ConnectionNotice", "Processing", "CaptureFailed", "Failed",
      "Snapshot",   "Completed",          "RawComplete",      "CaptureCapReached", "MuteUnavailable", "FinalAccepted"};
  return kNames[e.index()];
}

// The parameter chooses the transport: false connects over ws, true over wss with a certificate
// from the test CA.
class ProviderTlsTest : public ProviderTest, public ::testing::WithParamInterface<bool> {
 protected:
  ProviderTlsTest() : ProviderTest(GetParam()) {}
};

// Follows the event channel by hand, because the order of events is part of what is checked:
// Connecting comes first and Completed directly before FinalAccepted.
TEST_P(ProviderTlsTest, DictationToItsFinalAndTheConfirmedSave) {
  auto provider = this->provider();
  auto d = start(provider, output_mode::OutputMode::SmartCleanup);
  const auto audio = pcm(24000);
  // The coroutine reads its captures through the lambda object, so the lambda is kept in a
  // variable that outlives the run. Inside it gtest's ASSERT macros cannot be used, since they
  // expand to a plain return; failures that must stop the body use co_return instead.
  auto body = [&]() -> rt::Task<void> {
    for (std::size_t at = 0; at < audio.size(); at += 1600)
      d.audio.send(audio::Pcm{audio::Samples(audio.begin() + at, audio.begin() + std::min(at + 1600, audio.size()))});
    { auto ended = std::move(d.audio); }
    // The order matters: all 24000 samples (15 chunks) are sent, the sender is dropped, and then
    // the capture is sealed with its end time.
    d.handle->feedback().seal_at(rt::Clock::now());
    std::vector<std::string> names;
    std::string completed;
    for (;;) {
      auto e = co_await next_event();
      // Nothing arrived within the limit. The checks below then report what is missing instead of
      // the test hanging.
      if (!e) break;
      EXPECT_EQ(e->task_id, d.task_id);
      names.emplace_back(event_name(e->event));
      if (auto* c = std::get_if<event::Completed>(&e->event)) completed = c->text;
      if (names.back() == "FinalAccepted" || names.back() == "Failed") break;
    }
    // The checks below read the first and the second-to-last name, which needs at least two
    // entries.
    if (names.size() < 2) {
      ADD_FAILURE() << "events: " << names.size();
      co_return;
    }
    EXPECT_EQ(names.front(), "Connecting");
    EXPECT_NE(std::ranges::find(names, "Snapshot"), names.end());
    EXPECT_EQ(names[names.size() - 2], "Completed");
    EXPECT_EQ(names.back(), "FinalAccepted");
    EXPECT_EQ(completed, "hello world");
    // Finishing consumes the handle. The final has already been accepted, so the completion
    // carries the same text as the Completed event.
    AsrCompletion completion = co_await AsrSessionHandle::finish(std::move(*d.handle), 0s);
    EXPECT_TRUE(completion.from_final);
    EXPECT_EQ(completion.text, "hello world");
    EXPECT_EQ(metrics_->label_value("asr_status"), "completed");
    EXPECT_TRUE(completion.receipt);
    if (completion.receipt) {
      // Confirming consumes the receipt, and this is what makes the client tell the service that
      // the result was saved.
      EXPECT_TRUE(std::move(*completion.receipt).confirm_saved(d.task_id));
    }
  };
  run(body());
  EXPECT_TRUE(service_->wait_for_results_saved(1)) << "confirmed, yet nothing was sent";
  EXPECT_EQ(service_->results_saved().size(), 1u);
  EXPECT_EQ(service_->audio(d.task_id), audio);
  // A task that reached its final must not also be abandoned at the account service.
  EXPECT_TRUE(abandons().empty());
}

// Covers the whole suite, including the parameterised test defined further down, because gtest
// combines suites and instantiations when the tests are registered.
INSTANTIATE_TEST_SUITE_P(WsAndWss, ProviderTlsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace parlino::asr::parlino

namespace parlino::asr::parlino {
namespace {

using namespace test_support;

// Feeds `audio` and ends the capture, then finishes the task.
rt::Task<AsrCompletion> dictate(ProviderTest::Dictation& d, const std::vector<std::int16_t>& audio,
                                rt::Clock::time_point* capture_end = nullptr) {
  // The coroutine holds references to `d` and `audio`, so both must live until it is done; a
  // temporary vector in the same full expression as the await or run does. Afterwards the handle
  // and the sender are used up, while task_id and translation_replay can still be read.
  for (std::size_t at = 0; at < audio.size(); at += 1600)
    d.audio.send(audio::Pcm{audio::Samples(audio.begin() + at, audio.begin() + std::min(at + 1600, audio.size()))});
  { auto ended = std::move(d.audio); }
  // Taken after the last chunk is sent and before sealing, so a measurement from here includes all
  // the work that follows the end of the capture.
  if (capture_end) *capture_end = rt::Clock::now();
  d.handle->feedback().seal_at(rt::Clock::now());
  co_return co_await AsrSessionHandle::finish(std::move(*d.handle), 0s);
}

// The service may still be answering when the client has written result_saved: the client ends
// its side and lets the service close, so the answer does not meet a closed socket whose reset
// would take result_saved with it.
TEST_P(ProviderTlsTest, TheResultSavedReachesAServiceStillAnsweringAfterTheClientIsDone) {
  test::SpeechScript answering;
  const std::string late = R"({"type":"pong"})";
  // The three answers are held back until the client has ended its side, which is the moment when
  // an early close of the socket would lose data.
  answering.after_final_once_client_ended = {late, late, late};
  service_->enqueue(answering);
  auto d = start(provider(), output_mode::OutputMode::Raw);
  auto body = [&]() -> rt::Task<void> {
    AsrCompletion completion = co_await dictate(d, pcm(8000));
    EXPECT_TRUE(completion.from_final);
    EXPECT_TRUE(completion.receipt);
    if (completion.receipt) { EXPECT_TRUE(std::move(*completion.receipt).confirm_saved(d.task_id)); }
  };
  run(body());
  EXPECT_TRUE(service_->wait_for_results_saved(1)) << "confirmed and written, yet lost";
  // The connection must be over before its frames are counted, or late answers might still be
  // missing from the list.
  ASSERT_TRUE(service_->wait_for_ended(1));
  const auto frames = service_->connections().at(0).frames;
  const auto answers = std::ranges::count_if(frames, [&](const auto& f) { return !f.inbound && f.payload == late; });
  EXPECT_GE(answers, 3) << "the late answers were not all written";
}

// Statuses 403, 404, 409 and 426 end the task on the first connection, while 500, 503 and even
// 200, which is no upgrade, lead to a second one. The refused attempt is recorded as a connection
// too, hence 2 against 1.
TEST_F(ProviderTest, RefusedUpgradesEndOrReconnectByStatus) {
  struct Case {
    std::uint16_t status;
    bool reconnects;
  };
  const Case cases[] = {{403, false}, {404, false}, {409, false}, {426, false},
                        {500, true},  {503, true},  {200, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::size_t before = service_->connections().size();
    test::SpeechScript refused;
    refused.reject_status = c.status;
    // A diagnostic id that does not parse must leave the outcome to the status alone.
    refused.reject_headers = {{"X-Parlino-Diagnostic-ID", "not-a-uuid"}};
    service_->enqueue(refused);
    auto d = start(provider(), output_mode::OutputMode::Raw);
    const auto audio = pcm(8000, c.status);
    AsrCompletion completion = run(dictate(d, audio));
    EXPECT_EQ(completion.from_final, c.reconnects);
    EXPECT_EQ(service_->connections().size() - before, c.reconnects ? 2u : 1u);
    if (c.reconnects) {
      // The refused connection took no audio, so the service can hold the whole recording only if
      // the second connection sent it from the start.
      EXPECT_EQ(service_->audio(d.task_id), audio);
      EXPECT_TRUE(completion.reconnected);
    } else {
      EXPECT_EQ(completion.failure, VoiceFailure::ConnectionLost);
      EXPECT_EQ(metrics_->label_value("transport_failure_site"), "handshake_rejected");
      EXPECT_EQ(metrics_->label_value("failure_cause"), "network");
    }
    if (!c.reconnects) {
      EXPECT_EQ(metrics_->label_value("transport_phase"), "websocket_upgrade");
    }
  }
}

// A permit the service refuses (it restarted since it issued the permit) is fetched anew once and
// the whole recording sent on the new one; a second refusal ends the task.
TEST_F(ProviderTest, ARefusedPermitIsFetchedAnewOnceAndTheRecordingSentAgain) {
  // Both rounds expect two permits and two connections. With one refusal the second connection
  // succeeds; with two, the second refusal ends the task and no third permit is asked for.
  for (const int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    const std::size_t connections = service_->connections().size();
    const std::size_t permits = permit_requests();
    for (int i = 0; i < refusals; ++i) service_->enqueue(test::SpeechScript{.reject_status = 401});
    auto d = start(provider(), output_mode::OutputMode::Raw);
    const auto audio = pcm(8000, refusals);
    AsrCompletion completion = run(dictate(d, audio));
    EXPECT_EQ(permit_requests() - permits, 2u);
    // Checked with ASSERT because the next lines index both connections.
    ASSERT_EQ(service_->connections().size() - connections, 2u);
    const auto all = service_->connections();
    // Each permit names its own session in the endpoint, so equal targets would mean that the old
    // permit was used again.
    EXPECT_NE(all[connections].target, all[connections + 1].target) << "the second connection used the refused permit";
    if (refusals == 1) {
      EXPECT_TRUE(completion.from_final) << completion.message.value_or("");
      EXPECT_EQ(completion.text, "hello world");
      EXPECT_EQ(service_->audio(d.task_id), audio);
    } else {
      EXPECT_FALSE(completion.from_final);
      EXPECT_EQ(completion.failure, VoiceFailure::ConnectionLost);
      EXPECT_EQ(metrics_->label_value("transport_failure_site"), "handshake_rejected");
    }
  }
}

}  // namespace
}  // namespace parlino::asr::parlino

namespace parlino::asr::parlino {
namespace {

using namespace test_support;

// One way to break a dictation. The scripts apply to the first connections in turn, and later
// connections behave normally.
struct Cut {
  std::string name;
  std::vector<test::SpeechScript> scripts;  // for the first connections, in order
  bool resumes = false;                     // applies only with recovery_v2
};

// Builds a script in one expression, so that a cut can be written inside a list.
template <class F>
test::SpeechScript script(F shape) {
  test::SpeechScript s;
  shape(s);
  return s;
}

// Gives 8 fixed cuts and one for each audio frame. For 92 frames that is 2 before the audio, 92
// within it, 2 after it and 4 in the resume exchange: 100 in all.
std::vector<Cut> cut_points(std::size_t frames) {
  std::vector<Cut> cuts;
  cuts.push_back({"in the upgrade", {script([](auto& s) { s.cut_in_upgrade = true; })}});
  cuts.push_back({"before ready", {script([](auto& s) { s.close_after_frames = 0; })}});
  for (std::size_t k = 1; k <= frames; ++k)
    cuts.push_back({fmt::format("after audio frame {}", k), {script([k](auto& s) { s.close_after_frames = k; })}});
  cuts.push_back({"after the finish", {script([](auto& s) { s.cut_after_finish = true; })}});
  cuts.push_back({"between asr_final and final", {script([](auto& s) { s.cut_before_final = true; })}});
  // These need two scripts: the first connection drops after frame k, and the connection that
  // tries to resume is cut as well, so a third has to complete the dictation.
  for (std::size_t k : {1u, 30u, 60u, 90u})
    cuts.push_back({fmt::format("in the resume exchange after frame {}", k),
                    {script([k](auto& s) { s.close_after_frames = k; }), script([](auto& s) { s.cut_in_resume = true; })},
                    true});
  return cuts;
}

// Runs each cut as a full dictation and asks for three things: a final, the complete audio at the
// service, and an end within the recovery allowance counted from the end of the capture.
TEST_F(ProviderTest, EveryDictationSurvivesACutAndEndsWithItsFinal) {
  constexpr std::size_t kFrames = 92;
  const auto cuts = cut_points(kFrames);
  // Guards the sweep itself: a change in cut_points() that drops cases would otherwise pass
  // unnoticed.
  ASSERT_EQ(cuts.size(), 100u);
  for (bool v2 : {true, false}) {
    recovery_v2_ = v2;
    std::size_t applied = 0, completed = 0;
    rt::Clock::duration smallest_margin = rt::Clock::duration::max();
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      const Cut& cut = cuts[i];
      // Without recovery_v2 the 4 resume cuts do not apply, so 96 cuts are run instead of 100.
      if (cut.resumes && !v2) continue;
      ++applied;
      SCOPED_TRACE(cut.name + (v2 ? " (recovery v2)" : ""));
      for (const auto& s : cut.scripts) service_->enqueue(s);
      auto d = start(provider(), output_mode::OutputMode::Raw);
      // The 92 full chunks are followed by 800 samples, 148000 in all, so even the cut after frame
      // 92 leaves audio unsent. The index as seed gives neighbouring cuts different audio.
      const auto audio = pcm(kFrames * 1600 + 800, static_cast<int>(i));
      auto body = [&]() -> rt::Task<void> {
        rt::Clock::time_point capture_ended;
        AsrCompletion completion = co_await dictate(d, audio, &capture_ended);
        const auto ended = rt::Clock::now();
        EXPECT_TRUE(completion.from_final) << completion.message.value_or("");
        if (!completion.from_final) co_return;
        // Repeats the recovery values that the fixture puts into the permit. If those change,
        // these must change too, or the margin is measured against the wrong allowance.
        lease::RecoveryPolicy policy{.minimum_seconds = 5, .duration_multiplier = 1, .overhead_seconds = 2,
                                     .cleanup_timeout_seconds = 1.5};
        // What is left of the allowance: a zero or negative margin means the dictation completed
        // too late. It is then not counted as completed, and the comparison after the sweep fails.
        const auto margin = recovery_allowance(audio.size(), policy) - (ended - capture_ended);
        smallest_margin = std::min(smallest_margin, margin);
        if (margin > rt::Clock::duration::zero()) ++completed;
      };
      run(body());
      EXPECT_EQ(service_->audio(d.task_id), audio);
      // A failed cut ends the sweep: each later cut would wait out its own finish bound, so a fault
      // they share would outlast the suite's time-out instead of being reported.
      if (HasFailure()) {
        ADD_FAILURE() << "the later cuts were not run";
        return;
      }
    }
    std::cout << fmt::format("{} of {} completed within budget{}; smallest margin {} ms\n", completed, applied,
                             v2 ? "" : " (without recovery_v2)",
                             std::chrono::duration_cast<std::chrono::milliseconds>(smallest_margin).count());
    // Compared after the sweep, so a late dictation does not stop the remaining cuts and the
    // printed line still shows the smallest margin.
    EXPECT_EQ(completed, applied);
  }
}

// A target whose executable or application name is not UTF-8 never stops a dictation: the name
// reaches the service with replacement characters and the dictation ends with its final.
TEST_F(ProviderTest, DictationsForTargetsWithNamesThatAreNotUtf8Complete) {
  // Invalid bytes become EF BF BD, once for each maximal broken part. E2 82 is the valid start of
  // a longer sequence and gives one replacement. ED A0 80 gives three, since A0 may not follow ED
  // and neither A0 nor 80 can start a character. Some literals are split because a hex escape
  // would otherwise take in the E of "Editor".
  const struct {
    const char* what;
    std::string name, expected;
  } cases[] = {
      {"executable path in Latin-1", "/opt/Caf\xe9/bin/editor", "/opt/Caf\xef\xbf\xbd/bin/editor"},
      {"application name with stray bytes", "\xff\xfe" "Editor", "\xef\xbf\xbd\xef\xbf\xbd" "Editor"},
      {"cut sequence", "Notes \xe2\x82", "Notes \xef\xbf\xbd"},
      {"encoded surrogate", "\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    service_->enqueue(test::SpeechScript{});
    auto d = start(provider(), output_mode::OutputMode::Raw, std::nullopt, "dictation", std::nullopt, false, c.name);
    const auto audio = pcm(8000, static_cast<int>(i));
    AsrCompletion completion = run(dictate(d, audio));
    EXPECT_TRUE(completion.from_final) << completion.message.value_or("");
    EXPECT_EQ(service_->audio(d.task_id), audio);
    const auto connections = service_->connections();
    // One connection per case shows that the name caused no reconnect, and that back() is the
    // connection of this case.
    ASSERT_EQ(connections.size(), i + 1);
    const auto& frames = connections.back().frames;
    // The first text frame from the client is the start message; binary frames carry audio.
    const auto first = std::ranges::find_if(frames, [](const auto& f) { return f.inbound && f.text; });
    ASSERT_NE(first, frames.end());
    // Parsing without exceptions gives a discarded value on bad input. The parser also rejects
    // invalid UTF-8, so a raw byte that slipped through fails here.
    auto start_message = nlohmann::json::parse(first->payload, nullptr, false);
    ASSERT_FALSE(start_message.is_discarded()) << first->payload;
    EXPECT_EQ(start_message["app_name"], c.expected);
  }
}

// The context goes out when three conditions meet: a cleaning mode, the purpose "dictation" and a
// permit that states a policy. Each of the other three cases breaks one of them and expects the
// capture to be cancelled, not frozen.
TEST_F(ProviderTest, TheFinishCarriesTheFrozenCleanupContextOfACleaningDictation) {
  context::cleanup::CleanupContextV1 record;
  record.document.window_title = context::cleanup::TextFragment{"notes", false, false};
  // 300 characters of text alone fill the 300 bytes the policy allows, so with the JSON around it
  // the record must be shortened. This makes the case show that the limit is applied.
  record.input.before = context::cleanup::TextFragment{std::string(300, 'b'), false, false};
  struct Case {
    std::string what;
    output_mode::OutputMode mode;
    std::string purpose;
    std::optional<json> policy;
    bool attached;
  };
  const json policy = {{"version", 1}, {"max_payload_bytes", 300}};
  const Case cases[] = {
      {"cleaning dictation", output_mode::OutputMode::SmartCleanup, "dictation", policy, true},
      {"raw dictation", output_mode::OutputMode::Raw, "dictation", policy, false},
      {"spoken question", output_mode::OutputMode::SmartCleanup, "assistant_voice", policy, false},
      {"permit without policy", output_mode::OutputMode::SmartCleanup, "dictation", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda borrows `c`, so it is replaced on every turn, before that turn's permit is
    // requested.
    shape_ = [&](json& permit) {
      if (c.policy) permit["cleanup_context"] = *c.policy;
    };
    service_->enqueue(test::SpeechScript{});
    const std::size_t before = service_->connections().size();
    // A pending capture that the end of the audio freezes, holding what the worker stored.
    auto capture = context::cleanup::CleanupContextCapture::empty("pending", false);
    {
      // Fills the shared state directly, under its own mutex, in place of the worker.
      std::lock_guard lock(capture.inner()->m);
      capture.inner()->state.context = record;
    }
    // Opened anew for each case and before the start, so the single attachment entry expected
    // below belongs to this task.
    log::Capture logs("info");
    auto d = start(provider(), c.mode, std::nullopt, c.purpose, capture);
    AsrCompletion completion = run(dictate(d, pcm(8000)));
    EXPECT_TRUE(completion.from_final) << completion.message.value_or("");
    const auto connections = service_->connections();
    ASSERT_GT(connections.size(), before);
    std::optional<json> finish;
    for (const auto& f : connections.back().frames)
      if (f.inbound && f.text && json::parse(f.payload).value("type", "") == "finish") finish = json::parse(f.payload);
    ASSERT_TRUE(finish);
    const auto attachment = logs.with_message("Cleanup context attachment frozen for voice task");
    if (c.attached) {
      // The expected value comes from the same normalisation with version 1 and 300 bytes. The
      // check of head_truncated then makes sure that the text really was cut at its head.
      const auto expected = context::cleanup::CleanupContextV1::normalized_for_policy(record, {1, 300});
      ASSERT_TRUE(expected);
      EXPECT_EQ(finish->at("cleanup_context"), json::parse(context::cleanup::write_compact(*expected)));
      EXPECT_TRUE(expected->input.before->head_truncated);
      ASSERT_EQ(attachment.size(), 1u);
      EXPECT_EQ(field(attachment[0], "outcome"), "attached");
    } else {
      EXPECT_FALSE(finish->contains("cleanup_context"));
      EXPECT_EQ(capture.frozen(), std::nullopt);
      EXPECT_EQ(capture.stats().status, "cancelled");
      ASSERT_EQ(attachment.size(), 1u);
      // The policy is judged apart from the mode: without one the reason is "unsupported_policy",
      // while a raw mode or another purpose gives "mode_excluded".
      EXPECT_EQ(field(attachment[0], "reason"), c.policy ? "mode_excluded" : "unsupported_policy");
    }
  }
}

// A translating recording keeps a second copy of its audio for a task that translates it later,
// unless the permit lets the finish message carry the language.
TEST_F(ProviderTest, APermitTakingTheLanguageAtTheFinishEndsTheSecondCopy) {
  // The copy is dropped only if the permit has both recovery_v2 and finish_target_language. The
  // last case offers the language without recovery_v2, and the copy stays.
  const struct {
    std::string what;
    bool recovery_v2, finish_target_language, kept;
  } cases[] = {
      {"language at the finish", true, true, false},
      {"language fixed at the start", true, false, true},
      {"first protocol version", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recovery_v2_ = c.recovery_v2;
    shape_ = [&](json& permit) { permit["finish_target_language"] = c.finish_target_language; };
    service_->enqueue(test::SpeechScript{});
    auto d = start(provider(), output_mode::OutputMode::RawTranslate, std::nullopt, "dictation", std::nullopt, true);
    (void)run(dictate(d, pcm(8000)));  // the stand-in does not translate; only the permit's effect counts
    // The flag is shared with the task and outlives the handle, so it can be read after the
    // finish.
    EXPECT_EQ(d.translation_replay->load(), c.kept);
  }
}

// The service goes quiet at frame 6 of 9 without closing the socket, so no error announces the
// loss. The task has to notice the silence itself and finish over a second connection.
TEST_F(ProviderTest, StalledServiceAfterCaptureIsTakenOverByACandidate) {
  test::SpeechScript stalled;
  stalled.stall_at_frame = 6;
  service_->enqueue(stalled);
  auto d = start(provider(), output_mode::OutputMode::Raw);
  const auto audio = pcm(9 * 1600);
  AsrCompletion completion = run(dictate(d, audio));
  EXPECT_TRUE(completion.from_final) << completion.message.value_or("");
  EXPECT_EQ(service_->audio(d.task_id), audio);
  const auto connections = service_->connections();
  ASSERT_EQ(connections.size(), 2u);
  // The second connection must open by asking what the service already holds, not by starting a
  // new dictation.
  EXPECT_NE(connections[1].frames.at(0).payload.find("\"type\":\"resume_probe\""), std::string::npos);
  // The epoch counts sockets, the first included, while the reconnect counter leaves the first
  // out: 2 against 1.
  EXPECT_EQ(metrics_->counter("transport_socket_epoch"), 2u);
  EXPECT_EQ(metrics_->counter("voice_transport_reconnects"), 1u);
}

}  // namespace
}  // namespace parlino::asr::parlino

namespace parlino::asr::parlino {
namespace {

using namespace test_support;

// The lease is prepared for the current account revision but the request names another, as if the
// account had changed in between. The task must end before it reports Connecting or opens a
// socket.
TEST_F(ProviderTest, AnAccountChangeBeforeTheFirstStepSendsNoEventAtAll) {
  auto d = start(provider(), output_mode::OutputMode::Raw, manager_->account_revision() + 2);
  AsrCompletion completion = run(dictate(d, pcm(1600)));
  EXPECT_FALSE(completion.from_final);
  EXPECT_EQ(completion.failure, VoiceFailure::SignInRequired);
  EXPECT_FALSE(events_.second.try_recv());
  EXPECT_TRUE(service_->connections().empty());
}

// Cancels while the capture is still running: the audio sender is kept, and neither sealing nor
// finishing takes place.
TEST_F(ProviderTest, CancelSendsTheAbandonRequestAndSilencesTheTask) {
  auto d = start(provider(), output_mode::OutputMode::Raw);
  const auto audio = pcm(16000);
  // 16000 samples divide evenly into 10 chunks, so the end of a chunk needs no clamp here.
  for (std::size_t at = 0; at < audio.size(); at += 1600)
    d.audio.send(audio::Pcm{audio::Samples(audio.begin() + at, audio.begin() + at + 1600)});
  auto frames_in = [&] {
    std::size_t n = 0;
    for (const auto& c : service_->connections())
      for (const auto& f : c.frames) n += f.inbound && !f.text;
    return n;
  };
  // Waits up to about 5 s of real time until all 10 audio frames have arrived, so the cancel meets
  // a task that is fully connected.
  for (int i = 0; i < 500 && frames_in() < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(frames_in(), 10u);
  const std::size_t before = account_.request_count();
  d.handle->cancel();
  // Read straight after cancel(), so the status must be set by the call itself and not later by
  // the task.
  EXPECT_EQ(metrics_->label_value("asr_status"), "cancelled");
  ASSERT_TRUE(account_.wait_for_requests(before + 1));
  const auto sent = abandons();
  ASSERT_EQ(sent.size(), 1u);
  const test::RecordedRequest& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/tasks/" + d.task_id + "/abandon");
  EXPECT_EQ(r.body, "{}");
  // These headers all carry the task id, so a repeated abandon request can be matched to the same
  // task. The diagnostic id below has to differ from it.
  for (std::string_view name : {"X-Parlino-Request-Id", "idempotency-key", "x-request-id", "X-Parlino-Trace-ID"}) {
    ASSERT_TRUE(r.header(name)) << name;
    EXPECT_EQ(*r.header(name), d.task_id) << name;
  }
  ASSERT_TRUE(r.header("X-Parlino-Diagnostic-ID"));
  EXPECT_NE(*r.header("X-Parlino-Diagnostic-ID"), d.task_id);
  // Collects events until the channel has been quiet for 300 ms. Events from before the cancel,
  // such as Connecting, may still be queued; what must not appear is Failed.
  auto drain = [&]() -> rt::Task<std::vector<std::size_t>> {
    std::vector<std::size_t> kinds;
    while (auto e = co_await next_event(300ms)) kinds.push_back(e->event.index());
    co_return kinds;
  };
  for (std::size_t kind : run(drain())) EXPECT_NE(kind, AsrEvent(event::Failed{}).index());
}

}  // namespace
}  // namespace parlino::asr::parlino

namespace parlino::asr::parlino {
namespace {

using namespace test_support;

// The wait is the service's delay, cut to the time the permit has left. With 7 s asked and 20 s
// left it is 7 s. With 3 s left it is 3 s, after which the budget is spent and the task ends with
// "timeout" instead of connecting again.
TEST_F(ProviderTimeTest, RetryAfterOfARateLimitedUpgradeSetsTheBackoff) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string retry_after;
    std::uint64_t active_ms;
    rt::Clock::duration wait;
    bool reconnects;  // else the budget ends the task
  };
  // An ignored header leaves the first back-off step.
  const Case cases[] = {{"20 s left", 429, "7", 20000, 7s, true},
                        {"3 s left", 429, " +7 ", 3000, 3s, false},
                        {"an HTTP date is ignored", 429, "Wed, 21 Oct 2015 07:28:00 GMT", 20000, backoff_step(0), true},
                        {"only a 429 is read", 503, "7", 20000, backoff_step(0), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    // Paused time stands still until the body advances it, so none of active_ms is used up before
    // the back-off is computed and the logged delay can be compared exactly.
    shape_ = [&](json& permit) { permit["lifetime"] = {{"start_remaining_ms", 3000}, {"active_remaining_ms", c.active_ms}}; };
    test::SpeechScript limited;
    limited.reject_status = c.status;
    limited.reject_headers = {{"Retry-After", c.retry_after}};
    service_->enqueue(limited);
    const std::size_t before = service_->connections().size();
    auto d = start(provider(), output_mode::OutputMode::Raw);
    // The sender stays open, so the capture is still running during the back-off.
    d.audio.send(audio::Pcm{pcm(1600)});
    auto body = [&]() -> rt::Task<void> {
      // The log entry shows that the back-off timer is set. Advancing before that would move time
      // past a timer that does not exist yet.
      EXPECT_TRUE(co_await settle([&] { return !capture.with_message("ASR connection recovery scheduled").empty(); }));
      EXPECT_EQ(field(capture.with_message("ASR connection recovery scheduled").at(0), "retry_in_ms"),
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.wait).count()));
      co_await rt::advance(c.wait - 1ms);
      // Gives an early reconnect about 100 ms of real time to show itself, since one millisecond
      // of the wait still remains.
      co_await settle([] { return false; }, 20);
      EXPECT_EQ(service_->connections().size(), before + 1);
      EXPECT_TRUE(capture.with_message(kSessionFailed).empty());
      co_await rt::advance(1ms);
      if (c.reconnects) {
        EXPECT_TRUE(co_await settle([&] { return service_->connections().size() == before + 2; }));
        d.handle->cancel();
        // Time does not move by itself, so work of the cancelled task that waits on a timer within
        // 500 ms needs this step before the next case starts.
        co_await rt::advance(500ms);
      } else {
        EXPECT_TRUE(co_await settle([&] { return !capture.with_message(kSessionFailed).empty(); }));
        EXPECT_EQ(field(capture.with_message(kSessionFailed).at(0), "failure"), "timeout");
        EXPECT_EQ(service_->connections().size(), before + 1);
      }
    };
    run(body());
  }
}

}  // namespace
}  // namespace parlino::asr::parlino

namespace parlino::asr::parlino {
namespace {

// A refused permit request is retried after 2 s without a header and after 500 ms for
// "Retry-After: 0", so zero does not mean an immediate retry. With another purpose the first
// refusal ends the task.
TEST_F(ProviderTimeTest, RefusedPermitFetchesRetryAfterTheServiceDelayOnlyForDictation) {
  struct Case {
    const char* name;
    test::Reply refusal;
    std::string purpose;
    std::optional<rt::Clock::duration> retry_in;
  };
  const Case cases[] = {
      {"no retry-after", test::Reply::json(503, "{}"), "dictation", 2s},
      {"retry-after 0", test::Reply::json(503, "{}").header("Retry-After", "0"), "dictation", 500ms},
      {"the assistant does not retry", test::Reply::json(503, "{}"), "assistant_voice", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = permit_requests();
    {
      std::lock_guard lock(m_);
      // Queued before the start, so the first request of this task takes the refusal and the next
      // one finds the queue empty and gets a permit.
      permit_failures_.push_back(c.refusal);
    }
    auto d = start(provider(), output_mode::OutputMode::Raw, std::nullopt, c.purpose);
    auto body = [&]() -> rt::Task<void> {
      EXPECT_TRUE(co_await settle([&] { return permit_requests() == before + 1; }));
      // Time stands still during this pause, so a second request now would mean a retry without a
      // delay.
      co_await settle([] { return false; }, 40);
      if (!c.retry_in) {
        AsrCompletion completion = co_await AsrSessionHandle::finish(std::move(*d.handle), 0s);
        EXPECT_FALSE(completion.from_final);
        EXPECT_TRUE(completion.failure);
        EXPECT_EQ(permit_requests(), before + 1);
        co_return;
      }
      // Stops one millisecond short of the delay: for 2 s, nothing may be sent at 1999 ms and the
      // second request must come at 2000 ms.
      co_await rt::advance(*c.retry_in - 1ms);
      co_await settle([] { return false; }, 40);
      EXPECT_EQ(permit_requests(), before + 1);
      co_await rt::advance(1ms);
      EXPECT_TRUE(co_await settle([&] { return permit_requests() == before + 2; }));
      // A repeated permit request already counts as a reconnect, even though no socket has been
      // lost.
      EXPECT_TRUE(d.handle->was_reconnected());
      d.handle->cancel();
      co_await rt::advance(500ms);
    };
    run(body());
  }
}

}  // namespace
}  // namespace parlino::asr::parlino

namespace parlino::asr::parlino {
namespace {

using namespace test_support;

// Needs three connections: the first closes after 30 of 60 full frames, the second has its claim
// refused, and the third resumes and completes the dictation.
TEST_F(ProviderTest, AResumeClaimConflictReconnectsAndTheNextClaimResumes) {
  shape_ = [](json& permit) { permit["fast_resume"] = true; };
  log::Capture capture;
  const std::size_t before = service_->connections().size();
  service_->enqueue(script([](auto& s) { s.close_after_frames = 30; }));
  service_->enqueue(script([](auto& s) { s.claim_conflict = true; }));
  auto d = start(provider(), output_mode::OutputMode::Raw);
  // 60 full chunks and 800 samples, 96800 in all, so audio is still outstanding when the first
  // connection closes after frame 30.
  const auto audio = pcm(60 * 1600 + 800);
  AsrCompletion completion = run(dictate(d, audio));
  EXPECT_TRUE(completion.from_final) << completion.message.value_or("");
  EXPECT_EQ(service_->audio(d.task_id), audio);
  const auto connections = service_->connections();
  ASSERT_EQ(connections.size() - before, 3u);
  // Both reconnects open with a fast-resume start claiming the first connection's progress; the
  // refused one (close 1008 "voice_resume_conflict") is a lost connection, not the task's end.
  for (std::size_t k : {before + 1, before + 2}) {
    SCOPED_TRACE(k);
    const auto first = std::ranges::find_if(connections[k].frames, [](const auto& f) { return f.inbound && f.text; });
    ASSERT_NE(first, connections[k].frames.end());
    const json start = json::parse(first->payload);
    EXPECT_EQ(start.at("type"), "start");
    EXPECT_EQ(start.at("resume_fast"), true);
    EXPECT_EQ(start.at("expected_connection_epoch"), 1);
  }
  // One entry is expected, since the first loss is no conflict and the third connection succeeds.
  // Its failure code must be that of a lost connection, which is what allows the next attempt.
  const auto conflicts = logged(capture, "ASR attempt error classification", "error_site", "claim_conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(field(conflicts[0], "failure"), failure::code(VoiceFailure::ConnectionLost));
}

}  // namespace
}  // namespace parlino::asr::parlino
