// The practice document and the run's gates: publishing, the assistant bridge, interrupting,
// resuming, closing and the selection hand-offs.
#include <gtest/gtest.h>

#include "app/shell_events.h"
#include "core/uuid.h"
#include "onboarding/onboarding_fixture.h"

namespace parlino::onboarding::test {
namespace {

using nlohmann::json;

class RunsTest : public OnboardingTest {};

TEST_F(RunsTest, PublishKeepsTheCurrentTaskAndItsResult) {
  show_main();
  auto t = open_run();
  service->publish(t, "task-1", "recording", std::nullopt, std::nullopt);
  auto p = practice_events().back();
  EXPECT_EQ(p["status"], "recording");
  EXPECT_EQ(p["task_id"], "task-1");
  EXPECT_EQ(p["shortcut_down"], true);

  // A late status of an earlier task changes nothing and sends nothing.
  const auto sent = practice_events().size();
  service->publish(t, "task-0", "completed", "old text", std::nullopt);
  EXPECT_EQ(practice_events().size(), sent);

  service->publish(t, "task-1", "completed", "Hello.", std::nullopt);
  p = practice_events().back();
  EXPECT_EQ(p["status"], "completed");
  EXPECT_EQ(p["text"], "Hello.");
  EXPECT_EQ(p["voice_recognized"], true);
  EXPECT_EQ(p["shortcut_down"], false);

  // A recording without a task clears the task, the text and the recognition.
  service->publish(t, std::nullopt, "recording", std::nullopt, std::nullopt);
  p = practice_events().back();
  EXPECT_TRUE(p["task_id"].is_null());
  EXPECT_EQ(p["text"], "");
  EXPECT_EQ(p["voice_recognized"], false);
  EXPECT_EQ(p["shortcut_down"], true);

  // Blank text keeps the recognition as it was.
  service->publish(t, std::nullopt, "completed", " \n ", locale::LocalizedMessage("native.asr.empty"));
  p = practice_events().back();
  EXPECT_EQ(p["voice_recognized"], false);
  EXPECT_EQ(p["error_descriptor"], (json{{"id", "native.asr.empty"}, {"values", json::object()}}));
}

TEST_F(RunsTest, ShortcutHitsShowTheSavedShortcutOfTheKindOnce) {
  show_main();
  auto t = open_run(PracticeKind::Dictation, PracticePhase::Prepare);
  service->publish(t, std::nullopt, "shortcut_hit", std::nullopt, std::nullopt);
  auto p = practice_events().back();
  EXPECT_EQ(p["shortcut_hit"], true);
  EXPECT_EQ(p["shortcut_key"], store->voice_hotkey().value());
  service->record_shortcut(t, "AltRight");
  service->publish(t, std::nullopt, "shortcut_up", std::nullopt, std::nullopt);
  EXPECT_EQ(practice_events().back()["shortcut_key"], "AltRight");

  auto transforms = open_run(PracticeKind::Transforms, PracticePhase::Prepare);
  service->publish(transforms, std::nullopt, "shortcut_hit", std::nullopt, std::nullopt);
  EXPECT_TRUE(practice_events().back()["shortcut_key"].is_null());
}

TEST_F(RunsTest, AnUnfocusedOrForeignRunPublishesOnlyCancelAndReset) {
  show_main();
  auto t = open_run();
  focus("main", false);
  service->publish(t, "task-1", "recording", std::nullopt, std::nullopt);
  EXPECT_TRUE(practice_events().empty());
  service->publish(t, std::nullopt, "shortcut_reset", std::nullopt, std::nullopt);
  ASSERT_EQ(practice_events().size(), 1u);
  EXPECT_EQ(practice_events().back()["status"], "shortcut_reset");

  auto other = t;
  other.run_id = "22222222-2222-4222-8222-222222222222";
  service->publish(other, std::nullopt, "cancelled", std::nullopt, std::nullopt);
  EXPECT_EQ(practice_events().size(), 1u);
}

TEST_F(RunsTest, WindowZeroIsNeverCurrent) {
  show_main();
  auto t = target();
  t.window_identity = 0;
  service->install_run(t, practice_document(t));
  EXPECT_TRUE(service->is_target_owned(t));
  EXPECT_FALSE(service->target_is_focused(t));
  EXPECT_FALSE(service->is_target_current(t));
}

TEST_F(RunsTest, AssistantStatesApplyInOrder) {
  auto t = target(PracticeKind::Assistant);
  json p = practice_document(t);
  auto state = [&](std::uint64_t revision, std::string status, json more = json::object()) {
    json s{{"generation", 1}, {"operation_revision", revision}, {"status", std::move(status)}};
    s.update(more);
    return s;
  };
  EXPECT_EQ(apply_assistant_practice_state(p, state(5, "thinking", {{"submitting", true}})), AssistantApply::Applied);
  EXPECT_EQ(p["status"], "processing");
  EXPECT_EQ(p["assistant_submission_pending"], true);
  EXPECT_EQ(apply_assistant_practice_state(p, state(4, "listening")), AssistantApply::Ignored);
  EXPECT_EQ(apply_assistant_practice_state(p, json{{"generation", -1}, {"operation_revision", 6}, {"status", "error"}}),
            AssistantApply::Ignored);
  EXPECT_EQ(apply_assistant_practice_state(p, json{{"generation", 1.5}, {"operation_revision", 6}, {"status", "error"}}),
            AssistantApply::Ignored);

  json blank = p;
  EXPECT_EQ(apply_assistant_practice_state(blank, state(5, "done", {{"answer", "  "}})), AssistantApply::Applied);
  EXPECT_EQ(blank["status"], "failed");

  EXPECT_EQ(apply_assistant_practice_state(p, state(5, "done", {{"answer", "Paris."}})), AssistantApply::Completed);
  EXPECT_EQ(p["status"], "completed");
  EXPECT_EQ(p["answer"], "Paris.");
  // A finished operation stays finished.
  EXPECT_EQ(apply_assistant_practice_state(p, state(5, "thinking")), AssistantApply::Ignored);

  // "done" of an operation that was not submitting is not a result.
  json fresh = practice_document(t);
  EXPECT_EQ(apply_assistant_practice_state(fresh, state(1, "done", {{"answer", "Paris."}})), AssistantApply::Ignored);
}

TEST_F(RunsTest, AnInterruptedRunResumesOnceIdleAndFocused) {
  show_main();
  auto prepare = open_run(PracticeKind::Dictation, PracticePhase::Prepare);
  service->set_dictation_busy(true);
  service->cancel_run();  // only a practice-phase run is interrupted
  EXPECT_TRUE(service->is_target_current(prepare));
  EXPECT_TRUE(practice_events().empty());

  auto t = open_run();
  keyboard.clear();
  service->cancel_run();
  EXPECT_FALSE(service->is_target_current(t));
  EXPECT_EQ(practice_events().back()["status"], "cancelled");
  EXPECT_EQ(keyboard.calls(), std::vector<std::string>{fmt::format("window {} false", t.window_identity)});

  const auto sent = practice_events().size();
  service->resume_if_focused();  // still busy
  service->set_dictation_busy(false);
  focus("main", false);
  service->resume_if_focused();  // not focused
  EXPECT_EQ(practice_events().size(), sent);

  focus("main", true);
  service->resume_if_focused();
  service->resume_if_focused();
  ASSERT_EQ(practice_events().size(), sent + 1);
  EXPECT_EQ(practice_events().back()["status"], "idle");
  EXPECT_TRUE(service->is_target_current(t));
  EXPECT_EQ(keyboard.calls().back(), fmt::format("window {} true", t.window_identity));
}

TEST_F(RunsTest, AssistantRunsInterruptAndCloseThroughTheAssistant) {
  show_main();
  auto main = *app().window("main");
  const auto leave_main = [&] {
    auto event = shell::WindowEvent::focus(false);
    auto handle = app();
    parlino::app::on_window_event(handle, main, event);
  };
  auto t = open_run(PracticeKind::Assistant);
  service->set_dictation_busy(true);

  // Focus handed to the run's answer card: the run goes on.
  assistant->card_focus_accepted = true;
  leave_main();
  EXPECT_TRUE(practice_events().empty());
  EXPECT_EQ(assistant->calls(), std::vector<std::string>{"accepts_onboarding_card_focus " + t.run_id});

  // Focus elsewhere: the busy run is interrupted and its question and card closed.
  assistant->card_focus_accepted = false;
  leave_main();
  ASSERT_FALSE(practice_events().empty());
  EXPECT_EQ(practice_events().back()["status"], "cancelled");
  EXPECT_EQ(assistant->calls().back(), "close_current");

  // Another kind only cancels the assistant's submission; closing abandons its scope.
  open_run(PracticeKind::Dictation);
  service->cancel_run();
  EXPECT_EQ(assistant->calls().back(), "cancel");
  service->close();
  EXPECT_EQ(assistant->calls().back(), "abandon_scope");
}

TEST_F(RunsTest, CloseActsOnlyOnItsRun) {
  serve_actions();
  show_main();
  auto t = open_run();
  keyboard.clear();
  service->close("33333333-3333-4333-8333-333333333333");
  EXPECT_EQ(service->active_target(), t);
  EXPECT_TRUE(keyboard.calls().empty());

  service->set_dictation_busy(true);
  service->close(t.run_id);
  EXPECT_FALSE(service->active_target());
  EXPECT_FALSE(service->is_busy());
  EXPECT_EQ(keyboard.calls(), std::vector<std::string>{"window none false"});
  ASSERT_TRUE(eventually([&] { return !controller->seen().empty(); }));
  EXPECT_EQ(controller->seen(), std::vector<std::string>{"cancel " + t.run_id});
}

TEST_F(RunsTest, SelectionsBelongToTheirRunAndRequest) {
  show_main();
  auto t = open_run(PracticeKind::Transforms);
  EXPECT_TRUE(service->set_pending_selection(t, std::string(" \n")));
  EXPECT_FALSE(service->take_pending_selection(t));
  EXPECT_TRUE(service->set_pending_selection(t, std::string(" Rewrite me ")));
  EXPECT_EQ(service->take_pending_selection(t), " Rewrite me ");

  const std::string request = Uuid::new_v4().to_string();
  auto [reply, answer] = rt::oneshot<std::optional<std::string>>();
  ASSERT_TRUE(service->begin_selection_request(t, request, std::move(reply)));
  // Another request id leaves the request open: the right one answers it afterwards.
  service->confirm_selection(t, Uuid::new_v4().to_string(), std::string("other"));
  service->confirm_selection(t, request, std::string("Chosen text"));
  auto got = runtime->block_on(answer.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("Chosen text"));
}

}  // namespace
}  // namespace parlino::onboarding::test
