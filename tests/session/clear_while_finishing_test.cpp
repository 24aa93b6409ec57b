// "Clear history" pressed while a dictation is recorded or finished, on the real history file: the
// clear removes what the history held, the dictation is pasted and kept exactly once, as one that
// began after the clear would be.
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "history/store_durability.h"
#include "session/finish_fixture.h"
#include "support/inert_neighbours.h"

namespace parlino::session {
namespace {

using namespace std::chrono_literals;
using test_support::FinishTest;

// Takes one dictation from recording to paste on a real history store and clears the history once
// on the way, at the point and in the scope the case names. fill() first adds older entries and
// files, so the end can show that they went and the dictation stayed. The body calls clear_at() at
// each stage, and only the matching one acts. The test applies the finish result itself, which
// leaves a gap between commit and paste where a clear fits.
const context::TargetContext kFinishingTarget{"/usr/bin/editor", "AXTextArea", 7, 9, 42, true};

enum class Point { Recording, BeforeFinal, BetweenFinalAndCommit, AfterCommit, DuringPaste };
enum class Scope { Account, Everything };

struct ClearCase {
  Point point;
  Scope scope;
};

std::string name_of(const ::testing::TestParamInfo<ClearCase>& info) {
  // Indexed by the value of Point, so the names must keep the order of the enum, and a new point
  // needs a name here. The scope is appended because googletest wants a unique name for each case.
  constexpr const char* kPoints[] = {"Recording", "BeforeFinal", "BetweenFinalAndCommit", "AfterCommit",
                                     "DuringPaste"};
  return fmt::format("{}{}", kPoints[static_cast<int>(info.param.point)],
                     info.param.scope == Scope::Account ? "Account" : "Everything");
}

class ClearWhileFinishingTest : public FinishTest, public ::testing::WithParamInterface<ClearCase> {
 protected:
  ClearWhileFinishingTest() {
    targets->target = kFinishingTarget;
    // Holds the cleanup for two seconds of the runtime's clock, which opens the stretch between
    // the final text and the commit. It ends only when the test advances the clock.
    smart_cleanup->delay = 2s;
    // Puts the finish on the real store, so its commits land in the same file that the clear works
    // on.
    durable = history::store_durability(*store, parlino::test::inert_durability());
  }

  std::int64_t count(const std::string& sql) {
    auto connection = store->connect().value();
    auto query = connection.prepare(sql).value();
    // COUNT(*) gives a row even for an empty table, so a missing row here means the query itself
    // is wrong.
    EXPECT_TRUE(query.step().value()) << sql;
    return query.int64(0).value();
  }
  std::string text(const std::string& sql) {
    auto connection = store->connect().value();
    auto query = connection.prepare(sql).value();
    // The statement must have exactly one parameter, the dictation's id. "none" means no such row,
    // while "NULL" means the row exists with an empty column.
    EXPECT_TRUE(query.bind_all(id));
    if (!query.step().value()) return "none";
    return query.optional_text(0).value().value_or("NULL");
  }

  // What the history held before the dictation: two entries of the account (one with its WAV
  // file), a saved answer, and a recording an earlier run left pending with its spool.
  void fill() {
    const auto dir = store->recordings_dir();
    old_wav = dir / "11111111-2222-4333-8444-000000000001.wav";
    old_spool = dir / ".capture-11111111-2222-4333-8444-000000000003.pcm";
    // Real files, so that the clear has something to delete from disk. The WAV is named in the
    // first entry's audio_path, while the spool is tied to the pending recording by the id in its
    // name.
    std::ofstream(old_wav) << "RIFF";
    std::ofstream(old_spool) << "pcm";
    auto connection = store->connect().value();
    // All rows belong to the dictation's account, so both scopes have to remove the same things.
    // The account must be known before this runs.
    ASSERT_TRUE(connection.execute(fmt::format(
        "INSERT INTO recording_owners (session_id, account) VALUES "
        "('11111111-2222-4333-8444-000000000001', '{0}'), ('11111111-2222-4333-8444-000000000002', '{0}'), "
        "('11111111-2222-4333-8444-000000000003', '{0}');"
        "INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, session_id, status, "
        "duration_ms, audio_path) VALUES "
        "('2026-01-01T00:00:00Z', 'one', 'one', 'Notes', 'auto_insert', '11111111-2222-4333-8444-000000000001', "
        "'completed', 5, '{1}'), "
        "('2026-01-01T00:00:01Z', 'two', 'two', 'Notes', 'auto_insert', '11111111-2222-4333-8444-000000000002', "
        "'completed', 5, NULL);"
        "INSERT INTO pending_recordings (session_id, account, target_app, created_at, run_id) VALUES "
        "('11111111-2222-4333-8444-000000000003', '{0}', 'Notes', '2026-01-01T00:00:00+00:00', "
        "'99999999-2222-4333-8444-555555555555');"
        "INSERT INTO assistant_history (id, account, created_at, question, answer, status) VALUES "
        "('saved', '{0}', 'now', 'q', 'a', 'completed')",
        account, old_wav.string())));
  }

  void clear() {
    const auto cleared =
        GetParam().scope == Scope::Account ? store->clear_history_for_account(account) : store->clear_history_all();
    // A failed ASSERT leaves only this function. The counter then stays at zero, and the check of
    // clears in the test body stops the test.
    ASSERT_TRUE(cleared.has_value()) << cleared.error().report();
    ++clears;
  }
  void clear_at(Point point) {
    if (GetParam().point == point) clear();
  }

