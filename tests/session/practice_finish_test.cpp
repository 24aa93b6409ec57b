// The finish of an onboarding practice recording: the capture stop, the wait that serves input while
// the speech result and the audio save are awaited, and the result the practice page sees.
#include "session/finish_fixture.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::FinishTest;
namespace oa = onboarding::action;
using onboarding::PracticeKind;
using onboarding::PracticePhase;

// Takes the id from the descriptor lookup, so the expected page entries pin the failure kind and
// the stage and not the literal text of an id.
std::string message_id(VoiceFailure kind, std::string_view stage) {
  return failure::message_descriptor(kind, stage).id();
}

// Splits a practice into record, stop_practice and deliver, so a test can inspect or disturb the
// finish while it waits. After practice() they have to run in that order: record sets the id and
// the page mark that the later helpers read, and stop_practice sets the handle the tests check.
class PracticeFinishTest : public FinishTest {
 protected:
  // Replaces the whole target: emplace drops the old one first, so a field that a test changed,
  // such as the view, is back at its default. Run "run-1" and window 9 are the values that the
  // tests' actions, focus events and page entries are matched against.
  void practice(PracticeKind kind) {
    std::lock_guard lock(onboarding->m);
    onboarding->target.emplace();
    onboarding->target->run_id = "run-1";
    onboarding->target->window_identity = 9;
    onboarding->target->kind = kind;
    onboarding->target->phase = PracticePhase::Practice;
    if (kind == PracticeKind::Translation) onboarding->target->target_language = "de";
  }
  // Returns a copy made under the lock, so the caller can compare it or send it without holding
  // the mutex.
  onboarding::PracticeTarget target() {
    std::lock_guard lock(onboarding->m);
    return *onboarding->target;
  }
  // Starts a practice recording of the current target and feeds it `samples` samples of `value`.
  void record(std::size_t samples, std::int16_t value = 1000) {
    // The first recording builds the controller and later ones reuse it, so a loop of cases runs
    // against one controller and one growing journal.
    if (!c) build();
    await([t = target()](SessionController& controller) {
      return controller.handle_onboarding_action(oa::StartPractice{t});
    });
    ASSERT_TRUE(c->active());
    id = c->active()->recording_id;
    // With zero samples nothing is fed at all, which is how the no-audio case is made; samples of
    // value 0 are a different case.
    if (samples) feed(samples, value);
    // Advancing by zero gives pending tasks a turn without moving the test clock.
    run(rt::advance(0s));
    // Taken after the start has published its own entries, so page() begins with what the stop
    // causes.
    page_before = onboarding->published().size();
  }
  // Stops the recording; the finish runs until it waits.
  void stop_practice() {
    // Spawned and not awaited, because the finish may need a speech result that the test delivers
    // only later. The first argument is the stop reason that turns up in the metrics.
    finish = runtime->spawn(c->finish_active("onboarding_button", false));
    run(rt::advance(0s));
  }
  // Sends the final result for the current recording. With cleaned false a dictation still goes
  // through the cleanup; with true its text is used as it stands.
  void deliver(std::string text, bool cleaned) {
    asr->deliver(id, final_text(std::move(text), cleaned));
    run(rt::advance(0s));
  }
  // What the page saw since the stop.
  std::vector<std::string> page() {
    // The published list grows over the whole test, so the entries before the mark are cut off.
    auto all = onboarding->published();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(page_before), all.end());
  }
  // Needs at least one bar entry in the journal, since back() on an empty vector is undefined. The
  // entry is returned by value because the vector it comes from is a temporary.
  std::string last_bar() { return journal->with_prefix("bar.").back(); }
  // Looks up the cancellation by recording id; at() throws if no recognition was registered for
  // it.
  bool speech_cancelled() {
    std::lock_guard lock(asr->m);
    return asr->cancellations.at(id)->is_cancelled();
  }
  // Takes the page's own keyboard route; the engine's events come in through the keyboard script
  // instead.
  void send_page_key(keyboard::KeyboardEvent event) {
    ui_keyboard->send(std::move(event));
    run(rt::advance(0s));
  }

  rt::JoinHandle<void> finish;
  // Number of page entries published before the stop, the offset page() starts from.
  std::size_t page_before = 0;
};

