// What a recording start gathers beside its capture: the dictionary's hot terms, the start
// checkpoint, the metrics report and the capsule timing, and the audio copy of a translation.
#include <filesystem>
#include <fstream>
#include <map>

#include "session/controller_fixture.h"

#include "diagnostics/capsule_timing.h"
#include "history/output_settings.h"
#include "history/store_durability.h"
#include "productivity/snapshot.h"
#include "support/inert_neighbours.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::ControllerTest;

// Separates an empty list from no list. An empty `entries` array gives an empty vector, while a
// missing hot zone, an `entries` that is not an array or a snapshot that is not an object gives no
// value. Unusable entries are skipped one by one: of the five in the first case, the number, the
// object without a term and the bare string drop out and two terms remain.
TEST(HotTerms, AreTheStringTermsOfTheHotEntriesInOrder) {
  struct Case {
    std::string_view snapshot;
    std::optional<std::vector<std::string>> terms;
  };
  const Case cases[] = {
      {R"({"zones":{"hot":{"entries":[{"term":"Parlino"},{"term":5},{"note":"x"},"loose",{"term":"Kubernetes"}]}}})",
       std::vector<std::string>{"Parlino", "Kubernetes"}},
      {R"({"zones":{"hot":{"entries":[]}}})", std::vector<std::string>{}},
      {R"({"zones":{"hot":{"entries":{"term":"x"}}}})", std::nullopt},
      {R"({"zones":{"cold":{}}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(dictionary::hot_terms(nlohmann::json::parse(k.snapshot)), k.terms) << k.snapshot;
}

// Adds a key press and a cancel that settle before they return, so a test can run several
// recordings one after another on the same controller and check state in between.
class StartTest : public ControllerTest {
 protected:
  void voice_down() {
    await([](SessionController& controller) {
      return controller.handle_keyboard_event(keyboard::VoiceDown{to_keyboard(rt::Clock::now())}, "ui_channel");
    });
  }
  // The cancel's audio save runs on the blocking pool; the metrics report when it ends.
  void cancel() {
    on([](SessionController& controller) {
      controller.cancel_active_session("user_cancel");
      return 0;
    });
    run(rt::advance(0s));
  }
};

// Takes three paths through one controller, a cancelled key-press recording, a cancelled tap
// recording and a start that fails at the microphone, because together they reach the nine store
// calls listed at the end.
TEST_F(StartTest, TheStartATapsRowsTheFailureAndTheCancelReachTheStoreOnlyOffTheControllersTask) {
  build();
  // Watching begins after the build, so calls made while the controller is constructed are not
  // part of the comparison.
  watch_store_threads();
  voice_down();
  ASSERT_TRUE(c->active());
  cancel();
  // A warm-up writes its rows and spool when its tap is confirmed.
  tap(1);
  ASSERT_TRUE(c->active());
  ASSERT_EQ(c->active()->capture_state, CaptureState::Live);
  cancel();
  // A start that fails after its attempt closes that row.
  on([](SessionController& controller) {
    // The prepared audio must go as well as the device, or the start could use the microphone it
    // already has and would not fail.
    SessionControllerTestApi(controller).audio().reset();
    return 0;
  });
  host->remove_device("mic-1");
  voice_down();
  ASSERT_FALSE(c->active());
  // The value is false for a call made off the controller's task. Whole maps are compared, so the
  // test fails not only on a call made in the wrong place but also when a listed call is missing
  // or a new one appears. A new store call on these paths needs an entry here.
  const std::map<std::string, bool> expected{{"begin_capture_recovery", false},
                                             {"finalize_session", false},
                                             {"persist_recording_productivity", false},
                                             {"productivity_snapshot", false},
                                             {"register_voice_task", false},
                                             {"save_audio_session_for_owner", false},
                                             {"save_recording_selection", false},
                                             {"set_session_failure", false},
                                             {"set_voice_duration", false}};
  EXPECT_EQ(store_threads(), expected);
}

// Follows one controller through three recordings: without a dictionary client, with a cached
// list, and after a change has emptied the cache. The first and last carry no value, which is
// different from an empty list.
TEST_F(StartTest, ARecordingKeepsTheHotTermsCachedForItsAccountRevision) {
  auto dictionary = std::make_shared<dictionary::DictionaryClient>(manager, *session, "parlino");
  // Two terms in reverse alphabetical order reach the recording in the service's order.
  const auto zones = nlohmann::json::parse(
      R"({"zones":{"hot":{"count":2,"entries":[{"term":"Zurich"},{"term":"Parlino"}]}}})");
  build();
  voice_down();
  ASSERT_TRUE(c->active());
  EXPECT_EQ(c->active()->hot_terms, std::nullopt) << "no dictionary client yet";
  cancel();

  on([dictionary](SessionController& controller) {
    controller.set_dictionary(dictionary);
    return 0;
  });
  // The snapshot is filed under the current account revision and the dictionary's present epoch,
  // so it counts as belonging to this account and to the latest state.
  dictionary->cache_hot_snapshot(revision, dictionary->snapshot_epoch(), rt::Clock::now(), zones);
  // The cached list must still be usable 29 s after it was stored.
  run(rt::advance(29s));
  voice_down();
  ASSERT_TRUE(c->active());
  EXPECT_EQ(c->active()->hot_terms, (std::vector<std::string>{"Zurich", "Parlino"}));
  cancel();

  // A change in flight empties the cache: the next recording goes without a list.
  { auto change = dictionary->begin_mutation(); }
  // The change object was destroyed at the end of its block, so no change is open any more. The
  // list is still gone, which shows that the cache is not refilled merely because the change
  // ended.
  voice_down();
  ASSERT_TRUE(c->active());
  EXPECT_EQ(c->active()->hot_terms, std::nullopt);
  cancel();
}

TEST_F(StartTest, ADictationStoresTheToolkitFrozenAtItsStartOnItsOwnerRow) {
  // Set before build() so that the controller writes to the real store, which the query at the end
  // reads back. The inert one is what it is built over.
  durable = history::store_durability(*store, parlino::test::inert_durability());
  const auto identity = session->statistics_cached_identity();
  ASSERT_TRUE(identity) << identity.error().report();
  // The cached toolkit is stored under the same identity that the session reports. With another
  // account in the row the recording would not find it.
  const std::string account = identity->identity;
  productivity::CloudSnapshot toolkit;
  toolkit.settings.message_style = productivity::MessageStyle::Casual;
  toolkit.snippets.push_back(productivity::Snippet{"6f1c1f9e-4a8e-4f55-9a43-1c1bd1c0e001", "", "my sig", "Best, Ada",
                                                   true, 1, "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"});
  {
    // Written through a connection of its own that is closed with this block, before the
    // controller is built and starts to use the store.
    auto connection = store->connect().value();
    auto insert = connection.prepare("INSERT INTO productivity_cache(account,snapshot_json) VALUES(?1,?2)").value();
    ASSERT_TRUE(insert.bind_all(account, productivity::write_snapshot(toolkit)));
    ASSERT_TRUE(insert.run());
  }
  build();
  voice_down();
  ASSERT_TRUE(c->active());
  const auto& frozen = c->active()->frozen_productivity;
  ASSERT_TRUE(frozen);
  // The frozen rule keeps three parts of the snippet: its id, the phrase and the replacement. The
  // flag, the number and the two times of the cached entry are not carried over.
  EXPECT_EQ(frozen->snippets, (std::vector<productivity::SnippetRule>{
                                  {"6f1c1f9e-4a8e-4f55-9a43-1c1bd1c0e001", "my sig", "Best, Ada"}}));
  EXPECT_EQ(c->active()->selection.cleanup_profile, frozen->cleanup_profile);
  // Read while the recording is still active, so the row must have been written at the start and
  // not when the recording ends.
  auto connection = store->connect().value();
  auto row = connection.prepare("SELECT productivity_snapshot_json FROM recording_owners WHERE session_id=?1").value();
  ASSERT_TRUE(row.bind_all(c->active()->recording_id));
  ASSERT_TRUE(row.step().value());
  // Compares the stored text with the in-memory toolkit written in the same form, so what a later
  // reader loads is what this recording is using.
  EXPECT_EQ(row.text(0).value(), productivity::write_frozen(*frozen));
  cancel();
}

TEST_F(StartTest, TheStartTimesItsCapsuleStagesAndReportsItsMetricsOnceWhenItsWorkEnds) {
  build();
  // Opened after the build, so the stages collected below come from this start.
  log::Capture capture;
  voice_down();
  ASSERT_TRUE(c->active());
  const std::string id = c->active()->recording_id;
  EXPECT_EQ(metrics->label_value("checkpoint_status"), "disabled");
  EXPECT_EQ(metrics->counter("checkpoint_durable"), 0u);
  std::vector<std::string> stages;
  for (const auto& e : capture.with_message("capsule stage")) {
    EXPECT_EQ(e.field("task_id")->to_string(), id);
    stages.push_back(e.field("stage")->to_string());
  }
  // The order is part of the check: the key press is timed first, then the capsule being shown,
  // then the recording's start.
  EXPECT_EQ(stages, (std::vector<std::string>{"hotkey_press", "capsule_shown", "recording_start"}));
  // No report while the recording is active. The cancel brings the count to 1, and the failed
  // start further down to 2, since the counter runs on through the test.
  EXPECT_EQ(metrics->reports(), 0u);
  cancel();
  EXPECT_EQ(metrics->reports(), 1u);
  EXPECT_TRUE(metrics->has_mark(diagnostics::Milestone::SessionEnd));

  // A start that fails at the microphone reports what it reached.
  on([](SessionController& controller) {
    SessionControllerTestApi(controller).audio().reset();
    return 0;
  });
  host->remove_device("mic-1");
  voice_down();
  EXPECT_FALSE(c->active());
  EXPECT_EQ(metrics->reports(), 2u);
  // Even a start that never became a recording sends a report, naming the outcome and the place
  // where it stopped.
  EXPECT_EQ(metrics->label_value("outcome"), "start_failed");
  EXPECT_EQ(metrics->label_value("error_site"), "microphone_prepare");
}

// Shows the three rules of a timing. The second end_action is dropped, so the first source,
// shortcut_down, becomes the stop reason. The second summarize() writes nothing. A stage added
// after the summary is neither logged nor measured, so the stage count stays at 1.
TEST(CapsuleTiming, KeepsTheFirstOfEachStageAndSummarisesOnce) {
  log::Capture capture;
  auto timing = diagnostics::CapsuleTiming::begin("session-a", rt::Clock::now());
  timing.stage_with_source("end_action", "shortcut_down");
  timing.stage_with_source("end_action", "quick_dock");
  EXPECT_EQ(capture.with_message("capsule stage").size(), 1u);
  ASSERT_TRUE(diagnostics::CapsuleTiming::try_current());
  timing.summarize();
  timing.summarize();
  timing.stage_with_source("paste_sent", std::nullopt);
  auto summaries = capture.with_message("capsule timing summary");
  // The log is filtered by task id because a timing begun by another test in the same process may
  // also write a summary into this capture.
  std::erase_if(summaries, [](const log::Event& e) { return e.field("task_id")->to_string() != "session-a"; });
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].field("stop_reason")->to_string(), "shortcut_down");
  EXPECT_TRUE(summaries[0].field("end_action_ms"));
  EXPECT_FALSE(summaries[0].field("paste_sent_ms"));
  EXPECT_EQ(capture.with_message("capsule stage").size(), 1u);
  EXPECT_FALSE(diagnostics::CapsuleTiming::try_current()) << "a summarised timing stops being current";
}

