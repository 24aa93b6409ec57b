// A translation dictation whose target changes at the stop, through the real speech provider
// against the speech stand-in on loopback: the restarted task's start, the audio it hears, and
// the names its saved result carries.
#include "session/controller_fixture.h"

#include "asr/parlino/provider.h"
#include "history/output_settings.h"
#include "history/store_durability.h"
#include "support/inert_neighbours.h"
#include "support/speech/speech_standin.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLimit = 20s;
constexpr std::string_view kRestarted = "translation target read again at stop; ASR restarted before finish";

// `n` samples that differ from their neighbours, starting at sample `from` of the recording.
std::vector<std::int16_t> ramp(std::size_t from, std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(((from + i) * 37) % 20000 - 10000);
  return out;
}

// The start message of a connection; null when it sent none.
json start_of(const parlino::test::SpeechConnection& connection) {
  for (const auto& frame : connection.frames) {
    if (!frame.inbound || !frame.text) continue;
    auto message = json::parse(frame.payload, nullptr, false);
    if (message.is_object() && message.value("type", "") == "start") return message;
  }
  return nullptr;
}

// The first sample index and sample count of each audio frame a connection received, in order.
std::vector<std::pair<std::uint64_t, std::size_t>> audio_frames(const parlino::test::SpeechConnection& connection) {
  std::vector<std::pair<std::uint64_t, std::size_t>> out;
  for (const auto& frame : connection.frames) {
    if (!frame.inbound || frame.text || frame.payload.size() < 12) continue;
    const auto* b = reinterpret_cast<const unsigned char*>(frame.payload.data());
    std::uint64_t first = 0;
    for (int i = 7; i >= 0; --i) first = (first << 8) | b[4 + i];
    out.emplace_back(first, (frame.payload.size() - 12) / 2);
  }
  return out;
}

// The controller on a real-time runtime with one worker, its session on the stand-in's origin (the
// stand-in relays the account service), the real provider and the real history durability.
class RestartTest : public test_support::ControllerTest {
 protected:
  RestartTest() : ControllerTest(rt::Options{.worker_threads = 1}) {
    real_finishing = true;
    open({}, service.base_url());
    sign_in();
    leases.emplace(asr::lease::LeaseManager::create(
        *session, manager, asr::lease::LeaseOptions{.wall_clock = [this] { return wall_now(); }}));
    revision = manager->account_revision();
    // Permits of the second recovery protocol (its results are confirmed with result_saved) without a
    // finish-time target: a task whose transport started keeps its language.
    shape = [this](json& permit) {
      permit["endpoint"] = service.endpoint(permit["session_id"].get<std::string>());
      permit["recovery_v2"] = true;
    };
    config::AsrConfig asr_config;
    asr_config.language_hints = {"en"};
    asr_config.lease_wait_timeout_ms = 8000;
    speech = std::make_shared<asr::parlino::ParlinoAsrProvider>(asr_config, *leases);
    durable = history::store_durability(*store, parlino::test::inert_durability());
    set_target("de");
  }
  ~RestartTest() override {
    owned.reset();
    runtime->shutdown();
  }

  void set_target(std::string_view language) {
    auto connection = store->connect().value();
    ASSERT_TRUE(history::output_settings::update(connection, {{"target_language", std::string(language)}}));
  }
  // Plays `pcm` into the recording's stream in 20 ms buffers.
  void play(const std::vector<std::int16_t>& pcm) {
    for (std::size_t at = 0; at < pcm.size(); at += 320) {
      const auto end = std::min(pcm.size(), at + 320);
      ASSERT_TRUE(host->last_stream()->feed(std::span<const std::int16_t>(pcm.data() + at, end - at)));
    }
  }
  // Plays `tail` and stops on the controller task. The stop reads the settings on the blocking pool
  // before it hands the tee over, so the tee may take part of `tail` into the replay; the rest
  // reaches the restarted task as live audio after it.
  rt::Task<void> play_and_stop(SessionController& controller, std::vector<std::int16_t> tail) {
    play(tail);
    co_await controller.finish_active("voice_bar", false);
  }
  rt::Task<std::unique_ptr<VoiceFinishResult>> finished() {
    for (;;) {
      auto next = co_await rt::timeout(kLimit, finisher->updates().recv());
      if (!next || !*next) co_return nullptr;
      if (auto* f = std::get_if<Finished>(&**next)) co_return std::move(f->result);
    }
  }