TEST_F(PracticeFinishTest, TheWaitMinimumFollowsTheAudioUnlessTheRecordingSetsItsOwn) {
  struct Case {
    std::size_t samples;
    // The minimum a recording brings along. When set it replaces the computed one, even below the
    // usual floor: 10 s of audio with 40 s of its own gives 40 s, not 170 s.
    std::optional<rt::Clock::duration> own;
    rt::Clock::duration minimum;
  };
  // At 16000 samples a second the computed cases fit 150 s plus twice the audio length, rounded up
  // to a whole second, and at least 165 s. 160000 samples are 10 s and give 170 s; 120000 are 7.5
  // s and land exactly on 165 s; one sample more rounds up to 166 s; 131200 are 8.2 s, so 166.4 s
  // becomes 167 s.
  const Case cases[] = {
      {160000, std::nullopt, 170s}, {32000, std::nullopt, 165s}, {0, std::nullopt, 165s},
      {120000, std::nullopt, 165s}, {120001, std::nullopt, 166s}, {131200, std::nullopt, 167s},
      {160000, 40s, 40s},
  };
  for (const auto& k : cases)
    EXPECT_EQ(practice_wait_minimum(k.samples, k.own), k.minimum) << k.samples;
}

TEST_F(PracticeFinishTest, ASpeechResultThatNeverArrivesEndsTheWaitAtItsMinimum) {
  practice(PracticeKind::Dictation);
  // One length above the floor of the minimum and one held at it: 10 s gives 170 s, 2 s gives 165
  // s.
  for (auto [seconds, minimum] : {std::pair{10, 170s}, std::pair{2, 165s}}) {
    SCOPED_TRACE(seconds);
    record(static_cast<std::size_t>(seconds) * 16000);
    // Read after the recording, so the time spent recording does not count towards the wait.
    const auto stopped = rt::Clock::now();
    stop_practice();
    // Stops 200 ms short of the minimum; the 300 ms below then end 100 ms past it. The timeout is
    // thus pinned to a narrow window: for 165 s, between 164.8 s and 165.1 s.
    run(rt::advance(minimum - 200ms));
    EXPECT_FALSE(finish.is_finished());
    EXPECT_EQ(page(), std::vector<std::string>{"run-1 processing"});
    run(rt::advance(300ms));
    ASSERT_TRUE(finish.is_finished());
    EXPECT_GE(rt::Clock::now() - stopped, minimum);
    EXPECT_EQ(page(), (std::vector<std::string>{"run-1 processing",
                                                "run-1 failed " + message_id(VoiceFailure::Timeout, "recognize")}));
  }
}

TEST_F(PracticeFinishTest, ADictationPracticeIsCleanedSavedAndPublishedWithSuccess) {
  practice(PracticeKind::Dictation);
  record(16000);
  stop_practice();
  // The practice stays known as the finishing one during the wait, and is given up once the result
  // is out.
  EXPECT_EQ(c->finishing_practice_target(), target());
  EXPECT_TRUE(onboarding->is_busy());
  EXPECT_TRUE(journal->contains("bar.processing_view 1 none"));
  // The save shows up before any speech result is delivered, so it does not depend on the text.
  EXPECT_TRUE(journal->contains("db.save_audio " + id + " Parlino onboarding"));
  EXPECT_FALSE(finish.is_finished());

  deliver("hello there", false);
  ASSERT_TRUE(finish.is_finished());
  // The cleanup double answers in upper case when no outcome is set, so capitals prove that the
  // cleaned text, not the spoken one, reached the page.
  EXPECT_EQ(page(), (std::vector<std::string>{"run-1 processing", "run-1 completed text=HELLO THERE"}));
  EXPECT_EQ(journal->with_prefix("cleanup.request"), std::vector<std::string>{"cleanup.request hello there smart_cleanup"});
  EXPECT_TRUE(journal->contains("db.finalize " + id + " Parlino onboarding onboarding completed"));
  EXPECT_FALSE(journal->with_prefix("stats.complete voice " + id).empty());
  EXPECT_EQ(last_bar(), "bar.show_success");
  EXPECT_EQ(metrics->label_value("outcome"), "onboarding");
  EXPECT_EQ(metrics->label_value("audio_save_status"), "saved");
  EXPECT_EQ(metrics->label_value("stop_reason"), "onboarding_button");
  EXPECT_FALSE(c->finishing_practice_target());
  // The busy mark is raised once and lowered once; a mark left raised would keep the onboarding
  // busy after the practice.
  EXPECT_EQ(onboarding->busy_marks(), (std::vector<bool>{true, false}));
}