// The delayed summary is a task of the runtime, so the runtime's shutdown ends it: no thread of
// its own can outlive the process's main.
TEST(CapsuleTiming, TheDelayedSummaryIsATaskOfTheRuntime) {
  // Counts the process's threads by name from the Linux task directory. The kernel keeps at most
  // 15 characters of a thread name, and `capsule-summary` has exactly 15, so the comparison is not
  // defeated by truncation.
  auto summary_threads = [] {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "capsule-summary" ? 1 : 0;
    }
    return n;
  };
  rt::Runtime runtime({.start_paused = true});
  // The runtime has to be current before the timing is scheduled, as the delayed summary needs one
  // to run on.
  rt::CurrentRuntime current(runtime);
  log::Capture capture;
  auto timing = diagnostics::CapsuleTiming::begin("session-b", rt::Clock::now());
  timing.schedule_summarize(diagnostics::kCapsuleSummaryDelay);
  // Checked while the summary is still waiting, the period in which a thread made for the delay
  // would exist.
  EXPECT_EQ(summary_threads(), 0u);
  // One millisecond beyond the delay, so the summary falls due before this sleep ends and has had
  // its turn when the log is read.
  runtime.block_on(rt::sleep(diagnostics::kCapsuleSummaryDelay + std::chrono::milliseconds(1)));
  auto summaries = capture.with_message("capsule timing summary");
  std::erase_if(summaries, [](const log::Event& e) { return e.field("task_id")->to_string() != "session-b"; });
  EXPECT_EQ(summaries.size(), 1u);
}

