// The microphone-test commands against a stand-in for the dictation controller.
#include <gtest/gtest.h>

#include "app/commands/audio_commands.h"
#include "audio/permissions.h"
#include "app/desktop_fixture.h"
#include "platform/sim/audio.h"

namespace parlino::app {
namespace {

using namespace std::chrono_literals;
namespace mt = audio::microphone_test;
using Answer = platform::sim::SimMicrophoneAuthorizer::Answer;

// What the stand-in controller does with a StartTest or StopTest.
enum class Reply { Answer, Refuse, Silent, Drop };

// The tests call the command functions directly and play the controller themselves: serve() takes
// the receiving end of the control channel and runs a coroutine that treats requests as the chosen
// Reply says. The runtime's clock starts paused, so a three-second limit costs no real time and
// elapsed time can be compared for equality.
class MicrophoneTestCommandsTest : public test::DesktopTest {
 protected:
  MicrophoneTestCommandsTest() : DesktopTest(rt::Options{.start_paused = true}) {
    platform::audio::install_microphone_authorizer(authorizer);
  }
  ~MicrophoneTestCommandsTest() override { platform::audio::install_microphone_authorizer(nullptr); }

  // Main and settings are shown and settings gets the focus. The answer-card window is left as it
  // was created and serves as the caller that is turned away.
  void SetUp() override {
    start({"main", "settings", "answer-card"});
    for (auto label : {"main", "settings"}) {
      auto w = app().window(label);
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->show());
    }
    ASSERT_TRUE(app().window("settings")->focus());
  }

  // Serves the control channel as the controller would, until the channel closes.
  void serve(Reply reply) {
    // Moving the receiver out leaves its holder engaged, so the holder is reset as well. A channel
    // can therefore be served once, and a test that needs another reply must open a new channel
    // first.
    auto receiver = std::move(*desktop->audio_control_receiver);
    desktop->audio_control_receiver.reset();
    (void)runtime->spawn(controller(std::move(receiver), reply, kept));
  }
  // A static coroutine with parameters by value: its frame owns the receiver and a share of the
  // kept replies, so it does not reach back into the fixture through this.
  static rt::Task<void> controller(AudioControlReceiver rx, Reply reply, std::shared_ptr<std::vector<std::shared_ptr<void>>> kept) {
    while (auto message = co_await rx.recv()) {
      if (auto* start = std::get_if<mt::StartTest>(&*message)) {
        if (reply == Reply::Answer) {
          // The state is started before the reply goes out, because the command's answer reports
          // the test as active and names the device.
          start->state->start(std::make_shared<audio::AudioMeter>(), "Built-in Microphone");
          start->reply->send(std::nullopt);
        } else if (reply == Reply::Refuse) {
          start->reply->send(locale::LocalizedMessage("native.microphone.finish_recording"));
        } else if (reply == Reply::Silent) {
          // Keeping the reply object alive leaves the command waiting until its own time limit.
          // Under Drop nothing is stored, the reply dies with the message at the end of the pass,
          // and the command learns at once that no answer will come.
          kept->push_back(std::shared_ptr<void>(std::move(start->reply)));
        }
      } else if (auto* stop = std::get_if<mt::StopTest>(&*message)) {
        // A stop may arrive without a reply object, so the pointer is tested before it is kept or
        // used.
        if (reply == Reply::Silent) {
          if (stop->reply) kept->push_back(std::shared_ptr<void>(std::move(stop->reply)));
          continue;
        }
        // Refuse concerns a start; a stop is still acknowledged under it.
        if (reply != Reply::Drop && stop->reply) stop->reply->send(std::monostate{});
      }
    }
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime->block_on(std::move(task));
  }
  // Success gives an empty string, which is why the case tables write "" for a run that should
  // succeed.
  std::string error_id(const AudioAnswer& a) { return a ? "" : a.error().message.id(); }

  // The session is stored before the account service is registered, then marked as verified.
  void sign_in() {
    store_signed_in_session();
    register_account();
    app().state<auth::SessionManager>()->set_session_verified(true);
  }

