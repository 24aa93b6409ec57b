// Whole dictations through the application on the simulated platform against the development
// service on loopback: the shortcut, the microphone, the speech session, smart cleanup and history.
#include <filesystem>
#include <iostream>

#include <fmt/ranges.h>

#include "support/process.h"

#include "e2e/sim_app.h"
#include "history/entries.h"
#include "voice_bar/capsule.h"
#include "voice_bar/window_state.h"

namespace parlino::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kText = "hello from the speech service";

class DictationTest : public SimAppTest {
 protected:
  DictationTest() {
    env.set("PARLINO_CONFIG", (fs::path(PARLINO_TEST_SOURCE_DIR) / "config" / "development.toml").string());
  }

  // A dictation that went through: pasted into the focused field and committed once with the
  // service's transcript (the default writing profile does not clean), its audio kept.
  void expect_completed(const std::optional<HistoryRow>& row, std::size_t samples) {
    ASSERT_TRUE(row) << "no finished dictation in history: " << history().size() << " rows";
    EXPECT_TRUE(eventually([&] { return !target.field_utf8().empty(); }, 10s)) << "nothing was pasted";
    EXPECT_EQ(target.field_utf8(), kText);
    EXPECT_EQ(target.pastes.load(), 1);
    EXPECT_EQ(row->status, "completed");
    EXPECT_EQ(row->raw_text, kText);
    EXPECT_EQ(row->clean_text, kText);
    EXPECT_EQ(row->commits, 1);
    const fs::path wav = row->audio_path;
    EXPECT_TRUE(fs::exists(wav)) << wav;
    EXPECT_EQ(wav.parent_path(), fs::canonical(store->recordings_dir()));
    EXPECT_EQ(fs::file_size(wav), 44 + 2 * samples);
  }

  void expect_silence_kept_with_its_reason(double seconds);

  // Signs in, starts the application and dictates 1.5 s hands-free: tap, speak, tap.
  void dictate_hands_free() {
    sign_in();
    launch();
    const auto pcm = tone(1.5);
    tap();
    speak(pcm);
    tap(400ms);
    expect_completed(finished_row(), pcm.size());
  }
};

TEST_F(DictationTest, AHeldShortcutRecordsUntilTheNextPress) {
  sign_in();
  launch();
  const auto pcm = tone(1.0);
  shortcut(true);
  speak(pcm);
  shortcut(false);
  tap(400ms);
  expect_completed(finished_row(), pcm.size());
}

TEST_F(DictationTest, HandsFreeRecordsBetweenTwoTaps) { dictate_hands_free(); }

// The second of two dictations in a row lands after the first one's text, set apart by a space.
TEST_F(DictationTest, TwoDictationsInARowAreSetApartByASpace) {
  dictate_hands_free();
  const auto pcm = tone(1.5);
  tap();
  speak(pcm);
  tap(400ms);
  const std::string both = std::string(kText) + " " + std::string(kText);
  EXPECT_TRUE(eventually([&] { return target.pastes.load() == 2; }, 20s)) << target.pastes.load() << " pastes";
  EXPECT_EQ(target.field_utf8(), both);
  // History keeps the dictation's own text.
  const auto rows = history();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.clean_text, kText);
}

// A recording without speech is kept in History with the reason it failed, and pastes nothing.
void DictationTest::expect_silence_kept_with_its_reason(double seconds) {
  sign_in();
  launch();
  tap();
  speak(std::vector<std::int16_t>(static_cast<std::size_t>(16000 * seconds)));
  tap(400ms);
  std::vector<HistoryRow> rows;
  ASSERT_TRUE(eventually([&] {
    rows = history();
    return rows.size() == 1 && rows[0].status != "processing" && !rows[0].error_code.empty();
  }, 20s)) << rows.size() << " rows";
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[0].error_code, "silent_audio");
  EXPECT_EQ(rows[0].error_message,
            "The recording is nearly silent. Check the mute switch and input volume, then record again.");
  EXPECT_EQ(target.pastes.load(), 0);
}

