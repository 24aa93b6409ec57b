// Entries beyond the list: output versions and view state, decoration, the detail, saved answers,
// history operations and deletion.
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/assistant_history.h"
#include "history/decoration.h"
#include "history/operations.h"
#include "history/output_versions.h"
#include "durability_fixture.h"

namespace parlino::history {
namespace {

using nlohmann::json;
using test::kAccountA;
using test::kAccountB;

class HistoryEntriesTest : public test::DurabilityTest {
 protected:
  // A completed voice entry of `account`; its id.
  std::int64_t voice(std::string_view session, std::string_view account = kAccountA, std::string_view text = "hello") {
    // The arguments are numbered because the session and the text are each used twice; raw and
    // clean text start out equal. OR IGNORE keeps an owner row the session may already have, as
    // after a capture was begun for it. Values are spliced in unescaped, so they must hold no
    // single quote.
    exec(store, fmt::format("INSERT INTO history (created_at, raw_text, clean_text, target_app, delivery_method, "
                            "session_id, status, duration_ms) VALUES ('2026-01-01T00:00:00Z', '{1}', '{1}', 'Notes', "
                            "'clipboard', '{0}', 'completed', 5); INSERT OR IGNORE INTO recording_owners (session_id, "
                            "account) VALUES ('{0}', '{2}')",
                            session, text, account));
    return count("SELECT max(id) FROM history");
  }
  // Returns the id of the history entry it was given, not that of the new version; version_id
  // finds the latter by its task. Task t1 gets "raw t1" and "text t1", so a text in a result names
  // its version.
  std::int64_t version(std::int64_t id, std::string_view task, std::string_view mode = "smart_cleanup",
                       std::optional<std::string_view> language = std::nullopt) {
    auto connection = connect(store);
    auto appended = output_versions::append(connection, id, task, mode, language, fmt::format("raw {}", task),
                                            fmt::format("text {}", task));
    EXPECT_TRUE(appended.has_value()) << appended.error().report();
    return id;
  }
  // Looks the version up by task alone, so a test that uses this must give each task id to one
  // entry only.
  std::string version_id(std::string_view task) {
    return value(fmt::format("SELECT id FROM history_output_versions WHERE task_id='{}'", task));
  }
  std::string detail_error(std::string_view id) {
    auto d = store.history_detail_for_account(id, kAccountA);
    return d ? std::string("ok") : d.error().message();
  }
  // An upsert, since the setting may or may not have a row yet.
  void retention(std::string_view value) {
    exec(store, fmt::format("INSERT INTO settings (key, value) VALUES ('history_retention', '{}') ON CONFLICT(key) DO "
                            "UPDATE SET value = excluded.value",
                            value));
  }
};

TEST_F(HistoryEntriesTest, AttachBatchReadsIdsAndCompletesRows) {
  const auto id = voice("s1");
  version(id, "t1");
  version(id, "t2", "cleanup_translate", "de");
  const auto other = voice("s2");
  version(other, "t3");
  // A stale selection naming another entry's version: the newest version of the entry shows.
  exec(store, fmt::format("UPDATE history_view_state SET selected_version_id = '{}' WHERE history_id = {}",
                          version_id("t3"), id));
  auto connection = connect(store);
  // The same entry is given once with a text id and once with a numeric one, followed by an id
  // that has no entry. Both forms must be read as the same number.
  std::vector<json> rows{json{{"id", std::to_string(id)}}, json{{"id", id}}, json{{"id", "999"}}};
  ASSERT_TRUE(output_versions::attach_batch(connection, rows).has_value());
  EXPECT_EQ(rows[0]["output_versions"], json::array());  // the repeated id completes the later row
  // The selection names t3, which belongs to the other entry, so it is passed over in favour of
  // t2, the newest version of this one. The text, mode and language then all come from t2.
  EXPECT_EQ(rows[1]["selected_version_id"], version_id("t2"));
  EXPECT_EQ(rows[1]["clean_text"], "text t2");
  EXPECT_EQ(rows[1]["display_text"], "text t2");
  EXPECT_EQ(rows[1]["text_source"], "clean");
  EXPECT_EQ(rows[1]["output_mode"], "cleanup_translate");
  EXPECT_EQ(rows[1]["target_language"], "de");
  ASSERT_EQ(rows[1]["output_versions"].size(), 2u);
  // Versions are listed newest first, and the list leaves out their text.
  EXPECT_EQ(rows[1]["output_versions"][0]["task_id"], "t2");
  EXPECT_FALSE(rows[1]["output_versions"][0].contains("text"));
  EXPECT_EQ(rows[2]["output_mode"], "smart_cleanup");  // no row: the defaults

  // A trailing letter, a fraction, a missing id and 2^63, one more than a signed 64-bit integer
  // can hold. One bad id fails the whole call.
  for (const json& bad : {json{{"id", "4x"}}, json{{"id", 1.5}}, json::object(), json{{"id", 9223372036854775808ull}}}) {
    std::vector<json> batch{bad};
    auto done = output_versions::attach_batch(connection, batch);
    ASSERT_FALSE(done.has_value()) << bad.dump();
    EXPECT_EQ(done.error().message(), "history entry id is invalid");
  }
}

TEST_F(HistoryEntriesTest, RecordOutputVersionSucceedsWithoutEntryOrForARepeatedTask) {
  const auto id = voice("s1");
  // The second call repeats task t1 with other texts and the third names a session without an
  // entry. Both succeed and add nothing, so a caller may repeat a record without checking first.
  ASSERT_TRUE(store.record_output_version("s1", "t1", "raw", std::nullopt, "a", "b").has_value());
  ASSERT_TRUE(store.record_output_version("s1", "t1", "raw", std::nullopt, "c", "d").has_value());
  ASSERT_TRUE(store.record_output_version("nobody", "t1", "raw", std::nullopt, "c", "d").has_value());
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM history_output_versions WHERE history_id = {}", id)), 1);
  // The count without a filter shows that the unknown session left no row either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_output_versions"), 1);
}

TEST_F(HistoryEntriesTest, DecorationSettlesKindCategoryAndCapabilities) {
  // The id is fixed at 50 so that the entries below can name it. The metadata row belongs to
  // account 'A', which is the account the successful call passes.
  exec(store, "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, status, "
              "duration_ms, source) VALUES (50, '2026-01-01T00:00:00Z', 'in', 'out', 'Notes', 'clipboard', "
              "'completed', 3, 'text_transform'); INSERT INTO history_text_transforms VALUES (50, 'A', 'r', 'tid', "
              "'Polish', 'fp')");
  auto connection = connect(store);
  // The ids come as text and as numbers. The id "a" is no number, yet the assistant entry passes,
  // since only a text transform's id has to lead to a metadata row here.
  std::vector<json> entries{
      json{{"id", "50"}, {"source", "text_transform"}, {"has_audio", true}},
      json{{"id", 1}, {"source", "speech"}, {"recording_entry_kind", "translation_shortcut"}, {"output_mode", "raw"}},
      json{{"id", 2}, {"source", "speech"}, {"output_mode", "smart_cleanup"}, {"has_audio", true}},
      json{{"id", "a"}, {"kind", "assistant"}},
  };
  ASSERT_TRUE(decorate_history_entries(connection, entries, "A").has_value());
  EXPECT_EQ(entries[0]["kind"], "transform");
  EXPECT_EQ(entries[0]["transform_name"], "Polish");
  EXPECT_EQ(entries[0]["display_text"], "out");
  // The entry came in with has_audio set to true, but a text transform offers no audio, no
  // reprocessing and no versions whatever its row says.
  EXPECT_EQ(entries[0]["capabilities"], json({{"audio", false}, {"reprocess", false}, {"versions", false}}));
  // The recorded entry kind decides: the output mode is raw, and still the category is
  // translation.
  EXPECT_EQ(entries[1]["history_category"], "translation");
  EXPECT_EQ(entries[2]["history_category"], "voice");
  EXPECT_EQ(entries[2]["capabilities"], json({{"audio", true}, {"reprocess", true}, {"versions", true}}));
  EXPECT_EQ(entries[3]["kind"], "assistant");
  EXPECT_EQ(entries[3]["capabilities"]["reprocess"], false);

  // In order: an id that does not parse, another account, no account at all, and an entry without
  // transform metadata. A missing account is refused in the same words as a wrong one.
  for (const auto& [entry, account, message] :
       std::vector<std::tuple<json, std::optional<std::string_view>, std::string>>{
           {json{{"id", "50x"}, {"source", "text_transform"}}, "A", "history entry ID is invalid"},
           {json{{"id", 50}, {"source", "text_transform"}}, "B", "history entry is unavailable for this account"},
           {json{{"id", 50}, {"source", "text_transform"}}, std::nullopt, "history entry is unavailable for this account"},
           {json{{"id", 51}, {"source", "text_transform"}}, "A", "text transform metadata is unavailable"}}) {
    std::vector<json> one{entry};
    auto done = decorate_history_entries(connection, one, account);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), message);
  }
  // The first text that is not blank becomes the title, so "abc" wins over the blank second one.
  EXPECT_EQ(history_title("abc", "  ", ""), "abc");
  // With the first text empty the second is used. It is cut to 200 characters with its leading
  // spaces kept and counted: 3 spaces and 197 of the 300 x.
  EXPECT_EQ(history_title("", std::string(3, ' ') + std::string(300, 'x'), ""), std::string(3, ' ') + std::string(197, 'x'));
  EXPECT_FALSE(history_retry_allowed(json{{"status", "completed"}}));
  // An entry without a status cannot be retried, the same as a completed one.
  EXPECT_FALSE(history_retry_allowed(json::object()));
  EXPECT_TRUE(history_retry_allowed(json{{"status", "no_text"}}));
}

