// Dictations killed with SIGKILL at every step between the durability calls and at seeded moments
// inside them (the WAV write and its link, the commit, a start-up recovery), each followed by the
// start-up recovery of a new process. Per recording: at most one history row, there whenever a
// sample reached the spool, with a WAV inside recordings/ that holds a prefix of the dictation's
// PCM at least as long as what survived; a final whose commit returned is kept exactly once, any
// other at most once, and without one the row failed as interrupted. Nothing stays pending and a
// further recovery restores nothing.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dictation_script.h"
#include "history/audio_archive.h"
#include "history/store.h"
#include "history/voice_finish.h"
#include "history/wav.h"
#include "output_mode/output_selection.h"
#include "support/history_fixture.h"
#include "support/process.h"

namespace parlino::history {
namespace {

namespace fs = std::filesystem;
namespace crash = test::crash;
using Clock = std::chrono::steady_clock;

const std::string kChild = PARLINO_TEST_BINARY_DIR "/tests/history_dictation_child";
constexpr auto kRunDeadline = std::chrono::seconds(60);
// After the rounds that kill one dictation at each of its steps: rounds of two with seeded kills.
constexpr int kRandomRounds = 130;

// Where a worker dies: at the step with this index, right there or after letting the step run for
// `inside` times the time it took before (nullopt: the worker runs to its end).
struct KillPlan {
  std::optional<std::size_t> step;
  std::optional<double> inside;
};

// What a worker reported, the steps it passed and whether it was killed.
struct Run {
  std::vector<std::string> reports;
  std::size_t steps = 0;
  bool killed = false;
  bool inside = false;
  std::string last_step;
};

// How long each step took in the runs so far (ack to the next line), for the kills inside steps.
using StepTimes = std::map<std::string, double>;  // microseconds

// Runs `command` in a new worker of the child program.
Run drive(testing::KillableChild& child, const std::string& command, const KillPlan& plan, StepTimes& times) {
  SCOPED_TRACE(command);
  const auto deadline = Clock::now() + kRunDeadline;
  Run run;
  EXPECT_TRUE(child.write_line(command));
  const auto first = child.read_line(deadline);
  if (!first || !first->starts_with("worker ")) {
    ADD_FAILURE() << "no worker started: " << first.value_or("<nothing>");
    return run;
  }
  const pid_t worker = std::stoi(first->substr(7));
  std::optional<Clock::time_point> released;
  for (;;) {
    auto line = child.read_line(deadline);
    if (!line) {
      ::kill(worker, SIGKILL);
      ADD_FAILURE() << "the worker did not end in time after " << run.last_step;
      return run;
    }
    if (line->starts_with("ended ")) {
      if (!run.killed) {
        EXPECT_EQ(*line, "ended 0") << "after " << run.last_step;
      }
      return run;
    }
    if (!line->starts_with("step ")) {
      run.reports.push_back(std::move(*line));
      continue;
    }
    if (run.killed) continue;
    const std::string name = line->substr(5, line->find(' ', 5) - 5);
    if (released) {
      const double took = std::chrono::duration<double, std::micro>(Clock::now() - *released).count();
      auto [entry, fresh] = times.try_emplace(run.last_step, took);
      if (!fresh) entry->second = 0.7 * entry->second + 0.3 * took;
    }
    run.last_step = name;
    if (plan.step && run.steps == *plan.step) {
      if (plan.inside) {
        EXPECT_TRUE(child.write_line(""));
        const double typical = times.contains(name) ? times[name] : 2000.0;
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(*plan.inside * typical)));
        run.inside = true;
      }
      ::kill(worker, SIGKILL);
      run.killed = true;
      continue;  // its last reports come before "ended"
    }
    EXPECT_TRUE(child.write_line(""));
    released = Clock::now();
    ++run.steps;
  }
}

bool reported(const Run& run, std::string_view what, std::uint64_t recording) {
  return std::ranges::find(run.reports, fmt::format("{} {}", what, recording)) != run.reports.end();
}

// What a recording must show after recovery, from its child's reports and its spool after the kill.
struct Evidence {
  crash::Dictation dictation;
  std::uint64_t synced = 0;        // samples the writer had synced
  std::uint64_t spooled = 0;       // samples in the spool right after the kill
  bool archived = false;           // an archive answered Saved
  bool committed = false;          // a COMMIT of the final returned

  // A sample reached the spool or the archive: the recording must have its row.
  bool needs_row() const { return synced > 0 || spooled > 0 || archived || committed; }
};

class DictationCrashTest : public test::HistoryTest {
 protected:
  DictationCrashTest() : store(open_store()) { exec(store, "INSERT INTO settings VALUES ('history_retention', 'forever')"); }

