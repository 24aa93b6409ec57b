// The onboarding page's commands through the application's command table, with the controller's
// side of the action channel played by a stand-in.
#include <chrono>

#include <gtest/gtest.h>

#include "app/commands/onboarding_commands.h"
#include "onboarding/onboarding_fixture.h"

namespace parlino::onboarding::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs commands as a page would, by window label and JSON arguments. open expects success and
// returns the practice state, while refusal expects failure and returns the error's id.
class CommandsTest : public OnboardingTest {
 protected:
  void SetUp() override {
    OnboardingTest::SetUp();
    // Opening a run depends on both of these steps: it asks the controller whether it is ready,
    // and it is refused unless the main window has the focus.
    serve_actions();
    show_main();
  }
  json open(json args) {
    auto answer = invoke("onboarding_open", std::move(args));
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  std::string refusal(std::string command, json args, std::string label = "main") {
    auto answer = invoke(std::move(command), std::move(args), std::move(label));
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    // An answer without an id comes back as its whole JSON, so the failing comparison shows what
    // was returned.
    return answer.value.value("id", answer.value.dump());
  }
};

TEST_F(CommandsTest, EveryCommandAnswersOnlyTheMainWindow) {
  // The run is opened from the main window first, so that the calls below name a live run and the
  // window label alone can be the cause of their refusal.
  const json practice = open({{"phase", "practice"}, {"kind", "dictation"}});
  const std::string run = practice["run_id"];
  const std::pair<std::string, json> calls[] = {
      {"onboarding_state", json::object()},
      {"onboarding_progress", {{"step", 1}}},
      {"onboarding_close", json::object()},
      {"onboarding_assistant_skip", {{"practiceRunId", run}}},
      {"onboarding_open", {{"phase", "practice"}, {"kind", "dictation"}}},
      {"onboarding_action", {{"runId", run}, {"action", "cancel"}}},
  };
  for (const auto& [command, args] : calls)
    EXPECT_EQ(refusal(command, args, "voice-bar"), kPracticeUnavailableId) << command;
  // A key event from another window is no error: it is answered with false, meaning that the key
  // was not taken.
  const auto key = invoke("onboarding_key_event", {{"runId", run}, {"code", "AltRight"}, {"down", true}, {"repeat", false}},
                          "voice-bar");
  EXPECT_TRUE(key.ok);
  EXPECT_EQ(key.value, false);
  // The close, skip and cancel calls above would have ended the run had any of them got through.
  EXPECT_EQ(service->active_target()->run_id, run);
}

// Follows one opening through all it touches: the returned state, the controller, the keyboard
// routing and the stored progress.
TEST_F(CommandsTest, OpenInstallsAFreshRunAndItsKeyboardRouting) {
  const json practice = open({{"phase", "practice"}, {"kind", "translation"}, {"view", "dictation"}});
  const std::string run = practice["run_id"];
  EXPECT_TRUE(Uuid::parse(run));
  // The whole object is compared, so a field added or dropped fails the test as much as a wrong
  // value does.
  EXPECT_EQ(practice, (json{{"run_id", run},
                            {"account_revision", revision()},
                            {"phase", "practice"},
                            {"kind", "translation"},
                            {"view", "dictation"},
                            {"status", "idle"},
                            {"task_id", nullptr},
                            {"text", ""},
                            {"answer", ""},
                            {"voice_recognized", false},
                            {"shortcut_hit", false},
                            {"shortcut_down", false},
                            {"shortcut_held_keys", json::array()},
                            {"error_descriptor", nullptr}}));
  // There was no run to end, so the controller is asked only whether it is ready and gets no
  // cancel.
  EXPECT_EQ(controller->seen(), std::vector<std::string>{"ready?"});
  const auto translation = store->output_settings().value().translation_hotkey;
  // The previous run (none) is closed first.
  EXPECT_EQ(keyboard.calls(), (std::vector<std::string>{"window none false", fmt::format("window {} true", main_window_number()),
                                                        fmt::format("translation '{}'", translation)}));
  // Opening a run is enough to store the guide as in progress; no progress command has been sent
  // yet.
  EXPECT_EQ(history::guide_progress::read_guide_progress(*stored_progress())->status, "in_progress");

  // Re-opening for the same account asks nothing and ends the previous run.
  const json again = open({{"phase", "prepare"}, {"kind", "dictation"}});
  EXPECT_NE(again["run_id"], run);
  // The cancel goes through the action channel and may arrive after the open has answered, hence
  // the wait before the exact comparison.
  ASSERT_TRUE(eventually([&] { return controller->seen().size() == 2; }));
  EXPECT_EQ(controller->seen(), (std::vector<std::string>{"ready?", "cancel " + run}));
  // The translation shortcut installed for the first run is cleared again for this dictation run.
  EXPECT_EQ(keyboard.calls().back(), "translation ''");

  const auto state = invoke("onboarding_state", json::object());
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value["active"], true);
  EXPECT_EQ(state.value["practice"]["run_id"], again["run_id"]);
}

