/*
 * Feeds hand-built service events into one SessionContext and checks what comes out: snapshot
 * text, channel events, feedback flags, and the final result or its failure site. capture() has to
 * run before the events, because watermarks and source lengths are judged against the recorded
 * samples. Partials and raw finals go through update_transcript, finals through
 * complete_with_receipt, and the last test covers the receipt pair that ties a saved result to a
 * waiting task. Table tests reuse one context across their cases, so fields changed by one case
 * are reset before the next.
 */
#include <gtest/gtest.h>

#include "asr/parlino/failure.h"
#include "asr/parlino/session_context.h"
#include "support/recording_session_metrics.h"
#include "support/runtime_fixture.h"

namespace parlino::asr::parlino {
namespace {

using output_mode::OutputMode;
// Serves as both task id and result id. The lower-case hyphenated spelling matters: tests pass the
// upper-case and braced spellings of the same UUID and expect a match.
constexpr std::string_view kContextTask = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

class SessionContextTest : public test::RuntimeTest {
 protected:
  // Delegating gives the channel pair a name, so its two halves can be moved into two different
  // members.
  SessionContextTest() : SessionContextTest(rt::channel<SessionAsrEvent>()) {}

  // Builds the smallest event the tests need. A nullopt text or end leaves that field absent,
  // which is not the same as empty or zero.
  ServerEvent packet(std::string type, std::uint64_t revision, std::optional<std::string> text,
                     std::optional<std::uint64_t> end = std::nullopt, std::uint32_t generation = 1) {
    ServerEvent e;
    e.type = std::move(type);
    e.task_id = std::string(kContextTask);
    e.generation = generation;
    e.revision = revision;
    e.text = std::move(text);
    e.audio_end_sample = end;
    return e;
  }
  // The defaults pass validation after capture(48000, true): source_samples equals the captured
  // count and the result id equals the task id. Revision 9 leaves room for a case to set an equal
  // or a higher revision beforehand.
  ServerEvent final_event(std::string text, std::string raw, bool cleaned, std::string mode) {
    ServerEvent e = packet("final", 9, std::move(text));
    e.raw_text = std::move(raw);
    e.cleaned = cleaned;
    e.output_mode = std::move(mode);
    e.source_samples = 48000;
    e.result_id = std::string(kContextTask);
    return e;
  }
  // Replaces the samples instead of appending, so repeated calls do not add up. Passing ended as
  // false leaves an earlier capture_ended_at in place, so a test needing both states must run the
  // unfinished one first.
  void capture(std::uint64_t samples, bool ended) {
    context.source->update([&](Source& s) {
      s.samples.assign(samples, 0);
      if (ended) s.capture_ended_at = rt::Clock::now();
      return 0;
    });
  }
  // Drains the channel, so a second call returns just what was emitted since the first. The four
  // event types below give a name; others are consumed without one.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    while (auto e = receiver_.try_recv()) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, event::Snapshot>) names.push_back("Snapshot:" + v.text);
            if constexpr (std::is_same_v<T, event::RawComplete>) names.push_back("RawComplete");
            if constexpr (std::is_same_v<T, event::Completed>) names.push_back("Completed:" + v.text);
            if constexpr (std::is_same_v<T, event::FinalAccepted>) names.push_back("FinalAccepted");
          },
          e->event);
    }
    return names;
  }
  std::string text() const {
    return context.snapshot->with([](const TranscriptSnapshot& s) { return s.text; });
  }
  // Success maps to nullopt, so a table's expected site also states whether the case should
  // succeed.
  std::optional<std::string_view> site(const Result<AsrTranscript>& r) {
    return r ? std::nullopt : failure::failure_site(r.error());
  }

  // Shared with the context's metrics so that a test can look up milestones afterwards. It must
  // stay declared before context, whose initializer reads it.
  std::shared_ptr<test::RecordingSessionMetrics> record = std::make_shared<test::RecordingSessionMetrics>();
  rt::Receiver<SessionAsrEvent> receiver_;
  SessionContext context;

 private:
  explicit SessionContextTest(std::pair<rt::Sender<SessionAsrEvent>, rt::Receiver<SessionAsrEvent>> channel)
      : receiver_(std::move(channel.second)),
        context(std::string(kContextTask), "rec", std::move(channel.first), diagnostics::SharedSessionMetrics(record),
                std::make_shared<SharedSnapshot>(true)) {}

};

