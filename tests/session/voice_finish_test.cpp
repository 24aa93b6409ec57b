// How a finish reads the speech task's completion: transcript, raw text, failure and stage.
#include <gtest/gtest.h>

#include "session/voice_finish.h"
#include "support/recording_session_metrics.h"

namespace parlino::session {
namespace {

using output_mode::OutputMode;

// The wrapper takes over the pointer passed by value, while a caller that keeps its own copy can
// read the counters afterwards. Recording and task share the id "r", and members not named keep
// their defaults.
VoiceFinishInput input_in(OutputMode mode, std::shared_ptr<parlino::test::RecordingSessionMetrics> metrics) {
  return VoiceFinishInput{.recording_id = "r",
                          .task_id = "r",
                          .output = output_mode::OutputSelection{mode, std::nullopt, std::nullopt},
                          .metrics = diagnostics::SharedSessionMetrics(std::move(metrics))};
}

// The text and final_text differ, so a result shows which of the two was picked; from_final marks
// the final one as valid.
asr::AsrCompletion final_completion(std::string final_text, std::string raw, bool cleaned) {
  asr::AsrCompletion c;
  c.final_text = std::move(final_text);
  c.text = "snapshot";
  c.raw_text = std::move(raw);
  c.from_final = true;
  c.cleaned = cleaned;
  return c;
}

// 129 samples of 32 and one of 33: a mean square of exactly 1024.5.
Samples just_above_silence() {
  // The sum is 129 * 1024 + 33 * 33 = 133185, and 133185 / 130 = 1024.5. Only half a unit above
  // 1024, it would pass for silence if the mean were cut to a whole number.
  Samples s(129, 32);
  s.push_back(33);
  return s;
}

TEST(VoiceFinishTest, NoSpeechOnQuietAudioIsSilenceAndTheStageFollowsThePhase) {
  struct Case {
    const char* name;
    Samples samples;
    std::uint8_t phase;
    VoiceFailure kind;
    std::string_view stage;
  };
  // Samples of -32 have a mean square of 1024, which still counts as silence, and silence puts the
  // failure at "record" although the phase is streaming. Above that the failure stays NoSpeech and
  // the phase picks the stage. An empty recording is not taken for silence either.
  const Case cases[] = {
      {"mean square 1024", Samples(100, -32), kPhaseStreaming, VoiceFailure::SilentAudio, "record"},
      {"mean square 1024.5", just_above_silence(), kPhaseStreaming, VoiceFailure::NoSpeech, "recognize"},
      {"while starting", just_above_silence(), kPhaseStarting, VoiceFailure::NoSpeech, "permit"},
      {"in server cleanup", just_above_silence(), kPhaseCleanup, VoiceFailure::NoSpeech, "clean"},
      {"no samples", Samples(), kPhaseStreaming, VoiceFailure::NoSpeech, "recognize"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto metrics = std::make_shared<parlino::test::RecordingSessionMetrics>();
    const auto input = input_in(OutputMode::SmartCleanup, metrics);
    const auto r = interpret_completion(interrupted_completion(VoiceFailure::NoSpeech), input,
                                        SpeechFeedback{false, std::nullopt, k.phase}, k.samples);
    EXPECT_FALSE(r.succeeded);
    EXPECT_EQ(r.prepared.failure, k.kind);
    EXPECT_EQ(r.prepared.failure_stage, k.stage);
    EXPECT_TRUE(r.prepared.final_text.empty());
  }
}

TEST(VoiceFinishTest, ASucceededFinalIsCleanedOnlyWhereTheServiceDidNot) {
  struct Case {
    const char* name;
    OutputMode mode;
    bool cleaned;
    bool succeeded;
    bool client_cleanup;
    std::string transcript;
    std::optional<VoiceFailure> failure;
  };
  // Raw mode takes the raw text untouched, spaces included; the other modes take final_text with
  // its outer spaces trimmed. What the service left uncleaned goes to the client in smart cleanup,
  // but a translation fails instead, with its transcript still kept.
  const Case cases[] = {
      {"raw keeps the raw text as received", OutputMode::Raw, false, true, false, " raw words ", std::nullopt},
      {"cleanup already delivered", OutputMode::SmartCleanup, true, true, false, "Final words.", std::nullopt},
      {"cleanup by the client", OutputMode::SmartCleanup, false, true, true, "Final words.", std::nullopt},
      {"translation not delivered", OutputMode::CleanupTranslate, false, false, false, "Final words.",
       VoiceFailure::CleanupFailed},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto metrics = std::make_shared<parlino::test::RecordingSessionMetrics>();
    const auto input = input_in(k.mode, metrics);
    const auto r = interpret_completion(final_completion("  Final words. ", " raw words ", k.cleaned), input,
                                        SpeechFeedback{false, std::nullopt, kPhaseStreaming}, Samples(10, 500));
    EXPECT_EQ(r.succeeded, k.succeeded);
    EXPECT_EQ(r.client_cleanup, k.client_cleanup);
    EXPECT_EQ(r.transcript, k.transcript);
    EXPECT_EQ(r.prepared.failure, k.failure);
    if (k.failure) { EXPECT_EQ(r.prepared.failure_stage, "recognize"); }
    EXPECT_EQ(r.prepared.raw_text, " raw words ");
    EXPECT_TRUE(r.prepared.has_text);
    // The raw text has 8 letters and 3 spaces, so a count of 11 shows that the metric covers it
    // untrimmed, in the failed row too.
    EXPECT_EQ(metrics->counter("raw_chars"), 11u);
  }
}

TEST(VoiceFinishTest, TheRawTextFallsBackToTheCompleteRawThenTheTranscript) {
  auto metrics = std::make_shared<parlino::test::RecordingSessionMetrics>();
  const auto input = input_in(OutputMode::SmartCleanup, metrics);
  // With an empty raw text in the completion, another source has to supply it: first the complete
  // raw text from the feedback, then the transcript.
  auto c = final_completion("Final.", "", false);
  EXPECT_EQ(interpret_completion(c, input, SpeechFeedback{true, "complete raw", kPhaseStreaming}, {}).prepared.raw_text,
            "complete raw");
  EXPECT_EQ(interpret_completion(c, input, SpeechFeedback{false, std::nullopt, kPhaseStreaming}, {}).prepared.raw_text,
            "Final.");
  // Once the service has cleaned the text, the transcript is no longer the raw wording, so it is
  // not used as a fallback and the raw text stays empty.
  c.cleaned = true;
  EXPECT_EQ(interpret_completion(c, input, SpeechFeedback{false, std::nullopt, kPhaseStreaming}, {}).prepared.raw_text,
            "");

  // final_text is filled here as well, yet with from_final unset the snapshot is chosen and
  // reported as not final.
  const auto [snapshot, final] = select_transcript([] {
    auto n = final_completion("Final.", "", false);
    n.from_final = false;
    return n;
  }());
  EXPECT_EQ(snapshot, "snapshot");
  EXPECT_FALSE(final);
}

TEST(VoiceFinishTest, PreparingACleanedTextRecordsItsMetrics) {
  auto metrics = std::make_shared<parlino::test::RecordingSessionMetrics>();
  const auto input = input_in(OutputMode::SmartCleanup, metrics);
  // The outcome's third value marks a fallback. The text is still delivered, while cleanup_failure
  // and the counter record that the cleaning itself failed.
  auto fell_back = prepare_cleaned(input, PreparedVoice{.raw_text = "words", .has_text = true},
                                   smart_cleanup::SmartCleanupOutcome{"words", std::nullopt, true, std::nullopt});
  EXPECT_EQ(fell_back.final_text, "words");
  EXPECT_EQ(fell_back.cleanup_failure, VoiceFailure::CleanupFailed);
  EXPECT_EQ(metrics->counter("cleaner_fallback"), 1u);
  EXPECT_EQ(metrics->counter("clean_chars"), 5u);
  EXPECT_TRUE(metrics->has_mark(diagnostics::Milestone::CleanupFinal));

  // "Wörds." is 6 characters but 7 bytes in UTF-8, so clean_chars counts characters. Both calls
  // share one metrics object: 6 rather than 11, and 0 after 1, show that a call sets these
  // counters instead of adding to them.
  auto clean = prepare_cleaned(input, PreparedVoice{.raw_text = "words", .has_text = true},
                               smart_cleanup::SmartCleanupOutcome{"Wörds.", std::nullopt, false, std::nullopt});
  EXPECT_FALSE(clean.cleanup_failure);
  EXPECT_EQ(metrics->counter("clean_chars"), 6u);
  EXPECT_EQ(metrics->counter("cleaner_fallback"), 0u);
}

TEST(VoiceFinishTest, AWritingProfileStylesThenExpandsSnippetsAndKeepsTheStyledTextPastTheLimit) {
  struct Case {
    const char* name;
    std::string replacement;
    std::string final_text;
  };
  // The casual style first turns "Sign with sig." into "Sign with sig", then the snippet replaces
  // "sig"; the full stop in "Sign with Ada." is the snippet's own. With 20000 characters the
  // expansion is given up and the styled text stays, which does not count as a cleanup failure.
  const Case cases[] = {
      {"expanded after the style", "Ada.", "Sign with Ada."},
      {"too large", std::string(20000, 'a'), "Sign with sig"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto metrics = std::make_shared<parlino::test::RecordingSessionMetrics>();
    auto input = input_in(OutputMode::SmartCleanup, metrics);
    const productivity::CleanupProfile casual{.message_style = productivity::MessageStyle::Casual};
    input.output.cleanup_profile = casual;
    input.productivity = productivity::FrozenProductivity{
        casual, {{"00000000-0000-4000-8000-000000000001", "sig", k.replacement}}};
    auto prepared = prepare_cleaned(input, PreparedVoice{.raw_text = "sign with sig", .has_text = true},
                                    smart_cleanup::SmartCleanupOutcome{"Sign with sig.", std::nullopt, false, std::nullopt});
    EXPECT_EQ(prepared.final_text, k.final_text);
    EXPECT_FALSE(prepared.cleanup_failure);
    // The byte size can stand for the character count only because these texts are ASCII: 14 and
    // 13.
    EXPECT_EQ(metrics->counter("clean_chars"), k.final_text.size());
  }
}

TEST(VoiceFinishTest, TheVeryCasualStyleReadsTheRecordingsProtectedTermsAndTheTextBeforeTheCaret) {
  using Terms = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Terms terms;
    std::optional<std::string> before;  // the frozen cleanup context's text before the caret
    const char* final_text;
  };
  const Case cases[] = {
      {"no terms: nothing is lowercased", std::nullopt, std::nullopt, "Hey there"},
      {"an empty list lowercases the opener", Terms(std::vector<std::string>{}), std::nullopt, "hey there"},
      {"a protected term keeps it", Terms(std::vector<std::string>{"Hey there"}), std::nullopt, "Hey there"},
      {"mid-sentence at the caret", Terms(std::vector<std::string>{}), "I said ", "Hey there"},
      {"after a full stop at the caret", Terms(std::vector<std::string>{}), "Done. ", "hey there"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto input = input_in(OutputMode::SmartCleanup, std::make_shared<parlino::test::RecordingSessionMetrics>());
    const productivity::CleanupProfile very_casual{.message_style = productivity::MessageStyle::VeryCasual};
    input.output.cleanup_profile = very_casual;
    input.productivity = productivity::FrozenProductivity{very_casual, {}};
    input.protected_terms = k.terms;
    if (k.before) {
      context::cleanup::CleanupContextV1 record;
      record.input.before = context::cleanup::TextFragment{*k.before};
      input.cleanup_capture = context::cleanup::CleanupContextCapture::from_snapshot(record);
      // Checked because the last row could pass without its context: with nothing read before the
      // caret, the opener is lowercased just as in the second row.
      ASSERT_TRUE(input.cleanup_capture->frozen()) << "the stored context is readable";
    }
    auto prepared = prepare_cleaned(input, PreparedVoice{.raw_text = "hey there", .has_text = true},
                                    smart_cleanup::SmartCleanupOutcome{"Hey there.", std::nullopt, false, std::nullopt});
    EXPECT_EQ(prepared.final_text, k.final_text);
  }
}

}  // namespace
}  // namespace parlino::session