struct ResultCase {
  std::string_view name;
  std::size_t samples;
  std::int16_t value;
  std::optional<std::pair<std::string, bool>> final_text;  // text, cleaned by the service
  // None leaves the cleanup double at its default answer, while an empty string is a real answer
  // that removes all the text.
  std::optional<std::string> cleanup_answer;
  bool audio_save_fails;
  std::string page;  // the last publication
  std::string bar;
  std::optional<std::string> finalized;  // delivery method and status of the row, none: no row
  bool cleanup_requested;
};

TEST_F(PracticeFinishTest, TheResultDecidesWhatThePageAndTheVoiceBarShow) {
  const auto failed = [](VoiceFailure kind, std::string_view stage) {
    return "run-1 failed " + message_id(kind, stage);
  };
  // The two blank finals differ only in loudness: 1000 counts as speech that was not understood,
  // 32 as silent audio. The first two cases deliver no final, so the audio alone decides them. An
  // audio save that fails still completes the practice and only adds its message to the page
  // entry, as a cleanup that falls back does.
  const ResultCase cases[] = {
      {"no samples", 0, 0, std::nullopt, std::nullopt, false, failed(VoiceFailure::NoAudio, "recognize"),
       "bar.show_error no_audio", "onboarding_error error", false},
      {"only zeros", 16000, 0, std::nullopt, std::nullopt, false, failed(VoiceFailure::SilentAudio, "recognize"),
       "bar.show_error silent_audio", "onboarding_error error", false},
      {"blank final, loud", 16000, 1000, std::pair{" ", false}, std::nullopt, false,
       failed(VoiceFailure::NoSpeech, "recognize"), "bar.show_error no_speech", "onboarding_error error", false},
      {"blank final, quiet", 16000, 32, std::pair{" ", false}, std::nullopt, false,
       failed(VoiceFailure::SilentAudio, "recognize"), "bar.show_error silent_audio", "onboarding_error error", false},
      {"cleaned by the service", 16000, 1000, std::pair{"Done.", true}, std::nullopt, false, "run-1 completed text=Done.",
       "bar.show_success", "onboarding completed", false},
      {"cleanup falls back", 16000, 1000, std::pair{"as said", false}, std::string("as said"), false,
       "run-1 completed text=as said " + message_id(VoiceFailure::CleanupFailed, "clean"), "bar.show_success",
       "onboarding completed", true},
      {"cleanup empties it", 16000, 1000, std::pair{"um", false}, std::string(), false,
       failed(VoiceFailure::CleanupEmpty, "clean"), "bar.show_error cleanup_empty", std::nullopt, true},
      {"audio save failed", 16000, 1000, std::pair{"Done.", true}, std::nullopt, true,
       "run-1 completed text=Done. " + message_id(VoiceFailure::AudioSaveFailed, "save"), "bar.show_success",
       "onboarding completed", false},
  };
  practice(PracticeKind::Dictation);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Both doubles are set anew for each case, so a failure or an answer from the case before does
    // not carry over.
    durability->fail_audio_save = k.audio_save_fails;
    smart_cleanup->outcome.reset();
    // A cleanup that answers with the text it was given fell back.
    if (k.cleanup_answer) {
      // "as said" is not empty, so it is marked as fallen back with CleanupFailed. The empty
      // answer carries no failure, so the CleanupEmpty on the page has to come from the finish
      // finding no text.
      const bool fell_back = !k.cleanup_answer->empty();
      smart_cleanup->outcome = smart_cleanup::SmartCleanupOutcome{
          *k.cleanup_answer, std::nullopt, fell_back,
          fell_back ? std::optional(VoiceFailure::CleanupFailed) : std::nullopt};
    }
    // The journal covers all cases, so this case's requests are counted as a difference.
    const auto cleanups = journal->with_prefix("cleanup.request").size();
    record(k.samples, k.value);
    stop_practice();
    // Where nothing is delivered, the finish has to be over already, with no time having passed on
    // the clock.
    if (k.final_text) deliver(k.final_text->first, k.final_text->second);
    ASSERT_TRUE(finish.is_finished());
    const auto seen = page();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "run-1 processing");
    EXPECT_EQ(seen[1], k.page);
    EXPECT_EQ(last_bar(), k.bar);
    // Filtering by the recording id leaves out the rows of earlier cases.
    const auto rows = journal->with_prefix("db.finalize " + id);
    if (k.finalized) {
      EXPECT_EQ(rows, std::vector<std::string>{"db.finalize " + id + " Parlino onboarding " + *k.finalized});
    } else {
      EXPECT_TRUE(rows.empty());
    }
    EXPECT_EQ(journal->with_prefix("cleanup.request").size() - cleanups, k.cleanup_requested ? 1u : 0u);
    // A recording without usable audio has its recognition cancelled instead of awaited.
    if (!k.final_text) { EXPECT_EQ(metrics->label_value("asr_status"), "cancelled"); }
  }
}

