// The rewrite toast on paused time: the capsule slot it shares with the voice-bar capsule, its
// expiry, the processing capsule's end and the toast page's commands.
#include <gtest/gtest.h>

#include "transforms_fixture.h"

namespace parlino::transforms::test {
namespace {

using Ended = parlino::test::FakeRewriteCapsule::Ended;

TEST_F(TransformsTest, TheToastWindowIsAFloatingCardThatNeverTakesFocus) {
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  auto record = headless->record(kToastLabel);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->options.url, "/rewrite-toast.html");
  EXPECT_EQ(record->options.size, (shell::Size{280, 144}));
  EXPECT_FALSE(record->options.focusable);
  EXPECT_TRUE(record->options.always_on_top);
  EXPECT_TRUE(record->options.transparent);
  EXPECT_FALSE(record->options.decorations);
  EXPECT_FALSE(record->options.resizable);
  // On the capsule's slot: centred, its bottom 3 px above the work area's bottom.
  EXPECT_EQ(record->position, (shell::Position{820, 1080 - 3 - 144}));
  EXPECT_EQ(notices->presses, 1);

  headless->set_monitor(std::nullopt);
  ASSERT_TRUE(service->undo(service->generation()));
  headless->pump();
  auto shown = service->show_toast(service->generation(), ToastKind::Done, std::nullopt, kDoneDuration,
                                   RewriteCapsule(app(), 99));
  EXPECT_EQ(shown.error().message(), quick_dock::card_anchor::kNoMonitor);
  // The guard that was not handed over ends its processing capsule.
  EXPECT_EQ(bar->ends().back(), (Ended{true, 99}));
}

TEST_F(TransformsTest, TheProcessingCapsuleEndsAtTheLatestAfterOneAndAHalfSeconds) {
  (void)quick_dock::capsule_slot::exchange_voice_bar(true);  // the capsule shows the rewrite's processing
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  const auto session_id = service->generation();
  // It shows at once: it takes the place of its own session's processing capsule.
  EXPECT_EQ(toast_events(), std::vector<std::string>{std::string(kToastEvent)});
  EXPECT_EQ(last_payload()["from_capsule"], true);
  EXPECT_TRUE(bar->ends().empty());
  advance(1499ms);
  EXPECT_TRUE(bar->ends().empty());
  advance(1ms);
  EXPECT_EQ(bar->ends(), (std::vector<Ended>{{true, session_id}}));

  // The page's handoff ends it for exactly that session.
  EXPECT_TRUE(invoke("rewrite_capsule_handoff", {{"sessionId", 7}}).ok);
  EXPECT_EQ(bar->ends().back(), (Ended{true, 7}));
}

TEST_F(TransformsTest, ANoticeWaitsForTheCapsuleAndIsShownWhenItHides) {
  (void)quick_dock::capsule_slot::exchange_voice_bar(true);
  edit(u"hello world", 5, 0);
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  EXPECT_TRUE(toast_events().empty());
  EXPECT_FALSE(toast_visible());
  EXPECT_TRUE(quick_dock::capsule_slot::slot().rewrite);
  service->lift();  // still shown: nothing
  EXPECT_TRUE(toast_events().empty());

  (void)quick_dock::capsule_slot::exchange_voice_bar(false);
  lift(app());
  EXPECT_EQ(toast_events(), std::vector<std::string>{std::string(kToastEvent)});
  EXPECT_EQ(last_payload()["message_id"], kNoSelection);
  EXPECT_TRUE(toast_visible());
}

TEST_F(TransformsTest, SuspendedToastsResumeOrAreDroppedWhenStale) {
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  const auto session_id = service->generation();
  (void)quick_dock::capsule_slot::exchange_voice_bar(true);
  press_down(app());
  headless->pump();
  EXPECT_FALSE(toast_visible());
  (void)quick_dock::capsule_slot::exchange_voice_bar(false);
  lift(app());
  EXPECT_EQ(toast_events(),
            (std::vector<std::string>{std::string(kToastEvent), std::string(kSuspendEvent), std::string(kResumeEvent)}));
  EXPECT_EQ(last_payload()["session_id"], session_id);
  EXPECT_TRUE(toast_visible());

  // Another capsule session came and went: the toast and its undo are gone.
  press_down(app());
  auto moved = quick_dock::capsule_slot::slot();
  ++moved.generation;
  quick_dock::capsule_slot::restore(moved);
  lift(app());
  EXPECT_EQ(toast_events().size(), 4u);
  EXPECT_FALSE(quick_dock::capsule_slot::slot().rewrite);
  EXPECT_EQ(service->undo(session_id).error().message(), kStaleSession);
}

TEST_F(TransformsTest, ExpiryCollapsesThenHidesAfter620ms) {
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  const auto session_id = service->generation();
  // Unknown and stale sessions do nothing.
  EXPECT_TRUE(invoke("rewrite_toast_expire", {{"sessionId", session_id + 5}}).ok);
  EXPECT_EQ(toast_events().size(), 1u);

  EXPECT_TRUE(invoke("rewrite_toast_expire", {{"sessionId", session_id}}).ok);
  EXPECT_EQ(toast_events().back(), kCollapseEvent);
  advance(619ms);
  headless->pump();
  EXPECT_TRUE(toast_visible());
  EXPECT_TRUE(quick_dock::capsule_slot::slot().rewrite);
  advance(1ms);
  headless->pump();
  EXPECT_FALSE(toast_visible());
  EXPECT_FALSE(quick_dock::capsule_slot::slot().rewrite);
  // After expiry nothing can be undone.
  EXPECT_EQ(service->undo(session_id).error().message(), kStaleSession);

  // A toast whose session is no longer current stays until the next one replaces it.
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  const auto older = service->generation();
  (void)service->begin_practice_processing();
  service->expire(older);
  advance(1s);
  headless->pump();
  EXPECT_TRUE(toast_visible());
}

TEST_F(TransformsTest, ToastCommandsAnswerOnlyTheToastWindow) {
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  const auto session_id = service->generation();
  for (std::string command : {"rewrite_toast_expire", "rewrite_capsule_handoff", "rewrite_undo", "rewrite_toast_fit"}) {
    auto answer = invoke(command, {{"sessionId", session_id}, {"width", 300}}, "main");
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, kWrongWindow) << command;
  }
  EXPECT_EQ(toast_events().size(), 1u);
  EXPECT_TRUE(bar->ends().empty());

