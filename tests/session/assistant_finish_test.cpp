// The finish of a spoken question on the controller task: the wait for the speech task's final
// while input is served, the transcript and failure it yields, and what the assistant receives.
#include <map>

#include "context/cleanup_epoch.h"
#include "session/finish_fixture.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::FinishTest;
namespace aa = assistant::action;
namespace oa = onboarding::action;
namespace mt = audio::microphone_test;

// This number shows up as the "4" in the expected assistant calls and bar entries, so changing it
// means changing those strings.
constexpr std::uint64_t kRun = 4;

// Fills all three text fields alike; a test that needs a different raw text changes it afterwards.
asr::AsrTranscript final_text_of(std::string text) {
  asr::AsrTranscript t;
  t.final_text = text;
  t.text = text;
  t.raw_text = text;
  return t;
}
// `cleaned` says that the service already cleaned the text, `cleanup_expected` that it was meant
// to. The second without the first stands for a cleanup that didn't come.
asr::AsrTranscript question(std::string final_text, bool cleaned = false, bool cleanup_expected = false) {
  auto t = final_text_of(std::move(final_text));
  t.cleaned = cleaned;
  t.cleanup_expected = cleanup_expected;
  return t;
}

// A test calls ask(), then begin_stop(), which leaves the finish waiting, then delivers a final, a
// failure or a cancel, and ends with wait_stopped(). Between the stop and its end the test can
// send input to the controller.
class AssistantFinishTest : public FinishTest {
 protected:
  // Starts the run's question in `mode` and feeds `samples` samples of `value`.
  void ask(std::size_t samples, std::int16_t value = 1000, OutputMode mode = OutputMode::SmartCleanup) {
    build();
    assistant->generating.insert(kRun);
    send_assistant(aa::StartVoice{kRun});
    run(rt::advance(0s));
    ASSERT_TRUE(c->active() && c->active()->is_assistant());
    id = c->active()->recording_id;
    // Set on the running recording, after the start has chosen its own selection and before the
    // stop uses it.
    on([mode](SessionController& controller) {
      SessionControllerTestApi(controller).active()->selection.mode = mode;
      return 0;
    });
    if (samples) feed(samples, value);
    run(rt::advance(0s));
  }
  void send_assistant(assistant::AssistantAction action) {
    await([a = std::move(action)](SessionController& controller) mutable {
      return controller.handle_assistant_action(std::move(a));
    });
  }
  // Starts the stop, which waits on the controller task; time moves only when the test moves it.
  void begin_stop() {
    // Spawned and not awaited: the test has to go on while the stop is pending, because it
    // supplies the final or the cancel that ends it.
    stopping = runtime->spawn(c->finish_active("assistant_action", false));
    run(rt::advance(0s));
    sealed_at = rt::Clock::now();
  }
  bool stopped() const { return stopping.is_finished(); }
  // Moves no time. It runs what is due and then requires the stop to be over, so a finish that
  // still needs a timer fails here instead of hanging.
  void wait_stopped() {
    run(rt::advance(0s));
    ASSERT_TRUE(stopped());
  }
  std::string label(std::string_view name) const { return metrics->label_value(name).value_or("-"); }
  std::vector<std::string> receipts() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.target.ends_with("/receipt")) out.push_back(nlohmann::json::parse(r.body).at("outcome").get<std::string>());
    return out;
  }

  rt::JoinHandle<void> stopping;
};

TEST_F(AssistantFinishTest, AQuestionWithoutAFinalWaitsItsLeastWaitWhileTheControllerServesInput) {
  ask(32000);
  begin_stop();
  EXPECT_EQ(journal->with_prefix("bar.processing_view"), std::vector<std::string>{"bar.processing_view 1 none"});
  EXPECT_FALSE(asr->feedbacks.at(id).sealed_at().has_value());

  // Goes to the last millisecond before the bound and then over it: the wait still holds at
  // 164.999 s and ends at 165 s with a timeout.
  run(rt::advance(165s - 1ms));
  EXPECT_FALSE(stopped());
  run(rt::advance(1ms));
  wait_stopped();
  EXPECT_EQ(label("outcome"), "asr_failed");
  EXPECT_EQ(label("failure_kind"), "timeout");
  EXPECT_EQ(label("audio_save_status"), "skipped_assistant");
  EXPECT_TRUE(journal->contains("db.discard_capture " + id));
  EXPECT_EQ(receipts(), std::vector<std::string>{"failed"});
}