  // The first column of the first row as text; `parameter` binds ?1 when the query has it.
  std::string text(std::string_view sql, std::string_view parameter = {}) {
    auto connection = connect(store);
    auto query = connection.prepare(sql);
    EXPECT_TRUE(query.has_value()) << sql;
    if (!query || (query->parameter_count() > 0 && !query->bind_all(parameter)) || !query->step().value_or(false))
      return "<none>";
    if (query->column_type(0) == sqlite::Type::Null) return "NULL";
    if (query->column_type(0) == sqlite::Type::Integer) return std::to_string(query->int64(0).value_or(-1));
    return query->text(0).value_or("<error>");
  }

  // Checks one recording; true when it had audio to keep and kept it as it must.
  bool recovered(const Evidence& e) {
    const auto& d = e.dictation;
    SCOPED_TRACE("recording " + d.id);
    const bool needs_row = e.needs_row();
    const int rows = std::stoi(text("SELECT COUNT(*) FROM history WHERE session_id=?1", d.id));
    EXPECT_LE(rows, 1);
    if (rows == 0) {
      EXPECT_FALSE(needs_row) << "no history row; synced " << e.synced << ", spooled " << e.spooled;
      return false;
    }
    bool ok = rows == 1;
    const auto id = text("SELECT id FROM history WHERE session_id=?1", d.id);
    const auto audio = text("SELECT audio_path FROM history WHERE session_id=?1", d.id);
    auto wav = HistoryStore::safe_audio_path(store.recordings_dir(), audio);
    auto samples = wav ? wav::read(*wav) : Result<std::vector<std::int16_t>>(std::unexpected(wav.error()));
    if (!samples) {
      ADD_FAILURE() << "no WAV for the row (" << audio << "): " << samples.error().report();
      return false;
    }
    const std::uint64_t kept = samples->size();
    ok &= kept <= d.pcm.size() && std::equal(samples->begin(), samples->end(), d.pcm.begin());
    ok &= kept >= std::max(e.synced, e.spooled);
    EXPECT_TRUE(ok) << "the WAV holds " << kept << " samples, the dictation " << d.pcm.size() << ", synced " << e.synced
                    << ", spooled " << e.spooled;

    const auto commits = std::stoi(
        text(fmt::format("SELECT COUNT(*) FROM voice_final_commits WHERE history_id={} AND task_id=?1", id), d.id));
    const auto versions = std::stoi(
        text(fmt::format("SELECT COUNT(*) FROM history_output_versions WHERE history_id={} AND task_id=?1", id), d.id));
    const auto status = text("SELECT status || '/' || error_code FROM history WHERE session_id=?1", d.id);
    if (e.committed) {
      const output_mode::OutputSelection selection{
          .mode = output_mode::OutputMode::SmartCleanup, .target_language = std::nullopt, .cleanup_profile = {}};
      const RetainedVoiceFinal again{.account = crash::kAccount, .session_id = d.id, .task_id = d.id,
                                     .target_app = crash::kTargetApp, .raw_text = d.raw_text,
                                     .final_text = d.final_text, .selection = selection,
                                     .status = FinalStatus::Completed, .claim_auto_delivery = true,
                                     .append_output_version = true};
      auto offered = store.commit_retained_voice_final_with_error(again, std::nullopt, [] { return true; });
      const bool once = commits == 1 && versions == 1 && status == "completed/" &&
                        text("SELECT clean_text FROM history WHERE session_id=?1", d.id) == d.final_text &&
                        offered && offered->kind == VoiceFinalCommit::Kind::AlreadyCommitted;
      EXPECT_TRUE(once) << "committed final: " << commits << " commit rows, " << versions << " versions, status "
                        << status << ", offered again: "
                        << (offered ? std::to_string(static_cast<int>(offered->kind)) : offered.error().report());
      ok &= once;
    } else {
      EXPECT_LE(commits, 1);
      EXPECT_LE(versions, 1);
      ok &= commits <= 1 && versions <= 1;
      if (commits == 0) {
        EXPECT_EQ(status, "error/interrupted");
        ok &= status == "error/interrupted";
      }
    }
    return ok && needs_row;
  }

