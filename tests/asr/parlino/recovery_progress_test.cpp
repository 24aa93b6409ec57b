/*
 * Checks how resume progress is judged, read and tracked. The helper report() builds progress
 * values for one task "t", and the tests feed them to valid_for, to the JSON reader and to a
 * RecoveryProgressTracker. The tracker tests pass explicit time points counted from t0, so no real
 * time has to go by. Their calls depend on order, because one tracker carries its newest progress,
 * its advance time and its probe state from line to line.
 */
#include <gtest/gtest.h>

#include "asr/parlino/recovery_progress.h"

namespace parlino::asr::parlino::recovery_progress {
namespace {

using namespace std::chrono_literals;
using Phase = RecoveryPhase;

// Defaults describe a task still receiving whose source length is unknown, so a case names a
// source or phase only when it matters.
RecoveryProgress report(std::uint64_t epoch, std::uint32_t generation, std::uint64_t received, std::uint64_t next,
                        std::optional<std::uint64_t> source = std::nullopt, Phase phase = Phase::Receiving) {
  return RecoveryProgress{"t", epoch, generation, received, next, source, phase};
}

TEST(RecoveryProgressTest, ConsistencyWithLocalAudio) {
  struct Case {
    RecoveryProgress progress;
    std::uint64_t local;
    bool ended;
    bool valid;
  };
  // Valid progress keeps next_sample <= received_samples <= local samples: 90 received with next
  // 100 fails, and so does 300 received against 200 local. A source length is accepted only once
  // local capture has ended, and it must equal the local count, so 150 against 200 fails.
  // Processing further needs that length to be present and fully received: 15000 of 16000 fails.
  const Case cases[] = {
      {report(1, 1, 90, 100), 200, false, false},
      {report(1, 1, 300, 100), 200, false, false},
      {report(1, 1, 100, 100), 200, false, true},
      {report(1, 1, 100, 100, 200), 200, false, false},
      {report(1, 1, 100, 100, 200), 200, true, true},
      {report(1, 1, 100, 100, 150), 200, true, false},
      {report(1, 1, 16000, 16000, 16000, Phase::Processing), 16000, true, true},
      {report(1, 1, 16000, 16000, std::nullopt, Phase::Processing), 16000, true, false},
      {report(1, 1, 15000, 15000, 16000, Phase::Processing), 16000, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.progress.valid_for("t", c.local, c.ended), c.valid) << c.progress.received_samples;
  EXPECT_FALSE(report(1, 1, 0, 0).valid_for("other", 10, false));
}

TEST(RecoveryProgressTest, ReadingTakesTheSevenKeys) {
  // A null source_samples reads as no value, the unknown key "x" is ignored, and next_sample may
  // trail received_samples, here 8 against 10.
  auto value = strict_json::parse(
      R"({"type":"resume_snapshot","task_id":"t","connection_epoch":2,"generation":3,"received_samples":10,"next_sample":8,"source_samples":null,"phase":"receiving","x":1})");
  ASSERT_TRUE(value);
  auto read = read_recovery_progress(*value);
  ASSERT_TRUE(read) << read.error().report();
  EXPECT_EQ(*read, report(2, 3, 10, 8));
  for (std::string_view bad : {
           R"({"task_id":"t","connection_epoch":2,"generation":3,"received_samples":10,"next_sample":8,"phase":"done"})",
           R"({"task_id":"t","connection_epoch":2,"generation":3,"received_samples":10,"phase":"receiving"})",
           R"({"task_id":"t","connection_epoch":2,"generation":4294967296,"received_samples":10,"next_sample":8,"phase":"receiving"})",
           R"({"task_id":"t","task_id":"t","connection_epoch":2,"generation":3,"received_samples":10,"next_sample":8,"phase":"receiving"})",
       }) {
    // Parsing has to succeed even for the repeated task_id, so the refusal below comes from the
    // reader. The generation 4294967296 is 2^32, one more than its 32-bit field can hold.
    auto v = strict_json::parse(bad);
    ASSERT_TRUE(v);
    EXPECT_FALSE(read_recovery_progress(*v)) << bad;
  }
}

TEST(RecoveryProgressTest, ObserveKeepsTheNewestAndMovesTheClockOnlyOnAdvance) {
  const rt::Clock::time_point t0{};
  RecoveryProgressTracker tracker;
  EXPECT_TRUE(tracker.observe(report(1, 2, 100, 100), t0));
  // An identical report is accepted but is no advance, so the clock stays at t0 and a stall keeps
  // ageing.
  EXPECT_TRUE(tracker.observe(report(1, 2, 100, 100), t0 + 1s));
  EXPECT_EQ(tracker.observed_at(), t0);
  EXPECT_TRUE(tracker.observe(report(1, 2, 100, 150), t0 + 2s));  // only next_sample
  EXPECT_EQ(tracker.observed_at(), t0);
  // A higher epoch and more samples do not make up for an older generation.
  EXPECT_FALSE(tracker.observe(report(2, 1, 500, 500), t0 + 3s));  // newer epoch, older generation
  EXPECT_FALSE(tracker.observe(report(1, 2, 90, 90), t0 + 3s));
  EXPECT_TRUE(tracker.observe(report(1, 2, 200, 200), t0 + 4s));
  EXPECT_EQ(tracker.observed_at(), t0 + 4s);
  // Learning the source length counts as an advance even though received_samples stays at 200.
  EXPECT_TRUE(tracker.observe(report(1, 2, 200, 200, 300), t0 + 5s));
  EXPECT_EQ(tracker.observed_at(), t0 + 5s);
  EXPECT_FALSE(tracker.observe(report(1, 2, 200, 200), t0 + 6s));  // loses the source length
  // A claim is matched without next_sample, 0 here against the stored 200, but the source length
  // has to agree.
  EXPECT_TRUE(tracker.same_claim(report(1, 2, 200, 0, 300)));
  EXPECT_FALSE(tracker.same_claim(report(1, 2, 200, 0)));
}

TEST(RecoveryProgressTest, ProbeOncePerStallOfThreeSeconds) {
  const rt::Clock::time_point t0{};
  RecoveryProgressTracker tracker;
  tracker.observe(report(1, 2, 100, 100), t0);
  EXPECT_EQ(tracker.begin_probe(500, t0, t0 + 5s), std::nullopt);  // no live generation yet
  EXPECT_EQ(tracker.ingress_clock().has_value(), false);
  // Generation 2 is the one observed above, so its progress now backs the ingress clock.
  tracker.update_live_generation(2, t0);
  ASSERT_TRUE(tracker.ingress_clock());
  EXPECT_EQ(tracker.ingress_clock()->received_samples, 100u);

  // The three seconds run from the end of capture here, not from the older progress at t0: at 2900
  // ms after capture_end the progress is already 3.9 s old, yet no probe starts.
  const auto capture_end = t0 + 1s;
  EXPECT_EQ(tracker.begin_probe(500, capture_end, capture_end + 2900ms), std::nullopt);
  EXPECT_TRUE(tracker.begin_probe(500, capture_end, capture_end + 3s));
  // No progress arrived after the first probe, so the same stall does not start another.
  EXPECT_EQ(tracker.begin_probe(500, capture_end, capture_end + 10s), std::nullopt);

  // All 500 local samples are now received, so ten more seconds of silence are not a stall.
  tracker.observe(report(1, 2, 500, 500, 500), t0 + 20s);
  EXPECT_EQ(tracker.begin_probe(500, capture_end, t0 + 30s), std::nullopt);  // the server has everything

  tracker.update_live_generation(std::nullopt, t0 + 31s);
  EXPECT_FALSE(tracker.ingress_clock());
}

}  // namespace
}  // namespace parlino::asr::parlino::recovery_progress