TEST_F(AssistantFinishTest, AFinalQuestionIsCleanedAndHandedToTheAssistant) {
  ask(16000);
  log::Capture logs;
  begin_stop();
  // The spaces show the trimming: the cleanup is asked about "what time is it", and the fake's
  // cleaned answer in capitals is what reaches the assistant.
  asr->deliver(id, question("  what time is it  "));
  run(rt::advance(0s));
  wait_stopped();

  EXPECT_TRUE(journal->contains("cleanup.request what time is it smart_cleanup"));
  EXPECT_EQ(assistant->calls().back(), "finish_voice 4 WHAT TIME IS IT");
  EXPECT_TRUE(journal->contains("bar.assistant_organizing 4"));
  EXPECT_EQ(label("outcome"), "assistant_draft");
  EXPECT_EQ(label("delivery_method"), "assistant_draft");
  EXPECT_EQ(label("audio_save_status"), "skipped_assistant");
  EXPECT_EQ(metrics->counter("cleaner_fallback"), 0u);
  EXPECT_EQ(logs.with_message("recording contained no PCM to save").size(), 1u);
  EXPECT_TRUE(receipts().empty());
}

// One kind of final and what must follow from it. `accepted` is the assistant's answer to the
// question handed over; a refusal costs the organizing view and sends a receipt.
struct AnswerCase {
  const char* name;
  asr::AsrTranscript (*final)();
  OutputMode mode;
  bool accepted;
  std::vector<std::string> calls;  // after the question's start
  bool cleanup_requested;
  const char* cleanup_source;
};

// Found by the test framework through the argument's type, so that a failing case is printed by
// name and not as raw bytes.
void PrintTo(const AnswerCase& k, std::ostream* os) { *os << k.name; }

class AssistantAnswerTest : public AssistantFinishTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AssistantAnswerTest, WhatTheAssistantReceivesFollowsTheCompletion) {
  const auto& k = GetParam();
  ask(16000, 1000, k.mode);
  assistant->accept_question = k.accepted;
  // ask() has already left calls of its own, so only those added after this point are compared.
  const auto before = assistant->calls().size();
  begin_stop();
  asr->deliver(id, k.final());
  run(rt::advance(0s));
  wait_stopped();
  const auto calls = assistant->calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), k.calls);
  EXPECT_EQ(!journal->with_prefix("cleanup.request").empty(), k.cleanup_requested);
  EXPECT_EQ(label("cleanup_source"), k.cleanup_source);
  EXPECT_EQ(journal->contains("bar.assistant_organizing 4"), k.accepted);
  EXPECT_EQ(receipts().size(), k.accepted ? 0u : 1u);
}