  // Nothing pending, no spool or temporary file, every WAV named by its row; a new run restores 0.
  void expect_settled() {
    EXPECT_EQ(text("SELECT COUNT(*) FROM pending_recordings"), "0");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store.recordings_dir(), ec)) {
      const auto name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".capture-") || name.ends_with(".tmp") || name.ends_with(".prev")) << name;
      if (name.ends_with(".wav")) {
        EXPECT_EQ(text("SELECT COUNT(*) FROM history WHERE audio_path=?1", entry.path().string()), "1")
            << name << " is named by no row";
      }
    }
    auto again = store.recover_interrupted(crash::kAccount);
    ASSERT_TRUE(again.has_value()) << again.error().report();
    EXPECT_EQ(*again, 0u);
  }

  std::uint64_t spooled(const crash::Dictation& d) {
    std::error_code ec;
    const auto size = fs::file_size(store.recordings_dir() / fmt::format(".capture-{}.pcm", d.id), ec);
    return ec ? 0 : size / 2;
  }

  HistoryStore store;
};

TEST_F(DictationCrashTest, EveryKilledDictationIsRecoveredAndEveryCommittedFinalKeptOnce) {
  const char* seed_text = std::getenv("PARLINO_CRASH_SEED");
  const std::uint64_t base = seed_text ? std::strtoull(seed_text, nullptr, 10) : 20261217;
  std::mt19937_64 random(base);
  StepTimes times;
  std::vector<Evidence> all;
  struct Kills {
    int at_steps = 0, inside_steps = 0, inside_recovery = 0, unlinked_wav = 0;
  } kills;

  // One round: the dictations of `seed` under `plan`, maybe a killed recovery, then a full one.
  testing::KillableChild child(kChild, {});
  auto round = [&](std::uint64_t seed, std::uint64_t count, const KillPlan& plan,
                   std::optional<KillPlan> recovery_kill) -> bool {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    const auto run = drive(child, fmt::format("dictate {} {}", seed, count), plan, times);
    std::vector<Evidence> round_evidence;
    for (std::uint64_t i = 0; i < count; ++i) {
      Evidence e{crash::dictation(seed, i)};
      for (const auto& line : run.reports)
        if (line.starts_with(fmt::format("synced {} ", i)))
          e.synced = std::max<std::uint64_t>(e.synced, std::stoull(line.substr(line.rfind(' ') + 1)));
      e.spooled = spooled(e.dictation);
      e.archived = reported(run, "archived", i);
      e.committed = reported(run, "committed", i);
      if (fs::exists(wav::final_path(store.recordings_dir(), e.dictation.id)) &&
          text("SELECT COUNT(*) FROM history WHERE audio_path IS NOT NULL AND session_id=?1", e.dictation.id) == "0")
        ++kills.unlinked_wav;
      round_evidence.push_back(std::move(e));
    }
    if (run.killed) ++(run.inside ? kills.inside_steps : kills.at_steps);
    if (recovery_kill) {
      const auto killed = drive(child, "recover", *recovery_kill, times);
      kills.inside_recovery += killed.killed;
    }
    const auto recovery = drive(child, "recover", KillPlan{}, times);
    EXPECT_TRUE(std::ranges::any_of(recovery.reports, [](auto& l) { return l.starts_with("restored "); }));
    for (const auto& e : round_evidence) recovered(e);
    expect_settled();
    all.insert(all.end(), round_evidence.begin(), round_evidence.end());
    return run.killed;
  };

  // Every step of a dictation that archives first and of one that commits first.
  std::uint64_t next_seed = base * 1000;
  auto fresh_seed = [&](std::uint64_t parity) {
    if (next_seed % 2 != parity) ++next_seed;
    return next_seed++;
  };
  for (std::uint64_t parity = 0; parity < 2; ++parity)
    for (std::size_t step = 0; !HasFailure(); ++step)
      if (!round(fresh_seed(parity), 1, KillPlan{step, std::nullopt}, std::nullopt)) break;
  // Two dictations a round, killed at a seeded step, mostly after a seeded share of its usual time;
  // every other round also kills the recovery that follows inside one of its steps.
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  for (int r = 0; r < kRandomRounds && !HasFailure(); ++r) {
    const KillPlan plan{random() % 32, random() % 4 == 0 ? std::nullopt : std::optional(fraction(random))};
    std::optional<KillPlan> recovery_kill;
    if (r % 2 == 0) recovery_kill = KillPlan{random() % 3, fraction(random)};
    round(next_seed++, 2, plan, recovery_kill);
  }

  int recorded = 0, kept = 0, finals = 0, finals_kept = 0;
  for (const auto& e : all) {
    const bool ok = recovered(e);
    recorded += e.needs_row();
    kept += ok;
    finals += e.committed;
    finals_kept += e.committed && ok;
  }
  std::printf("%d of %d recordings recovered, %d of %d committed finals kept exactly once\n", kept, recorded,
              finals_kept, finals);
  std::printf("kills: %d at steps, %d inside steps (%d left a WAV not linked yet), %d inside a recovery\n",
              kills.at_steps, kills.inside_steps, kills.unlinked_wav, kills.inside_recovery);
  EXPECT_EQ(kept, recorded);
  EXPECT_EQ(finals_kept, finals);
  EXPECT_GT(finals, 0);
}

