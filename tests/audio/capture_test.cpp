/*
 * Checks the way from raw device samples to session events: conversion to float, mixing to mono,
 * resampling to 16-bit PCM at 16 kHz, and the callback that hands the result to the shared PCM,
 * the meter, the diagnostics and the event channel. The Capture fixture builds a processor slot by
 * hand, pushes buffers through on_capture_data and sets the slot's clock itself, so the timing
 * checks do not depend on the machine. Resampled output is compared for equality with
 * InputLoopResampler, a plain loop over the inputs. Events are told apart by their variant index.
 */
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace parlino::audio {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;

// The signed values are divided by half their range, so the minimum is exactly -1 and the maximum
// stays below 1 unless rounding lifts it. The unsigned ones are centred first: u8 255 gives (255 -
// 128) / 128.
TEST(SampleConversion, EveryFormatMapsToSinglePrecision) {
  struct Case {
    const char* name;
    float got;
    float want;
  };
  const Case cases[] = {
      {"i8 min", to_f32(std::int8_t{-128}), -1.0f},
      {"i8 max", to_f32(std::int8_t{127}), 127.0f / 128.0f},
      {"i16 min", to_f32(std::int16_t{-32768}), -1.0f},
      {"i16 one", to_f32(std::int16_t{1}), 1.0f / 32768.0f},
      {"i24 min", to_f32(I24{-8388608}), -1.0f},
      {"i24 half", to_f32(I24{4194304}), 0.5f},
      {"i32 min", to_f32(std::int32_t{std::numeric_limits<std::int32_t>::min()}), -1.0f},
      {"i32 max rounds to 1", to_f32(std::int32_t{std::numeric_limits<std::int32_t>::max()}), 1.0f},
      {"i64 min", to_f32(std::int64_t{std::numeric_limits<std::int64_t>::min()}), -1.0f},
      {"u8 0", to_f32(std::uint8_t{0}), -1.0f},
      {"u8 128", to_f32(std::uint8_t{128}), 0.0f},
      {"u8 255", to_f32(std::uint8_t{255}), 127.0f / 128.0f},
      {"u16 0", to_f32(std::uint16_t{0}), -1.0f},
      {"u16 32768", to_f32(std::uint16_t{32768}), 0.0f},
      {"u24 0", to_f32(U24{0}), -1.0f},
      {"u24 mid", to_f32(U24{8388608}), 0.0f},
      {"u24 top", to_f32(U24{16777215}), 8388607.0f / 8388608.0f},
      {"u32 0", to_f32(std::uint32_t{0}), -1.0f},
      {"u32 mid", to_f32(std::uint32_t{2147483648u}), 0.0f},
      {"u64 0", to_f32(std::uint64_t{0}), -1.0f},
      {"u64 mid", to_f32(std::uint64_t{1} << 63), 0.0f},
      {"f32", to_f32(1.5f), 1.5f},
      {"f64 rounds", to_f32(0.1), 0.1f},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Resampler, OutputConversionClampsAndRoundsAwayFromZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // The scale is 32767 in both directions, so -1 gives -32767 and not -32768. 0.5 / 32767 scales
  // back to half a step, which must go to 1 and not to the even 0.
  const Case cases[] = {{1.5f, 32767},       {1.0f, 32767},  {-1.0f, -32767}, {-7.0f, -32767},
                        {0.5f / 32767, 1},    {-0.5f / 32767, -1}, {0.0f, 0},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
}

TEST(Resampler, StepsAndInterpolation) {
  // 48 kHz: outputs on input samples 0, 3, 6 ...; the first sample is output as it is.
  LinearResampler r48(48000);
  std::vector<float> ramp(512);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1024.0f;
  auto out = r48.process(ramp);
  // Positions 0, 3 ... 510 lie within inputs 0 to 511, which makes 510 / 3 + 1 = 171 outputs.
  ASSERT_EQ(out.size(), 171u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], to_pcm16(3.0f / 1024.0f));
  EXPECT_EQ(out[170], to_pcm16(510.0f / 1024.0f));
  // The position carries over to the next callback: input 512 was already passed by 513.
  auto next = r48.process(std::vector<float>(3, 0.25f));
  EXPECT_EQ(next.size(), 1u);

  // 8 kHz: every sample after the first yields the midpoint, then the sample itself.
  LinearResampler r8(8000);
  auto up = r8.process(std::vector<float>{0.0f, 0.5f, -0.5f});
  // The step is 0.5, so the positions are 0, 0.5, 1, 1.5 and 2. The fourth output is the midpoint
  // of 0.5 and -0.5, which is 0.
  EXPECT_EQ(up, (Samples{0, to_pcm16(0.25f), to_pcm16(0.5f), 0, to_pcm16(-0.5f)}));

  // 44.1 kHz keeps the fractional step: 441 inputs give 160 outputs.
  LinearResampler r44(44100);
  // The step is 2.75625 inputs. Output 159 lies at 438.24, while output 160 would lie at 441, one
  // past the last index 440.
  EXPECT_EQ(r44.process(std::vector<float>(441, 0.0f)).size(), 160u);
}

// The conversion as a direct loop over the inputs: every output whose position an input reaches is
// interpolated from that input and the one before it.
class InputLoopResampler {
 public:
  explicit InputLoopResampler(double input_rate) : step_(input_rate / 16000.0) {}
  Samples process(std::span<const float> mono) {
    Samples out;
    for (float o : mono) {
      const auto t = static_cast<double>(index_);
      // A loop and not a single test, because below 16 kHz one input can reach several output
      // positions: at 8 kHz input 1 yields those at 0.5 and 1. At 48 kHz two inputs out of three
      // yield nothing.
      while (t >= position_) {
        if (index_ == 0) {
          out.push_back(to_pcm16(o));
        } else {
          // Earlier inputs have used up the positions up to t - 1, so the fraction is above 0 and
          // at most 1. At 44.1 kHz the second output lies at 2.75625, is reached at t = 3 and gets
          // 0.75625.
          const auto frac = static_cast<float>(position_ - (t - 1.0));
          // Difference, product and sum are taken in float in this order. Another grouping, such
          // as a weighted sum of the two samples, can differ in the last bit and so round to
          // another PCM value.
          const float diff = o - previous_;
          const float product = frac * diff;
          out.push_back(to_pcm16(product + previous_));
        }
        position_ += step_;
      }
      previous_ = o;
      ++index_;
    }
    return out;
  }

 private:
  double step_;
  // Place of the next output, counted in input samples since construction. It runs on across calls
  // to process, so callback borders leave no mark on the output.
  double position_ = 0.0;
  float previous_ = 0.0f;
  std::uint64_t index_ = 0;
};

TEST(Resampler, MatchesTheDirectLoopAtEveryRateAndCallbackSize) {
  struct Case {
    double rate;
    std::vector<std::size_t> callbacks;  // sizes, repeated in turn
  };
  const Case cases[] = {{48000, {512}},        {48000, {1, 2, 480, 7}}, {44100, {441, 512, 3}},
                        {22050, {256, 1}},     {16000, {160, 1}},       {11025, {100}},
                        {8000, {80, 1, 2}},    {96000, {1024, 5}},      {192000, {4096}},
                        {32000, {333}}};
  for (const auto& c : cases) {
    LinearResampler ours(c.rate);
    InputLoopResampler direct(c.rate);
    std::vector<float> signal(static_cast<std::size_t>(c.rate) / 2);  // half a second
    for (std::size_t i = 0; i < signal.size(); ++i)
      signal[i] = static_cast<float>(0.9 * std::sin(0.013 * static_cast<double>(i)) + 0.05 * std::sin(1.7 * i));
    // A NaN reaches further than its own sample. At 48 kHz it sits at index 8000, and the output
    // at 8001 falls exactly on its input, yet it is computed from both samples and so becomes NaN,
    // then 0. Copying the input there would break the match.
    signal[signal.size() / 3] = std::numeric_limits<float>::quiet_NaN();
    // Values past full scale, infinities and the smallest values that round away from zero.
    const float extremes[] = {1.5f, -7.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.5f / 32767, -0.5f / 32767, -0.0f};
    for (std::size_t e = 0; e < std::size(extremes); ++e) signal[signal.size() / 2 + 7 * e] = extremes[e];
    Samples a, b;
    for (std::size_t at = 0, k = 0; at < signal.size(); ++k) {
      const std::size_t n = std::min(c.callbacks[k % c.callbacks.size()], signal.size() - at);
      const std::span<const float> part(signal.data() + at, n);
      const auto x = ours.process(part);
      const auto y = direct.process(part);
      ASSERT_EQ(x, y) << c.rate << " Hz, callback " << k;
      a.insert(a.end(), x.begin(), x.end());
      b.insert(b.end(), y.begin(), y.end());
      at += n;
    }
    EXPECT_EQ(a.size(), b.size()) << c.rate;
    // Half a second at 16 kHz is 8000 outputs, and the tolerance covers the ends: at 8 kHz the
    // 4000 inputs reach position 3999, which gives 7999.
    EXPECT_NEAR(static_cast<double>(a.size()), 8000.0, 2.0) << c.rate;
    EXPECT_TRUE(ours.process({}).empty());
  }
}

// A processor installed in a slot, as the engine does, with a clock the test moves.
struct Capture {
  explicit Capture(std::uint32_t rate, std::size_t channels, std::size_t max_samples, bool metering = false) {
    auto [tx, rx] = rt::channel<AudioEvent>();
    receiver.emplace(std::move(rx));
    // The lambda holds a pointer to this fixture, so the object must stay where it was built; a
    // moved Capture would leave the slot reading the old one's clock.
    slot->now = [this] { return now; };
    slot->processor.emplace(rate, channels, max_samples, metering, pcm, meter, std::move(tx), stream_failed,
                            diagnostics);
  }
  template <class T>
  void feed(const std::vector<T>& samples) {
    on_capture_data<T>(*slot, samples.data(), samples.size());
  }
  std::vector<AudioEvent> drain() {
    std::vector<AudioEvent> out;
    while (auto e = receiver->try_recv()) out.push_back(std::move(*e));
    return out;
  }

  Instant start = std::chrono::steady_clock::now();
  Instant now = start;
  std::shared_ptr<ProcessorSlot> slot = std::make_shared<ProcessorSlot>();
  std::shared_ptr<SharedPcm> pcm = std::make_shared<SharedPcm>();
  std::shared_ptr<AudioMeter> meter = std::make_shared<AudioMeter>();
  std::shared_ptr<std::atomic<bool>> stream_failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureDiagnostics> diagnostics = std::make_shared<CaptureDiagnostics>(start);
  // Optional so that a test can drop the receiver and close the channel while the processor keeps
  // its sender.
  std::optional<EventReceiver> receiver;
};

std::vector<std::size_t> kinds(const std::vector<AudioEvent>& events) {
  std::vector<std::size_t> out;
  for (const auto& e : events) out.push_back(e.index());
  return out;
}

// Positions of the alternatives in the AudioEvent variant. They must follow its order, or the
// checks below compare the wrong kinds.
constexpr std::size_t kFirst = 0, kPcm = 1, kLimit = 3, kFailed = 4, kGap = 7;

TEST(CaptureCallback, StereoFortyEightKilohertzBuffers) {
  Capture c(48000, 2, 1'000'000);
  c.now = c.start + 2ms;
  c.feed(std::vector<float>(1025, 0.25f));  // the trailing half frame is ignored
  auto events = c.drain();
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kFirst, kPcm}));
  EXPECT_EQ(std::get<Pcm>(events[1]).samples.size(), 171u);
  EXPECT_EQ(c.diagnostics->capture_source_frames, 512u);
  // The clock stands 2000 microseconds after the start, and the field holds the elapsed time plus
  // one.
  EXPECT_EQ(c.diagnostics->first_frame_us, 2001u);
  EXPECT_EQ(c.diagnostics->first_pcm_us, 2001u);

  // Left at full scale and right at -1 mix to silence.
  Capture mix(16000, 2, 100);
  mix.feed(std::vector<float>{1.0f, -1.0f});
  EXPECT_EQ(std::get<Pcm>(mix.drain()[1]).samples, Samples{0});
}