  std::shared_ptr<platform::sim::SimMicrophoneAuthorizer> authorizer =
      std::make_shared<platform::sim::SimMicrophoneAuthorizer>();
  // Shared with the controller coroutine and typed as void, so the reply objects of both start and
  // stop fit in one list.
  std::shared_ptr<std::vector<std::shared_ptr<void>>> kept = std::make_shared<std::vector<std::shared_ptr<void>>>();
};

TEST_F(MicrophoneTestCommandsTest, WindowRules) {
  // Status and stop turn this window away with one message, while start has a message of its own.
  auto other = *app().window("answer-card");
  EXPECT_EQ(error_id(microphone_test_status(other, *desktop)), "native.app.this_action_is_only_available_in_settings");
  EXPECT_EQ(error_id(run(microphone_test_stop(other, desktop))), "native.app.this_action_is_only_available_in_settings");
  register_account();
  auto account = app().state<auth::SessionManager>();
  EXPECT_EQ(error_id(run(microphone_test_start(app(), other, desktop, account))),
            "native.app.start_the_microphone_test_in_settings");
  // Being the main window is not enough: here it is hidden, and the focus has been with settings
  // since SetUp.
  auto main = *app().window("main");
  ASSERT_TRUE(main.hide());
  EXPECT_EQ(error_id(run(microphone_test_start(app(), main, desktop, account))),
            "native.app.start_the_microphone_test_in_settings");
  // Through the command table as the page calls it.
  auto answer = invoke("microphone_test_status", shell::Json::object(), "settings");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["active"], false);
  EXPECT_EQ(answer.value["level"], 0.0);
}

TEST_F(MicrophoneTestCommandsTest, StopOutcomes) {
  auto settings = *app().window("settings");
  // The waited column is the time that must pass on the paused clock: zero where an answer or a
  // dropped reply ends the wait, three seconds where silence lets it run out.
  struct Case {
    Reply reply;
    const char* error;
    rt::Clock::duration waited;
  };
  for (auto c : {Case{Reply::Answer, "", 0s}, Case{Reply::Silent, "native.app.stopping_the_microphone_test_timed_out", 3s},
                 Case{Reply::Drop, "native.app.the_microphone_service_has_stopped", 0s}}) {
    // The previous case moved its receiver into a coroutine, so a new channel is opened before
    // serve() is called again.
    desktop->audio_control_receiver.reset();
    desktop->audio_control = open_audio_control(desktop->audio_control_receiver);
    serve(c.reply);
    auto before = desktop->microphone_test_generation.load();
    auto started = rt::Clock::now();
    auto answer = run(microphone_test_stop(settings, desktop));
    EXPECT_EQ(error_id(answer), c.error);
    EXPECT_EQ(rt::Clock::now() - started, c.waited);
    // The generation goes up by one whatever the outcome, including a timeout and a dropped reply.
    EXPECT_EQ(desktop->microphone_test_generation.load(), before + 1);
    if (answer) {
      EXPECT_EQ((*answer)["active"], false);
    }
  }
  // Nobody holds the receiver any more: the service is unavailable.
  desktop->audio_control_receiver.reset();
  desktop->audio_control = open_audio_control(desktop->audio_control_receiver);
  // With the receiver gone before the command sends, the request cannot be delivered at all. In
  // the Drop case it was delivered and then discarded, which gives the other message.
  desktop->audio_control_receiver.reset();
  EXPECT_EQ(error_id(run(microphone_test_stop(settings, desktop))), "native.app.the_microphone_service_is_unavailable");
}

TEST_F(MicrophoneTestCommandsTest, StartOutcomes) {
  sign_in();
  auto account = app().state<auth::SessionManager>();
  auto settings = *app().window("settings");
  struct Case {
    Reply reply;
    const char* error;
    rt::Clock::duration waited;
  };
  // A refusal passes the controller's own message through unchanged. Silence is reported as a busy
  // microphone here, where stop speaks of a timeout.
  for (auto c : {Case{Reply::Answer, "", 0s}, Case{Reply::Refuse, "native.microphone.finish_recording", 0s},
                 Case{Reply::Silent, "native.app.the_microphone_is_busy_try_again_shortly", 3s},
                 Case{Reply::Drop, "native.app.the_microphone_service_has_stopped", 0s}}) {
    desktop->audio_control_receiver.reset();
    desktop->audio_control = open_audio_control(desktop->audio_control_receiver);
    serve(c.reply);
    auto started = rt::Clock::now();
    auto answer = run(microphone_test_start(app(), settings, desktop, account));
    EXPECT_EQ(error_id(answer), c.error);
    EXPECT_EQ(rt::Clock::now() - started, c.waited);
    if (answer) {
      EXPECT_EQ((*answer)["active"], true);
      EXPECT_EQ((*answer)["device"], "Built-in Microphone");
    }
  }
  auto events = events_named(kMicrophonePermissionChangedEvent);
  // Four starts give four events, so the permission is published even when the controller then
  // refuses, stays silent or drops the request.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].payload, (shell::Json{{"status", "authorized"}, {"retry_required", false}}));
}