TEST_F(SessionContextTest, TranscriptRevisionsAndWatermarks) {
  capture(48000, false);
  ASSERT_TRUE(context.update_transcript(packet("partial", 5, "one")));
  // A repeated revision is not an error; the call succeeds and the text stays "one".
  ASSERT_TRUE(context.update_transcript(packet("partial", 5, "repeat")));
  EXPECT_EQ(text(), "one");
  ASSERT_TRUE(context.update_transcript(packet("partial", 6, "two")));
  EXPECT_EQ(text(), "two");

  // Revision 7 is recorded before the text is found missing, so the retry with the same number
  // below counts as a repeat and "late" is never shown.
  auto missing = context.update_transcript(packet("partial", 7, std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(failure::failure_site(missing.error()), "transcript_text_missing");
  ASSERT_TRUE(context.update_transcript(packet("partial", 7, "late")));  // the revision was consumed
  EXPECT_EQ(text(), "two");

  // One sample past the 48000 captured is already out of range.
  auto beyond = context.update_transcript(packet("partial", 8, "x", 48001));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(failure::failure_site(beyond.error()), "transcript_watermark_range");
  // packet() takes a plain integer, so an absent revision has to be made by clearing the field.
  auto no_revision = packet("partial", 0, "x");
  no_revision.revision.reset();
  EXPECT_EQ(failure::failure_site(context.update_transcript(no_revision).error()), "transcript_revision_missing");
  // Five calls besides the two applied ones left no event: repeats and failures publish nothing.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"Snapshot:one", "Snapshot:two"}));
}

// Generation 2 has shown text up to sample 32000. A generation 3 partial with no end, or ending at
// 31999, is accepted but not shown; one ending at exactly 32000 replaces the text.
TEST_F(SessionContextTest, APartialOfAnotherGenerationMustReachTheShownSamples) {
  capture(48000, false);
  ASSERT_TRUE(context.update_transcript(packet("partial", 1, "gen2", 32000, 2)));
  struct Case {
    std::optional<std::uint64_t> end;
    bool shown;
  };
  std::uint64_t revision = 2;
  for (const Case c : {Case{std::nullopt, false}, Case{31999, false}, Case{32000, true}}) {
    ASSERT_TRUE(context.update_transcript(packet("partial", revision, "gen3", c.end, 3)));
    EXPECT_EQ(text() == "gen3", c.shown) << c.end.value_or(0);
    // Without a new revision the next case would be dropped as a repeat, whatever its watermark.
    ++revision;
  }
}

// The raw final carries no audio_end_sample, and that still counts as covering the audio. While
// capture runs, its text is shown but not marked complete; once capture has ended, both feedback
// flags are set.
TEST_F(SessionContextTest, ARawFinalCoveringAllAudioAfterCaptureCompletesTheRawText) {
  for (bool ended : {false, true}) {
    SCOPED_TRACE(ended);
    // The first pass leaves revision 2 behind, so revision 1 of the second pass would be stale
    // without these resets.
    context.raw_final_applied = false;
    context.transcript_revision.reset();
    context.feedback.set_complete_raw(false);
    context.feedback.set_awaiting_result(false);
    capture(48000, ended);
    ASSERT_TRUE(context.update_transcript(packet("asr_final", 1, "raw words")));
    EXPECT_EQ(context.feedback.has_complete_raw(), ended);
    EXPECT_EQ(context.feedback.awaiting_result(), ended);
    // Even a newer partial cannot replace the text once a raw final has been applied.
    ASSERT_TRUE(context.update_transcript(packet("partial", 2, "ignored")));
    EXPECT_EQ(text(), "raw words");
  }
  EXPECT_TRUE(record->marked_at(diagnostics::Milestone::AsrFinal));
}

TEST_F(SessionContextTest, FinalValidation) {
  struct Case {
    std::string name;
    OutputMode mode;
    std::function<void(ServerEvent&, SessionContext&)> change;
    std::optional<std::string_view> site;
    VoiceFailure kind = VoiceFailure::ServiceError;
  };
  // Starting from an acceptable final, each change sets up one situation. Raw mode compares text
  // exactly, so "hello " against "hello" fails, while cleanup may turn "hello" into "Hello.".
  const Case cases[] = {
      {"raw accepted", OutputMode::Raw, [](ServerEvent&, SessionContext&) {}, std::nullopt},
      {"smart cleanup accepted", OutputMode::SmartCleanup,
       [](ServerEvent& e, SessionContext&) {
         e.text = "Hello.";
         e.cleaned = true;
         e.output_mode = "smart_cleanup";
       },
       std::nullopt},
      {"equal revision passes", OutputMode::Raw, [](ServerEvent&, SessionContext& c) { c.transcript_revision = 9; },
       std::nullopt},
      {"regressed", OutputMode::Raw, [](ServerEvent&, SessionContext& c) { c.transcript_revision = 10; },
       "final_revision_regressed"},
      {"raw with a trailing space", OutputMode::Raw, [](ServerEvent& e, SessionContext&) { e.raw_text = "hello "; },
       "final_raw_output_mismatch"},
      {"not cleaned in a cleanup mode", OutputMode::SmartCleanup,
       [](ServerEvent& e, SessionContext&) { e.output_mode = "smart_cleanup"; }, "final_cleanup_missing",
       VoiceFailure::CleanupFailed},
      {"no speech", OutputMode::Raw,
       [](ServerEvent& e, SessionContext&) {
         // Blank raw text is what makes this a no-speech failure; the empty-output case keeps raw
         // "hello" and blanks the cleaned text.
         e.raw_text = "   ";
         e.text = "   ";
       },
       "final_no_speech", VoiceFailure::NoSpeech},
      {"empty output", OutputMode::SmartCleanup,
       [](ServerEvent& e, SessionContext&) {
         e.text = " ";
         e.cleaned = true;
         e.output_mode = "smart_cleanup";
       },
       "final_empty_output", VoiceFailure::CleanupEmpty},
      {"other mode", OutputMode::Raw, [](ServerEvent& e, SessionContext&) { e.output_mode = "smart_cleanup"; },
       "final_output_mode_mismatch"},
      {"translation without a mode", OutputMode::RawTranslate, [](ServerEvent& e, SessionContext&) { e.output_mode.reset(); },
       "final_translation_mode_missing"},
      {"target chosen at stop, other answer", OutputMode::RawTranslate,
       [](ServerEvent& e, SessionContext& c) {
         // The answer "fr" matches neither the "de" of the output settings nor the "es" chosen at
         // stop.
         e.output_mode = "raw_translate";
         e.target_language = "fr";
         c.output.target_language = "de";
         c.finish_target->value.state = FinishTarget::Deferred{"es"};
       },
       "final_target_language_mismatch"},
      {"a target nobody asked for", OutputMode::Raw, [](ServerEvent& e, SessionContext&) { e.target_language = "fr"; },
       "final_target_language_mismatch"},
      {"short audio", OutputMode::Raw, [](ServerEvent& e, SessionContext&) { e.source_samples = 47999; },
       "final_source_length_mismatch"},
      {"upper-case result id", OutputMode::Raw,
       [](ServerEvent& e, SessionContext&) { e.result_id = "6F9619FF-8B86-4011-B42D-00C04FC964FF"; }, std::nullopt},
  };
  AsrLease permit;
  // Makes the accepted cases yield a receipt and a pending receipt.
  permit.recovery_v2 = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case. A leftover revision of 10, for example, would make later finals
    // with revision 9 fail as regressed.
    context.output.mode = c.mode;
    context.output.target_language.reset();
    context.transcript_revision.reset();
    context.finish_target->value.state = FinishTarget::Unset{};
    capture(48000, true);
    ServerEvent final = final_event("hello", "hello", false, std::string(output_mode::output_mode_name(c.mode)));
    c.change(final, context);
    std::optional<PendingResultReceipt> pending;
    auto result = context.complete_with_receipt(final, permit, pending);
    EXPECT_EQ(site(result), c.site);
    if (c.site) {
      EXPECT_EQ(failure::from_error(result.error(), VoiceFailure::Unknown), c.kind);
      // A rejected final must not leave a pending receipt behind, since there is no result to
      // save.
      EXPECT_FALSE(pending);
    } else {
      ASSERT_TRUE(result) << result.error().report();
      EXPECT_TRUE(result->receipt);
      EXPECT_TRUE(pending);
    }
  }
}

// The final is refused because cleaned is false in a cleanup mode, yet its raw text stays
// available through the feedback.
TEST_F(SessionContextTest, RawTextIsKeptWhenCleanupFails) {
  context.output.mode = OutputMode::SmartCleanup;
  capture(48000, true);
  std::optional<PendingResultReceipt> pending;
  auto result = context.complete_with_receipt(final_event("raw words", "raw words", false, "smart_cleanup"), {}, pending);
  ASSERT_FALSE(result);
  EXPECT_EQ(context.feedback.complete_raw(), "raw words");
}

TEST_F(SessionContextTest, CleanedFinalEmitsCompletedThenFinalAccepted) {
  context.output.mode = OutputMode::SmartCleanup;
  capture(48000, true);
  std::optional<PendingResultReceipt> pending;
  auto result = context.complete_with_receipt(final_event("Hello.", "hello", true, "smart_cleanup"), {}, pending);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->receipt);  // no receipts without recovery v2
  EXPECT_EQ(event_names(), (std::vector<std::string>{"Completed:Hello.", "FinalAccepted"}));

  context.cancellation->cancel();
  context.emit(event::Processing{});
  EXPECT_TRUE(event_names().empty());
}