  parlino::test::SpeechStandIn service{{.tls = std::nullopt, .http_port = server.port()}};
};

TEST_F(RestartTest, TheRestartedTaskHearsTheWholeRecordingOnceAndItsSavedResultNamesIt) {
  build();
  await([](SessionController& controller) {
    return controller.handle_keyboard_event(keyboard::QuickDockClick{1, to_keyboard(rt::Clock::now())}, "ui_channel");
  });
  ASSERT_TRUE(c->active());
  ASSERT_TRUE(c->active()->tee);
  const std::string id = c->active()->recording_id;
  const auto head = ramp(0, 16000);
  const auto tail = ramp(head.size(), 8000);
  play(head);
  // Once the first task streams, its transport has started and it cannot take a new target.
  ASSERT_TRUE(service.wait_for_audio(id, head.size(), kLimit)) << "the first task's audio did not arrive";

  set_target("fr");
  log::Capture capture;
  await([this, tail](SessionController& controller) { return play_and_stop(controller, tail); });
  const auto restarts = capture.with_message(kRestarted);
  ASSERT_EQ(restarts.size(), 1u);
  const std::string task = restarts[0].field("new_task_id")->to_string();
  EXPECT_NE(task, id);
  EXPECT_EQ(restarts[0].field("previous_task_id")->to_string(), id);
  const auto replayed = std::stoull(restarts[0].field("replayed_samples")->to_string());
  EXPECT_GE(replayed, head.size());
  EXPECT_LE(replayed, head.size() + tail.size());

  auto result = run(finished());
  ASSERT_TRUE(result) << "no finished result";
  EXPECT_EQ(result->input->task_id, task);
  EXPECT_EQ(result->input->recording_id, id);
  EXPECT_EQ(result->input->output.target_language, "fr");
  EXPECT_EQ(result->storage.kind, Storage::Kind::Saved);
  EXPECT_EQ(result->prepared.final_text, "hello world");

  ASSERT_TRUE(service.wait_for_results_saved(1, kLimit)) << "no result_saved";
  const auto saved = json::parse(service.results_saved().at(0));
  EXPECT_EQ(saved.at("task_id"), task);
  EXPECT_EQ(saved.at("result_id"), task);

  std::vector<parlino::test::SpeechConnection> restarted;
  for (const auto& connection : service.connections()) {
    const json start = start_of(connection);
    if (start.is_null()) continue;
    EXPECT_EQ(start.at("recording_id"), id) << start.dump();
    if (start.at("task_id") == task) {
      EXPECT_EQ(start.at("target_language"), "fr");
      restarted.push_back(connection);
    }
  }
  ASSERT_EQ(restarted.size(), 1u) << "one connection of the restarted task";
  // Every sample once, in order: the replay from sample 0, then the live tail.
  std::uint64_t next = 0;
  for (const auto& [first, count] : audio_frames(restarted[0])) {
    EXPECT_EQ(first, next);
    next = first + count;
  }
  auto whole = head;
  whole.insert(whole.end(), tail.begin(), tail.end());
  EXPECT_EQ(next, whole.size());
  EXPECT_EQ(service.audio(task), whole);

  auto connection = store->connect().value();
  auto row = connection.prepare(
      "SELECT h.output_operation_id, h.status, c.task_id FROM history AS h "
      "JOIN voice_final_commits AS c ON c.history_id=h.id WHERE h.session_id=?1").value();
  ASSERT_TRUE(row.bind_all(id));
  ASSERT_TRUE(row.step().value()) << "no committed row";
  EXPECT_EQ(row.text(0).value(), task);
  EXPECT_EQ(row.text(1).value(), "completed");
  EXPECT_EQ(row.text(2).value(), task);
  EXPECT_FALSE(row.step().value()) << "one commit";
}

}  // namespace
}  // namespace parlino::session