TEST(CaptureCallback, EveryChannelCountMixesToTheMeanOfItsChannels) {
  // The mean as a sum from -0.0 over the channels, divided by their number, limited to [-1, 1],
  // then converted as the direct loop does.
  auto expected = [](const std::vector<float>& in, std::size_t channels, double rate) {
    std::vector<float> mono(in.size() / channels);
    for (std::size_t f = 0; f < mono.size(); ++f) {
      float sum = -0.0f;
      for (std::size_t ch = 0; ch < channels; ++ch) sum += in[f * channels + ch];
      mono[f] = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
    }
    return InputLoopResampler(rate).process(mono);
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t channels : {1u, 2u, 3u, 6u}) {
    std::vector<float> in(channels * 483);  // not a whole number of vectors
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    // At 48 kHz the outputs fall on frames 0, 3, 6 and so on. Frame 3 has a NaN in one channel,
    // which makes the mean NaN and the second output 0.
    for (std::size_t i = 0; i < channels; ++i) {  // edge values in the first frames
      in[i] = -0.0f;
      in[channels + i] = i % 2 == 0 ? inf : 0.5f;
      in[2 * channels + i] = 0.9999f;
      in[3 * channels + i] = i == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.25f;
    }
    Capture c(48000, channels, 1'000'000);
    c.feed(in);
    auto events = c.drain();
    ASSERT_EQ(events.size(), 2u) << channels;
    EXPECT_EQ(std::get<Pcm>(events[1]).samples, expected(in, channels, 48000)) << channels << " channels";
  }
}

