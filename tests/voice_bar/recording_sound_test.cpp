// The cue player against the simulated output: the test pumps the stream's data callback.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "core/log.h"
#include "platform/sim/audio_output.h"
#include "voice_bar/recording_sound.h"

namespace parlino::voice_bar::recording_sound {
namespace {

namespace audio = platform::audio;
using namespace std::chrono_literals;
using platform::sim::SimOutputHost;
using platform::sim::SimOutputSpec;

// Frames in either compiled cue: 36392 bytes less a 44-byte header leave 36348, and at 4 bytes per
// 16-bit stereo frame that is 9087, about 189 ms at 48 kHz.
constexpr std::size_t kCueFrames = 9087;

// Builds a RIFF file in memory from chunks in the given order, repeats included. The body is
// assembled first because the size field ahead of it counts the WAVE tag, the chunk headers and
// the padding.
std::vector<std::uint8_t> wav(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks) {
  std::vector<std::uint8_t> body{'W', 'A', 'V', 'E'};
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (auto& [id, data] : chunks) {
    body.insert(body.end(), id.begin(), id.end());
    // The size field holds the unpadded length, so a 3-byte chunk is written as size 3 followed by
    // 4 bytes, and a reader has to skip the pad to find the next chunk.
    u32(static_cast<std::uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    if (data.size() % 2) body.push_back(0);
  }
  std::vector<std::uint8_t> out{'R', 'I', 'F', 'F'};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Lays out a 16-byte fmt chunk, little endian: 48000 (0xBB80) becomes 80 bb 00 00. Format,
// channels and bits get their low byte written, so arguments must stay below 256. Bytes 8 to 13,
// the byte rate and block align, stay zero.
std::vector<std::uint8_t> fmt_chunk(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  std::vector<std::uint8_t> f(16, 0);
  f[0] = format & 0xff;
  f[2] = channels & 0xff;
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
  f[14] = bits & 0xff;
  return f;
}

TEST(CueWavTest, CompiledCuesDecodeToTheirLayout) {
  for (auto bytes : {START_CUE_WAV, STOP_CUE_WAV}) {
    ASSERT_EQ(bytes.size(), 36392u);
    auto sound = parse_wav(bytes);
    ASSERT_TRUE(sound) << sound.error().message();
    EXPECT_EQ(sound->channels, 2u);
    EXPECT_EQ(sound->rate, 48000u);
    ASSERT_EQ(sound->samples.size(), kCueFrames * 2);
    // The last 28 ms are 1344 frames, so the silence starts at frame 7743, which is sample 15486
    // of the interleaved data, and covers both channels.
    const std::size_t silent_from = (kCueFrames - 48000 * 28 / 1000) * 2;
    for (std::size_t i = silent_from; i < sound->samples.size(); ++i) ASSERT_EQ(sound->samples[i], 0.0f);
    // Two bursts about 0.1 s apart.
    auto loud = [&](std::size_t frame) { return std::fabs(sound->samples[frame * 2]) > 0.05f; };
    bool first = false, second = false;
    for (std::size_t f = 0; f < 2400; ++f) first |= loud(f);
    for (std::size_t f = 4800; f < 7200; ++f) second |= loud(f);
    EXPECT_TRUE(first && second);
  }
}

TEST(CueWavTest, BrokenFilesSayWhatIsWrong) {
  const auto good_fmt = fmt_chunk(1, 2, 48000, 16);
  const std::vector<std::uint8_t> data{0x00, 0x40, 0x00, 0xc0};
  auto beyond = wav({{"fmt ", good_fmt}, {"data", data}});
  // The RIFF header takes 12 bytes and the fmt chunk 8 + 16, so the data chunk starts at 36 and
  // its size field at 40. Setting the low byte turns the size from 4 into 255.
  beyond[40] = 0xff;  // the data chunk claims more than the file holds
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases{
      {{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "assertion failed"},
      {beyond, "assertion failed: end <= bytes.len()"},
      {wav({{"data", data}}), "WAV fmt chunk missing"},
      {wav({{"fmt ", {1, 0, 2, 0}}, {"data", data}}), "assertion failed: fmt.len() >= 16"},
      {wav({{"fmt ", fmt_chunk(3, 2, 48000, 16)}, {"data", data}}), "assertion failed"},
      {wav({{"fmt ", fmt_chunk(1, 0, 48000, 16)}, {"data", data}}), "assertion failed: channels > 0 && rate > 0"},
      {wav({{"fmt ", fmt_chunk(1, 2, 0, 16)}, {"data", data}}), "assertion failed: channels > 0 && rate > 0"},
      {wav({{"fmt ", fmt_chunk(1, 2, 48000, 8)}, {"data", data}}), "assertion failed"},
      {wav({{"fmt ", good_fmt}}), "WAV data chunk missing"},
  };
  for (const auto& c : cases) {
    auto sound = parse_wav(c.bytes);
    ASSERT_FALSE(sound) << c.error;
    // The expected text is a prefix: a bare "assertion failed" accepts whatever condition follows
    // it, while the longer ones pin the condition too.
    EXPECT_EQ(sound.error().message().rfind(c.error, 0), 0u) << sound.error().message();
  }
  // Odd chunks are padded, the last fmt and data count and a trailing odd byte is ignored.
  auto sound = parse_wav(wav({{"junk", {1, 2, 3}},
                              {"fmt ", fmt_chunk(1, 1, 8000, 16)},
                              {"data", {1, 1}},
                              {"fmt ", good_fmt},
                              {"data", {0x00, 0x40, 0x00, 0xc0, 0x7f}}}));
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_EQ(sound->channels, 2u);
  // Little-endian 16-bit values are divided by 32768: 0x4000 is 16384 and gives 0.5, 0xc000 is
  // -16384 and gives -0.5. Both are exact in float, so plain equality works.
  EXPECT_EQ(sound->samples, (std::vector<float>{0.5f, -0.5f}));
}

// A hand-made state for the sample generator's channel rules.
std::shared_ptr<State> tone_state(std::size_t channels, std::vector<float> samples, std::uint32_t rate = 48000) {
  auto s = std::make_shared<State>();
  // The parameter is moved from here, so the other two sounds must be copied from s->start
  // afterwards.
  s->start = CueSound{std::move(samples), channels, rate};
  s->stop = s->start;
  s->preview = s->start;
  return s;
}

// Asks the generator for one output frame, one call per channel with channel 0 first. Playback
// progress lives in the state, so a second call goes on from the first.
std::vector<float> frame(State& s, std::size_t channels, std::uint32_t rate = 48000) {
  std::vector<float> out;
  for (std::size_t c = 0; c < channels; ++c) out.push_back(next(s, rate, c, channels));
  return out;
}

TEST(CueNextTest, ChannelsAreMappedAveragedOrRepeated) {
  set_volume(100);
  struct Case {
    std::size_t sound_channels;
    std::vector<float> sound;
    std::size_t output_channels;
    std::vector<float> expected;
  };
  // The sounds carry an all-zero second frame behind the one compared. In the first row the two
  // channels fold to (0.2 + 0.6) / 2 = 0.4.
  const std::vector<Case> cases{
      {2, {0.2f, 0.6f, 0, 0}, 1, {0.4f}},                  // a mono output averages
      {2, {0.2f, 0.6f, 0, 0}, 4, {0.2f, 0.6f, 0.6f, 0.6f}},  // extra channels repeat the last
      {1, {0.3f, 0}, 3, {0.3f, 0.3f, 0.3f}},               // a mono sound feeds every channel
      {2, {0.2f, 0.6f, 0, 0}, 2, {0.2f, 0.6f}},
  };
  for (const auto& c : cases) {
    auto s = tone_state(c.sound_channels, c.sound);
    // Storing the request straight into the state bypasses Player, so the generator is tested
    // alone. A new state per row keeps one sound from running on into the next.
    s->pending_cue.store(kStartSound);
    auto got = frame(*s, c.output_channels);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6) << i;
  }
  set_volume(50);
  auto s = tone_state(2, {0.8f, 0.8f, 0, 0});
  s->pending_cue.store(kStartSound);
  EXPECT_NEAR(frame(*s, 2)[0], 0.4f, 1e-6);  // the cue volume scales every sample
  EXPECT_EQ(frame(*s, 2, 0)[0], 0.0f);       // no rate: silence, no division
}

// Drives a real Player over a simulated host. A test makes a request, pumps frames through play()
// so that the stream's callback takes it up, then compares samples or reads the atomics in
// state(). The volume of 50 set up here is why cues are expected at a gain of 0.5.
class CuePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_volume(50);
    host->add_device(SimOutputSpec{.id = "speakers", .name = "Speakers"});
    host->add_device(SimOutputSpec{.id = "headphones", .name = "Headphones", .sample_rate = 44100});
    host->add_device(SimOutputSpec{.id = "wide", .name = "Wide", .format = audio::SampleFormat::I32});
    // The default must be chosen before maintain_stream, which opens the stream on it. The "wide"
    // device waits for the failure test, where its I32 format is refused.
    host->set_default("speakers");
    player.maintain_stream(*host);
    ASSERT_TRUE(player.state().output_ready.load());
  }

  // The frames the stream plays next, channel 0 of each.
  std::vector<float> play(std::size_t frames) {
    // The samples come interleaved for all channels, and the channel count is found by dividing by
    // frames, which must therefore not be 0. A paused stream delivers nothing, so the result is
    // empty and fails the length check in expect_sound.
    auto samples = host->pump(frames);
    EXPECT_TRUE(samples);
    if (!samples) return {};
    const std::size_t channels = samples->size() / frames;
    std::vector<float> out;
    for (std::size_t f = 0; f < frames; ++f) out.push_back((*samples)[f * channels]);
    return out;
  }
  // The cue's channel 0 at a gain.
  static std::vector<float> cue(std::span<const std::uint8_t> bytes, float gain) {
    auto sound = parse_wav(bytes);
    std::vector<float> out;
    // Both cues are stereo, so f * 2 selects the left sample. The reference goes through parse_wav
    // as well, so comparisons with it test playback, not decoding.
    for (std::size_t f = 0; f < kCueFrames; ++f) out.push_back(sound->samples[f * 2] * gain);
    return out;
  }
  static void expect_sound(const std::vector<float>& got, std::size_t at, const std::vector<float>& want) {
    // The length check comes first to keep got[at + i] in range. A failed ASSERT returns from this
    // helper alone; the calling test goes on.
    ASSERT_GE(got.size(), at + want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[at + i], want[i], 1e-6) << "frame " << at + i;
  }
  static bool silent(const std::vector<float>& v, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (v[i] != 0.0f) return false;
    return true;
  }
  std::vector<std::string> reasons(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events())
      if (auto op = e.field("operation"); op && op->to_string() == "recording_cue")
        out.push_back(e.field("stage")->to_string() + ":" + e.field("reason")->to_string());
    return out;
  }

