// Keys while the audio server has stopped answering: the controller records from a private
// PulseAudio through the Linux backend; once the server is frozen (SIGSTOP) its once-a-second
// device list hangs until the backend's own bound, and the controller answers each key meanwhile.
#include "session/controller_fixture.h"

#include <signal.h>

#include <condition_variable>

#include "platform/linux/pulse_audio.h"
#include "session/key_answer_watch.h"
#include "support/answer_bound.h"
#include "support/private_pulse.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The answer bound the controller promises, stretched only in a sanitizer build.
constexpr auto kAnswerBound = parlino::test::answer_bound(100ms);
constexpr auto kOuterLimit = std::chrono::ceil<std::chrono::seconds>(2 * platform::pulse::kCallBound) + 16s;

// The PulseAudio host, with each device enumeration and default-device read recorded: its start,
// end and outcome.
class ListWatchedHost final : public platform::audio::AudioHost {
 public:
  enum class Kind { List, Default };
  struct Listing {
    Kind kind;
    SteadyClock::time_point began;
    std::optional<SteadyClock::time_point> ended;
    bool failed = false;
  };

  explicit ListWatchedHost(std::shared_ptr<platform::audio::AudioHost> inner) : inner_(std::move(inner)) {}

  Result<std::vector<std::shared_ptr<platform::audio::InputDevice>>> devices() override {
    return watched(Kind::List, [this] { return inner_->devices(); });
  }
  Result<std::shared_ptr<platform::audio::InputDevice>> default_input_device() override {
    return watched(Kind::Default, [this] { return inner_->default_input_device(); });
  }
  bool add_change_listener(platform::audio::ChangeProperty property, std::function<void()> listener) override {
    return inner_->add_change_listener(property, std::move(listener));
  }
  bool watching() const override { return inner_->watching(); }