TEST_F(DictationTest, ASilentRecordingIsKeptWithItsReason) { expect_silence_kept_with_its_reason(2.0); }
// Under 1.5 s the capsule shows no card, but History keeps the row and its reason.
TEST_F(DictationTest, AShortSilentRecordingIsKeptWithItsReason) { expect_silence_kept_with_its_reason(1.0); }

TEST_F(DictationTest, AnUnreadableCachedToolkitLeavesTheDictationWithoutOne) {
  // Valid JSON, so SQLite reads it, but no snapshot: the freeze fails and is never repaired.
  constexpr std::string_view kCorrupt = R"({"revision":1,"settings":{}})";
  {
    const auto early = open_store();
    auto connection = early.connect().value();
    auto insert = connection.prepare("INSERT INTO productivity_cache(account,snapshot_json) VALUES(?1,?2)").value();
    ASSERT_TRUE(insert.bind_all(account_identity(), kCorrupt) && insert.run());
  }
  parlino::log::Capture warnings("warn");
  dictate_hands_free();
  EXPECT_EQ(warnings.with_message("recording starts without a frozen writing toolkit").size(), 1u);
  auto connection = store->connect().value();
  auto rows = connection
                  .prepare("SELECT (SELECT snapshot_json FROM productivity_cache WHERE account=?1), "
                           "(SELECT count(*) FROM recording_owners WHERE productivity_snapshot_json IS NOT NULL)")
                  .value();
  ASSERT_TRUE(rows.bind_all(account_identity()) && rows.step().value_or(false));
  EXPECT_EQ(rows.text(0).value(), kCorrupt);
  EXPECT_EQ(rows.int64(1).value(), 0);
}

TEST_F(DictationTest, ASpeechConnectionCutMidAudioResumesToTheSameText) {
  test::SpeechScript cut;
  cut.close_after_frames = 4;
  service.speech().enqueue(cut);
  dictate_hands_free();
  EXPECT_GE(service.speech().connections().size(), 2u) << "the cut connection was replaced";
}

TEST_F(DictationTest, ThePermitServiceAnsweringUnavailableIsRetried) {
  service.refuse_permits = 2;
  dictate_hands_free();
  EXPECT_EQ(service.permits_refused.load(), 2);
}

// The account service is down when the application starts: a press shows the failure card instead
// of going silently dead, and once the service is back the next press records.
TEST_F(DictationTest, APressWhileTheServiceIsDownShowsTheFailureCardAndTheNextRecordsOnceItIsBack) {
  const auto frames = [this] {
    std::string out;
    for (const auto& e : headless->events())
      if (e.event == voice_bar::kFrameEvent && e.target == voice_bar::kWindowLabel) out += e.payload.dump() + "\n";
    return out;
  };
  service.down = true;
  sign_in();
  launch();
  tap();
  ASSERT_TRUE(pumping_until([&] { return frames().find("connection_failed") != std::string::npos; }))
      << "no failure card:\n" << frames();

  service.down = false;
  const auto pcm = tone(1.0);
  tap();
  speak_pumping(pcm);
  tap(400ms);
  std::vector<HistoryRow> rows;
  ASSERT_TRUE(pumping_until([&] {
    rows = history();
    return !rows.empty() && rows.back().status == "completed";
  })) << rows.size() << (rows.empty() ? "" : " " + rows.back().status);
  EXPECT_EQ(rows.back().clean_text, kText);
  EXPECT_TRUE(pumping_until([&] { return target.pastes.load() == 1; })) << "the text was pasted";
}

TEST_F(DictationTest, EscapeTwiceDiscardsTheRecording) {
  sign_in();
  launch();
  tap();
  speak(tone(1.0));
  escape();
  escape();
  std::vector<HistoryRow> rows;
  ASSERT_TRUE(eventually([&] {
    rows = history();
    return rows.size() == 1 && rows[0].status != "processing";
  })) << rows.size();
  EXPECT_EQ(rows[0].status, "dismissed");
  EXPECT_EQ(rows[0].commits, 0);
  EXPECT_EQ(target.pastes.load(), 0);
}