  // Members are destroyed in reverse order, so the player goes before the fixture lets go of the
  // host.
  std::shared_ptr<SimOutputHost> host = std::make_shared<SimOutputHost>();
  Player player{make_state(true)};
};

TEST_F(CuePlayerTest, RequestsBeforeTheCallbackKeepOnlyTheNewest) {
  log::Capture capture("info");
  player.trigger(Cue::Start);
  player.trigger(Cue::Start);
  // The extra 2000 frames would reveal a second start cue if the two requests were queued instead
  // of merged.
  auto out = play(kCueFrames + 2000);
  expect_sound(out, 0, cue(START_CUE_WAV, 0.5f));
  EXPECT_TRUE(silent(out, kCueFrames, out.size()));

  player.trigger(Cue::Start);
  player.trigger(Cue::Stop);
  out = play(kCueFrames + 10);
  expect_sound(out, 0, cue(STOP_CUE_WAV, 0.5f));
  // A trigger that finds nothing waiting logs full_capsule_or_stop; one that overwrites a waiting
  // request logs pending_replaced. The third entry shows that pumping had taken up the earlier
  // request.
  EXPECT_EQ(reasons(capture), (std::vector<std::string>{"start:full_capsule_or_stop", "start:pending_replaced",
                                                        "start:full_capsule_or_stop", "stop:pending_replaced"}));
}

TEST_F(CuePlayerTest, AStopDuringTheStartCueRestartsFromItsBeginning) {
  player.trigger(Cue::Start);
  auto head = play(3000);
  player.trigger(Cue::Stop);
  // The start cue was cut after 3000 frames, 62.5 ms in. The stop cue must begin with the very
  // next frame and at its own frame 0, not at the position already reached.
  auto out = play(kCueFrames);
  const auto start = cue(START_CUE_WAV, 0.5f);
  expect_sound(head, 0, std::vector<float>(start.begin(), start.begin() + 3000));
  expect_sound(out, 0, cue(STOP_CUE_WAV, 0.5f));
}

TEST_F(CuePlayerTest, DisabledOrSilentVolumes) {
  log::Capture capture("info");
  player.set_enabled(false);
  player.trigger(Cue::Start);
  EXPECT_TRUE(silent(play(kCueFrames), 0, kCueFrames));
  // A running preview is cut when the sounds are switched off.
  player.set_enabled(true);
  ASSERT_TRUE(player.preview(true, 40));
  EXPECT_FALSE(silent(play(3000), 0, 3000));
  player.set_enabled(false);
  EXPECT_TRUE(silent(play(kCueFrames), 0, kCueFrames));
  EXPECT_EQ(player.state().active_sound.load(), kSilence);

  // Volume 0 plays the cue silently for its full length.
  player.set_enabled(true);
  set_volume(0);
  player.trigger(Cue::Stop);
  EXPECT_TRUE(silent(play(kCueFrames - 1), 0, kCueFrames - 1));
  EXPECT_EQ(player.state().active_sound.load(), kStopSound);
  // The first of these two frames is the cue's last, the 9087th. The second finds the cue at its
  // end and switches the state to kSilence.
  play(2);
  EXPECT_EQ(player.state().active_sound.load(), kSilence);
  EXPECT_EQ(reasons(capture), (std::vector<std::string>{"start:sounds_disabled", "stop:volume_zero"}));
}

TEST_F(CuePlayerTest, PreviewPlaysBothCuesAtItsOwnVolume) {
  set_volume(80);
  ASSERT_TRUE(player.preview(true, 30));
  // Two cues of 9087 frames with one second of silence, 48000 frames, between them make 66174; the
  // last 100 check that nothing follows.
  auto out = play(kCueFrames * 2 + 48000 + 100);
  expect_sound(out, 0, cue(START_CUE_WAV, 0.3f));
  EXPECT_TRUE(silent(out, kCueFrames, kCueFrames + 48000));
  expect_sound(out, kCueFrames + 48000, cue(STOP_CUE_WAV, 0.3f));
  EXPECT_TRUE(silent(out, kCueFrames * 2 + 48000, out.size()));

  // A preview start while a cue plays is dropped; a stop ends a running preview.
  player.trigger(Cue::Start);
  // Pumping makes the cue active before the preview is requested. The preview call still reports
  // success although its sound is dropped.
  play(100);
  ASSERT_TRUE(player.preview(true, 30));
  play(1);
  EXPECT_EQ(player.state().active_sound.load(), kStartSound);
  play(kCueFrames);
  ASSERT_TRUE(player.preview(true, 30));
  play(10);
  ASSERT_TRUE(player.preview(false, 0));
  play(1);
  EXPECT_EQ(player.state().active_sound.load(), kSilence);
}

TEST_F(CuePlayerTest, OtherRatesAndFormatsPlayAtTheCuesOwnSpeed) {
  log::Capture capture("info");
  host->set_default("headphones");
  player.maintain_stream(*host);
  ASSERT_EQ(host->streams().back().device_id, "headphones");
  ASSERT_EQ(capture.with_message("recording sound output stream ready").size(), 1u);
  EXPECT_EQ(capture.with_message("recording sound output stream ready")[0].field("device")->to_string(), "Headphones");
  EXPECT_EQ(host->streams().back().buffer_frames, 256u);

  // 9087 frames at 48 kHz last 189.3 ms: 8348.6 frames at 44.1 kHz.
  player.trigger(Cue::Start);
  // Output frame 8348 falls at cue position 9086.26, inside the 9087 frames, and frame 8349 at
  // 9087.35, past the end. So the cue is still active after 8349 frames and one more ends it.
  EXPECT_FALSE(silent(play(8349), 0, 8349));
  EXPECT_EQ(player.state().active_sound.load(), kStartSound);
  play(1);
  EXPECT_EQ(player.state().active_sound.load(), kSilence);

  struct Case {
    audio::SampleFormat format;
    float tolerance;
  };
  for (auto c : {Case{audio::SampleFormat::I16, 1.0f / 32767}, Case{audio::SampleFormat::U16, 1.0f / 32767}}) {
    const std::string id = std::string(audio::display_name(c.format));
    host->add_device(SimOutputSpec{.id = id, .name = id, .format = c.format});
    host->set_default(id);
    player.maintain_stream(*host);
    ASSERT_EQ(host->streams().back().format, c.format);
    player.trigger(Cue::Start);
    auto got = play(kCueFrames);
    auto want = cue(START_CUE_WAV, 0.5f);
    for (std::size_t i = 0; i < kCueFrames; ++i) ASSERT_NEAR(got[i], want[i], c.tolerance) << id << " frame " << i;
  }
}

// Between sounds the stream is paused: a waiting request (a cue or a preview) resumes it, and it
// pauses again only after it has been idle for the pause delay, with the whole sound played.
TEST_F(CuePlayerTest, TheStreamPausesWhileIdleAndResumesForTheNextRequest) {
  // settle() takes the time as an argument, so the test does not wait. The first call starts the
  // idle delay at t0: 1 ms short of kIdlePause the stream still plays, at exactly kIdlePause it is
  // paused.
  const auto t0 = std::chrono::steady_clock::now();
  const auto playing = [&] { return host->streams().back().playing; };
  EXPECT_TRUE(player.settle(t0)) << "a new stream plays out the pause delay first";
  EXPECT_TRUE(player.settle(t0 + kIdlePause - 1ms));
  EXPECT_FALSE(player.settle(t0 + kIdlePause));
  EXPECT_FALSE(playing());
  EXPECT_FALSE(host->pump(256)) << "a paused stream asks for nothing";

  struct Case {
    const char* what;
    std::function<void()> request;
    std::vector<float> sound;
  };
  std::vector<float> preview = cue(START_CUE_WAV, 0.3f);
  preview.resize(kCueFrames + 48000, 0.0f);
  const auto stop = cue(STOP_CUE_WAV, 0.3f);
  preview.insert(preview.end(), stop.begin(), stop.end());
  const Case cases[] = {
      {"start cue", [&] { player.trigger(Cue::Start); }, cue(START_CUE_WAV, 0.5f)},
      {"stop cue", [&] { player.trigger(Cue::Stop); }, cue(STOP_CUE_WAV, 0.5f)},
      {"preview", [&] { ASSERT_TRUE(player.preview(true, 30)); }, preview},
  };
  auto now = t0 + kIdlePause;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.request();
    EXPECT_TRUE(player.settle(now));
    ASSERT_TRUE(playing());
    auto head = play(c.sound.size() / 2);
    EXPECT_TRUE(player.settle(now + kIdlePause * 10)) << "never paused while the sound plays";
    // Takes the rest of the sound and 100 frames more, so the callback gets past its end. Joined
    // to the head it must match from frame 0, which shows that resuming loses nothing.
    auto tail = play(c.sound.size() - head.size() + 100);
    head.insert(head.end(), tail.begin(), tail.end());
    expect_sound(head, 0, c.sound);
    now += kIdlePause * 20;
    // Idle time counts from the first settle() that finds the sound over. Ten pause lengths have
    // passed since the previous call, yet this one keeps the stream playing and the pause comes
    // one kIdlePause later.
    EXPECT_TRUE(player.settle(now));
    EXPECT_FALSE(player.settle(now + kIdlePause));
    EXPECT_FALSE(playing());
    now += kIdlePause * 2;
  }
  EXPECT_EQ(host->streams().size(), 1u) << "pausing keeps the stream";
}