// Changes the target language from German to French between start and stop. The audio sent so far
// was meant for the old target, so it has to be kept and played again into a new speech task.
TEST_F(StartTest, ATranslationKeepsItsAudioAndRestartsWithItWhenTheTargetChangesAtTheStop) {
  {
    // Stored before the controller is built, so the recording starts with German. The second
    // write, made while the recording runs, is noticed only when the target is read again at the
    // stop.
    auto connection = store->connect().value();
    ASSERT_TRUE(history::output_settings::update(connection, {{"target_language", "de"}}));
  }
  build();
  await([](SessionController& controller) {
    return controller.handle_keyboard_event(keyboard::QuickDockClick{1, to_keyboard(rt::Clock::now())}, "ui_channel");
  });
  ASSERT_TRUE(c->active());
  // The tee holds the recording's own copy of its audio. Without it there would be nothing to
  // replay after the restart.
  ASSERT_TRUE(c->active()->tee);
  const std::string id = c->active()->recording_id;
  feed(1600);
  run(rt::advance(0s));
  {
    auto connection = store->connect().value();
    ASSERT_TRUE(history::output_settings::update(connection, {{"target_language", "fr"}}));
  }
  log::Capture capture;
  Result<void> applied;
  await([&applied](SessionController& controller) -> rt::Task<void> {
    applied = co_await controller.apply_final_translation_target();
  });
  ASSERT_TRUE(applied) << applied.error().report();
  // Both starts are logged under the recording's id, while speech_task_id has moved to a new
  // value. That tells events of the restarted speech task from those of the first.
  EXPECT_EQ(journal->with_prefix("asr.start " + id).size(), 2u);
  EXPECT_TRUE(journal->contains("db.retarget " + id + " translation_shortcut")) << "the stored selection follows";
  EXPECT_EQ(c->active()->selection.target_language, "fr");
  EXPECT_NE(c->active()->speech_task_id, id);
  auto restarted = capture.with_message("translation target read again at stop; ASR restarted before finish");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0].field("replayed_samples")->to_string(), "1600");
  EXPECT_EQ(restarted[0].field("started_target_language")->to_string(), "de");
  // Held to the end of the test, because the receivers are looked up in the fake's map several
  // times from here on.
  std::lock_guard lock(asr->m);
  auto replay = asr->audio.at(id)->try_recv();
  ASSERT_TRUE(replay);
  // A first-sample marker may precede the audio, so one is stepped over if present. The event
  // after it must carry all 1,600 samples fed before the change, in one piece.
  if (std::holds_alternative<audio::FirstSample>(*replay)) replay = asr->audio.at(id)->try_recv();
  ASSERT_TRUE(replay && std::holds_alternative<audio::Pcm>(*replay));
  EXPECT_EQ(std::get<audio::Pcm>(*replay).samples.size(), 1600u);
}

}  // namespace
}  // namespace parlino::session