// The first life of the application in the test below, run in a child process: a hands-free
// dictation whose audio has reached the recording's spool, then nothing until it is killed.
TEST_F(DictationTest, DISABLED_RecordsUntilKilled) {
  sign_in();
  launch();
  const auto pcm = tone(1.0);
  tap();
  speak(pcm);
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(store->recordings_dir()))
      if (entry.path().filename().string().starts_with(".capture-") && entry.file_size() == 2 * pcm.size()) return true;
    return false;
  })) << "the audio did not reach the spool";
  std::cout << "recording" << std::endl;
  std::string line;
  std::getline(std::cin, line);
}

TEST_F(DictationTest, AnApplicationKilledWhileRecordingRestoresTheRecordingOnceAtItsNextStart) {
  env.set(kServiceVariable, service.base_url()).set(kDataRootVariable, root.path().string());
  {
    testing::KillableChild first("/proc/self/exe", {"--gtest_filter=DictationTest.DISABLED_RecordsUntilKilled",
                                                    "--gtest_also_run_disabled_tests"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<std::string> line;
    while ((line = first.read_line(deadline)) && *line != "recording") {
    }
    ASSERT_EQ(line, "recording") << "the first run ended before recording";
    first.kill();
  }
  env.unset(kServiceVariable).unset(kDataRootVariable);
  sign_in();
  launch();
  std::vector<HistoryRow> rows;
  ASSERT_TRUE(eventually([&] {
    rows = history();
    return rows.size() == 1 && !rows[0].audio_path.empty();
  })) << rows.size() << " rows";
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[0].error_code, "interrupted");
  EXPECT_EQ(rows[0].commits, 0);
  EXPECT_EQ(target.pastes.load(), 0) << "a restored recording is not pasted";
  EXPECT_EQ(fs::file_size(rows[0].audio_path), 44 + 2 * tone(1.0).size());
  for (const auto& entry : fs::directory_iterator(store->recordings_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".capture-")) << entry.path();
  // Restored once: another start finds nothing left.
  EXPECT_EQ(store->recover_interrupted(account_identity()).value(), 0u);
  EXPECT_EQ(history().size(), 1u);
}

}  // namespace
}  // namespace parlino::e2e