TEST_F(CuePlayerTest, OutputFailuresWarnOnceAndRecover) {
  log::Capture capture("info");
  auto warnings = [&](std::string_view m) { return capture.with_message(m).size(); };

  // A pending cue is dropped when the stream is rebuilt.
  player.trigger(Cue::Start);
  host->set_default("wide");
  player.maintain_stream(*host);
  player.maintain_stream(*host);
  EXPECT_EQ(warnings("recording sound output stream rebuild failed; retrying"), 1u);
  EXPECT_EQ(capture.with_message("recording sound output stream rebuild failed; retrying")[0].field("error")->to_string(),
            "unsupported default audio output format: i32");
  // The rebuild drops the waiting start cue and logs it under the stage output_reset instead of
  // start.
  EXPECT_EQ(reasons(capture).back(), "output_reset:output_unavailable");
  EXPECT_FALSE(player.state().output_ready.load());
  EXPECT_FALSE(player.preview(true, 50));
  EXPECT_EQ(player.preview(true, 50).error().message(), "当前没有可用的声音输出设备");
  player.trigger(Cue::Stop);
  EXPECT_EQ(reasons(capture).back(), "stop:output_unavailable");

  host->set_default(std::nullopt);
  player.maintain_stream(*host);
  EXPECT_EQ(warnings("recording sound output unavailable; retrying"), 0u);  // still the same run of failures
  host->set_default("speakers");
  // A successful build ends the run of failures, so the missing device below is warned about
  // again, once for two passes.
  player.maintain_stream(*host);
  EXPECT_TRUE(player.state().output_ready.load());
  host->set_default(std::nullopt);
  player.maintain_stream(*host);
  player.maintain_stream(*host);
  EXPECT_EQ(warnings("recording sound output unavailable; retrying"), 1u);

  // A broken stream is rebuilt on the next pass; a refused fixed buffer falls back to the default.
  host->add_device(SimOutputSpec{.id = "plain", .name = "Plain", .fixed_buffer_fails = true});
  host->set_default("plain");
  player.maintain_stream(*host);
  ASSERT_TRUE(player.state().output_ready.load());
  EXPECT_EQ(capture.with_message("recording sound output stream ready").back().field("buffer")->to_string(), "default");
  const auto built = host->streams().size();
  player.maintain_stream(*host);
  EXPECT_EQ(host->streams().size(), built);
  ASSERT_TRUE(host->break_stream());
  player.maintain_stream(*host);
  EXPECT_EQ(host->streams().size(), built + 1);
  // Streams stay listed after closing, so the broken one is still at index built - 1 and its
  // replacement follows it.
  EXPECT_TRUE(host->streams()[built - 1].closed);
  EXPECT_TRUE(player.state().output_ready.load());

  // A stream that will not start.
  host->add_device(SimOutputSpec{.id = "mute", .name = "Mute", .play_fails = true});
  host->set_default("mute");
  player.maintain_stream(*host);
  player.maintain_stream(*host);
  EXPECT_EQ(warnings("recording sound output stream play failed; retrying"), 1u);
  EXPECT_FALSE(player.state().output_ready.load());
}

TEST(CueRequestTest, WithoutAPlayerRequestsAreDroppedAndBadVolumesRefused) {
  log::Capture capture("info");
  trigger(Cue::Start);
  auto dropped = capture.with_message("recording cue dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("reason")->to_string(), "player_not_ready");
  // The range check comes before the look for a player, so 101 reports the volume even with no
  // player in place.
  EXPECT_EQ(preview(true, 101).error().message(), "提示音音量必须在 0 到 100 之间");
  EXPECT_EQ(preview(true, 50).error().message(), "提示音播放器尚未就绪");
  // Without a player there is nothing to stop, and the request still succeeds.
  EXPECT_TRUE(preview(false, 50));
  EXPECT_TRUE(preview(true, 0));  // volume 0 is a stop
}

}  // namespace
}  // namespace parlino::voice_bar::recording_sound