TEST_F(CommandsTest, OnlyAnAssistantPracticeRequiresASelection) {
  struct Case {
    std::string phase, kind;
    bool selection;
  };
  // The page asks for a selection each time, but the wish is kept only where phase and kind both
  // fit; each of the other two rows breaks one of these conditions.
  for (const Case& c : {Case{"practice", "assistant", true}, Case{"practice", "dictation", false},
                        Case{"prepare", "assistant", false}}) {
    open({{"phase", c.phase}, {"kind", c.kind}, {"requiresSelection", true}});
    EXPECT_EQ(service->active_target()->requires_selection, c.selection) << c.phase << " " << c.kind;
  }
}

TEST_F(CommandsTest, OpenWaitsTwoSecondsForABusyOrSilentController) {
  const json first = open({{"phase", "practice"}, {"kind", "dictation"}});
  switch_account();  // a run of an older revision: the controller is asked again
  session->set_session_verified(true);

  controller->answer = ControllerStandIn::Answer::Busy;
  // Busy and silence end in the same id, so the page cannot tell them apart by it.
  EXPECT_EQ(refusal("onboarding_open", {{"phase", "practice"}, {"kind", "dictation"}}), kPreviousProcessingId);

  controller->answer = ControllerStandIn::Answer::Never;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal("onboarding_open", {{"phase", "practice"}, {"kind", "dictation"}}), kPreviousProcessingId);
  // The lower bound shows that a silent controller was given the full time before the open was
  // refused.
  EXPECT_GE(std::chrono::steady_clock::now() - started, app::kReadyCheckBound);
  EXPECT_EQ(service->active_target()->run_id, first["run_id"]);  // the previous run is kept
}

TEST_F(CommandsTest, OpenNeedsTheFocusedMainWindow) {
  focus("main", false);
  EXPECT_EQ(refusal("onboarding_open", {{"phase", "practice"}, {"kind", "dictation"}}), kPracticeUnavailableId);
  EXPECT_FALSE(service->active_target());
  // Nothing was asked of the controller, so the focus is checked before the readiness question.
  EXPECT_TRUE(controller->seen().empty());
}