TEST_F(HistoryEntriesTest, DetailParsesItsIdAndShowsTheSelectedVersion) {
  const auto id = voice("s1");
  // The literal ids below rely on this being the first entry.
  ASSERT_EQ(id, 1);
  // Prepares the awkward values the detail has to settle: an unknown strength becomes a null mode,
  // a null retry text becomes "", and an audio path without a file reads as no audio.
  exec(store, "UPDATE history SET cleanup_strength = 'mystery', retry_raw_text = NULL, audio_path "
              "= '/nowhere.wav' WHERE id = 1");
  // A plus sign is accepted, so "+1" finds the entry while "+0" fails for being zero. A trailing
  // space is not trimmed away. "2" is well formed and gets as far as the lookup, hence its
  // different message.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "history detail id is empty"}, {"0", "history detail id is invalid"},
           {"-3", "history detail id is invalid"}, {"+0", "history detail id is invalid"},
           {"7 ", "history detail id is invalid"}, {"+1", "ok"}, {"2", "history entry does not exist"}})
    EXPECT_EQ(detail_error(text), message) << text;
  auto plain = store.history_detail_for_account("1", kAccountA);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)["cleanup_mode"], nullptr);
  EXPECT_EQ((*plain)["error_code"], "");
  EXPECT_EQ((*plain)["retry_raw_text"], "");
  EXPECT_EQ((*plain)["has_audio"], false);
  EXPECT_EQ((*plain)["output_versions"], json::array());
  EXPECT_EQ((*plain)["selected_version_id"], nullptr);
  version(id, "t1");
  auto selected = store.history_detail_for_account("1", kAccountA);
  ASSERT_TRUE(selected.has_value());
  // With a version selected, the clean text is taken from it, while the title still comes from the
  // entry's own text.
  EXPECT_EQ((*selected)["clean_text"], "text t1");
  EXPECT_EQ((*selected)["title"], "hello");
  EXPECT_EQ(store.history_detail_for_account("1", kAccountB).error().message(),
            "history entry is unavailable for this account");
}