TEST_F(PracticeFinishTest, TheCleanedTextIsExpandedWithTheFrozenSnippetsOrKeptWithAWarning) {
  struct Case {
    const char* name;
    std::string replacement;
    std::string page;
    bool warned;
  };
  // Expansion works on the cleaned text, ignores case and takes whole words: in "SIGN WITH SIG"
  // the trigger "sig" replaces the last word and leaves SIGN alone. The replacement of 20000
  // characters breaks the limits, so the cleaned text is kept and the practice still completes.
  const Case cases[] = {
      {"expanded", "Best, Ada", "run-1 completed text=SIGN WITH Best, Ada", false},
      {"too large", std::string(20000, 'a'), "run-1 completed text=SIGN WITH SIG", true},
  };
  practice(PracticeKind::Dictation);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    durability->frozen_snippets = {{"00000000-0000-4000-8000-000000000001", "sig", k.replacement}};
    // A capture for each case, so the count below does not include a warning from the one before.
    log::Capture logs("warn");
    record(16000);
    stop_practice();
    deliver("sign with sig", false);
    ASSERT_TRUE(finish.is_finished());
    EXPECT_EQ(page().back(), k.page);
    const auto warnings = logs.with_message("snippet expansion exceeded its limits; original result retained");
    ASSERT_EQ(warnings.size(), k.warned ? 1u : 0u);
    if (k.warned) {
      EXPECT_EQ(warnings[0].level, log::Level::Warn);
      EXPECT_EQ(warnings[0].field("operation")->to_string(), "voice_snippets");
      // The warning carries the recording id, which ties it to the row of that recording.
      EXPECT_EQ(warnings[0].field("task_id")->to_string(), id);
    }
  }
}

TEST_F(PracticeFinishTest, ATranslationTheServiceDidNotDeliverFailsAtTheCleanStage) {
  practice(PracticeKind::Translation);
  record(16000);
  stop_practice();
  // Built by hand because deliver() has no way to set cleanup_expected.
  asr::AsrTranscript untranslated = final_text("guten tag", false);
  // Says that the service owed a processed text, while the transcript is marked as not cleaned.
  // The finish takes this as a failure of the clean stage and does not try a cleanup request of
  // its own.
  untranslated.cleanup_expected = true;
  asr->deliver(id, std::move(untranslated));
  run(rt::advance(0s));
  ASSERT_TRUE(finish.is_finished());
  EXPECT_EQ(page().back(), "run-1 failed " + message_id(VoiceFailure::CleanupFailed, "clean"));
  EXPECT_TRUE(journal->contains("db.failure " + id + " clean cleanup_failed"));
  EXPECT_TRUE(journal->with_prefix("cleanup.request").empty());
  EXPECT_EQ(last_bar(), "bar.show_error cleanup_failed");
  EXPECT_EQ(metrics->label_value("outcome"), "cleanup_failed");
}

