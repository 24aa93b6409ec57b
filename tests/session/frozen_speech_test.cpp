// Keys while the speech service has stopped answering: the controller's loop, fed through its key
// channel on a real-time runtime with the real provider and finishing, answers each key at once.
#include "session/controller_fixture.h"

#include "asr/parlino/provider.h"
#include "history/store_durability.h"
#include "support/inert_neighbours.h"
#include "session/key_answer_watch.h"
#include "support/speech/speech_standin.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kAnswerBound = 100ms;
constexpr auto kOuterLimit = 20s;
using test_support::kCancelRequested;

class FrozenSpeechTest : public test_support::ControllerTest {
 protected:
  FrozenSpeechTest() : ControllerTest(rt::Options{.worker_threads = 2}) {
    real_finishing = true;
    open({}, service.base_url());
    sign_in();
    leases.emplace(asr::lease::LeaseManager::create(
        *session, manager, asr::lease::LeaseOptions{.wall_clock = [this] { return wall_now(); }}));
    shape = [this](json& permit) {
      permit["endpoint"] = service.endpoint(permit["session_id"].get<std::string>());
      permit["recovery_v2"] = true;
    };
    config::AsrConfig asr_config;
    asr_config.language_hints = {"en"};
    asr_config.lease_wait_timeout_ms = 8000;
    speech = std::make_shared<asr::parlino::ParlinoAsrProvider>(asr_config, *leases);
    durable = history::store_durability(*store, parlino::test::inert_durability());
  }
  ~FrozenSpeechTest() override {
    if (loop) {
      loop.abort();
      loop = {};
    }
    owned.reset();
    runtime->shutdown();
  }

  // Sends a key on the controller's key channel; how long the controller took to answer it `what`.
  std::optional<SteadyClock::duration> answer_time(keyboard::KeyboardEvent key, std::string_view what) {
    const auto sent = SteadyClock::now();
    ui_keyboard->send(std::move(key));
    const auto answered = watch.wait(what, sent);
    if (!answered) return std::nullopt;
    return *answered - sent;
  }

  // Whether the stand-in has read the recording's start (after which it reads and answers nothing).
  bool start_read() const {
    for (const auto& connection : service.connections())
      for (const auto& frame : connection.frames)
        if (frame.inbound && frame.text && frame.payload.find(R"("type":"start")") != std::string::npos) return true;
    return false;
  }

  test_support::KeyAnswerWatch watch{kOuterLimit};
  parlino::test::SpeechStandIn service{{.tls = std::nullopt, .http_port = server.port()}};
};

TEST_F(FrozenSpeechTest, KeysAreAnsweredWithin100MsWhileTheServiceIsFrozen) {
  parlino::test::SpeechScript frozen;
  frozen.stall = true;
  service.enqueue(frozen);
  build();
  loop = runtime->spawn(SessionController::run(std::move(owned)));
  const auto started = answer_time(keyboard::QuickDockClick{0, kb_now()}, "voice_down accepted latch_recording");
  ASSERT_TRUE(started) << "the recording did not start";
  const auto recording_since = SteadyClock::now();
  feed(16000);
  const auto deadline = SteadyClock::now() + kOuterLimit;
  while (!start_read() && SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(start_read()) << "the task never reached the service";
  feed(16000);
  // The stop guard counts from the start of capture; the stop must come after it.
  while (SteadyClock::now() - recording_since < 400ms) std::this_thread::sleep_for(5ms);

  struct Key {
    const char* name;
    std::function<keyboard::KeyboardEvent()> press;
    std::string answer;
  };
  const Key keys[] = {
      {"stop", [this] { return keyboard::QuickDockClick{0, kb_now()}; }, "voice_down accepted stop_recording"},
      {"an entry while the finish waits for the service", [this] { return keyboard::QuickDockClick{0, kb_now()}; },
       "quick_dock_click ignored finishing"},
      {"escape abandons the finish", [this] { return keyboard::EscapePressed{kb_now()}; }, std::string(kCancelRequested)},
  };
  for (const Key& key : keys) {
    SCOPED_TRACE(key.name);
    const auto took = answer_time(key.press(), key.answer);
    ASSERT_TRUE(took) << "no answer within " << kOuterLimit.count() << " s";
    EXPECT_LT(*took, kAnswerBound) << std::chrono::duration_cast<std::chrono::microseconds>(*took).count() << " us";
  }
}

}  // namespace
}  // namespace parlino::session