TEST(CaptureCallback, GapIsReportedOnlyAboveTwiceTheBufferPlusFiftyMilliseconds) {
  // 512 frames at 48 kHz last 10 ms: a gap needs an interval of 71 ms or more.
  struct Case {
    std::chrono::milliseconds interval;
    bool gap;
  };
  // The buffer length is cut to whole milliseconds: 512 / 48000 s is 10.67 ms and counts as 10.
  // Twice 10 plus 50 is 70, and the interval must exceed that.
  for (auto [interval, gap] : {Case{10ms, false}, Case{70ms, false}, Case{71ms, true}, Case{500ms, true}}) {
    Capture c(48000, 2, 1'000'000);
    c.feed(std::vector<float>(1024, 0.0f));
    c.now += interval;
    c.feed(std::vector<float>(1024, 0.0f));
    auto events = c.drain();
    std::vector<std::size_t> want{kFirst, kPcm};
    // The gap comes before the chunk of the late callback, so a reader learns of the break before
    // it gets the samples that follow it.
    if (gap) want.push_back(kGap);
    want.push_back(kPcm);
    EXPECT_EQ(kinds(events), want) << interval.count();
    EXPECT_EQ(c.diagnostics->capture_callback_gap_max_ms, static_cast<std::uint64_t>(interval.count()));
    EXPECT_EQ(c.diagnostics->capture_discontinuity_count, gap ? 1u : 0u);
    if (gap) {
      EXPECT_EQ(std::get<CallbackGap>(events[2]).observed_ms, static_cast<std::uint64_t>(interval.count()));
      EXPECT_EQ(std::get<CallbackGap>(events[2]).expected_ms, 10u);
    }
  }
}

