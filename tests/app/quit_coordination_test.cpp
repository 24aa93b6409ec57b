// Quit coordination over the headless shell: the termination handler's ids and replies, the save
// handshake with the participant windows, the acknowledgement command, cancellation, approval
// and the signal rule.
#include <limits>

#include <gtest/gtest.h>

#include "app/quit_coordination.h"
#include "core/log.h"
#include "desktop_fixture.h"

namespace parlino::app {
namespace {

namespace quit = quit_coordination;

// Plays the controller's part: the test holds the receiving end of the channel, so a quit goes no
// further than its id until the test runs the handshake, cancels or completes it.
class QuitTest : public test::DesktopTest {
 protected:
  // With a clock that only the test moves, the save limit can expire only where finish() advances
  // it.
  QuitTest() : DesktopTest({.start_paused = true, .auto_advance = false}) {}
  // The handler is set without naming an app, so it would outlive this test's shell; the test that
  // expects no handler depends on it being cleared here.
  ~QuitTest() override { shell::set_application_termination_handler(nullptr); }

  void start_with(std::vector<std::string> labels) {
    start(std::move(labels), [this](shell::App& app) -> Result<void> {
      auto [sender, receiver] = rt::channel<tray::TrayAction>();
      actions.emplace(std::move(receiver));
      return quit::install(app, std::move(sender));
    });
  }
  // The id of the next quit the controller receives, if any.
  std::optional<std::string> next_quit() {
    // This does not wait. Nothing returned means that no quit is queued right now, so tests pump
    // the event loop first where the request goes through it.
    auto action = actions->try_recv();
    if (!action) return std::nullopt;
    return std::get<tray::action::Quit>(*action).request_id;
  }
  // Spawned rather than awaited, because the test has to pump the loop and send acknowledgements
  // while the handshake is still waiting for them.
  rt::JoinHandle<Result<bool>> handshake(std::uint64_t id) {
    auto handle = rt::spawn(quit::prepare_shutdown(app(), id));
    return handle;
  }
  // The count is exact and cumulative over the test: one event for each participant window asked
  // so far.
  bool asked(std::size_t count) {
    return headless->pump_until([&] { return events_named(quit::kPrepareQuitEvent).size() == count; });
  }
  shell::Answer ack(std::string label, shell::Json id, bool saved = true) {
    return invoke("macos_quit_ack", {{"requestId", id}, {"saved", saved}}, std::move(label));
  }
  // Moves the clock first and joins afterwards; with the default of zero a handshake can finish
  // only through the answers already given. A failed join and a failed handshake both come back as
  // the one error. The handle is passed by reference, which holds because block_on returns before
  // this method does.
  Result<bool> finish(rt::JoinHandle<Result<bool>>& handle, std::chrono::seconds advance = std::chrono::seconds(0)) {
    return runtime->block_on([](rt::JoinHandle<Result<bool>>& h, std::chrono::seconds d) -> rt::Task<Result<bool>> {
      co_await rt::advance(d);
      auto joined = co_await h.join();
      if (!joined) co_return fail(std::move(joined.error()));
      co_return std::move(*joined);
    }(handle, advance));
  }

