// The statistics outbox, its records and the snapshot cache on a real history.db.
#include <gtest/gtest.h>

#include <limits>

#include "account/statistics/statistics_fixture.h"

namespace parlino::account::statistics {
namespace {

using test_support::snapshot;
using test_support::snapshot_text;
using nlohmann::json;

// Exercises the statistics store on a real database: tasks are registered, given a duration and
// completed into outbox rows, which are then read as batches and taken off the queue by
// acknowledgements that also bring a snapshot for the cache. Plain SQL beside the store's
// functions shows what was written, plants rows or damages them. The last tests need no rows; they
// pin the exact JSON of the records and check that malformed answers are refused.
class Store : public test_support::StatisticsTest {};

TEST_F(Store, EachTaskCountsOnceInOneStream) {
  ASSERT_TRUE(register_task(*store, *session, kVoice, "rec-1"));
  ASSERT_TRUE(complete(*store, kVoice, "rec-1", 7));  // no duration yet
  EXPECT_EQ(number("SELECT COUNT(*) FROM statistics_outbox"), 0);
  // The stream row appears with the first counted task, not with registration, so an early
  // completion leaves both tables empty.
  EXPECT_EQ(number("SELECT COUNT(*) FROM statistics_streams"), 0);

  ASSERT_TRUE(set_voice_duration(*store, "rec-1", 1500));
  ASSERT_TRUE(complete(*store, kVoice, "rec-1", 7));
  EXPECT_EQ(number("SELECT next_sequence FROM statistics_streams"), 2);
  ASSERT_TRUE(complete(*store, kVoice, "rec-1", 7));  // counted already
  // The call succeeds, but the counted row keeps 1500, the duration that already went into the
  // outbox.
  ASSERT_TRUE(set_voice_duration(*store, "rec-1", 9));
  EXPECT_EQ(number("SELECT duration_ms FROM statistics_tasks WHERE task_id='rec-1'"), 1500);

  ASSERT_TRUE(register_task(*store, *session, kQuestion, "q-1"));
  auto c = db();
  auto registered = c.prepare("SELECT occurred_at FROM statistics_tasks WHERE task_id='q-1'").value();
  ASSERT_TRUE(registered.step().value());
  const std::string asked_at = registered.text(0).value();
  EXPECT_TRUE(asked_at.ends_with("+00:00")) << asked_at;
  // A question counts with zero units and without a duration, unlike a dictation.
  ASSERT_TRUE(complete(*store, kQuestion, "q-1", 0));

  auto batch = pending(*store, identity.identity).value();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->stream_id.size(), 36u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM statistics_streams"), 1);
  ASSERT_EQ(batch->increments.size(), 2u);
  // The time is compared with itself, so this line pins the other fields: 7 units, 1500 ms, one
  // dictation, no question.
  EXPECT_EQ(batch->increments[0], (Increment{1, batch->increments[0].occurred_at, 7, 1500, 1, 0}));
  // The increment carries the time the question was registered, not the time it was completed.
  EXPECT_EQ(batch->increments[1], (Increment{2, asked_at, 0, 0, 0, 1}));

  // No dictated units: nothing counted, the task stays open.
  ASSERT_TRUE(register_task(*store, *session, kVoice, "rec-2"));
  ASSERT_TRUE(set_voice_duration(*store, "rec-2", 800));
  ASSERT_TRUE(complete_voice(*store, "rec-2", " "));
  EXPECT_EQ(number("SELECT counted FROM statistics_tasks WHERE task_id='rec-2'"), 0);
  ASSERT_TRUE(complete_voice(*store, "rec-2", "two words"));
  // Sequence 3 follows directly, as the blank completion used up no number.
  EXPECT_EQ(number("SELECT voice_words FROM statistics_outbox WHERE sequence=3"), 2);
}

TEST_F(Store, RegistrationKeepsTheFirstRowAndRefusesAnEmptyId) {
  auto empty = register_task(*store, *session, kVoice, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), kEmptyTaskId);
  ASSERT_TRUE(register_task(*store, *session, kVoice, "rec-1"));
  // Moves the row to another account, so that a second registration which overwrote it would show.
  exec("UPDATE statistics_tasks SET account='other'");
  ASSERT_TRUE(register_task(*store, *session, kVoice, "rec-1"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM statistics_tasks WHERE account='other'"), 1);
}

TEST_F(Store, BatchesOfAHundredAndStrictAcknowledgements) {
  fill_outbox(250);
  auto first = pending(*store, identity.identity).value();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->increments.size(), 100u);
  EXPECT_EQ(first->increments.front().sequence, 1u);
  EXPECT_EQ(first->increments.back().sequence, 100u);
  // 0 lies before the batch and 101 past its last sequence; either is refused whole, and the 250
  // rows remain.
  for (std::uint64_t wrong : {0u, 101u}) {
    auto refused = acknowledge(*store, identity.identity, *first, Acknowledgement{wrong, snapshot(1)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kSequenceGap);
    EXPECT_EQ(sequences().size(), 250u);
  }
  ASSERT_TRUE(acknowledge(*store, identity.identity, *first, Acknowledgement{100, snapshot(1)}));
  EXPECT_EQ(number("SELECT acknowledged_sequence FROM statistics_streams"), 100);
  // The acknowledgement commits without waiting for the disk; its pooled connection comes back as new.
  EXPECT_EQ(db().pragma_int("synchronous").value(), 2);
  auto second = pending(*store, identity.identity).value();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->increments.front().sequence, 101u);
  EXPECT_EQ(second->increments.back().sequence, 200u);
  // Part of a batch: the rest leads the next one.
  ASSERT_TRUE(acknowledge(*store, identity.identity, *second, Acknowledgement{150, snapshot(2)}));
  // Acknowledging 150 settles 101 to 150 of the batch 101 to 200, so 151 comes first.
  EXPECT_EQ(pending(*store, identity.identity).value()->increments.front().sequence, 151u);
}

TEST_F(Store, SnapshotsAreValidatedAndNeverGoBack) {
  fill_outbox(3);
  const auto batch = pending(*store, identity.identity).value().value();
  struct Case {
    Snapshot snapshot;
    std::string_view error;
  };
  // The cases fail on the timezone, on 191 days and on a version of 2^63, one more than a signed
  // 64-bit integer can hold. Acknowledging 3 is right for this batch, so only the snapshot can
  // cause the refusal.
  const Case refused[] = {{snapshot(1, "UTC"), kInvalidSnapshot},
                          {snapshot(1, "Asia/Shanghai", 191), kInvalidSnapshot},
                          {snapshot(std::uint64_t{1} << 63), kInvalidVersion}};
  for (const auto& c : refused) {
    auto r = acknowledge(*store, identity.identity, batch, Acknowledgement{3, c.snapshot});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(sequences().size(), 3u);
  }
  Snapshot bad_date = snapshot(1);
  bad_date.daily[0].date = "2024-13-01";
  EXPECT_FALSE(acknowledge(*store, identity.identity, batch, Acknowledgement{3, bad_date}));
  EXPECT_EQ(number("SELECT acknowledged_sequence FROM statistics_streams"), 0);

  auto conn = db();
  // 190 days are accepted, one less than the number refused above. The voice counts 70, 60 and 71
  // mark which snapshot the cache holds.
  ASSERT_TRUE(save_cache(conn, identity.identity, snapshot(7, "Asia/Shanghai", 190, 70)));
  // An older version is ignored without an error: 6 after 7 leaves the count at 70. An equal
  // version, saved next, does replace the cached one.
  ASSERT_TRUE(save_cache(conn, identity.identity, snapshot(6, "Asia/Shanghai", 1, 60)));
  EXPECT_EQ(cached(*store, identity.identity).value()->voice_count, 70u);
  ASSERT_TRUE(save_cache(conn, identity.identity, snapshot(7, "Asia/Shanghai", 1, 71)));
  EXPECT_EQ(cached(*store, identity.identity).value()->voice_count, 71u);
  // Cuts the cached JSON short; cached() then succeeds with an empty value, so a damaged row reads
  // like no cache.
  exec("UPDATE statistics_cache SET payload='{\"voice_words\":1'");
  EXPECT_FALSE(cached(*store, identity.identity).value());
}

TEST_F(Store, RecordBytes) {
  Batch batch{"s-1", {Increment{1, "2024-05-01T08:30:00.250+00:00", 3, 1500, 1, 0}}, {}};
  // A flag that is set appears in the body even when it is false; with the flags cleared below,
  // the body has just its two other keys.
  batch.flags.default_hotkey = false;
  EXPECT_EQ(batch_body(batch).dump(),
            R"({"stream_id":"s-1","increments":[{"sequence":1,"occurred_at":"2024-05-01T08:30:00.250+00:00",)"
            R"("voice_words":3,"voice_duration_ms":1500,"voice_count":1,"question_count":0}],"default_hotkey":false})");
  // The legacy form sorts its keys and leaves the flag out, while the body above keeps the written
  // order.
  EXPECT_EQ(account::usage_signals::legacy_payload(batch).value().dump(),
            R"({"increments":[{"occurred_at":"2024-05-01T08:30:00.250+00:00","question_count":0,"sequence":1,)"
            R"("voice_count":1,"voice_duration_ms":1500,"voice_words":3}],"stream_id":"s-1"})");
  batch.flags = {};
  EXPECT_EQ(batch_body(batch).size(), 2u);

  const auto read = read_json_text(
      std::type_identity<Snapshot>{},
      R"( {"version":3,"timezone":"Asia/Shanghai","voice_words":5,"voice_duration_ms":6,"voice_count":1,)"
      R"("question_count":2,"server":{"x":1},"daily":[{"date":"2024-05-01","voice_count":1,"question_count":2,"extra":[]}]} )");
  ASSERT_TRUE(read) << read.error().report();
  // Absent values are filled in, started_at as null and the day's voice_words and
  // voice_duration_ms as 0, and the unknown keys are gone.
  EXPECT_EQ(snapshot_json(*read).dump(),
            R"({"voice_words":5,"voice_duration_ms":6,"voice_count":1,"question_count":2,"started_at":null,)"
            R"("version":3,"timezone":"Asia/Shanghai","daily":[{"date":"2024-05-01","voice_count":1,)"
            R"("question_count":2,"voice_words":0,"voice_duration_ms":0}]})");
}

TEST_F(Store, StrictReaders) {
  const std::string snap = snapshot_text(1);
  struct Case {
    std::string text;
    std::string_view names;  // a part of the error message
  };
  // The answers are broken in turn by a repeated key, a missing one, a negative and a fractional
  // number, trailing text, a day without question_count, and an array in place of the object.
  const Case cases[] = {
      {R"({"acknowledged_sequence":1,"acknowledged_sequence":2,"statistics":)" + snap + "}", "acknowledged_sequence"},
      {R"({"acknowledged_sequence":1})", "statistics"},
      {R"({"acknowledged_sequence":-1,"statistics":)" + snap + "}", "acknowledged_sequence"},
      {R"({"acknowledged_sequence":1.5,"statistics":)" + snap + "}", "acknowledged_sequence"},
      {R"({"acknowledged_sequence":1,"statistics":)" + snap + "} x", ""},
      {R"({"acknowledged_sequence":1,"statistics":{"voice_words":1,"voice_duration_ms":1,"voice_count":1,)"
       R"("question_count":1,"version":1,"timezone":"Asia/Shanghai","daily":[{"date":"2024-05-01","voice_count":1}]}})",
       "question_count"},
      {R"([1])", "Acknowledgement"},
  };
  for (const auto& c : cases) {
    auto r = read_json_text(std::type_identity<Acknowledgement>{}, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().report().find(c.names), std::string::npos) << r.error().report();
  }
  EXPECT_TRUE(read_json_text(std::type_identity<Acknowledgement>{}, R"({"acknowledged_sequence":1,"statistics":)" + snap + "}"));
}

TEST_F(Store, ViewObject) {
  Snapshot s = snapshot(4);
  // The first day holds the largest 64-bit count plus one question: its total stays at that
  // maximum instead of wrapping to 0. The later date comes first, and the view keeps that order.
  s.daily = {Day{"2024-05-02", std::numeric_limits<std::uint64_t>::max(), 1, 9, 9}, Day{"2024-05-01", 2, 3, 0, 0}};
  const auto ui = snapshot_ui(s);
  EXPECT_EQ(ui.dump(),
            R"({"total_characters":10,"total_duration_ms":600000,"total_voice_count":1,"total_question_count":0,)"
            R"("started_at":null,"version":4,"timezone":"Asia/Shanghai","activity_days":[{"date":"2024-05-02",)"
            R"("voice":18446744073709551615,"assistant":1,"total":18446744073709551615},)"
            R"({"date":"2024-05-01","voice":2,"assistant":3,"total":5}]})");
}

}  // namespace
}  // namespace parlino::account::statistics