TEST(CaptureCallback, SessionCapCutsTheCrossingChunkAfterTheLimitEvent) {
  struct Case {
    std::size_t frames;
    std::size_t full_chunks;   // Pcm events before the limit
    std::size_t last_chunk;    // samples of the Pcm event after the limit, 0 for none
    std::size_t limit_at;      // the callback (1-based) whose events hold the limit
  };
  // With 150 frames, 106 chunks hold 15900 samples and the 107th is cut to the 100 that still fit.
  // With 160, 100 chunks fill the cap exactly, and the limit is not reported until callback 101
  // brings samples with no room left.
  for (auto c : {Case{150, 106, 100, 107}, Case{160, 100, 0, 101}}) {
    Capture cap(16000, 1, 16000);
    std::vector<std::size_t> pcm_sizes;
    std::size_t limit_callback = 0;
    for (std::size_t i = 1; i <= 120; ++i) {
      cap.feed(std::vector<std::int16_t>(c.frames, 1000));
      auto events = cap.drain();
      for (std::size_t k = 0; k < events.size(); ++k) {
        if (events[k].index() == kLimit) {
          limit_callback = i;
          // Nothing but the shortened last chunk may follow the limit.
          if (c.last_chunk) {
            ASSERT_EQ(k + 2, events.size());
            EXPECT_EQ(events[k + 1].index(), kPcm);
          } else {
            EXPECT_EQ(k + 1, events.size());
          }
        }
        if (events[k].index() == kPcm) pcm_sizes.push_back(std::get<Pcm>(events[k]).samples.size());
      }
    }
    EXPECT_EQ(limit_callback, c.limit_at);
    EXPECT_EQ(pcm_sizes.size(), c.full_chunks + (c.last_chunk ? 1 : 0));
    if (c.last_chunk) {
      EXPECT_EQ(pcm_sizes.back(), c.last_chunk);
    }
    EXPECT_EQ(cap.pcm->snapshot()->size(), 16000u);
    EXPECT_EQ(cap.diagnostics->pcm_samples_retained, 16000u);
    // The captured count includes what the cap turned away: with 150 frames it is 18000 against
    // 16000 retained.
    EXPECT_EQ(cap.diagnostics->pcm_samples_captured, 120 * c.frames);
    EXPECT_NE(cap.meter->level(), 0u);  // the meter goes on after the cap
  }
}