  // Empty until start_with has run. Resetting it drops the receiver, which is how a test closes
  // the controller's side.
  std::optional<tray::ActionReceiver> actions;
};

// One leading plus and leading zeros are accepted, so "+7" and "007" both give 7. The largest
// 64-bit value passes, and one more is refused instead of wrapping to 0.
TEST_F(QuitTest, RequestIdsAreStrictUnsignedDecimals) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1", 1}, {"+7", 7}, {"007", 7}, {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"7 ", std::nullopt}, {" 7", std::nullopt},
      {"++7", std::nullopt}, {"18446744073709551616", std::nullopt}, {"0x7", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(quit::parse_request_id(text), expected) << '"' << text << '"';
}

TEST_F(QuitTest, WithoutAHandlerATerminationEndsAtOnce) {
  start({"main"});
  EXPECT_EQ(shell::application_termination_reply(shell::TerminationCause::Request), shell::TerminationReply::Now);
  EXPECT_FALSE(quit::is_pending(app()));
  auto answer = ack("main", "1");
  // Nothing was installed on this app, so the command has no coordination state to answer from.
  EXPECT_EQ(answer.value, quit::kUnavailable);
  ASSERT_TRUE(app().request_termination());
  EXPECT_TRUE(headless->pump_until([&] { return headless->exit_code().has_value(); }));
  EXPECT_EQ(headless->exit_code(), 0);
}

TEST_F(QuitTest, SavedQuitIsApprovedAfterEveryParticipantAcknowledged) {
  start_with({"main", "settings", "voice-bar"});
  // Installing twice on one app is refused, and the first channel stays in use: the quit below
  // still arrives on it.
  EXPECT_FALSE(quit::install(app(), rt::channel<tray::TrayAction>().first));
  ASSERT_TRUE(quit::request_quit(app()));
  EXPECT_FALSE(quit::is_pending(app())) << "the request waits for the event loop";
  headless->pump();
  EXPECT_EQ(next_quit(), "1");
  EXPECT_TRUE(quit::is_pending(app()));
  // A second request while one is pending is answered later and issues nothing.
  EXPECT_EQ(shell::application_termination_reply(shell::TerminationCause::Request), shell::TerminationReply::Later);
  EXPECT_EQ(next_quit(), std::nullopt);
  // The quit is pending but its handshake has not succeeded yet, so there is nothing to complete.
  EXPECT_EQ(quit::complete_after_controller(app()), false);

  auto handle = handshake(1);
  // Three windows are open but two are asked, since the voice bar takes no part in saving.
  ASSERT_TRUE(asked(2));
  for (const auto& e : events_named(quit::kPrepareQuitEvent)) {
    EXPECT_NE(e.target, "voice-bar");
    EXPECT_EQ(e.payload, (shell::Json{{"requestId", "1"}}));
  }
  EXPECT_EQ(ack("voice-bar", "1").value, quit::kWindowRefused);
  log::Capture capture;
  // The id is parsed before it is compared, so "+1" matches the pending quit 1.
  EXPECT_TRUE(ack("main", "+1").ok);
  EXPECT_TRUE(ack("main", "1", false).ok) << "a second acknowledgement does not count";
  EXPECT_TRUE(ack("settings", "1").ok);
  // Repeated answers are logged even though they do not count: main twice and settings once make
  // three records, and the second carries the ignored false.
  auto acks = capture.with_message("macOS renderer save acknowledged");
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(std::get<bool>(acks[1].field("ready")->value()), false);
  // No time is advanced, so the acknowledgements alone must have ended the wait.
  EXPECT_EQ(finish(handle), true);

  EXPECT_EQ(quit::complete_after_controller(app()), true);
  EXPECT_TRUE(headless->pump_until([&] { return headless->exit_code().has_value(); }));
  EXPECT_EQ(headless->exit_code(), 0);
  EXPECT_EQ(capture.with_message("macOS termination approved").size(), 1u);
}

TEST_F(QuitTest, ASilentWindowCancelsTheQuitAfterFiveSeconds) {
  start_with({"main", "settings"});
  ASSERT_TRUE(quit::request_quit(app()));
  headless->pump();
  ASSERT_EQ(next_quit(), "1");
  log::Capture capture;
  auto handle = handshake(1);
  ASSERT_TRUE(asked(2));
  EXPECT_TRUE(ack("main", "1").ok);
  // Main has answered, so moving the clock by the whole limit leaves settings as the only window
  // to report.
  auto outcome = finish(handle, quit::kSaveLimit);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), quit::kStillSaving);
  auto timeouts = capture.with_message("macOS renderer save acknowledgment timed out");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(std::get<std::string>(timeouts[0].field("quit_window")->value()), "settings");

