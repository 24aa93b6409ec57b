// A practice dictation of the onboarding through the application's commands on the simulated
// platform against the development service: opened, started and stopped by the page, its result
// shown to the page and confirmed into the account's guide progress.
#include <filesystem>

#include "assistant/assistant.h"
#include "onboarding/onboarding.h"

#include "e2e/sim_app.h"

namespace parlino::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the tests expect the service to have heard. They compare it with a dictation's text and
// with the end of the assistant's answer, but hand it to no command, so it has to equal the
// transcript the service gives for the spoken tone.
constexpr std::string_view kPracticeText = "hello from the speech service";

// Shared by the tests below. Practice events pile up during a test, and the helpers search the
// whole pile rather than the latest event.
class OnboardingPracticeTest : public SimAppTest {
 protected:
  // The constructor runs before a test's body, so the path is in the environment by the time
  // launch() is called.
  OnboardingPracticeTest() {
    env.set("PARLINO_CONFIG", (fs::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string());
  }

  // The statuses the page was sent, for failure messages.
  std::string seen_practice() {
    // One JSON payload per line. GoogleTest evaluates a streamed message only when its assertion
    // fails, so the text shows the events as they stand after the wait has run out.
    std::string out;
    for (const auto& e : events_named(onboarding::kPracticeEvent)) out += e.payload.dump() + "\n";
    return out;
  }

  // Gives the first matching payload, or nothing yet, which lets it serve as the condition of a
  // wait. A payload without a status matches none of the statuses asked for here.
  std::optional<json> practice_with_status(std::string_view status) {
    for (const auto& e : events_named(onboarding::kPracticeEvent))
      if (e.payload.value("status", "") == status) return e.payload;
    return std::nullopt;
  }
};

TEST_F(OnboardingPracticeTest, APracticeDictationReachesThePageAndIsConfirmed) {
  sign_in();
  launch();
  // The window is reported as focused before a run is opened, because a recording practice is
  // cancelled when its window loses the focus.
  headless->window_event("main", shell::WindowEvent::focus(true));

  // The guide's progress comes with the account state and names its account. Its status here is
  // the starting point for the change to "in_progress" checked at the end.
  const auto account = invoke("auth_state", json::object());
  ASSERT_TRUE(account.ok) << account.value.dump();
  ASSERT_TRUE(account.value.contains("onboarding")) << account.value.dump();
  EXPECT_EQ(account.value["onboarding"]["status"], "not_started");
  EXPECT_EQ(account.value["onboarding"]["account_id"], account_identity());

  const auto opened = invoke("onboarding_open", {{"phase", "practice"}, {"kind", "dictation"}, {"view", "dictation"}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  // The answer spells the id "run_id", while the commands that follow take it as "runId".
  const std::string run = opened.value["run_id"];

  const auto started = invoke("onboarding_action", {{"runId", run}, {"action", "start"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(pumping_until([&] { return practice_with_status("recording").has_value(); }))
      << "the practice did not start recording";
  // The status is what the page was told and the stream is what the microphone does, so each has
  // its own wait. last_stream() may still be null, hence the check before playing().
  ASSERT_TRUE(pumping_until([&] { return host->last_stream() && host->last_stream()->playing(); }))
      << "the microphone did not start";
  // Spoken while the main thread keeps answering the run's window queries.
  speak_pumping(tone(1.5));
  // The task id can come in a later event than the "recording" status, so the wait looks for a
  // string in any event so far.
  ASSERT_TRUE(pumping_until([&] {
    for (const auto& e : events_named(onboarding::kPracticeEvent))
      if (e.payload["task_id"].is_string()) return true;
    return false;
  })) << "the practice's recording was not announced: " << seen_practice();
  const auto stopped = invoke("onboarding_action", {{"runId", run}, {"action", "stop"}});
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();

  std::optional<json> completed;
  // The assignment inside the condition keeps the very payload that ended the wait. A failed try
  // sets it back to empty, so the checks below read a completed result only.
  ASSERT_TRUE(pumping_until([&] { return (completed = practice_with_status("completed")).has_value(); }))
      << "no completed practice: " << seen_practice();
  EXPECT_EQ((*completed)["run_id"], run);
  EXPECT_EQ((*completed)["text"], kPracticeText);
  EXPECT_EQ((*completed)["voice_recognized"], true);
  // Asserted rather than expected, since this id is sent back below as the proof of the step's
  // success.
  ASSERT_TRUE((*completed)["task_id"].is_string());
  EXPECT_EQ(target.pastes.load(), 0) << "a practice result is never pasted";

  // The run and its task id together confirm the result. Only the voice part becomes true; a
  // dictation leaves the translation part false and the guide in progress at the step sent.
  const auto saved = invoke("onboarding_progress", {{"step", 5}, {"runId", run}, {"resultTaskId", (*completed)["task_id"]}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value["voice_succeeded"], true);
  EXPECT_EQ(saved.value["translation_succeeded"], false);
  EXPECT_EQ(saved.value["status"], "in_progress");
  EXPECT_EQ(saved.value["step"], 5);
}

// The course's dictation step: the person taps the voice shortcut, speaks and taps it again. The
// press records the run's practice, whose result goes to the page, not into a field, and confirms
// the step's success.
TEST_F(OnboardingPracticeTest, TheVoiceShortcutRecordsThePracticeOfADictationStep) {
  sign_in();
  launch();
  headless->window_event("main", shell::WindowEvent::focus(true));
  const auto opened = invoke("onboarding_open", {{"phase", "practice"}, {"kind", "dictation"}, {"view", "dictation"}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  const std::string run = opened.value["run_id"];

  // No "start" action is sent in this test: with the dictation run open, the tap alone has to
  // begin the practice.
  tap();
  std::optional<std::string> task;
  // Each pass overwrites the id, so the last one announced is kept. The completed result must
  // carry the same id, which shows that both taps belong to one recording.
  ASSERT_TRUE(pumping_until([&] {
    for (const auto& e : events_named(onboarding::kPracticeEvent))
      if (e.payload["task_id"].is_string()) task = e.payload["task_id"].get<std::string>();
    return task.has_value();
  })) << "the press did not record the practice: " << seen_practice();
  speak_pumping(tone(1.5));
  tap(400ms);

  std::optional<json> completed;
  ASSERT_TRUE(pumping_until([&] { return (completed = practice_with_status("completed")).has_value(); }))
      << "no completed practice: " << seen_practice();
  EXPECT_EQ((*completed)["run_id"], run);
  EXPECT_EQ((*completed)["task_id"], *task);
  EXPECT_EQ((*completed)["text"], kPracticeText);
  EXPECT_EQ((*completed)["voice_recognized"], true);
  EXPECT_EQ(target.pastes.load(), 0) << "a practice result is never pasted";

  // The id learned while recording is used here, not the one in the result; the check above has
  // shown them equal.
  const auto saved = invoke("onboarding_progress", {{"step", 4}, {"runId", run}, {"resultTaskId", *task}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value["voice_succeeded"], true);
  EXPECT_EQ(saved.value["translation_succeeded"], false);
}

// Uses the same start and stop actions as a dictation, but the result arrives under "answer"
// instead of "text", and the success is recorded without an onboarding_progress call.
TEST_F(OnboardingPracticeTest, AnAssistantPracticeAnswersOnThePageAndRecordsItsSuccess) {
  sign_in();
  launch();
  headless->window_event("main", shell::WindowEvent::focus(true));
  const auto opened = invoke("onboarding_open", {{"phase", "practice"}, {"kind", "assistant"}, {"view", "assistant"}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  const std::string run = opened.value["run_id"];
  // Opening binds the assistant to the run: its state goes out with the run's id.
  ASSERT_FALSE(events_named("parlino:onboarding-assistant-state").empty());
  // The newest state is the one that counts. back() needs a non-empty list, which the assertion
  // before it ensures.
  EXPECT_EQ(events_named("parlino:onboarding-assistant-state").back().payload["run_id"], run);

  ASSERT_TRUE(invoke("onboarding_action", {{"runId", run}, {"action", "start"}}).ok);
  speak_pumping(tone(1.5));
  ASSERT_TRUE(pumping_until([&] {
    for (const auto& e : events_named(onboarding::kPracticeEvent))
      if (e.payload["task_id"].is_string()) return true;
    return false;
  })) << "the practice's recording was not announced: " << seen_practice();
  ASSERT_TRUE(invoke("onboarding_action", {{"runId", run}, {"action", "stop"}}).ok);

  std::optional<json> completed;
  ASSERT_TRUE(pumping_until([&] { return (completed = practice_with_status("completed")).has_value(); }))
      << "no answered practice: " << seen_practice();
  EXPECT_EQ((*completed)["run_id"], run);
  // The full answer is "You asked: hello from the speech service", so the transcript must have
  // gone into the question and come back in the reply.
  EXPECT_EQ((*completed)["answer"], std::string("You asked: ") + std::string(kPracticeText));
  EXPECT_EQ((*completed)["assistant_submission_pending"], false);
  EXPECT_EQ(target.pastes.load(), 0) << "a practice answer is never pasted";
  // One practice makes exactly one request. The size is asserted first because asked[0] is read
  // next.
  const auto asked = service.bodies_to("/v1/assistant/respond");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find(kPracticeText), std::string::npos) << asked[0];

  const auto state = invoke("onboarding_state", json::object());
  ASSERT_TRUE(state.ok) << state.value.dump();
  EXPECT_EQ(state.value["assistant_succeeded"], true);

  // Closing the run unbinds the assistant: its later states carry no run.
  ASSERT_TRUE(invoke("onboarding_close", {{"runId", run}}).ok);
  // Read from the assistant's own state in this process, so no event has to arrive first.
  EXPECT_TRUE(app().state<assistant::Assistant>()->snapshot().value()["run_id"].is_null());
}

TEST_F(OnboardingPracticeTest, ARecordingPracticeStopsWhenItsWindowLosesTheFocusAndEndsWithTheAccount) {
  sign_in();
  launch();
  headless->window_event("main", shell::WindowEvent::focus(true));
  const auto opened = invoke("onboarding_open", {{"phase", "practice"}, {"kind", "dictation"}});
  ASSERT_TRUE(opened.ok) << opened.value.dump();
  ASSERT_TRUE(invoke("onboarding_action", {{"runId", opened.value["run_id"]}, {"action", "start"}}).ok);
  ASSERT_TRUE(pumping_until([&] { return host->last_stream() && host->last_stream()->playing(); }))
      << "the microphone did not start";

  // No "stop" action is sent; the loss of focus alone has to end the recording.
  headless->window_event("main", shell::WindowEvent::focus(false));
  ASSERT_TRUE(pumping_until([&] { return practice_with_status("cancelled").has_value(); }))
      << "the practice was not interrupted";
  // The page may hear of the cancellation before the stream has stopped, so the stream is waited
  // for separately.
  EXPECT_TRUE(pumping_until([&] { return !host->last_stream()->playing(); })) << "the recording went on";
  // Either no history entry or one that is not completed will do. The empty() test comes first and
  // guards the access to the first entry.
  EXPECT_TRUE(history().empty() || history()[0].status != "completed");

  // This local hides the fixture's `service`, the development service; here it is the
  // application's onboarding state.
  auto service = app().state<onboarding::Onboarding>();
  // Cancelling the recording leaves the run itself open. Without this check, the one after the
  // account change could pass for the wrong reason.
  ASSERT_TRUE(service->active_target());
  // Nothing is pumped between this and the next check, so the run has to be over by the time
  // emit() returns.
  ASSERT_TRUE(app().emit("accountchange", json{{"transition", true}}));
  EXPECT_FALSE(service->active_target()) << "an account transition ends the run";
}

}  // namespace
}  // namespace parlino::e2e