namespace parlino::e2e {
namespace {

TEST_F(DictationTest, TheStatisticsViewCountsTheDictation) {
  dictate_hands_free();
  const auto row = finished_row();
  ASSERT_TRUE(row);
  // The finish counts the task; the view's forced sync uploads it and reads the new snapshot.
  nlohmann::json stats;
  ASSERT_TRUE(eventually([&] {
    const auto answer = invoke("ui_account_statistics", nlohmann::json::object());
    if (!answer.ok || !answer.value["data"].is_object()) return false;
    stats = answer.value;
    return stats["data"]["total_voice_count"] == 1;
  })) << stats.dump();
  EXPECT_EQ(stats["stale"], false);
  EXPECT_EQ(stats["account_id"], account_identity());
  EXPECT_EQ(stats["data"]["total_characters"], history::dictated_text_units(row->clean_text));
  EXPECT_GT(stats["data"]["total_duration_ms"].get<std::uint64_t>(), 0u);
}

TEST_F(DictationTest, FeedbackOnTheDictationUploadsItsRecording) {
  dictate_hands_free();
  const auto row = finished_row();
  ASSERT_TRUE(row);
  std::int64_t id = 0;
  {
    auto c = store->connect().value();
    auto q = c.prepare("SELECT id FROM history").value();
    ASSERT_TRUE(q.step().value());
    id = q.int64(0).value();
  }
  const nlohmann::json meta{{"client_feedback_id", "5b0c3c1e-7d2a-4f4e-9b61-0a8d2f6c1e55"},
                            {"problem_type", "asr_wrong"},
                            {"record_kind", "voice"},
                            {"include", {{"content", true}, {"audio", true}, {"diagnostics", false}}},
                            {"original_text", row->raw_text},
                            {"result_text", row->clean_text}};
  const auto answer = invoke("ui_submit_history_feedback", {{"meta", meta}, {"historyId", id}, {"audioHistoryId", id}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["ticket_no"], "FB-000001");
  EXPECT_EQ(answer.value["id"], "5b0c3c1e-7d2a-4f4e-9b61-0a8d2f6c1e55");
  const auto received = service.feedback().received();
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(received[0].parts.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(received[0].parts[0].data), meta);
  EXPECT_EQ(received[0].parts[1].file_name, "recording.wav");
  EXPECT_EQ(received[0].parts[1].data.size(), fs::file_size(row->audio_path));
}

}  // namespace
}  // namespace parlino::e2e

namespace parlino::e2e {
namespace {

// The capsule through one dictation with the shortcut held, then tapped to stop: the controller
// shows starting, recording, processing and the inserted transcript, and the page's frames go
// starting, recording, processing, success, hidden. A frame carries the bar's state when the main
// thread runs it, so a state that the next replaces before then never reaches the page: with the
// microphone already playing, "starting" lasts no longer than one turn of the main thread, and
// "processing" may be as short. The test waits for "recording" on the page before it lets go of the
// shortcut. The test thread is the shell's main thread, so it pumps throughout.
TEST_F(DictationTest, TheCapsuleGoesFromStartingToHiddenThroughOneDictation) {
  auto modes = [this] {
    std::vector<std::string> seen;
    for (const auto& e : headless->events()) {
      if (e.event != voice_bar::kFrameEvent || e.target != voice_bar::kWindowLabel) continue;
      auto mode = e.payload.value("mode", "");
      if (seen.empty() || seen.back() != mode) seen.push_back(std::move(mode));
    }
    return seen;
  };
  auto last_is = [&](std::string_view mode) {
    const auto seen = modes();
    return !seen.empty() && seen.back() == mode;
  };
  parlino::log::Capture log("info");
  auto bar_calls = [&] {
    std::vector<std::string> calls;
    for (const auto& e : log.events())
      if (e.message.starts_with("voice bar: ") && (calls.empty() || calls.back() != e.message))
        calls.push_back(e.message);
    return calls;
  };
  sign_in();
  launch();
  const auto pcm = tone(1.0);
  shortcut(true);
  ASSERT_TRUE(pumping_until([&]() -> bool { return last_is("recording"); })) << fmt::format("{}", fmt::join(modes(), ", "));
  shortcut(false);
  speak_pumping(pcm);
  tap(400ms);
  ASSERT_TRUE(pumping_until([&]() -> bool { return last_is("hidden"); })) << fmt::format("{}", fmt::join(modes(), ", "));
  expect_completed(finished_row(), pcm.size());
  // The hidden frame orders the window out after its delay.
  EXPECT_TRUE(pumping_until([&]() -> bool { return !headless->record(voice_bar::kWindowLabel)->visible; }, 10s));

  EXPECT_EQ(bar_calls(), (std::vector<std::string>{"voice bar: starting microphone", "voice bar: recording",
                                                   "voice bar: processing transcript",
                                                   "voice bar: transcript inserted"}));
  auto seen = modes();
  // The start-up's frames are hidden ones; the dictation's follow.
  seen.erase(seen.begin(), std::ranges::find_if(seen, [](const std::string& m) { return m != "hidden"; }));
  if (!seen.empty() && seen.front() == "starting") seen.erase(seen.begin());
  std::erase(seen, "processing");
  EXPECT_EQ(seen, (std::vector<std::string>{"recording", "success", "hidden"}))
      << fmt::format("{}", fmt::join(modes(), ", "));
}

}  // namespace
}  // namespace parlino::e2e
