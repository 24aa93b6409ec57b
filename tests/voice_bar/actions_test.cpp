/*
 * Checks how action strings from the capsule's page become typed actions for the controller, or
 * are refused or dropped. A string goes in through the bridge's queue_action: the outer Result
 * says whether it was accepted, and the optional inside may hold a request whose destination must
 * still be opened and confirmed. The controller's side is the fixture's receiver, emptied by
 * queued(), and await() follows a request to its end. The last test covers the page's log command
 * instead.
 */
#include "voice_bar/bar_fixture.h"

namespace parlino::voice_bar::test {
namespace {

class ActionsTest : public BarTest {
 protected:
  std::shared_ptr<CapsuleBridge> bridge() { return bar->bridge(); }
  std::uint64_t result_card() {
    return bar->show_result_card("recognition_result", CardResult{"", "hello"}, std::nullopt);
  }
  // Runs the request to its end on the paused runtime. The clock does not move by itself, so a
  // caller expecting a timeout passes its length as `wait`; with the default of zero something
  // else must settle the request, or the join would keep waiting. A failed join is returned as an
  // ordinary failure.
  Result<void> await(CardSurfaceRequest request, rt::Clock::duration wait = 0s) {
    auto handle = runtime.spawn(bridge()->await_card_surface(std::move(request)));
    advance(wait);
    auto joined = runtime.block_on(handle.join());
    if (!joined) return fail(joined.error().message());
    return std::move(*joined);
  }
  // Drains the receiver, so a second call returns only what was queued in between. It must not run
  // once `actions` has been reset.
  std::vector<VoiceBarAction> queued() {
    std::vector<VoiceBarAction> out;
    while (auto a = actions->try_recv()) out.push_back(std::move(*a));
    return out;
  }
};

TEST_F(ActionsTest, RefusedActionsSayWhy) {
  struct Case {
    std::string action;
    std::string_view error;
  };
  // A fresh UUID passes the format check and fails only because no such recording can be retried;
  // a malformed one and a missing one each have their own message.
  const Case cases[] = {
      {"retry-voice-finish", kMissingCardId},
      {"retry-recording:not-a-uuid", kInvalidRetryTask},
      {"retry-recording:" + Uuid::new_v4().to_string(), kRetryUnavailable},
      {"retry-recording", kRetryNeedsTask},
      {"select-target:", kInvalidTarget},
      {"select-target:klingon", kInvalidTarget},
      {"launch", kUnknownAction},
  };
  for (const auto& c : cases) {
    auto queued = bridge()->queue_action(c.action, std::nullopt);
    ASSERT_FALSE(queued) << c.action;
    EXPECT_EQ(queued.error().message(), c.error) << c.action;
  }
  // The text is spelled out because the table compares against the constants and would still pass
  // if their wording changed.
  EXPECT_EQ(kUnknownAction, "unsupported Voice Bar action");
  EXPECT_EQ(kInvalidRetryTask, "invalid recording retry task");
  // The page sees the UiError of the command.
  const auto answer = invoke("voice_bar_action", {{"action", "launch"}, {"noticeId", nullptr}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["id"], "native.app.action_failed");

  actions.reset();  // the controller is gone
  auto finish = bridge()->queue_action("finish", std::nullopt);
  ASSERT_FALSE(finish);
  EXPECT_EQ(finish.error().message(), kControllerUnavailable);
}

TEST_F(ActionsTest, AStaleCardActionIsDroppedWithALog) {
  log::Capture capture;
  const auto card = result_card();
  auto queued = bridge()->queue_action("copy-result", card + 1);
  ASSERT_TRUE(queued);
  // Success with an empty optional: a late click is no error for the page, it just leads to
  // nothing.
  EXPECT_FALSE(*queued);
  EXPECT_TRUE(this->queued().empty());
  const auto dropped = capture.with_message("Voice Bar card action ignored for a card that is no longer current");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("outcome")->to_string(), "dropped_stale_card_action");
  ASSERT_TRUE(bridge()->queue_action("copy-result", card));
  EXPECT_EQ(this->queued().size(), 1u);
}

TEST_F(ActionsTest, TwoClicksOnOneDestinationQueueOneRequest) {
  const auto card = result_card();
  auto first = bridge()->queue_action("open-result", card).value();
  // The first request is still pending, so the second click is accepted but yields no request and
  // queues nothing.
  auto second = bridge()->queue_action("open-result", card).value();
  ASSERT_TRUE(first);
  EXPECT_FALSE(second);
  auto sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  // This points into `sent`, so it must not be used once `sent` is assigned again below.
  auto* surface = std::get_if<action::OpenCardSurface>(&sent[0]);
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->event, kNavigateHistory);