  // The first call of `kind` begun at or after `since` that meets `done`, waiting up to the outer limit.
  template <class Done>
  std::optional<Listing> wait(Kind kind, SteadyClock::time_point since, Done done) {
    std::unique_lock lock(m_);
    std::optional<Listing> found;
    cv_.wait_for(lock, kOuterLimit, [&] {
      for (const Listing& l : listings_)
        if (l.kind == kind && l.began >= since && done(l)) {
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  template <class Call>
  std::invoke_result_t<Call&> watched(Kind kind, Call call) {
    std::size_t index;
    {
      std::lock_guard lock(m_);
      index = listings_.size();
      listings_.push_back({kind, SteadyClock::now(), std::nullopt, false});
    }
    cv_.notify_all();
    auto result = call();
    {
      std::lock_guard lock(m_);
      listings_[index].ended = SteadyClock::now();
      listings_[index].failed = !result;
    }
    cv_.notify_all();
    return result;
  }

  std::shared_ptr<platform::audio::AudioHost> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Listing> listings_;
};

class FrozenPulseTest : public test_support::ControllerTest {
 protected:
  FrozenPulseTest() : ControllerTest(rt::Options{.worker_threads = 2}) {}

  void SetUp() override {
    std::string why_not;
    pulse = parlino::test::PrivatePulse::start(why_not);
    if (!pulse) GTEST_SKIP() << "no private PulseAudio: " << why_not;
    ASSERT_EQ(pulse->pactl({"set-default-source", "quiet"}).exit_status, 0);
    env.set("PULSE_SERVER", pulse->server());
    watched = std::make_shared<ListWatchedHost>(platform::pulse::make_audio_host());
    platform::audio::install_audio_host(watched);
  }
  void TearDown() override {
    if (pulse) pulse->signal(SIGCONT);
    if (loop) {
      loop.abort();
      loop = {};
    }
    owned.reset();
    runtime->shutdown();
    platform::audio::install_audio_host(nullptr);
  }

  // Sends a key on the controller's key channel; how long the controller took to answer it `what`.
  std::optional<SteadyClock::duration> answer_time(keyboard::KeyboardEvent key, std::string_view what) {
    const auto sent = SteadyClock::now();
    ui_keyboard->send(std::move(key));
    const auto answered = answers.wait(what, sent);
    if (!answered) return std::nullopt;
    return *answered - sent;
  }

  std::unique_ptr<parlino::test::PrivatePulse> pulse;
  std::shared_ptr<ListWatchedHost> watched;
  test_support::KeyAnswerWatch answers{kOuterLimit};
};

TEST_F(FrozenPulseTest, KeysAreAnsweredWithin100MsWhileTheServerIsFrozen) {
  build();
  loop = runtime->spawn(SessionController::run(std::move(owned)));
  const auto started = answer_time(keyboard::QuickDockClick{0, kb_now()}, "voice_down accepted latch_recording");
  ASSERT_TRUE(started) << "the recording did not start";
  const auto recording_since = SteadyClock::now();
  // The recording's once-a-second check lists the devices while the server still answers.
  ASSERT_TRUE(watched->wait(ListWatchedHost::Kind::List, recording_since, [](const ListWatchedHost::Listing& l) { return l.ended && !l.failed; }))
      << "the recording never listed the devices";

  pulse->signal(SIGSTOP);
  const auto frozen_at = SteadyClock::now();
  const auto hanging = watched->wait(ListWatchedHost::Kind::List, frozen_at, [](const ListWatchedHost::Listing&) { return true; });
  ASSERT_TRUE(hanging) << "the recording stopped listing the devices";

  // While that listing waits on the frozen server, keys are answered at once.
  struct Key {
    const char* name;
    std::function<keyboard::KeyboardEvent()> press;
    std::string answer;
  };
  const Key keys[] = {
      {"escape cancels the recording", [this] { return keyboard::EscapePressed{kb_now()}; },
       std::string(test_support::kCancelRequested)},
      {"a new recording", [this] { return keyboard::QuickDockClick{0, kb_now()}; }, "voice_down received none"},
  };
  for (const Key& key : keys) {
    SCOPED_TRACE(key.name);
    const auto took = answer_time(key.press(), key.answer);
    ASSERT_TRUE(took) << "no answer within " << kOuterLimit.count() << " s";
    EXPECT_LT(*took, kAnswerBound) << std::chrono::duration_cast<std::chrono::microseconds>(*took).count() << " us";
  }
  const auto answered_at = SteadyClock::now();

  // The listing fails at the backend's bound (the stalled call's, then the new connection's).
  const auto failed = watched->wait(ListWatchedHost::Kind::List, frozen_at, [](const ListWatchedHost::Listing& l) { return l.ended.has_value(); });
  ASSERT_TRUE(failed) << "the device list never ended";
  EXPECT_TRUE(failed->failed);
  EXPECT_GT(*failed->ended, answered_at) << "the keys were not pressed while the listing hung";
  EXPECT_LT(*failed->ended - failed->began, 2 * platform::pulse::kCallBound + 6s);
}

// The switch's server calls run on the blocking pool: while one waits on the frozen server, a key
// is answered at once, and the switch fails at the backend's bound.
TEST_F(FrozenPulseTest, KeysAreAnsweredWithin100MsWhileAMicrophoneSwitchWaitsOnTheFrozenServer) {
  build();
  loop = runtime->spawn(SessionController::run(std::move(owned)));
  pulse->signal(SIGSTOP);
  const auto frozen_at = SteadyClock::now();
  audio_controls->send(audio::microphone_test::SwitchMicrophone{std::nullopt});
  using Kind = ListWatchedHost::Kind;
  ASSERT_TRUE(watched->wait(Kind::Default, frozen_at, [](const ListWatchedHost::Listing&) { return true; }))
      << "the switch never asked the server";

  const auto took = answer_time(keyboard::QuickDockClick{0, kb_now()}, "voice_down received none");
  ASSERT_TRUE(took) << "no answer within " << kOuterLimit.count() << " s";
  EXPECT_LT(*took, kAnswerBound) << std::chrono::duration_cast<std::chrono::microseconds>(*took).count() << " us";
  const auto answered_at = SteadyClock::now();

  const auto failed =
      watched->wait(Kind::Default, frozen_at, [](const ListWatchedHost::Listing& l) { return l.ended.has_value(); });
  ASSERT_TRUE(failed) << "the switch's read never ended";
  EXPECT_TRUE(failed->failed);
  EXPECT_GT(*failed->ended, answered_at) << "the key was not pressed while the switch waited";
}

}  // namespace
}  // namespace parlino::session