  auto fit = invoke("rewrite_toast_fit", {{"width", 300}});
  EXPECT_TRUE(fit.ok);
  EXPECT_EQ(fit.value, nullptr);
  EXPECT_EQ(headless->record(kToastLabel)->options.size, (shell::Size{280, 144}));

  // Undo answers at once and runs on the blocking pool.
  EXPECT_TRUE(invoke("rewrite_undo", {{"sessionId", session_id}}).ok);
  advance(0s);
  EXPECT_TRUE(headless->pump_until([&] { return undo_keys() == 1; }));
}

TEST_F(TransformsTest, TransformsOpenWithoutAnIdChangesNothing) {
  const auto before = service->generation();
  auto answer = invoke("transforms_open", nlohmann::json::object(), "main");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(service->generation(), before);
  EXPECT_TRUE(toolkit->requests.empty());

  auto unknown = invoke("transforms_open", {{"transformId", "missing"}}, "main");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["id"], "native.app.action_failed");
}

TEST_F(TransformsTest, CardsGrowFromTheCapsuleWhenItIsShown) {
  EXPECT_EQ(invoke("card_capsule_origin", nlohmann::json::object(), "main").value, nullptr);
  shell::WindowOptions bar{.label = "voice-bar", .url = "/voice-bar.html", .size = {460, 218}};
  auto capsule = app().create_window(bar);
  ASSERT_TRUE(capsule);
  ASSERT_TRUE(capsule->set_outer_position({730, 860}));
  ASSERT_TRUE(service->open_with_transform("builtin:polish"));
  EXPECT_EQ(headless->record(kToastLabel)->position, (shell::Position{820, 1078 - 144}));
  EXPECT_EQ(invoke("card_capsule_origin", nlohmann::json::object()).value,
            (nlohmann::json{{"x", 82}, {"y", 144 - 34}, {"width", 116}, {"height", 34}, {"radius", 17},
                            {"source", "voice_capsule"}}));
}

}  // namespace
}  // namespace parlino::transforms::test