  // The controller opens it; the main window brings its view up and confirms.
  bar->open_card_surface(surface->request_id, surface->event, card);
  const auto events = headless->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, kNavigateHistory);
  EXPECT_EQ(events.back().target, "main");
  EXPECT_EQ(events.back().payload, first->request_id.to_string());
  EXPECT_TRUE(invoke("voice_bar_surface_finished", {{"requestId", first->request_id.to_string()}, {"opened", true}}, "main").ok);
  // The confirmation came before the wait and the request still sees it, so no time has to pass.
  EXPECT_TRUE(await(std::move(*first)));
  sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<action::DestinationOpened>(sent[0]));
  EXPECT_EQ(bar->dismiss_notice_for_request(card, 1), kNoticeResult);
}

TEST_F(ActionsTest, ASecondCardsDestinationFailsTheFirst) {
  log::Capture capture;
  const auto a = result_card();
  auto first = bridge()->queue_action("open-result", a).value();
  const auto b = bar->show_notice_card_replacing(kNoticeSignIn, "sign_in_required");
  ASSERT_TRUE(bar->is_current_notice(b));
  auto second = bridge()->queue_action("open-account", b).value();
  ASSERT_TRUE(first && second);
  // It fails with the clock standing still: the second card's request ended it, not the timeout.
  auto failed = await(std::move(*first));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kDestinationFailed);
  const auto ended = capture.with_message("Voice Bar destination request ended without opening");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("outcome")->to_string(), "destination_failed");
}

TEST_F(ActionsTest, AnUnansweredDestinationTimesOutAfterThirtySeconds) {
  log::Capture capture;
  const auto card = result_card();
  auto request = bridge()->queue_action("open-result", card).value();
  ASSERT_TRUE(request);
  const auto id = request->request_id;
  auto timed_out = await(std::move(*request), 30s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), kDestinationFailed);
  const auto ended = capture.with_message("Voice Bar destination request ended without opening");
  ASSERT_EQ(ended.size(), 1u);
  // The caller gets the same message as for a failed destination; only the logged outcome tells a
  // timeout apart.
  EXPECT_EQ(ended[0].field("outcome")->to_string(), "destination_timeout");
  // A late answer changes nothing.
  bridge()->complete_card_surface(id, true);
  EXPECT_FALSE(with_state([](WindowState& s) { return s.pending_surface.has_value(); }));
}

TEST_F(ActionsTest, CancelDuringAVoiceFinishIsTheFinishesOwn) {
  bar->show_processing_view(1, std::string("task-1"));
  EXPECT_EQ(last_frame()["voice_finish_task"], "task-1");
  ASSERT_TRUE(bridge()->queue_action("cancel", std::nullopt));
  // This and the plain cancel above are accepted yet queue nothing: one names no task, and task-2
  // is not the task being finished.
  ASSERT_TRUE(bridge()->queue_action("cancel-voice-finish:task-2", std::nullopt));
  EXPECT_TRUE(queued().empty());
  ASSERT_TRUE(bridge()->queue_action("cancel-voice-finish:task-1", std::nullopt));
  auto sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<action::CancelVoiceFinish>(sent[0]));
}

TEST_F(ActionsTest, PageEventsAreLoggedCutToFourHundredCharacters) {
  log::Capture capture;
  EXPECT_TRUE(invoke("voice_bar_log", {{"event", "card_shown"}, {"detail", std::string(1000, 'x')}}).ok);
  // An event name that is not logged still answers ok, while the call from the main window is
  // refused, so three calls leave one entry.
  EXPECT_TRUE(invoke("voice_bar_log", {{"event", "other"}, {"detail", "y"}}).ok);
  EXPECT_FALSE(invoke("voice_bar_log", {{"event", "card_shown"}, {"detail", "z"}}, "main").ok);
  const auto logged = capture.with_message("Voice Bar page event");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("detail")->to_string(), std::string(400, 'x'));
}

}  // namespace
}  // namespace parlino::voice_bar::test