TEST_F(HistoryEntriesTest, ViewStateChangesAllOrNothing) {
  const auto id = voice("s1");
  version(id, "t1");
  const auto foreign = voice("s2");
  version(foreign, "t2");
  // Gives "ok" when the change goes through, so one helper serves the refused changes and the
  // accepted one.
  auto fails = [&](const json& changes) {
    auto done = store.history_view_state_for_account(id, changes, kAccountA);
    return done ? std::string("ok") : done.error().message();
  };
  // show_original is valid here, but the bad show_audio beside it must hold it back as well; the
  // stored 0 on the next line shows that nothing was applied.
  EXPECT_EQ(fails(json{{"show_audio", "yes"}, {"show_original", true}}), "show_audio must be a boolean");
  EXPECT_EQ(value(fmt::format("SELECT show_original FROM history_view_state WHERE history_id={}", id)), "0");
  // Null is no way to clear the selection: the member must be a string whenever it is present.
  EXPECT_EQ(fails(json{{"selected_version_id", nullptr}}), "selected version id must be a string");
  EXPECT_EQ(fails(json{{"selected_version_id", version_id("t2")}}), "history version does not belong to this entry");
  // A value that is not an object counts as no changes and is not an error.
  EXPECT_EQ(fails(json(3)), "ok");
  // The unknown member "other" is ignored and does not block the change next to it.
  auto shown = store.history_view_state_for_account(id, json{{"show_original", true}, {"other", 1}}, kAccountA);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["show_original"], true);
}