// Text the service cleaned is passed on without a request of our own. If its cleanup is missing,
// the trimmed text still goes out, followed by an error, and no second cleanup is tried. Raw mode
// keeps the spaces of raw_text, hence the double space in "finish_voice 4  tea ". The refused
// question was cleaned first, so its request is expected.
INSTANTIATE_TEST_SUITE_P(
    Completions, AssistantAnswerTest,
    testing::Values(
        AnswerCase{"service_output", [] { return question("Tea?", true, true); },
                   OutputMode::SmartCleanup,
                   true, {"finish_voice 4 Tea?"}, false, "-"},
        AnswerCase{"service_cleanup_missing", [] { return question(" tea ", false, true); },
                   OutputMode::SmartCleanup, true, {"finish_voice 4 tea", "voice_error 4 native.voice_failure.unknown.message"},
                   false, "gateway"},
        AnswerCase{"raw_text_as_received",
                   [] {
                     auto t = final_text_of("Tea.");
                     t.raw_text = " tea ";
                     return t;
                   },
                   OutputMode::Raw, true, {"finish_voice 4  tea "}, false, "none"},
        AnswerCase{"refused", [] { return question("tea"); }, OutputMode::SmartCleanup, false,
                   {"finish_voice 4 TEA"}, true, "-"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(AssistantFinishTest, ACaptureWithoutAudioAwaitsNoFinal) {
  ask(0);
  begin_stop();
  // Neither a final nor any time is given: without audio the finish must end by itself at once,
  // with its speech task cancelled.
  wait_stopped();
  EXPECT_EQ(label("outcome"), "asr_failed");
  EXPECT_EQ(label("failure_kind"), "no_audio");
  EXPECT_EQ(label("error_stage"), "record");
  EXPECT_EQ(label("asr_status"), "cancelled");
  EXPECT_EQ(receipts(), std::vector<std::string>{"failed"});
  EXPECT_EQ(assistant->calls().back(), "voice_error 4 native.voice_failure.no_audio.message");
}

// Mean squares: 32² = 1024.0 exactly; {64, 1, 1, 0} repeated gives 1024.5.
struct QuietCase {
  const char* name;
  // Runs of (number of samples, value), fed in order. The second case sums to 4000 × 4096 + 8000 ×
  // 1 = 16392000 over 16000 samples.
  std::vector<std::pair<std::size_t, std::int16_t>> pcm;
  const char* failure;
  const char* stage;
};

void PrintTo(const QuietCase& k, std::ostream* os) { *os << k.name; }

class QuietQuestionTest : public AssistantFinishTest, public testing::WithParamInterface<QuietCase> {};

TEST_P(QuietQuestionTest, NoSpeechOnQuietAudioIsSilentAudio) {
  const auto& k = GetParam();
  // Starts without samples, so that the mean covers nothing but the case's own audio.
  ask(0);
  for (auto [n, value] : k.pcm) feed(n, value);
  run(rt::advance(0s));
  begin_stop();
  // The speech task reports the same failure in both cases. Only the level of the audio decides
  // whether it becomes silent audio: a mean of exactly 1024 still counts as silent, anything above
  // stays "no speech".
  asr->fail_task(id, VoiceFailure::NoSpeech);
  run(rt::advance(0s));
  wait_stopped();
  EXPECT_EQ(label("failure_kind"), k.failure);
  EXPECT_EQ(label("error_stage"), k.stage);
}

INSTANTIATE_TEST_SUITE_P(
    MeanSquares, QuietQuestionTest,
    testing::Values(QuietCase{"exactly_1024", {{16000, 32}}, "silent_audio", "record"},
                    QuietCase{"above_1024", {{4000, 64}, {8000, 1}, {4000, 0}}, "no_speech", "recognize"}),
    [](const testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

TEST_F(AssistantFinishTest, EscapeWhileWaitingCancelsTheSpeechWaitAndClosesTheQuestion) {
  ask(16000);
  // Read before the stop, so the check below can demand that the cancel advances the epoch by
  // exactly one.
  const auto epoch = context::cleanup::cleanup_epoch();
  // Watching starts before the stop, otherwise the discard could run unseen.
  watch_store_threads();
  begin_stop();
  ui_keyboard->send(keyboard::EscapePressed{kb_now()});
  run(rt::advance(0s));
  wait_stopped();
  // The question's spool is discarded off the controller's task.
  EXPECT_EQ(store_threads(), (std::map<std::string, bool>{{"discard_capture_recovery", false}}));
  EXPECT_EQ(context::cleanup::cleanup_epoch(), epoch + 1);
  EXPECT_TRUE(journal->contains("bar.hide"));
  EXPECT_EQ(assistant->calls().back(), "finish_voice 4 cancelled");
  EXPECT_EQ(label("outcome"), "cancelled");
  EXPECT_EQ(label("cancel_reason"), "voice_bar_cancel");
  EXPECT_TRUE(journal->with_prefix("cleanup.request").empty());
}

TEST_F(AssistantFinishTest, TheWaitRefusesNewWorkAndAnswersEveryRequest) {
  ask(16000);
  begin_stop();
  // Taken beforehand to show that the Enter pressed during the wait is answered exactly once; an
  // unanswered key would leave its sender waiting.
  const auto enter = keyboard->enter_signals();

  ui_keyboard->send(keyboard::VoiceDown{kb_now()});
  ui_keyboard->send(keyboard::EnterPressed{false, kb_now()});
  run(rt::advance(0s));
  // The question has already left the active slot while its finish waits, so an empty slot means
  // that the key started no new recording.
  EXPECT_FALSE(c->active());
  EXPECT_TRUE(journal->contains("bar.set_notice capsuleNotice.hintBusy"));
  EXPECT_EQ(keyboard->enter_signals(), enter + 1);

  assistant->generating.insert(9);
  assistant_actions->send(aa::StartVoice{9});
  run(rt::advance(0s));
  EXPECT_EQ(assistant->calls().back(), "voice_error 9 native.session.previous_processing");

  onboarding::PracticeTarget practice;
  practice.run_id = "run-7";
  onboarding_actions->send(oa::StartPractice{practice});
  run(rt::advance(0s));
  EXPECT_EQ(onboarding->published(), std::vector<std::string>{"run-7 failed native.session.previous_processing"});

  // The sender travels inside the request and the test waits on the other end. The finish counts
  // as work, so the answer is false, and it must come while the stop is still pending.
  auto [idle_tx, idle_rx] = rt::oneshot<bool>();
  onboarding_actions->send(oa::IdleQuery{std::make_shared<rt::OneshotSender<bool>>(std::move(idle_tx))});
  EXPECT_EQ(run(idle_rx.recv()), std::optional(false));

  auto [test_tx, test_rx] = rt::oneshot<std::optional<locale::LocalizedMessage>>();
  audio_controls->send(mt::StartTest{session->account_revision(),
                                     std::make_unique<rt::OneshotSender<std::optional<locale::LocalizedMessage>>>(
                                         std::move(test_tx)),
                                     nullptr});
  auto answer = run(test_rx.recv());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->id(), "native.microphone.finish_recording");
  // None of the refused requests has ended or disturbed the wait.
  EXPECT_FALSE(stopped());

  // A cancel of another run changes nothing; of this run it abandons the finish.
  assistant_actions->send(aa::CancelVoice{9});
  run(rt::advance(0s));
  EXPECT_FALSE(c->finishing_cancel_requested());
  assistant_actions->send(aa::CancelVoice{kRun});
  run(rt::advance(0s));
  wait_stopped();
  EXPECT_EQ(label("outcome"), "cancelled");
}

TEST_F(AssistantFinishTest, SpeechEventsOfTheTaskMoveTheProcessingView) {
  ask(16000);
  begin_stop();
  // Clears the view shown by the stop itself, so the list below holds just what the three events
  // caused.
  journal->clear();
  auto send = [this](std::string task, asr::parlino::AsrEvent event) {
    (void)finisher->services().speech_events.send(asr::parlino::SessionAsrEvent{std::move(task), std::move(event)});
  };
  send(id, asr::parlino::event::ConnectionNotice{locale::LocalizedMessage("native.session.reconnecting")});
  // Sent between two events of our own task: the exact list below has no entry for it, which shows
  // that events are matched by task.
  send("another-task", asr::parlino::event::Processing{});
  send(id, asr::parlino::event::Completed{"tea"});
  run(rt::advance(0s));
  EXPECT_EQ(journal->entries(),
            (std::vector<std::string>{"bar.processing_view 0 none", "bar.connection_status native.session.reconnecting",
                                      "bar.processing_view 2 none"}));
}

TEST_F(AssistantFinishTest, ASignOutIsSeenWithinOneTick) {
  ask(16000);
  begin_stop();
  run(rt::advance(10ms));
  ASSERT_FALSE(c->finishing_cancel_requested());
  // No cancel is sent. The sign-out alone has to be noticed by the waiting finish, which then
  // closes the question as cancelled.
  ASSERT_TRUE(run(session->clear_local_session()));
  run(rt::advance(250ms));
  EXPECT_TRUE(c->finishing_cancel_requested());
  EXPECT_TRUE(journal->contains("bar.hide"));
  wait_stopped();
  EXPECT_EQ(assistant->calls().back(), "finish_voice 4 cancelled");
}

}  // namespace
}  // namespace parlino::session