TEST(CaptureCallback, MeteringOnlyRetainsNothing) {
  Capture c(16000, 1, 16000, /*metering=*/true);
  c.feed(std::vector<std::int16_t>(512, 3000));
  EXPECT_EQ(kinds(c.drain()), (std::vector<std::size_t>{kFirst}));
  EXPECT_TRUE(c.pcm->snapshot()->empty());
  EXPECT_NE(c.meter->level(), 0u);
}

TEST(CaptureCallback, ClosedReceiverKeepsRetaining) {
  Capture c(16000, 1, 16000);
  c.receiver.reset();
  for (int i = 0; i < 3; ++i) c.feed(std::vector<std::int16_t>(100, 7));
  // Each failed send is counted, but storing the samples does not depend on it: 3 callbacks of 100
  // samples leave 300 retained.
  EXPECT_EQ(c.diagnostics->capture_queue_closed_count, 3u);
  EXPECT_EQ(c.diagnostics->pcm_samples_retained, 300u);
  EXPECT_EQ(c.diagnostics->pcm_chunks_enqueued, 0u);
}

TEST(CaptureCallback, SnapshotHolderNeverSeesLaterAppends) {
  Capture c(16000, 1, 16000);
  c.feed(std::vector<std::int16_t>(10, 5));
  // A holder may go on reading its snapshot while capture runs, so later samples must not change
  // the vector it points to.
  auto held = c.pcm->snapshot();
  c.feed(std::vector<std::int16_t>(10, 6));
  EXPECT_EQ(held->size(), 10u);
  EXPECT_EQ(c.pcm->snapshot()->size(), 20u);
}

TEST(CaptureCallback, EmptyBufferAndEmptySlot) {
  Capture c(16000, 1, 16000);
  c.feed(std::vector<std::int16_t>{});
  EXPECT_EQ(c.diagnostics->capture_callback_count, 1u);
  EXPECT_TRUE(c.drain().empty());
  c.slot->processor.reset();  // the session stopped: later callbacks change nothing
  c.feed(std::vector<std::int16_t>(100, 1));
  EXPECT_EQ(c.diagnostics->capture_callback_count, 1u);
  EXPECT_EQ(c.meter->level(), 0u);
}

TEST(StreamErrors, KindsAreCountedAndFatalOnesReported) {
  struct Case {
    std::vector<pa::ErrorKind> errors;
    std::uint64_t fatal;
    std::uint64_t mask;
    const char* last;
  };
  // The third case reports two errors of different kinds: two bits are set, 4096 + 16384 = 20480,
  // but one error is fatal, and last names the second.
  const Case cases[] = {
      {{pa::ErrorKind::DeviceChanged}, 0, 1u << 2, "device_changed"},
      {{pa::ErrorKind::DeviceUnavailable}, 1, 1u << 3, "device_unavailable"},
      {{pa::ErrorKind::BufferDiscontinuity, pa::ErrorKind::Other}, 1, (1u << 12) | (1u << 14), "other"},
  };
  for (const auto& c : cases) {
    Capture cap(16000, 1, 100);
    std::atomic<bool> stream_failure{false};
    for (auto kind : c.errors) on_stream_error(*cap.slot, stream_failure, pa::AudioError{kind, std::nullopt});
    EXPECT_EQ(cap.diagnostics->capture_callback_error_count, c.errors.size());
    EXPECT_EQ(cap.diagnostics->capture_fatal_error_count, c.fatal);
    EXPECT_EQ(cap.diagnostics->capture_error_kinds_mask, c.mask);
    EXPECT_EQ(capture_error_kind_name(cap.diagnostics->last_capture_error_kind), c.last);
    // A fatal error raises two flags, the one passed in for the stream and the one the session
    // holds.
    EXPECT_EQ(stream_failure.load(), c.fatal > 0);
    EXPECT_EQ(cap.stream_failed->load(), c.fatal > 0);
    auto events = cap.drain();
    EXPECT_EQ(events.size(), c.fatal);
    if (c.fatal) {
      EXPECT_EQ(events[0].index(), kFailed);
    }
  }
  // Without a session only the stream's flag moves.
  ProcessorSlot empty;
  std::atomic<bool> flag{false};
  on_stream_error(empty, flag, pa::AudioError{pa::ErrorKind::DeviceUnavailable, "unplugged"});
  EXPECT_TRUE(flag.load());
}

}  // namespace
}  // namespace parlino::audio