// A history retry killed before, inside or after it took its entry into "processing": the next
// start's sweep closes an entry left processing as interrupted, and the entry can be retried again.
TEST_F(DictationCrashTest, AKilledRetryLeavesNoEntryProcessingAfterTheNextStart) {
  struct Case {
    const char* name;
    std::optional<std::size_t> kill_at;  // the retry's step: 0 begin, 1 run, 2 save; none: no kill
    const char* left;                    // status/error_code right after the retry
    const char* recovered;               // after the next start
  };
  const Case cases[] = {
      {"killed before the entry is taken", 0, "completed/", "completed/"},
      {"killed while the operation runs", 1, "processing/", "error/interrupted"},
      {"killed before its output is saved", 2, "processing/", "error/interrupted"},
      {"not killed", std::nullopt, "completed/", "completed/"},
  };
  testing::KillableChild child(kChild, {});
  StepTimes times;
  std::uint64_t seed = 77000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++seed;
    const auto id = crash::dictation(seed, 0).id;
    const auto dictated = drive(child, fmt::format("dictate {} 1", seed), KillPlan{}, times);
    ASSERT_TRUE(reported(dictated, "committed", 0));
    const auto status = [&] { return text("SELECT status || '/' || error_code FROM history WHERE session_id=?1", id); };

    const auto retried = drive(child, fmt::format("retry {} 0", seed), KillPlan{c.kill_at, std::nullopt}, times);
    EXPECT_EQ(retried.killed, c.kill_at.has_value());
    EXPECT_EQ(reported(retried, "retried", 0), !c.kill_at.has_value());
    EXPECT_EQ(status(), c.left);

    const auto recovery = drive(child, "recover", KillPlan{}, times);
    EXPECT_FALSE(recovery.killed);
    EXPECT_EQ(status(), c.recovered);
    EXPECT_EQ(text("SELECT COUNT(*) FROM history WHERE status='processing'"), "0");
    const auto again = drive(child, fmt::format("retry {} 0", seed), KillPlan{}, times);
    EXPECT_TRUE(reported(again, "retried", 0)) << "the entry can be retried after the start";
    EXPECT_EQ(status(), "completed/");
  }
}

// A deletion killed between its commit and the removal of the recording's files: the next start
// removes what no entry or pending recording names any more, and keeps every other recording.
TEST_F(DictationCrashTest, AKilledDeletionLeavesNoAudioAfterTheNextStart) {
  struct Case {
    const char* name;
    std::optional<std::size_t> kill_at;  // the deletion's step: 0 between commit and removal
  };
  const Case cases[] = {{"killed after the commit", 0}, {"not killed", std::nullopt}};
  testing::KillableChild child(kChild, {});
  StepTimes times;
  std::uint64_t seed = 78000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++seed;
    const auto deleted = crash::dictation(seed, 0).id;
    const auto kept = crash::dictation(seed, 1).id;
    const auto dictated = drive(child, fmt::format("dictate {} 2", seed), KillPlan{}, times);
    ASSERT_TRUE(reported(dictated, "committed", 1));
    ASSERT_TRUE(fs::exists(wav::final_path(store.recordings_dir(), deleted)));
    // The spool an ended capture can leave beside the archive goes with it.
    { std::ofstream(store.recordings_dir() / fmt::format(".capture-{}.pcm", deleted)) << "pcm"; }

    const auto removal = drive(child, fmt::format("delete {} 0", seed), KillPlan{c.kill_at, std::nullopt}, times);
    EXPECT_EQ(removal.killed, c.kill_at.has_value());
    EXPECT_EQ(text("SELECT COUNT(*) FROM history WHERE session_id=?1", deleted), "0");
    EXPECT_EQ(fs::exists(wav::final_path(store.recordings_dir(), deleted)), c.kill_at.has_value());

    const auto recovery = drive(child, "recover", KillPlan{}, times);
    EXPECT_FALSE(recovery.killed);
    EXPECT_FALSE(fs::exists(wav::final_path(store.recordings_dir(), deleted)));
    EXPECT_FALSE(fs::exists(store.recordings_dir() / fmt::format(".capture-{}.pcm", deleted)));
    EXPECT_TRUE(fs::exists(wav::final_path(store.recordings_dir(), kept)));
    EXPECT_EQ(text("SELECT COUNT(*) FROM history WHERE session_id=?1 AND audio_path IS NOT NULL", kept), "1");
  }
}

}  // namespace
}  // namespace parlino::history
