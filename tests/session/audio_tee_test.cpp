// The audio copy of a translation recording: forwarding, the replay into a second channel, and
// the release of the kept samples once no replay can be needed.
#include <gtest/gtest.h>

#include "session/audio_tee.h"
#include "support/runtime_fixture.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;

// Sends capture events into a channel wrapped by AudioTee and compares what the first receiver
// hears with what a hand-over replays to a second one. The clock is paused, so settle() has to
// follow each batch of sends: it lets the forwarding run, and drain() then reads without waiting.
// The shared replay flag decides whether samples stay available for a hand-over.
class AudioTeeTest : public parlino::test::RuntimeTest {
 protected:
  AudioTeeTest() : RuntimeTest(rt::Options{.worker_threads = 1, .start_paused = true}) {
    auto [tx, rx] = rt::channel<audio::AudioEvent>();
    capture = std::move(tx);
    // wrap() is a coroutine, so the tee is created inside the runtime. The replay pointer is
    // shared with it, which lets a test change the flag later.
    std::tie(tee, first) = run(wrap(std::move(rx), replay));
  }
  static rt::Task<std::pair<std::shared_ptr<AudioTee>, audio::EventReceiver>> wrap(
      audio::EventReceiver rx, std::shared_ptr<std::atomic<bool>> replay) {
    co_return AudioTee::wrap_legacy_translation(std::move(rx), std::move(replay));
  }
  void settle() { run(rt::advance(0s)); }
  // Every event queued on `rx` now, as short texts; "end" when the channel has ended.
  std::vector<std::string> drain(audio::EventReceiver& rx) {
    std::vector<std::string> out;
    auto task = [](audio::EventReceiver& rx, std::vector<std::string>& out) -> rt::Task<void> {
      // try_recv() never waits, so an event not yet forwarded is simply missed.
      while (auto e = rx.try_recv()) {
        if (auto* pcm = std::get_if<audio::Pcm>(&*e))
          out.push_back("pcm " + std::to_string(pcm->samples.size()));
        else if (std::holds_alternative<audio::FirstSample>(*e))
          out.push_back("first");
        else if (std::holds_alternative<audio::CaptureLimitReached>(*e))
          out.push_back("limit");
        else if (auto* failed = std::get_if<audio::CaptureFailed>(&*e))
          out.push_back("failed " + failed->message);
        else if (std::holds_alternative<audio::CallbackGap>(*e))
          out.push_back("gap");
        else
          out.push_back("other");
      }
      co_return;
    };
    run(task(rx, out));
    return out;
  }

  std::shared_ptr<std::atomic<bool>> replay = std::make_shared<std::atomic<bool>>(true);
  std::optional<audio::EventSender> capture;
  std::shared_ptr<AudioTee> tee;
  // AudioTee supplies the real receiver in the constructor. Until then this one belongs to a
  // channel whose sender is already gone.
  audio::EventReceiver first = rt::channel<audio::AudioEvent>().second;
};

TEST_F(AudioTeeTest, AHandOverReplaysTheKeptAudioFirstAndThenContinuesLive) {
  capture->send(audio::FirstSample{});
  capture->send(audio::Pcm{audio::Samples(320, 7)});
  capture->send(audio::CallbackGap{40, 20});
  capture->send(audio::Pcm{audio::Samples(160, 7)});
  capture->send(audio::CaptureFailed{"device lost"});
  settle();
  EXPECT_EQ(drain(first), (std::vector<std::string>{"first", "pcm 320", "gap", "pcm 160", "failed device lost"}));

  auto replayed = tee->hand_over();
  // 320 + 160 samples. The replay joins them into one block, leaves out the gap and puts the
  // failure after the audio.
  EXPECT_EQ(replayed.samples, 480u);
  capture->send(audio::Pcm{audio::Samples(160, 7)});
  settle();
  EXPECT_EQ(drain(replayed.events),
            (std::vector<std::string>{"first", "pcm 480", "failed device lost", "pcm 160"}));
  EXPECT_TRUE(drain(first).empty()) << "the first task hears nothing after the hand-over";

  capture.reset();
  settle();
  auto after_end = tee->hand_over();
  // 480 + 160: samples that arrived after the first hand-over are kept as well, and now come
  // before the failure.
  EXPECT_EQ(after_end.samples, 640u);
  EXPECT_EQ(drain(after_end.events), (std::vector<std::string>{"first", "pcm 640", "failed device lost"}));
  // recv() waits where try_recv() does not, so an empty result means the channel has ended and is
  // not just empty for now.
  auto ended = [](audio::EventReceiver& rx) -> rt::Task<bool> { co_return !(co_await rx.recv()); };
  EXPECT_TRUE(run(ended(after_end.events))) << "a capture that ended ends the replay's channel";
}

TEST_F(AudioTeeTest, ClearingTheReplayFlagReleasesTheKeptSamples) {
  capture->send(audio::Pcm{audio::Samples(320, 7)});
  settle();
  // Cleared between two blocks: the first task still hears both, but a hand-over then finds
  // neither the 320 samples kept before nor the 160 after, and no limit event.
  replay->store(false);
  capture->send(audio::Pcm{audio::Samples(160, 7)});
  capture->send(audio::CaptureLimitReached{});
  settle();
  EXPECT_EQ(drain(first), (std::vector<std::string>{"pcm 320", "pcm 160", "limit"}));
  auto replayed = tee->hand_over();
  EXPECT_EQ(replayed.samples, 0u);
  EXPECT_TRUE(drain(replayed.events).empty());
}

}  // namespace
}  // namespace parlino::session
