// The client's account binding, the hot-term cache, the requests of entries and actions, the
// error mapping and the trace records.
#include <gtest/gtest.h>

#include "net/backend_error.h"
#include "core/log.h"
#include "core/uuid.h"
#include "dictionary/errors.h"
#include "dictionary_fixture.h"
#include "locale/message.h"

namespace parlino::dictionary::test {
namespace {

using parlino::test::RecordedRequest;
using parlino::test::Reply;

// Checks pure helpers with tables of inputs, and the dictionary client against a scripted server
// on a clock the tests advance. A cached snapshot is tied to the account revision, the change
// epoch and its capture time; the cache tests move one of these and ask for the snapshot again.
// The epoch has to be read before the answer it belongs to is requested, because a change in
// between moves it. The wire tests install a reply with serve(), run the client's calls to their
// end and compare what sent() recorded.
TEST(HotSnapshotCompleteness, CountsAndTermsMustAgree) {
  struct Case {
    std::string_view zones;
    bool complete;
  };
  // The count must be a whole number equal to the number of entries, and each term a non-empty
  // string. 2.0 equals two entries in value but is parsed as a floating-point number, so it fails.
  // An empty object under "entries" has size 0 like its count and still fails, because it is not
  // an array.
  const Case cases[] = {
      {R"({"zones":{"hot":{"count":2,"entries":[{"term":"a"},{"term":"b"}]}}})", true},
      {R"({"zones":{"hot":{"count":0,"entries":[]}}})", true},
      {R"({"zones":{"hot":{"count":3,"entries":[{"term":"a"},{"term":"b"}]}}})", false},
      {R"({"zones":{"hot":{"count":2.0,"entries":[{"term":"a"},{"term":"b"}]}}})", false},
      {R"({"zones":{"hot":{"count":-1,"entries":[]}}})", false},
      {R"({"zones":{"hot":{"count":1,"entries":[{"term":""}]}}})", false},
      {R"({"zones":{"hot":{"count":1,"entries":[{"term":7}]}}})", false},
      {R"({"zones":{"hot":{"entries":[]}}})", false},
      {R"({"zones":{"hot":{"count":0,"entries":{}}}})", false},
      {R"({"zones":{}})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_hot_snapshot(json::parse(c.zones)), c.complete) << c.zones;
  // A value built in the program holds a signed count.
  const json built{{"zones", {{"hot", {{"count", 1}, {"entries", {{{"term", "a"}}}}}}}}};
  // The JSON parser stores a whole number without a minus sign as unsigned, so no row above has a
  // valid signed count; the int literal 1 does. A check that accepts unsigned numbers alone would
  // refuse this snapshot.
  EXPECT_TRUE(complete_hot_snapshot(built));
}

TEST(EntryPathSegment, EncodesEverythingButUnreservedBytes) {
  // An unencoded slash would add a path segment and an unencoded question mark would begin the
  // query, so the id would address something else.
  EXPECT_EQ(entry_path_segment("a/b?c").value(), "a%2Fb%3Fc");
  EXPECT_EQ(entry_path_segment("Az09-._~").value(), "Az09-._~");
  // Encoding works on UTF-8 bytes, not characters: é is the two bytes C3 A9 and becomes two
  // escapes. The percent sign is escaped too, so an id that contains one cannot be read as an
  // escape.
  EXPECT_EQ(entry_path_segment("é %").value(), "%C3%A9%20%25");
  // Percent-encoding would leave these three unchanged, yet in a path they stand for nothing, the
  // current level and the parent level. They are refused instead of encoded.
  for (std::string_view id : {"", ".", ".."}) {
    auto refused = entry_path_segment(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(dictionary_error(refused.error()).message.id(), kActionFailedId);
  }
}

TEST(ElapsedMs, DropsFractions) {
  // 1,999,600 µs are 1999.6 ms; rounding would give 2000. One nanosecond short of a millisecond
  // gives 0 in the same way.
  EXPECT_EQ(elapsed_ms(std::chrono::microseconds(1999600)), 1999u);
  EXPECT_EQ(elapsed_ms(std::chrono::nanoseconds(999999)), 0u);
  EXPECT_EQ(elapsed_ms(std::chrono::seconds(3)), 3000u);
}

class CacheTest : public DictionaryTest {};

TEST_F(CacheTest, ASnapshotIsServedForTwentyNineWholeSeconds) {
  const auto revision = manager->account_revision();
  const auto taken = rt::Clock::now();
  client->cache_hot_snapshot(revision, client->snapshot_epoch(), taken, zones_with({"Kyoto", "Alpha"}));
  // The age counts in whole seconds: 29.9 s is 29 and still served. The 100 ms added below bring
  // it to exactly 30 s, the first age that is refused.
  run(rt::advance(29900ms));
  auto hot = client->cached_hot_snapshot(revision);
  ASSERT_TRUE(hot);
  EXPECT_TRUE(hot->from_cache);
  // The capture time is the one handed in with the snapshot, not the time of this read, so a
  // caller can go on judging the age of the list.
  EXPECT_EQ(hot->captured_at, taken);
  EXPECT_EQ(hot_terms(hot->value), (std::vector<std::string>{"Kyoto", "Alpha"}));
  run(rt::advance(100ms));
  EXPECT_FALSE(client->cached_hot_snapshot(revision)) << "30.0 s is too old";
}

TEST_F(CacheTest, IncompleteAnswersAndOtherRevisionsAreNotKept) {
  const auto revision = manager->account_revision();
  const auto epoch = client->snapshot_epoch();
  for (auto text : {R"({"zones":{"hot":{"count":3,"entries":[{"term":"a"},{"term":"b"}]}}})",
                    R"({"zones":{"hot":{"count":2.0,"entries":[{"term":"a"},{"term":"b"}]}}})",
                    R"({"zones":{"hot":{"count":1,"entries":[{"term":""}]}}})"}) {
    // Nothing was stored before this loop, so an empty cache after the call proves that the
    // snapshot was refused and not merely replaced.
    client->cache_hot_snapshot(revision, epoch, rt::Clock::now(), json::parse(text));
    EXPECT_FALSE(client->cached_hot_snapshot(revision)) << text;
  }
  client->cache_hot_snapshot(revision, epoch, rt::Clock::now(), zones_with({"a"}));
  ASSERT_TRUE(client->cached_hot_snapshot(revision));
  switch_account();
  // Both lookups must fail: the old revision is no longer the account's, and the new one is not
  // the revision the snapshot was stored under.
  EXPECT_FALSE(client->cached_hot_snapshot(revision));
  EXPECT_FALSE(client->cached_hot_snapshot(manager->account_revision()));
  // This stands for a reply that arrives after the switch. Storing it would show one account's
  // terms to the next.
  client->cache_hot_snapshot(revision, epoch, rt::Clock::now(), zones_with({"b"}));
  EXPECT_FALSE(client->cached_hot_snapshot(manager->account_revision())) << "an answer of the old revision";
}

TEST_F(CacheTest, OverlappingChangesCountAndMoveTheEpochTwiceEach) {
  const auto revision = manager->account_revision();
  const auto epoch = client->snapshot_epoch();
  client->cache_hot_snapshot(revision, epoch, rt::Clock::now(), zones_with({"a"}));
  std::vector<std::uint64_t> in_flight;
  {
    // The guard marks a change as in flight for as long as it lives. Taking it already hides the
    // snapshot stored above, before the change has had any result.
    auto first = client->begin_mutation();
    in_flight.push_back(client->mutations_in_flight());
    EXPECT_FALSE(client->cached_hot_snapshot(revision));
    {
      auto second = client->begin_mutation();
      in_flight.push_back(client->mutations_in_flight());
      // The epoch is read right here, so it is current; what keeps this snapshot out is the count
      // of changes in flight, not an epoch that moved.
      client->cache_hot_snapshot(revision, client->snapshot_epoch(), rt::Clock::now(), zones_with({"b"}));
      EXPECT_FALSE(client->cached_hot_snapshot(revision)) << "nothing is stored while a change is in flight";
    }
    in_flight.push_back(client->mutations_in_flight());
  }
  in_flight.push_back(client->mutations_in_flight());
  // One with the first guard, two with both, one after the inner block and none after the outer
  // one. A single flag instead of a count would report no change when the inner guard ends.
  EXPECT_EQ(in_flight, (std::vector<std::uint64_t>{1, 2, 1, 0}));
  // Two guards, each moving the epoch by two between its start and its end, leave it four higher.
  EXPECT_EQ(client->snapshot_epoch(), epoch + 4);
  EXPECT_FALSE(client->cached_hot_snapshot(revision)) << "the snapshot of before the change is gone";
}

TEST_F(CacheTest, AZonesAnswerOverlappingAChangeIsNotStored) {
  serve([](const RecordedRequest&) { return Reply::json(200, zones_with({"Kyoto"}).dump()); });
  const auto revision = manager->account_revision();
  // Requested before a change, answered after it ended: the epoch moved by two.
  const auto epoch = client->snapshot_epoch();
  { auto change = client->begin_mutation(); }
  // No change is in flight any more at this point, so the count cannot refuse the answer. The
  // epoch from before the change is what shows that the list may be out of date.
  client->cache_hot_snapshot(revision, epoch, rt::Clock::now(), zones_with({"Kyoto"}));
  EXPECT_FALSE(client->cached_hot_snapshot(revision));

  // Answered while a change runs: the page gets it, the cache does not.
  {
    // The guard must outlive the zones call, so that the reply arrives while the change is still
    // running.
    auto change = client->begin_mutation();
    const auto zones = run(client->zones());
    ASSERT_TRUE(zones) << zones.error().report();
    EXPECT_EQ(hot_terms(*zones), std::vector<std::string>{"Kyoto"});
  }
  EXPECT_FALSE(client->cached_hot_snapshot(revision));

  // A zones call after the change fills the cache.
  ASSERT_TRUE(run(client->zones()));
  // The test does not store anything itself here: zones() puts its own answer into the cache when
  // no change overlaps it.
  EXPECT_TRUE(client->cached_hot_snapshot(revision));
}

class WireTest : public DictionaryTest {};

TEST_F(WireTest, RequestsOfEntriesAndActions) {
  // One reply serves all the calls, since this test looks at what the client sends and not at what
  // it makes of the answer.
  serve([](const RecordedRequest&) { return Reply::json(200, R"({"ok":true})"); });
  ASSERT_TRUE(run(client->update("e1", "x", std::nullopt)));
  ASSERT_TRUE(run(client->update("e1", "x", 0)));
  ASSERT_TRUE(run(client->remove("e1", 7)));
  ASSERT_TRUE(run(client->remove("e1", std::nullopt)));
  ASSERT_TRUE(run(client->get("a/b?c")));
  ASSERT_TRUE(run(client->activate("e1", std::nullopt)));
  ASSERT_TRUE(run(client->create(" Kyoto ")));
  // The expected version and the activation version agree (7 and 7), as an undo with activation
  // details requires. The reject below gets the same kinds of details, but its body carries the
  // expected version alone.
  ASSERT_TRUE(run(client->action("e1", "undo", 7, "op-1", "act-1", 7, std::nullopt)));
  ASSERT_TRUE(run(client->action("e1", "reject", 3, "op-1", "act-1", 3, std::nullopt)));
  ASSERT_TRUE(run(client->action("e1", "undo", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)));
  struct Expected {
    std::string_view method, target, body;
  };
  // An unknown version is sent as null in a body, while 0 stays 0, so a test for truth instead of
  // presence would lose it. A DELETE has no body: its version goes into the query, and without one
  // there is no query. The term " Kyoto " keeps its blanks, because the client does not trim it.
  const Expected expected[] = {
      {"PATCH", "/v1/dictionary/e1", R"({"expected_version":null,"term":"x"})"},
      {"PATCH", "/v1/dictionary/e1", R"({"expected_version":0,"term":"x"})"},
      {"DELETE", "/v1/dictionary/e1?expected_version=7", ""},
      {"DELETE", "/v1/dictionary/e1", ""},
      {"GET", "/v1/dictionary/a%2Fb%3Fc", ""},
      {"POST", "/v1/dictionary/e1/activate", R"({"expected_version":null})"},
      {"POST", "/v1/dictionary", R"({"term":" Kyoto "})"},
      {"POST", "/v1/dictionary/e1/undo",
       R"({"expected_version":7,"creation_operation_id":"op-1","activation_id":"act-1","activation_version":7})"},
      {"POST", "/v1/dictionary/e1/reject", R"({"expected_version":3})"},
      {"POST", "/v1/dictionary/e1/undo", R"({"expected_version":null})"},
  };
  const auto requests = sent();
  // The loop indexes both lists by the same number, so a differing length has to end the test
  // here.
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, expected[i].method) << i;
    EXPECT_EQ(requests[i].target, expected[i].target) << i;
    // Bodies are compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(requests[i].body, expected[i].body) << i;
  }
  // A guard left behind by one of these calls would keep the cache from storing any later
  // snapshot.
  EXPECT_EQ(client->mutations_in_flight(), 0u);
}

TEST_F(WireTest, RefusedActionsSendNothing) {
  struct Case {
    std::string id, action;
    std::optional<std::uint64_t> expected, activation;
    std::string_view message;
  };
  // An undo with an activation version needs an equal expected version: 6 against 7 fails, and so
  // does none against 7. Action names are case-sensitive, and ".." is refused as a path segment
  // with the general message.
  const Case cases[] = {
      {"e1", "undo", 6, 7, "native.dictionary.the_undo_details_have_changed_please_use_recently_learned"},
      {"e1", "undo", std::nullopt, 7, "native.dictionary.the_undo_details_have_changed_please_use_recently_learned"},
      {"e1", "Undo", 7, std::nullopt, "native.dictionary.invalid_dictionary_action"},
      {"..", "reject", 7, std::nullopt, kActionFailedId},
  };
  const auto epoch = client->snapshot_epoch();
  for (const auto& c : cases) {
    auto refused = run(client->action(c.id, c.action, c.expected, std::nullopt, "act-1", c.activation, std::nullopt));
    ASSERT_FALSE(refused) << c.action;
    EXPECT_EQ(dictionary_error(refused.error()).message.id(), c.message);
  }
  EXPECT_TRUE(sent().empty());
  // A guard would have moved the epoch and dropped a cached snapshot, although nothing changed on
  // the server. The checks therefore have to come before begin_mutation().
  EXPECT_EQ(client->snapshot_epoch(), epoch) << "no guard was taken";
  for (std::string_view id : {"", ".", ".."}) EXPECT_FALSE(run(client->get(std::string(id))));
  EXPECT_TRUE(sent().empty());
}

TEST_F(WireTest, ServiceRefusalsBecomeTheirMessagesWithCodeStatusAndDiagnosticId) {
  serve([](const RecordedRequest& r) {
    if (r.target == "/v1/dictionary/e1")
      return Reply::json(409, R"({"detail":{"code":"version_conflict","message":"dictionary entry version conflict"}})")
          .header("X-Parlino-Diagnostic-ID", "0b9c6b4e-3f1a-4c55-9e43-1f2d3c4b5a69");
    // Neither this code nor this text, which has a full stop more than the one above, is known to
    // the mapping. The error gets the general message but keeps its status.
    return Reply::json(400, R"({"detail":{"code":"x","message":"dictionary entry version conflict."}})");
  });
  auto conflict = run(client->update("e1", "x", 3));
  ASSERT_FALSE(conflict);
  const auto ui = dictionary_error(conflict.error());
  EXPECT_EQ(ui.message.id(), "native.dictionary.the_entry_has_been_updated_refresh_the_dictionary_and");
  EXPECT_TRUE(ui.message.values().empty());
  EXPECT_EQ(ui.status, 409);
  EXPECT_EQ(ui.code, "version_conflict");
  EXPECT_EQ(ui.diagnostic_id, "0b9c6b4e-3f1a-4c55-9e43-1f2d3c4b5a69");

  auto other = run(client->update("e2", "x", 3));
  ASSERT_FALSE(other);
  const auto fallback = dictionary_error(other.error());
  EXPECT_EQ(fallback.message.id(), kActionFailedId) << "a full stop matches no row";
  EXPECT_EQ(fallback.status, 400);
}

TEST(DictionaryError, TextsAndMessages) {
  struct Case {
    std::string text;
    std::string_view id;
  };
  // Case counts, as the first two rows show. Two texts begin with "dictionary import payload" but
  // get different messages, so the one about a request id has to be told apart from the general
  // case. The word "capacity" alone is not enough for a match.
  const Case cases[] = {
      {"dictionary capacity reached", "native.dictionary.your_personal_dictionary_is_full_remove_entries_you_no"},
      {"Dictionary capacity reached", kActionFailedId},
      {"dictionary import payload with a request id", "native.dictionary.the_import_request_has_changed_preview_the_word_list"},
      {"dictionary import payload rejected", "native.dictionary.the_import_content_is_invalid_go_back_check_the"},
      {"dictionary import over capacity", "native.dictionary.there_is_not_enough_space_for_active_terms_select"},
      {"capacity of something", kActionFailedId},
      {"dictionary import batch is unavailable", "native.dictionary.this_import_record_could_not_be_found_refresh_the"},
  };
  for (const auto& c : cases) {
    const auto ui = dictionary_error(Error(c.text));
    EXPECT_EQ(ui.message.id(), c.id) << c.text;
    // A plain error has no service reply in its chain, so status and code stay empty instead of
    // getting a default.
    EXPECT_FALSE(ui.status) << c.text;
    EXPECT_FALSE(ui.code) << c.text;
  }
  // A message in the chain wins over a backend error around it.
  net::BackendHttpError backend;
  backend.status = 409;
  backend.detail = "dictionary capacity reached";
  // On its own the backend error would give the message for a full dictionary. The localized
  // message wrapped around it takes over, and the 409 is not reported either.
  auto changed = Error(backend).context(locale::LocalizedMessage("native.auth.accountChanged"));
  const auto ui = dictionary_error(changed);
  EXPECT_EQ(ui.message.id(), "native.auth.accountChanged");
  EXPECT_FALSE(ui.status);
}

class TraceTest : public DictionaryTest {};

TEST_F(TraceTest, RecordsCarryOperationPhaseStatusAndTimingOnly) {
  log::Capture capture("parlino_client::dictionary=trace");
  auto run_ok = trace_dictionary_start("dictionary_create", *session, std::nullopt);
  // The task id marks a run that is recorded and links its two records. The result call relies on
  // it.
  ASSERT_TRUE(run_ok.task_id);
  EXPECT_TRUE(Uuid::parse(*run_ok.task_id));
  run(rt::advance(std::chrono::microseconds(1999600)));
  // A null error pointer reports success; the failed run below passes the address of its error.
  trace_dictionary_result(run_ok, nullptr);
  auto failed = trace_dictionary_start("dictionary_delete", *session, manager->account_revision());
  const Error refusal("dictionary capacity reached");
  trace_dictionary_result(failed, &refusal);

  const auto events = capture.with_message("dictionary operation");
  // Each run writes one record at its start and one with its result: 0 and 1 belong to the create,
  // 2 and 3 to the delete.
  ASSERT_EQ(events.size(), 4u);
  auto names = [](const log::Event& e) {
    std::vector<std::string> out;
    for (auto& f : e.fields) out.push_back(f.name);
    return out;
  };
  // Whole lists of names are compared, so a new field fails the test. This keeps terms and entry
  // ids from slipping into the records.
  EXPECT_EQ(names(events[0]), (std::vector<std::string>{"event", "phase", "task_id"}));
  EXPECT_EQ(names(events[1]), (std::vector<std::string>{"event", "phase", "status", "task_id", "elapsed_ms"}));
  EXPECT_EQ(events[1].field("elapsed_ms")->to_string(), "1999");
  EXPECT_EQ(events[3].level, log::Level::Warn);
  EXPECT_EQ(names(events[3]),
            (std::vector<std::string>{"event", "phase", "status", "code", "http_status", "task_id", "elapsed_ms"}));
  // The refusal is a plain error without a status or code, so the record falls back to 0 and a
  // general code; its text is not used as a code.
  EXPECT_EQ(events[3].field("http_status")->to_string(), "0");
  EXPECT_EQ(events[3].field("code")->to_string(), "dictionary_operation_failed");

  // Another revision, or no account: no records at all.
  auto stale = trace_dictionary_start("dictionary_update", *session, manager->account_revision() + 2);
  EXPECT_FALSE(stale.task_id);
  // A run that began without a task id stays silent at its end too, so no result record appears
  // without its start.
  trace_dictionary_result(stale, nullptr);
  ASSERT_TRUE(run(session->clear_local_session_after_account_change()));
  EXPECT_FALSE(trace_dictionary_start("dictionary_update", *session, std::nullopt).task_id);
  // The background warning has a message text of its own, so it is looked up separately below and
  // would not show in the count of four.
  trace_dictionary_warning(std::nullopt, "dictionary_settings", "bootstrap", "settings_sync_failed");
  EXPECT_EQ(capture.with_message("dictionary operation").size(), 4u);
  EXPECT_TRUE(capture.with_message("dictionary background operation").empty());
}

}  // namespace
}  // namespace parlino::dictionary::test