TEST_F(HistoryEntriesTest, SavedAnswersFollowRetentionAndCuts) {
  const std::vector<AssistantSourceRecord> none;
  retention("0");
  // With retention "0" the call reports success although nothing is saved.
  ASSERT_TRUE(store.record_assistant_qa(kAccountA, "q", std::nullopt, "a", none, 5, "completed").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_history"), 0);

  // Every answer saved in one second: the two saved last stay, whichever account they belong to.
  retention("2");
  // Gives every new row the same time before the store prunes, so time cannot tell which rows are
  // newest. The cut has to fall back on the order of insertion.
  exec(store, "CREATE TRIGGER test_same_second AFTER INSERT ON assistant_history BEGIN "
              "UPDATE assistant_history SET created_at = '2026-01-01T00:00:00Z' WHERE rowid = NEW.rowid; END");
  // Odd numbers go to account A and even ones to B. Two digits keep the text order equal to the
  // order of saving; without them q10 would sort before q2.
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(store.record_assistant_qa(i % 2 ? kAccountA : kAccountB, fmt::format("q{:02}", i), std::nullopt, "a",
                                          none, 5, "completed")
                    .has_value());
    // After the first answer there is no pair to compare yet.
    if (i < 2) continue;
    // After answer 7, for example, only q06 and q07 may be left, so the limit of two counts across
    // both accounts.
    EXPECT_EQ(value("SELECT group_concat(question, ',') FROM (SELECT question FROM assistant_history ORDER BY question)"),
              fmt::format("q{:02},q{:02}", i - 1, i));
  }
  // Later answers need their real time again, since the listing is checked for its order.
  exec(store, "DROP TRIGGER test_same_second");

  retention("forever");
  // Turns A's last answer into q3 and dates it a day later than q20, so that its name and its time
  // no longer follow the order of saving.
  exec(store, "UPDATE assistant_history SET question = 'q3' WHERE question = 'q19'");
  exec(store, "UPDATE assistant_history SET created_at = '2026-01-02T00:00:00Z' WHERE question = 'q3'");
  // Each é takes two bytes in UTF-8, so a cut measured in bytes would give another length than the
  // 20000 characters expected below, or could split a letter.
  std::string long_question;
  for (int i = 0; i < 25000; ++i) long_question += "é";
  const auto sources = json::parse(R"([{"index":2,"title":"T","siteName":"S","publishedAt":"2026"}])")
                           .get<std::vector<AssistantSourceRecord>>();
  ASSERT_TRUE(store.record_assistant_qa(kAccountA, long_question, long_question, "answer", sources, 1, "completed"));
  EXPECT_EQ(count("SELECT MAX(length(question)) FROM assistant_history"), 20000);
  EXPECT_EQ(count("SELECT MAX(length(selection)) FROM assistant_history"), 20000);
  auto recent = store.recent_assistant_qa(kAccountA, 50);
  ASSERT_TRUE(recent.has_value());
  // Account A has q3 and the long question; q20 is still stored but belongs to B.
  ASSERT_EQ(recent->size(), 2u);
  const auto& newest = recent->front();
  // The source arrives with siteName and publishedAt and is returned as site_name and
  // published_at. Members that were not given come back as empty strings.
  EXPECT_EQ(newest["sources"][0], json({{"index", 2}, {"title", "T"}, {"url", ""}, {"site_name", "S"}, {"snippet", ""},
                                        {"icon", ""}, {"published_at", "2026"}}));
  EXPECT_EQ(newest["kind"], "assistant");
  EXPECT_TRUE(Uuid::parse(newest["id"].get<std::string>()));
  // Twenty characters is the form 2026-01-01T00:00:00Z, in whole seconds.
  EXPECT_EQ(newest["created_at"].get<std::string>().size(), 20u);
  // The limit of 50 was accepted above, so 51 is the first value out of range.
  EXPECT_EQ(store.recent_assistant_qa(kAccountA, 51).error().message(), "assistant limit is out of range");
  // To account B the answer looks as if it did not exist, so the message does not reveal that
  // another account holds it.
  EXPECT_EQ(store.assistant_history_entry(newest["id"].get<std::string>(), kAccountB).error().message(),
            "saved answer does not exist");
}