  // Runs the runtime until the finish's result comes (its blocking jobs run on threads of their own).
  std::unique_ptr<VoiceFinishResult> finished() {
    // Advancing by zero runs ready tasks without moving the clock, and the real sleep gives the
    // blocking jobs time. After 2,000 rounds, at least 10 seconds, it returns null. Updates other
    // than the result are dropped.
    for (int i = 0; i < 2000; ++i) {
      run(rt::advance(0s));
      while (auto update = finisher->updates().try_recv())
        if (auto* f = std::get_if<Finished>(&*update)) return std::move(f->result);
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
  // Waits for the detached annotation of the paste.
  std::string annotated() {
    std::string method;
    for (int i = 0; i < 2000; ++i) {
      run(rt::advance(0s));
      method = text("SELECT delivery_method FROM history WHERE session_id = ?1");
      if (method == "auto_insert") break;
      std::this_thread::sleep_for(5ms);
    }
    // After a timeout this is the last value seen, so the failing comparison shows what the row
    // held.
    return method;
  }

  std::string account;
  std::filesystem::path old_wav, old_spool;
  int clears = 0;
};

TEST_P(ClearWhileFinishingTest, TheDictationIsPastedAndKeptOnceAndEverythingElseGoes) {
  build();
  ASSERT_NO_FATAL_FAILURE(live());
  // Read from the live session before fill(), which writes it into the older rows.
  account = c->active()->account_id;
  ASSERT_NO_FATAL_FAILURE(fill());
  feed(16000);
  // Lets the 16,000 samples be taken in, so a clear at the next line meets a recording that
  // already has audio.
  run(rt::advance(0s));
  clear_at(Point::Recording);
  stop();
  clear_at(Point::BeforeFinal);
  asr->deliver(id, final_text("hello there", false));
  run(rt::advance(0s));
  // Proves that the finish is waiting in the cleanup: the final text has arrived and nothing is
  // committed yet. Without this, the next clear could hit another stage.
  ASSERT_EQ(journal->with_prefix("cleanup.request").size(), 1u);
  clear_at(Point::BetweenFinalAndCommit);
  run(rt::advance(2s));
  auto result = finished();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->storage.kind, Storage::Kind::Saved);
  clear_at(Point::AfterCommit);
  // The delivery fake calls this in the middle of the paste. It is set before the update is
  // applied, because that is when the delivery runs.
  if (GetParam().point == Point::DuringPaste) delivery->meanwhile = [this] { clear(); };
  // The result is held by a unique_ptr and cannot be copied. Behind a shared_ptr the lambda stays
  // copyable and can still move the update out.
  auto update = std::make_shared<VoiceFinishUpdate>(Finished{std::move(result)});
  await([this, update](SessionController& controller) {
    return finisher->apply_voice_finish(controller, std::move(*update));
  });
  ASSERT_EQ(clears, 1);

  // Pasted once, and kept once: one completed entry with its audio, its commit and its owner.
  EXPECT_EQ(journal->with_prefix("delivery.voice HELLO THERE /usr/bin/editor").size(), 1u);
  EXPECT_EQ(journal->with_prefix("delivery.paste_sent").size(), 1u);
  // The paste method is written by a detached task, so this waits for it before the entry is
  // inspected.
  EXPECT_EQ(annotated(), "auto_insert");
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 1);
  EXPECT_EQ(text("SELECT status || ' ' || clean_text FROM history WHERE session_id = ?1"), "completed HELLO THERE");
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_final_commits"), 1);
  EXPECT_EQ(text("SELECT CAST(discarded AS TEXT) FROM recording_owners WHERE session_id = ?1"), "0");
  const auto audio = text("SELECT audio_path FROM history WHERE session_id = ?1");
  EXPECT_TRUE(std::filesystem::is_regular_file(audio)) << audio;
  auto listed = store->history_list_for_account(account, "all", "", std::nullopt, 50);
  ASSERT_TRUE(listed.has_value()) << listed.error().report();
  EXPECT_EQ((*listed)["total"], 1);

  // The clear took everything else: the entries, their files, the answer, the pending recording.
  EXPECT_FALSE(std::filesystem::exists(old_wav));
  EXPECT_FALSE(std::filesystem::exists(old_spool));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_history"), 0);
  // The dictation's own id is left out here and below, so only the older recordings count. Their
  // owner rows may remain, as long as they are marked discarded.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM pending_recordings WHERE session_id <> '{}'", id)), 0);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM recording_owners WHERE session_id <> '{}' AND discarded = 0", id)),
            0);
}

INSTANTIATE_TEST_SUITE_P(
    Points, ClearWhileFinishingTest,
    ::testing::Values(ClearCase{Point::Recording, Scope::Account}, ClearCase{Point::BeforeFinal, Scope::Account},
                      ClearCase{Point::BetweenFinalAndCommit, Scope::Account},
                      ClearCase{Point::AfterCommit, Scope::Account}, ClearCase{Point::DuringPaste, Scope::Account},
                      ClearCase{Point::Recording, Scope::Everything}, ClearCase{Point::BeforeFinal, Scope::Everything},
                      ClearCase{Point::BetweenFinalAndCommit, Scope::Everything},
                      ClearCase{Point::AfterCommit, Scope::Everything},
                      ClearCase{Point::DuringPaste, Scope::Everything}),
    name_of);

}  // namespace
}  // namespace parlino::session