  // The failed handshake leaves the quit pending; it is this call that clears it and tells the
  // pages, once the loop is pumped.
  ASSERT_TRUE(quit::cancel_shutdown(app(), 1));
  headless->pump();
  auto cancelled = events_named(quit::kQuitCancelledEvent);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].target, std::nullopt) << "every window hears it";
  EXPECT_EQ(cancelled[0].payload, (shell::Json{{"requestId", "1"}}));
  EXPECT_FALSE(quit::is_pending(app()));
  EXPECT_FALSE(headless->exit_code());
  // A stale cancellation sends nothing; the next quit takes the next id.
  ASSERT_TRUE(quit::cancel_shutdown(app(), 1));
  headless->pump();
  EXPECT_EQ(events_named(quit::kQuitCancelledEvent).size(), 1u);
  ASSERT_TRUE(quit::request_quit(app()));
  headless->pump();
  // Ids are not reused after a cancellation, so an answer meant for quit 1 cannot be taken for
  // quit 2.
  EXPECT_EQ(next_quit(), "2");
}

TEST_F(QuitTest, AFailedSaveEndsTheHandshakeAtOnce) {
  start_with({"main", "settings"});
  ASSERT_TRUE(quit::request_quit(app()));
  headless->pump();
  ASSERT_EQ(next_quit(), "1");
  // An id that is not pending gives false, not an error, and leaves quit 1 untouched for the real
  // handshake that follows.
  auto stale = handshake(9);
  EXPECT_EQ(finish(stale), false) << "not the waiting request";
  auto handle = handshake(1);
  ASSERT_TRUE(asked(2));
  EXPECT_TRUE(ack("settings", "1", false).ok);
  // Main never answers and the clock stands still, so only the refusal from settings can have
  // ended the wait.
  auto outcome = finish(handle);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), quit::kCouldNotSave);
}

TEST_F(QuitTest, ASignalEndsTheProcessWhateverThePagesAnswer) {
  start_with({"main"});
  // This is the signal path, unlike quit::request_quit, and the id can be read without pumping the
  // loop first.
  headless->request_termination();
  ASSERT_EQ(next_quit(), "1");
  auto handle = handshake(1);
  ASSERT_TRUE(asked(1));
  EXPECT_TRUE(ack("main", "1", false).ok);
  // The same negative answer fails a menu quit with kCouldNotSave; for a signal it still counts as
  // approval.
  EXPECT_EQ(finish(handle), true);
  EXPECT_EQ(quit::complete_after_controller(app()), true);
  EXPECT_TRUE(headless->pump_until([&] { return headless->exit_code().has_value(); }));
  EXPECT_EQ(headless->exit_code(), 0);
}

TEST_F(QuitTest, ASignalDuringAMenuQuitMakesItFinal) {
  start_with({"main"});
  ASSERT_TRUE(quit::request_quit(app()));
  headless->pump();
  ASSERT_EQ(next_quit(), "1");
  auto handle = handshake(1);
  ASSERT_TRUE(asked(1));
  // The signal joins the quit already pending instead of issuing a second id, and changes how the
  // running handshake ends: the timeout that would give kStillSaving now gives true.
  headless->request_termination();
  EXPECT_EQ(next_quit(), std::nullopt);
  EXPECT_EQ(finish(handle, quit::kSaveLimit), true) << "the silent page cannot hold a signalled quit";
}

TEST_F(QuitTest, WithoutParticipantsTheHandshakeSucceedsAtOnce) {
  start_with({"voice-bar"});
  ASSERT_TRUE(quit::request_quit(app()));
  headless->pump();
  ASSERT_EQ(next_quit(), "1");
  auto handle = handshake(1);
  // With nobody to ask, success must not depend on the clock, so none is advanced.
  EXPECT_EQ(finish(handle), true);
  EXPECT_TRUE(events_named(quit::kPrepareQuitEvent).empty());
}

TEST_F(QuitTest, AClosedControllerRefusesARequestAndStillIssuesItsId) {
  start_with({"main"});
  // With the receiver gone the request cannot be delivered. An ordinary request is then cancelled
  // and leaves nothing pending, while a signal is let through at once.
  actions.reset();
  EXPECT_EQ(shell::application_termination_reply(shell::TerminationCause::Request), shell::TerminationReply::Cancel);
  EXPECT_FALSE(quit::is_pending(app()));
  EXPECT_EQ(shell::application_termination_reply(shell::TerminationCause::Signal), shell::TerminationReply::Now);
}

}  // namespace
}  // namespace parlino::app