TEST_F(HistoryEntriesTest, OperationsMoveThroughTheirStates) {
  const auto id = voice("s1");
  const auto clean = test::selection();
  // Cleaning needs a source text, and blanks do not count as one. Recognition further down starts
  // with an empty text.
  EXPECT_EQ(store.begin_history_operation_snapshot(id, "clean", clean, std::nullopt, "  ").error().message(),
            "history operation has no source text");
  EXPECT_EQ(store.begin_history_operation_snapshot(id, "polish", clean, std::nullopt, "x").error().message(),
            "history operation stage is invalid");
  auto op = store.begin_history_operation_snapshot(id, "recognize", clean, std::nullopt, "");
  ASSERT_TRUE(op.has_value()) << op.error().report();
  EXPECT_EQ(value("SELECT status || '|' || processing_stage FROM history"), "processing|recognize");
  // An entry carries one operation at a time; a second is refused until the first completes or
  // fails.
  EXPECT_EQ(store.begin_history_operation_snapshot(id, "clean", clean, std::nullopt, "x").error().message(),
            "history entry is unavailable or already processing");
  // The operation id acts as a ticket: a result that carries any other id is refused, so late work
  // cannot overwrite the current operation.
  EXPECT_EQ(store.complete_history_operation_with_output(id, "other", "t", "smart_cleanup", std::nullopt, std::nullopt, "y")
                .error()
                .message(),
            "history operation is no longer current");
  // A failure reported with the wrong id succeeds but changes nothing, unlike a completion, which
  // returns an error.
  ASSERT_TRUE(store.fail_history_operation_for(id, "other", "clean", "c", "m").has_value());
  EXPECT_EQ(value("SELECT status FROM history"), "processing");
  ASSERT_TRUE(store.complete_history_operation_with_output(id, *op, "t", "smart_cleanup", std::nullopt, std::nullopt, "new")
                  .has_value());
  // No raw text was passed, so "hello" stays. The new text replaces the clean one, and the output
  // mode ends up in cleanup_strength.
  EXPECT_EQ(value("SELECT status || '|' || clean_text || '|' || raw_text || '|' || cleanup_strength FROM history"),
            "completed|new|hello|smart_cleanup");
  // The id was the right one, but the operation is already complete, so a late failure must not
  // turn the entry into an error.
  ASSERT_TRUE(store.fail_history_operation_for(id, *op, "clean", "c", "m").has_value());
  EXPECT_EQ(value("SELECT status FROM history"), "completed");
  auto snapshot = store.history_operation_snapshot(id);
  ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
  // The snapshot outlives its operation and still tells how the finished one was started.
  EXPECT_EQ((*snapshot)->kind, "recognize");

  auto op2 = store.begin_history_operation_snapshot(id, "clean", clean, std::nullopt, "x");
  ASSERT_TRUE(op2.has_value());
  ASSERT_TRUE(store.fail_history_operation_for(id, *op2, "clean", "timeout", "late").has_value());
  // A current failure closes the entry and records both the stage and the error code.
  EXPECT_EQ(value("SELECT status || '|' || processing_stage || '|' || error_code FROM history"), "error|clean|timeout");
  // An entry that never had an operation gives a successful result without a snapshot.
  EXPECT_FALSE(store.history_operation_snapshot(voice("s9")).value().has_value());
}