TEST_F(SessionContextTest, ReceiptsConfirmOnlyTheirResult) {
  // Two well-formed but different ids are refused when the pair is created, before anything can
  // wait on it.
  EXPECT_EQ(result_receipt(kContextTask, "00000000-0000-4000-8000-000000000000").error().message(), kResultIdentityMismatch);
  auto body = []() -> rt::Task<void> {
    auto pair = result_receipt(kContextTask, kContextTask);
    EXPECT_TRUE(pair);
    auto waiting = rt::spawn(std::move(pair->second).await_message());
    // Braces and upper case do not matter, because the ids are compared as UUIDs and not as
    // strings.
    EXPECT_TRUE(std::move(pair->first).confirm_saved("{6F9619FF-8B86-4011-B42D-00C04FC964FF}"));
    EXPECT_TRUE(*co_await waiting.join());

    auto other = result_receipt(kContextTask, kContextTask);
    auto refused = rt::spawn(std::move(other->second).await_message());
    // A wrong id uses up the confirming half, so the waiting task ends with false instead of
    // hanging.
    EXPECT_FALSE(std::move(other->first).confirm_saved("not-a-uuid"));
    EXPECT_FALSE(*co_await refused.join());
  };
  run(body());

  auto late = result_receipt(kContextTask, kContextTask);
  { auto gave_up = std::move(late->second); }
  // With the waiting half destroyed, even the right id confirms nothing, and the caller learns it
  // from the false.
  EXPECT_FALSE(std::move(late->first).confirm_saved(kContextTask));
}

}  // namespace
}  // namespace parlino::asr::parlino
