// Replaying a stored recording into a speech task: each chunk waits for its acknowledgement, the
// least wait for the final, and what a recording without speech was.
#include "audio/replay.h"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "support/recording_session_metrics.h"
#include "support/runtime_fixture.h"

namespace parlino::audio {
namespace {

using namespace std::chrono_literals;
using failure::VoiceFailure;

struct ReplayCase {
  const char* name;
  std::function<void(PcmWithAck&)> answer;  // none: the channel is closed
  bool close_channel;
  std::optional<VoiceFailure> failure;
  std::optional<std::string> site;
  rt::Clock::duration ended_after;
};

class ReplayTest : public parlino::test::RuntimeTest, public ::testing::WithParamInterface<ReplayCase> {
 protected:
  ReplayTest() : RuntimeTest(rt::Options{.start_paused = true, .auto_advance = false}) {}
  std::shared_ptr<parlino::test::RecordingSessionMetrics> metrics =
      std::make_shared<parlino::test::RecordingSessionMetrics>();
};

TEST_P(ReplayTest, EachChunkWaitsForItsAcknowledgement) {
  const auto& k = GetParam();
  auto [tx, rx] = rt::channel<AudioEvent>();
  if (k.close_channel) rx.close();
  std::vector<std::unique_ptr<rt::OneshotSender<std::monostate>>> held;
  const auto started = rt::Clock::now();
  auto job = runtime_.spawn(replay_recording(std::move(tx), std::make_shared<const Samples>(20000, 3),
                                             diagnostics::SharedSessionMetrics(metrics)));
  for (int i = 0; i < 4 && !job.is_finished(); ++i) {
    run(rt::advance(0s));
    while (auto event = rx.try_recv()) {
      auto& chunk = std::get<PcmWithAck>(*event);
      k.answer(chunk);
      if (chunk.stored) held.push_back(std::move(chunk.stored));
    }
  }
  if (!job.is_finished()) {
    run(rt::advance(15s - 1ms));
    EXPECT_FALSE(job.is_finished());
    run(rt::advance(1ms));
  }
  auto ended = run(job.join());
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, k.failure);
  EXPECT_EQ(metrics->label_value("error_site"), k.site);
  EXPECT_EQ(rt::Clock::now() - started, k.ended_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayTest,
    ::testing::Values(ReplayCase{"acknowledged", [](PcmWithAck& c) { c.stored->send(std::monostate{}); }, false,
                                 std::nullopt, std::nullopt, 0s},
                      ReplayCase{"never_acknowledged", [](PcmWithAck&) {}, false, VoiceFailure::Timeout,
                                 "history_source_retain_ack", 15s},
                      ReplayCase{"acknowledgement_dropped", [](PcmWithAck& c) { c.stored.reset(); }, false,
                                 VoiceFailure::ConnectionLost, "history_source_retain_closed", 0s},
                      ReplayCase{"audio_channel_closed", [](PcmWithAck&) {}, true, VoiceFailure::ConnectionLost,
                                 "history_audio_queue_send", 0s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssistantFinishWait, TheLeastWaitGrowsWithTheStartedSecondsOfTheQuestion) {
  struct Case {
    std::size_t samples;
    std::chrono::seconds wait;
  };
  const Case cases[] = {{0, 165s},         {32000, 165s},     {16001, 165s}, {7 * 16000 + 1, 166s},
                        {8 * 16000, 166s}, {10 * 16000, 170s}};
  for (const auto& k : cases)
    EXPECT_EQ(assistant_finish_wait(k.samples), std::chrono::duration_cast<rt::Clock::duration>(k.wait)) << k.samples;
}

TEST(SilenceKind, AMeanSquareUpTo1024IsSilentAudioAndNoSamplesNoSpeech) {
  struct Case {
    Samples samples;
    VoiceFailure kind;
  };
  const Case cases[] = {{{}, VoiceFailure::NoSpeech},
                        {Samples(16000, 32), VoiceFailure::SilentAudio},
                        {Samples(16000, -32), VoiceFailure::SilentAudio},
                        {Samples(16000, 33), VoiceFailure::NoSpeech},
                        {{0, 0, 0, 64}, VoiceFailure::SilentAudio},
                        {{0, 0, 0, 65}, VoiceFailure::NoSpeech}};
  for (const auto& k : cases) EXPECT_EQ(silence_kind(k.samples), k.kind) << k.samples.size();
}

}  // namespace
}  // namespace parlino::audio