TEST_F(HistoryEntriesTest, RecoveryClosesProcessingEntriesAsInterrupted) {
  const auto operation = voice("s1");
  const auto delivered = voice("s2");
  const auto finishing = voice("s3");
  // The task id equals the session id "s2". This version is the only thing that sets the second
  // entry apart from the third.
  version(delivered, "s2");
  exec(store, fmt::format("UPDATE history SET status='processing', processing_stage='clean' WHERE id={}; "
                          "UPDATE history SET status='processing', processing_stage='' WHERE id IN ({}, {})",
                          operation, delivered, finishing));
  ASSERT_TRUE(store.recover_history_operations().has_value());
  // All three end as interrupted errors. A known stage is kept, an empty one becomes "delivery"
  // where the output version exists, and stays empty where it does not. The inner ordering puts
  // the entries in the order of their ids.
  EXPECT_EQ(value("SELECT group_concat(status || ':' || processing_stage || ':' || error_code, ',') FROM "
                  "(SELECT * FROM history ORDER BY id)"),
            "error:clean:interrupted,error:delivery:interrupted,error::interrupted");
}

TEST_F(HistoryEntriesTest, DeletingRemovesRowsFilesAndSpoolAndClearingSparesOthers) {
  const auto session = new_id();
  // Begins a real capture, so that the deletion has a spool file and a pending recording to remove
  // besides the rows.
  const auto spool = store.begin_capture_recovery(session, kAccountA, "Notes", test::selection());
  ASSERT_TRUE(spool.has_value() && spool->has_value());
  const auto id = voice(session);
  version(id, "t1");
  const auto wav = store.recordings_dir() / (session + ".wav");
  { std::ofstream(wav) << "RIFF"; }
  // Links the file to the entry through its stored path, which is where the deletion finds it.
  exec(store, fmt::format("UPDATE history SET audio_path='{}' WHERE id={}", wav.string(), id));
  ASSERT_TRUE(store.delete_entry(id).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_output_versions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_view_state"), 0);
  // The owner row is not deleted but marked as discarded, and a discarded recording is refused a
  // toolkit later on.
  EXPECT_EQ(value(fmt::format("SELECT discarded FROM recording_owners WHERE session_id='{}'", session)), "1");
  EXPECT_FALSE(std::filesystem::exists(wav));
  EXPECT_FALSE(std::filesystem::exists(**spool));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_recordings"), 0);
  // Deleting is not silent when repeated: the second call reports the missing entry.
  EXPECT_EQ(store.delete_entry(id).error().message(), "history entry does not exist");

  // A text transform's own row goes with its entry.
  exec(store, "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, status, "
              "duration_ms, source) VALUES (60, '2026-01-01T00:00:00Z', 'in', 'out', 'Notes', 'clipboard', "
              "'completed', 0, 'text_transform'); INSERT INTO history_text_transforms VALUES (60, 'A', 'r60', "
              "'builtin:polish', 'Polish', 'fp')");
  ASSERT_TRUE(store.delete_entry(60).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_text_transforms"), 0);

  // A spool still being written stays.
  const auto live_session = new_id();
  const auto live_spool = store.begin_capture_recovery(live_session, kAccountA, "Notes", test::selection());
  ASSERT_TRUE(live_spool.has_value() && live_spool->has_value());
  // Keeps the spool in use while the entry is deleted. The deletion still succeeds and only leaves
  // the file alone.
  test::LiveWriter writer(**live_spool);
  ASSERT_TRUE(store.delete_entry(voice(live_session)).has_value());
  EXPECT_TRUE(std::filesystem::exists(**live_spool));
  // Stopped only after the check, because the file is spared for as long as it is being written.
  writer.stop();

  voice("a1");
  voice("b1", kAccountB);
  // The accounts are written out here and have to match the two test accounts, or the clearing
  // below would not reach 'x'.
  exec(store, "INSERT INTO assistant_history (id, account, created_at, question, answer, status) VALUES "
              "('x', 'https://api.example:acct-a', 'now', 'q', 'a', 'completed'), "
              "('y', 'https://api.example:acct-b', 'now', 'q', 'a', 'completed')");
  ASSERT_TRUE(store.clear_history_for_account(kAccountA).has_value());
  // Clearing takes in the dictations and the saved answers of one account; the rows of the other
  // stay.
  EXPECT_EQ(value("SELECT group_concat(session_id) FROM history"), "b1");
  EXPECT_EQ(value("SELECT group_concat(id) FROM assistant_history"), "y");
  // An answer of another account is reported as missing and is left in place, as the successful
  // deletion by its owner two lines below shows.
  EXPECT_EQ(store.delete_assistant_history_entry("y", kAccountA).error().message(), "saved answer does not exist");
  EXPECT_EQ(store.delete_assistant_history_entry("", kAccountB).error().message(), "assistant history id is required");
  EXPECT_TRUE(store.delete_assistant_history_entry("y", kAccountB).has_value());
}

// What named a dictation's application is read by entry and goes with the entry, by every way an
// entry goes; an old database without the table gets it at the next open.
TEST_F(HistoryEntriesTest, TheRecordedApplicationIsReadByEntryAndGoesWithIt) {
  const platform::ApplicationIdentity editor{.executable = "/usr/bin/python3.11",
                                             .script = "/home/me/editor.py",
                                             .window_class = "Editor.py",
                                             .window_instance = "editor.py",
                                             .application_id = "org.example.Editor"};
  const auto one = voice("s1");
  const auto two = voice("s2");
  const auto three = voice("s3");
  ASSERT_TRUE(store.record_target_application("s1", editor).has_value());
  // The second record for s2 replaces the first, so only "Xfce4-terminal" is read back.
  ASSERT_TRUE(store.record_target_application("s2", {.executable = {}, .window_class = "Term"}).has_value());
  ASSERT_TRUE(store.record_target_application("s2", {.executable = {}, .window_class = "Xfce4-terminal"}).has_value());
  // Nothing without the recording's owner.
  EXPECT_FALSE(store.record_target_application("unowned", editor).has_value());

  // The third entry has no recorded application and "x" is no id. Both are simply left out of the
  // result and do not fail the whole read.
  const std::vector<std::string> ids{std::to_string(one), std::to_string(two), std::to_string(three), "x"};
  auto read = store.target_applications(ids);
  ASSERT_TRUE(read.has_value()) << read.error().report();
  ASSERT_EQ(read->size(), 2u);
  // The executable comes back empty although one was recorded; the script, the window names and
  // the application id return unchanged.
  EXPECT_EQ(read->at(std::to_string(one)), (platform::ApplicationIdentity{.executable = {},
                                                                          .script = editor.script,
                                                                          .window_class = editor.window_class,
                                                                          .window_instance = editor.window_instance,
                                                                          .application_id = editor.application_id}));
  EXPECT_EQ(read->at(std::to_string(two)).window_class, "Xfce4-terminal");

  ASSERT_TRUE(store.delete_entry(one).has_value());
  // The row is keyed by session, not by entry, so the deletion has to carry over from the entry's
  // id to its session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM target_applications WHERE session_id = 's1'"), 0);
  // The s2 row is still there at this point, so the count of 0 shows that clearing an account
  // removes it too.
  ASSERT_TRUE(store.clear_history_for_account(kAccountA).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM target_applications"), 0);

  // A database of a client before the table: the next open adds it.
  exec(store, "DROP TRIGGER target_applications_deleted_history; DROP TABLE target_applications");
  // Opens the same database a second time while the first store is still in use; this open has to
  // bring back the table and its trigger.
  auto reopened = HistoryStore::open("parlino");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().report();
  const auto four = voice("s4");
  ASSERT_TRUE(reopened->record_target_application("s4", editor).has_value());
  EXPECT_EQ(reopened->target_applications(std::vector<std::string>{std::to_string(four)})->size(), 1u);
  // Recording and reading show that the table is back. This deletion shows that the row again goes
  // with its entry.
  ASSERT_TRUE(reopened->delete_entry(four).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM target_applications"), 0);
}

}  // namespace
}  // namespace parlino::history