TEST_F(PracticeFinishTest, ACancelledPracticeIsDismissedAndThePageSeesCancelledOnce) {
  struct Case {
    std::string_view name;
    std::function<void()> cancel;
  };
  practice(PracticeKind::Dictation);
  // Each case ends the wait by another route, yet all must leave the same trace: speech cancelled,
  // row dismissed, bar hidden and one cancelled entry.
  const Case cases[] = {
      {"escape on the page", [this] { send_page_key(keyboard::EscapePressed{kb_now()}); }},
      {"escape at the engine",
       [this] {
         keyboard->script->events->send(keyboard::EscapePressed{kb_now()});
         run(rt::advance(0s));
       }},
      {"voice-bar cancel",
       [this] {
         voice_bar->action_sender().send(voice_bar::action::Cancel{});
         run(rt::advance(0s));
       }},
      {"the run cancelled",
       [this] {
         onboarding_actions->send(oa::CancelPractice{"run-1"});
         run(rt::advance(0s));
       }},
      {"focus left the practice window", [this] { send_page_key(keyboard::WebViewPressCancelled{9}); }},
      {"the onboarding left the practice",
       [this] {
         {
           // No event announces this change, so the wait itself has to notice that the target has
           // moved on. The lock is held for the assignment only and is released before the tasks
           // run, as they may need it to read the target.
           std::lock_guard lock(onboarding->m);
           onboarding->target->view = "next";
         }
         run(rt::advance(0s));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A case may alter the target, as the last one does, so each starts from a new one.
    practice(PracticeKind::Dictation);
    record(16000);
    stop_practice();
    // One second is far below the 165 s minimum for this audio, so only the cancel can end the
    // wait.
    run(rt::advance(1s));
    k.cancel();
    run(rt::advance(100ms));
    ASSERT_TRUE(finish.is_finished());
    EXPECT_TRUE(speech_cancelled());
    EXPECT_EQ(page(), (std::vector<std::string>{"run-1 processing", "run-1 cancelled"}));
    EXPECT_EQ(journal->with_prefix("db.finalize " + id),
              std::vector<std::string>{"db.finalize " + id + " Parlino onboarding cancelled dismissed"});
    EXPECT_EQ(last_bar(), "bar.hide");
    EXPECT_EQ(metrics->label_value("outcome"), "cancelled");
    // A final that comes after the cancel changes nothing.
    asr->deliver(id, final_text("late", true));
    run(rt::advance(0s));
    EXPECT_EQ(page().size(), 2u);
  }
}

TEST_F(PracticeFinishTest, InputThatConcernsAnotherPracticeOrWindowLeavesTheWaitRunning) {
  practice(PracticeKind::Dictation);
  record(16000);
  stop_practice();
  onboarding_actions->send(oa::CancelPractice{"run-2"});
  // This names the right run, but its recording has already stopped, so the action has nothing
  // left to do.
  onboarding_actions->send(oa::StopPractice{"run-1"});
  send_page_key(keyboard::WebViewPressCancelled{5});
  auto [idle_tx, idle_rx] = rt::oneshot<bool>();
  auto idle = std::make_shared<rt::OneshotSender<bool>>(std::move(idle_tx));
  // The query is answered during the wait, and with false, since a finishing practice does not
  // count as idle.
  onboarding_actions->send(oa::IdleQuery{idle});
  onboarding_actions->send(oa::StartPractice{target()});
  assistant_actions->send(assistant::action::StartVoice{.run_id = 4});
  run(rt::advance(300ms));
  EXPECT_FALSE(finish.is_finished());
  EXPECT_FALSE(speech_cancelled());
  EXPECT_EQ(run(idle_rx.recv()), std::optional<bool>(false));
  // The failed entry belongs to the refused second start. It carries run-1 because that start used
  // the same target; the finishing recording is untouched and completes below.
  EXPECT_EQ(page(), (std::vector<std::string>{"run-1 processing", "run-1 failed native.session.previous_processing"}));
  EXPECT_EQ(assistant->calls().back(), "voice_error 4 native.session.previous_processing");

  deliver("Done.", true);
  ASSERT_TRUE(finish.is_finished());
  EXPECT_EQ(page().back(), "run-1 completed text=Done.");
}

TEST_F(PracticeFinishTest, SpeechEventsOfTheRecordingMoveTheProcessingView) {
  practice(PracticeKind::Translation);
  record(16000);
  stop_practice();
  const auto events = finisher->services().speech_events;
  const auto connection = locale::LocalizedMessage("native.session.connecting_recording_continues");
  // An event for another task has to be ignored: view 0 must not appear until the same notice
  // comes with this recording's id.
  events.send({"another-task", asr::parlino::event::ConnectionNotice{connection}});
  run(rt::advance(0s));
  EXPECT_FALSE(journal->contains("bar.processing_view 0 none"));
  events.send({id, asr::parlino::event::ConnectionNotice{connection}});
  run(rt::advance(0s));
  events.send({id, asr::parlino::event::Processing{}});
  run(rt::advance(0s));
  const auto bar = journal->with_prefix("bar.");
  ASSERT_GE(bar.size(), 3u);
  // Compares only the last three entries, since the start and the stop have written bar entries of
  // their own. The notice moves the view to 0 and shows its status; Processing moves it on to 3.
  EXPECT_EQ(std::vector<std::string>(bar.end() - 3, bar.end()),
            (std::vector<std::string>{"bar.processing_view 0 none", "bar.connection_status " + connection.id(),
                                      "bar.processing_view 3 none"}));
  EXPECT_FALSE(finish.is_finished());
}

TEST_F(PracticeFinishTest, AnAssistantPracticeHandsTheQuestionToItsAssistantOrEndsCancelled) {
  onboarding->assistant = assistant;
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    practice(PracticeKind::Assistant);
    record(16000);
    ASSERT_TRUE(c->active()->is_assistant());
    // Read before the stop, while active() still holds the recording.
    const auto run_id = std::get<AssistantRun>(c->active()->destination).run_id;
    {
      std::lock_guard lock(assistant->m);
      // Listing the run as generating makes the assistant double accept the question; without it
      // the hand-over is refused.
      if (accepted) assistant->generating.insert(run_id);
    }
    stop_practice();
    deliver("What is this?", true);
    ASSERT_TRUE(finish.is_finished());
    EXPECT_TRUE(journal->contains("db.discard_capture " + id));
    // An assistant question is not kept as a dictation: the capture is discarded and neither audio
    // nor a finished row is stored, whether or not the question is accepted.
    EXPECT_TRUE(journal->with_prefix("db.save_audio " + id).empty());
    EXPECT_TRUE(journal->with_prefix("db.finalize " + id).empty());
    EXPECT_EQ(metrics->label_value("audio_save_status"), "skipped_assistant");
    if (accepted) {
      EXPECT_EQ(assistant->calls().back(), fmt::format("finish_voice {} What is this?", run_id));
      // After an accepted question the page gets no completed entry from the finish; only a
      // refusal is published, as cancelled.
      EXPECT_EQ(page(), std::vector<std::string>{"run-1 processing"});
      EXPECT_EQ(last_bar(), "bar.show_success");
    } else {
      EXPECT_EQ(assistant->calls().back(), fmt::format("finish_voice {} cancelled", run_id));
      EXPECT_EQ(page(), (std::vector<std::string>{"run-1 processing", "run-1 cancelled"}));
      EXPECT_EQ(metrics->label_value("outcome"), "cancelled");
      EXPECT_EQ(last_bar(), "bar.hide");
    }
  }
}

}  // namespace
}  // namespace parlino::session