TEST_F(MicrophoneTestCommandsTest, StartOvertakenDuringItsPermissionPrompt) {
  sign_in();
  serve(Reply::Answer);
  auto account = app().state<auth::SessionManager>();
  auto settings = *app().window("settings");
  // Status 0 is undetermined, so the start has to ask, and an authorizer that never answers leaves
  // the prompt open until complete_pending is called.
  authorizer->set_status(0);
  authorizer->answer_with(Answer::Never);
  // The lambda captures nothing. Its arguments are copied into the coroutine frame, so the task
  // does not depend on the lambda object.
  auto answer = run([](shell::App app, shell::Window w, std::shared_ptr<DesktopState> desktop,
                        std::shared_ptr<auth::SessionManager> a,
                        std::shared_ptr<platform::sim::SimMicrophoneAuthorizer> system) -> rt::Task<AudioAnswer> {
    auto start = rt::spawn(microphone_test_start(app, w, desktop, a));
    // Gives the spawned start time to reach its prompt; without the pause the stop could run first
    // and there would be nothing to overtake.
    co_await rt::sleep(1s);
    (void)co_await microphone_test_stop(w, desktop);  // the user pressed stop meanwhile
    // Access is granted after the stop, so the start resumes with permission in hand and must
    // still notice that it is no longer wanted.
    system->complete_pending(3);
    co_return *co_await start.join();
  }(app(), settings, desktop, account, authorizer));
  EXPECT_EQ(error_id(answer), "native.app.start_the_microphone_test_in_settings");
  // The grant is published although the start it belonged to is given up.
  EXPECT_EQ(events_named(kMicrophonePermissionChangedEvent).size(), 1u);
  EXPECT_FALSE(desktop->microphone_test->running());

  // A refusal: the event says "denied", then the permission error is answered.
  authorizer->set_status(0);
  authorizer->answer_with(Answer::Deny);
  auto refused = run(microphone_test_start(app(), settings, desktop, account));
  ASSERT_FALSE(refused);
  auto events = events_named(kMicrophonePermissionChangedEvent);
  // The list also holds the event of the first start, so the last entry is the one to look at.
  EXPECT_EQ(events.back().payload, (shell::Json{{"status", "denied"}, {"retry_required", false}}));
}

// Time points are passed in by hand, so the limits can be tested to the millisecond without
// waiting.
TEST(MicrophoneTestState, SnapshotKeysLevelAndAbandonment) {
  mt::MicrophoneTestState state;
  auto t0 = std::chrono::steady_clock::now();
  // A state that was never started already counts as abandoned.
  EXPECT_TRUE(state.abandoned(t0));
  auto meter = std::make_shared<audio::AudioMeter>();
  audio::VisualLevels loud;
  loud.level = 1.5f;  // stored as 1000
  meter->store(loud);
  state.start(meter, "USB Headset", t0);
  // The limit is inclusive: after exactly three seconds the test is still wanted, one millisecond
  // later it is not. Asking changes nothing, since a later check below answers false again.
  EXPECT_FALSE(state.abandoned(t0 + 3s));
  EXPECT_TRUE(state.abandoned(t0 + 3s + 1ms));
  auto snapshot = mt::to_json(state.snapshot(t0 + 3s));
  std::vector<std::string> keys;
  for (auto& [k, v] : snapshot.items()) keys.push_back(k);
  // This is not alphabetical order, so the JSON type must keep the order in which the keys were
  // added.
  EXPECT_EQ(keys, (std::vector<std::string>{"error_descriptor", "active", "level", "device", "error"}));
  // The level of 1.5 was capped at 1000 when stored, and 1000 thousandths read back as 1.0.
  EXPECT_EQ(snapshot["level"], 1.0);
  // The snapshot was taken at three seconds, so at six the silence has lasted three, which is just
  // within the limit.
  EXPECT_FALSE(state.abandoned(t0 + 6s));  // the snapshot was a sign of life

  // Stopping clears the activity and the level but keeps the device name, and the reason stays
  // readable in later snapshots.
  state.stop(locale::LocalizedMessage("native.microphone.interrupted"));
  snapshot = mt::to_json(state.snapshot());
  EXPECT_EQ(snapshot["active"], false);
  EXPECT_EQ(snapshot["level"], 0.0);
  EXPECT_EQ(snapshot["device"], "USB Headset");
  EXPECT_EQ(snapshot["error_descriptor"]["id"], "native.microphone.interrupted");
  EXPECT_EQ(snapshot["error"], locale::LocalizedMessage("native.microphone.interrupted").text());
  // A stop without a reason also removes the error left by the stop before it.
  state.stop(std::nullopt);
  snapshot = mt::to_json(state.snapshot());
  EXPECT_TRUE(snapshot["error"].is_null());
  EXPECT_TRUE(snapshot["error_descriptor"].is_null());
}

}  // namespace
}  // namespace parlino::app