TEST_F(CommandsTest, ActionsActOnlyOnTheActiveRunAndFittingPhase) {
  // The second open replaces the first, which leaves old_run with a real id that is no longer
  // active. It is refused as stale, whereas the right id with an action that does not fit the
  // phase is refused as unavailable.
  const json old_run = open({{"phase", "prepare"}, {"kind", "dictation"}});
  const json prepare = open({{"phase", "prepare"}, {"kind", "dictation"}});
  const std::string run = prepare["run_id"];
  EXPECT_EQ(refusal("onboarding_action", {{"runId", old_run["run_id"]}, {"action", "cancel"}}), kStalePracticeId);
  EXPECT_EQ(refusal("onboarding_action", {{"runId", run}, {"action", "start"}}), kPracticeUnavailableId);
  EXPECT_EQ(refusal("onboarding_action", {{"runId", run}, {"action", "refresh_shortcuts"}}), kPracticeUnavailableId);

  const json practice = open({{"phase", "practice"}, {"kind", "dictation"}});
  const std::string current = practice["run_id"];
  // Action names are matched exactly: with a capital letter this one is unknown, even in the phase
  // that allows starting.
  EXPECT_EQ(refusal("onboarding_action", {{"runId", current}, {"action", "Start"}}), kPracticeUnavailableId);
  const auto started = invoke("onboarding_action", {{"runId", current}, {"action", "start"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(started.value["practice"]["run_id"], current);
  // The command answers without waiting for the controller to take the action, so its arrival is
  // polled for.
  ASSERT_TRUE(eventually([&] {
    const auto seen = controller->seen();
    return !seen.empty() && seen.back() == "start " + current;
  }));

  // A selection confirmation answers null whatever it carries.
  for (json args : {json{{"runId", current}, {"action", "confirm_selection"}},
                    json{{"runId", current}, {"action", "confirm_selection"}, {"requestId", "not a uuid"}}}) {
    const auto confirmed = invoke("onboarding_action", args);
    ASSERT_TRUE(confirmed.ok);
    EXPECT_TRUE(confirmed.value.is_null());
  }
}

TEST_F(CommandsTest, PageKeysReachTheKeyboardOnlyForTheCurrentRun) {
  const json practice = open({{"phase", "prepare"}, {"kind", "dictation"}});
  // Drops the calls made by opening the run, so that only key events are left to compare.
  keyboard.clear();
  const json key{{"runId", practice["run_id"]}, {"code", "AltRight"}, {"down", true}, {"repeat", false}};
  auto taken = invoke("onboarding_key_event", key);
  ASSERT_TRUE(taken.ok) << taken.value.dump();
  EXPECT_EQ(taken.value, true);
  EXPECT_EQ(keyboard.calls(), std::vector<std::string>{fmt::format("key {} AltRight true", main_window_number())});

  focus("main", false);
  taken = invoke("onboarding_key_event", key);
  EXPECT_EQ(taken.value, false);
  // Still the one call from before: without the focus the same key is answered with false and not
  // passed on, although its run id is right.
  EXPECT_EQ(keyboard.calls().size(), 1u);
}

TEST_F(CommandsTest, ProgressConfirmsOnlyARecognisedResultOfTheRun) {
  const json practice = open({{"phase", "practice"}, {"kind", "translation"}});
  const std::string run = practice["run_id"];
  // A copy of the target, used for both results published below.
  auto t = *service->active_target();
  service->publish(t, "task-1", "recording", std::nullopt, std::nullopt);

  // The task belongs to the run but is still recording, so it confirms nothing, and the refused
  // command leaves the stored progress unchanged.
  EXPECT_EQ(refusal("onboarding_progress", {{"step", 8}, {"runId", run}, {"resultTaskId", "task-1"}}), kStalePracticeId);
  EXPECT_FALSE(history::guide_progress::read_guide_progress(*stored_progress())->voice_succeeded);

  service->publish(t, "task-1", "completed", "Bonjour.", std::nullopt);
  // A completed result does not help a request that names another run.
  EXPECT_EQ(refusal("onboarding_progress", {{"step", 8}, {"runId", "other"}}), kStalePracticeId);
  const auto saved = invoke("onboarding_progress", {{"step", 8}, {"runId", run}, {"resultTaskId", "task-1"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // A result of a translation run counts twice, as a voice success and as a translation success.
  EXPECT_EQ(saved.value["voice_succeeded"], true);
  EXPECT_EQ(saved.value["translation_succeeded"], true);
  EXPECT_EQ(saved.value["step"], 8);

  // Finishing without a run id closes whatever run is active.
  const auto finished = invoke("onboarding_progress", {{"step", 13}, {"finish", "completed"}});
  ASSERT_TRUE(finished.ok) << finished.value.dump();
  EXPECT_EQ(finished.value["status"], "completed");
  EXPECT_EQ(finished.value["active"], false);
  EXPECT_FALSE(service->active_target());
}

TEST_F(CommandsTest, AnAssistantRunBindsTheAssistantAndSendsItsState) {
  open({{"phase", "practice"}, {"kind", "dictation"}});
  // A dictation run also ends whatever scope the assistant had, but binds no new run to it.
  EXPECT_EQ(assistant->calls(), std::vector<std::string>{"abandon_scope"});

  // The record of calls keeps growing, so the first entry in the list below still belongs to the
  // dictation run. The state is sent only after the run is bound.
  const json run = open({{"phase", "practice"}, {"kind", "assistant"}, {"view", "assistant"}});
  const std::string id = run["run_id"];
  // The previous run's scope is abandoned before the new run is bound.
  EXPECT_EQ(assistant->calls(),
            (std::vector<std::string>{"abandon_scope", "abandon_scope", "set_onboarding_run " + id, "emit_state"}));
}

TEST_F(CommandsTest, AssistantSkipNeedsTheActiveAssistantRunOfASignedInAccount) {
  // The id is that of the active run, so only its kind can be the reason for this refusal.
  const json dictation = open({{"phase", "practice"}, {"kind", "dictation"}});
  EXPECT_EQ(refusal("onboarding_assistant_skip", {{"practiceRunId", dictation["run_id"]}}), kStalePracticeId);

  const json assistant = open({{"phase", "practice"}, {"kind", "assistant"}});
  // Now run and kind are both right, and only the unverified session stands in the way. Verifying
  // it again lets the very same call succeed.
  session->set_session_verified(false);
  EXPECT_EQ(refusal("onboarding_assistant_skip", {{"practiceRunId", assistant["run_id"]}}), kStalePracticeId);

  session->set_session_verified(true);
  const auto skipped = invoke("onboarding_assistant_skip", {{"practiceRunId", assistant["run_id"]}});
  ASSERT_TRUE(skipped.ok) << skipped.value.dump();
  // Skipping ends the run and stores the guide as skipped at step 15, with no success flag set.
  EXPECT_FALSE(service->active_target());
  EXPECT_EQ(history::guide_progress::read_guide_progress(*stored_progress()),
            (history::guide_progress::GuideProgress{"skipped", 15, false, false, false}));
  auto back = events_named(kAssistantReturnEvent);
  // Exactly one event: the two refused attempts before it must not have sent the page back.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].payload, (json{{"run_id", assistant["run_id"]}, {"completed", false}, {"skipped", true}}));
}

}  // namespace
}  // namespace parlino::onboarding::test
