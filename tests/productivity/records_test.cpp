// The toolkit's records in JSON: strict reading of settings and snapshots (also of an answer body
// through decode_json), and both writers read back to equal records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "productivity/local_state.h"
#include "productivity/snapshot_reader.h"
#include "toolkit_fixture.h"

namespace parlino::productivity {
namespace {

using namespace test;

// Puts a settings text into an otherwise empty snapshot. The members stand in the order
// `write_snapshot` uses and without spaces, so the result serves both as input and as expected
// output. Doubled braces are how fmt writes a literal brace.
std::string document(std::string_view settings) {
  return fmt::format(R"({{"revision":0,"settings":{},"snippets":[],"transforms":[],"tombstones":[]}})", settings);
}

TEST(ToolkitRecordsTest, SettingsAreReadStrictlyAndWrittenWithUpdatedAtLast) {
  constexpr std::string_view kWritten =
      R"({"message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":"","version":3,"updated_at":null})";
  struct Case {
    std::string settings;
    std::optional<std::string> written;  // none: unreadable
  };
  // Members may come in another order, and a missing `updated_at` is written back as null. Version
  // -1 reads, so the reader checks the type and not the sign. The refused rows each have one
  // defect: 1.0 is not an integer in JSON text, 9223372036854775808 is one above the largest
  // signed 64-bit value, and a repeated member is refused even when both values agree.
  const Case cases[] = {
      {R"({"version":3,"custom_cleanup_prompt":"","cleanup_mode":"raw","message_style":"formal"})",
       std::string(kWritten)},
      {R"({"message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":"","version":3,"updated_at":null})",
       std::string(kWritten)},
      {R"({"message_style":"casual","cleanup_mode":"custom","custom_cleanup_prompt":" Be brief ","version":-1,)"
       R"("updated_at":"t"})",
       R"({"message_style":"casual","cleanup_mode":"custom","custom_cleanup_prompt":" Be brief ","version":-1,)"
       R"("updated_at":"t"})"},
      {R"({"message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":"","version":1.0})", std::nullopt},
      {R"({"message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":"","version":9223372036854775808})",
       std::nullopt},
      {R"({"message_style":"Formal","cleanup_mode":"raw","custom_cleanup_prompt":"","version":1})", std::nullopt},
      {R"({"message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":""})", std::nullopt},
      {R"({"message_style":"formal","message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":"",)"
       R"("version":1})",
       std::nullopt},
      {R"({"message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":null,"version":1})", std::nullopt},
      {R"({"message_style":"formal","cleanup_mode":"raw","custom_cleanup_prompt":"","version":1,"extra":1})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_snapshot(document(c.settings));
    // Must stop the test on a mismatch: the body below dereferences `c.written`, which is only
    // known to be present once both sides agree.
    ASSERT_EQ(read.has_value(), c.written.has_value()) << c.settings;
    if (read) {
      EXPECT_EQ(write_snapshot(*read), document(*c.written)) << c.settings;
    }
  }
}

TEST(ToolkitRecordsTest, AnswerBodiesAreDecodedStrictly) {
  const std::string good = document(
      R"({"message_style":"formal","cleanup_mode":"cleanup","custom_cleanup_prompt":"","version":0,"updated_at":null})");
  ASSERT_TRUE(decode_json<CloudSnapshot>(good).has_value());
  // Each body is the readable document with one defect: a byte after the end, a second `revision`,
  // a broken UTF-8 sequence, no `tombstones`, a capital in `kind`, and 2.0 as a version. The
  // "\xC3" is joined on as an ordinary literal because a raw string would keep the backslash; the
  // quote that follows it cannot complete the sequence.
  const std::string refused[] = {
      good + "x",
      good.substr(0, good.size() - 1) + R"(,"revision":1})",
      std::string(R"({"revision":0,"settings":{"message_style":"formal","cleanup_mode":"cleanup",)"
                  R"("custom_cleanup_prompt":")") +
          "\xC3" + R"(","version":0},"snippets":[],"transforms":[],"tombstones":[]})",
      std::string(R"({"revision":0,"settings":{"message_style":"formal","cleanup_mode":"cleanup",)"
                  R"("custom_cleanup_prompt":"","version":0},"snippets":[],"transforms":[]})"),
      std::string(R"({"revision":0,"settings":{"message_style":"formal","cleanup_mode":"cleanup",)"
                  R"("custom_cleanup_prompt":"","version":0},"snippets":[],"transforms":[],)"
                  R"("tombstones":[{"kind":"Snippet","id":"x","version":1,"deleted_at":"t"}]})"),
      std::string(R"({"revision":0,"settings":{"message_style":"formal","cleanup_mode":"cleanup",)"
                  R"("custom_cleanup_prompt":"","version":0},"snippets":[],"transforms":[],)"
                  R"("tombstones":[{"kind":"snippet","id":"x","version":2.0,"deleted_at":"t"}]})"),
  };
  for (const auto& body : refused) EXPECT_FALSE(decode_json<CloudSnapshot>(body).has_value()) << body;
}

TEST(ToolkitRecordsTest, MutationsReadTheirDefaultsAndRefuseEveryOtherMember) {
  const std::string id = uuid(1);
  struct Case {
    std::string mutation;
    std::optional<Mutation> read;  // none: unreadable
  };
  // The first row has `kind` last, so the reader cannot rely on seeing it before the other
  // members. Left out, `deleted` becomes false, a snippet's title empty, its `enabled` true and a
  // transform's sort order 0. A null value reads the same as none. Settings take no `id` and need
  // a value, unlike a deletion.
  const Case cases[] = {
      {fmt::format(
           R"({{"id":"{}","expected_version":2,"value":{{"trigger":"sig","replacement":"r"}},"kind":"snippet"}})", id),
       Mutation{SnippetMutation{id, 2, false, SnippetValue{"", "sig", "r", true}}}},
      {fmt::format(R"({{"kind":"snippet","id":"{}","expected_version":0,"deleted":true,"value":null}})", id),
       Mutation{SnippetMutation{id, 0, true, std::nullopt}}},
      {fmt::format(R"({{"kind":"transform","id":"{}","expected_version":1,"value":{{"name":"N","prompt":"P"}}}})", id),
       Mutation{TransformMutation{id, 1, false, TransformValue{"N", "P", 0}}}},
      {fmt::format(R"({{"kind":"Snippet","id":"{}","expected_version":0,"deleted":true}})", id), std::nullopt},
      {fmt::format(R"({{"kind":"snippet","kind":"snippet","id":"{}","expected_version":0}})", id), std::nullopt},
      {fmt::format(R"({{"kind":"snippet","id":"{}","expected_version":0,"extra":1}})", id), std::nullopt},
      {fmt::format(R"({{"kind":"snippet","id":"{}","expected_version":0,"value":{{"trigger":"a","replacement":"b",)"
                   R"("x":1}}}})",
                   id),
       std::nullopt},
      {fmt::format(R"({{"kind":"snippet","id":"{}","expected_version":0,"value":"text"}})", id), std::nullopt},
      {R"({"kind":"settings","expected_version":0,"id":"x","value":{"message_style":"formal","cleanup_mode":"raw",)"
       R"("custom_cleanup_prompt":""}})",
       std::nullopt},
      {R"({"kind":"settings","expected_version":0})", std::nullopt},
      {R"("snippet")", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each mutation is read inside a batch of one, so a single unreadable mutation makes the whole
    // request unreadable.
    auto read = read_request(fmt::format(R"({{"operation_id":"{}","mutations":[{}]}})", uuid(9), c.mutation));
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.mutation;
    if (read) {
      EXPECT_EQ(read->mutations.at(0), *c.read) << c.mutation;
    }
  }
}

// Holds the values that are easiest to lose on the way through JSON: the largest signed 64-bit
// version, the smallest 32-bit sort order, quotes, a non-ASCII letter and a disabled snippet. The
// snippets stand as 2 before 1, so a writer or reader that sorted them would break the equality
// checks.
CloudSnapshot full_snapshot() {
  CloudSnapshot s;
  s.revision = 42;
  s.settings = WritingSettings{MessageStyle::VeryCasual, CleanupMode::Custom, "Keep \"quotes\" é", 7, "2025-02-02"};
  s.snippets = {snippet(2, "sig"), snippet(1, "addr", 9223372036854775807)};
  s.snippets[1].enabled = false;
  s.transforms = {transform(3, "Shorter", -2147483648), transform(4, "Longer", 5)};
  s.tombstones = {Tombstone{EntityKind::Transform, uuid(5), 2, "gone"},
                  Tombstone{EntityKind::Snippet, uuid(6), 1, "x"}};
  return s;
}

// A record whose id is long enough to allocate, then a bad field: the failed read frees what it
// had read (LeakSanitizer in the sanitize preset).
TEST(ToolkitRecordsTest, ARecordFailingAfterItsIdIsRefusedWithoutALeak) {
  struct Case {
    const char* list;
    const char* field;
    nlohmann::json bad;
  };
  // The bad values lie close to good ones: 2147483648 is one above the largest 32-bit sort order,
  // and "1" is a version in quotes.
  const Case cases[] = {
      {"snippets", "version", 1.5},
      {"snippets", "updated_at", nullptr},
      {"transforms", "sort_order", 2147483648LL},
      {"transforms", "updated_at", 1},
      {"tombstones", "version", "1"},
      {"tombstones", "deleted_at", nullptr},
  };
  for (const auto& c : cases) {
    nlohmann::json value = full_snapshot();
    // Guards the premise of the test: a short id could be stored inside the string object itself,
    // and then there would be no allocation to leak.
    ASSERT_GE(value[c.list][0]["id"].get<std::string>().size(), 36U);
    // Only this field of the first element changes, so the refusal must come from it.
    value[c.list][0][c.field] = c.bad;
    EXPECT_FALSE(read_snapshot(value.dump()).has_value()) << c.list << "." << c.field;
  }
}

TEST(ToolkitRecordsTest, BothWritersReadBackToEqualRecords) {
  const CloudSnapshot snapshot = full_snapshot();
  const std::string compact = write_snapshot(snapshot);
  EXPECT_TRUE(compact.starts_with(R"({"revision":42,"settings":{"message_style":"very_casual",)")) << compact;
  EXPECT_EQ(read_snapshot(compact).value(), snapshot);

  // The generic value sorts its members by name, so reading it back also shows that the reader
  // accepts an order other than the compact writer's.
  const nlohmann::json value = snapshot;
  EXPECT_EQ(read_snapshot(value.dump()).value(), snapshot);
  // The in-memory value holds its keys in name order.
  EXPECT_TRUE(nlohmann::json(snapshot.snippets[0]).dump().starts_with(R"({"created_at":)"));
  EXPECT_TRUE(value.dump().starts_with(R"({"revision":42,"settings":{"cleanup_mode":"custom",)"));

  // One mutation of each form: settings, and a put and a deletion for both snippets and
  // transforms.
  SyncRequest request = batch(1, {put_settings(CleanupMode::Raw, 7), put_snippet(1, "sig", 0), delete_snippet(2, 3),
                                  put_transform(3, "Shorter", 1), delete_transform(4, 2)});
  EXPECT_EQ(read_request(write_request(request)).value(), request);
  // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
  const nlohmann::json as_value{{"operation_id", request.operation_id}, {"mutations", request.mutations}};
  EXPECT_EQ(read_request(as_value.dump()).value(), request);
  // A deletion has no value; a live mutation writes `deleted` false.
  EXPECT_EQ(nlohmann::json(request.mutations[2]).dump(),
            fmt::format(R"({{"deleted":true,"expected_version":3,"id":"{}","kind":"snippet"}})", uuid(2)));
  EXPECT_TRUE(write_request(request).find(R"("kind":"snippet","id":")" + uuid(1) +
                                          R"(","expected_version":0,)"
                                          R"("deleted":false,"value":{"title":"","trigger":"sig")") !=
              std::string::npos);
}

// The compact texts of a snapshot and of a batch are written directly; they must stay the generic
// writer's, byte for byte, for every text a record may hold, and a text that is not UTF-8 is still
// refused.
TEST(ToolkitRecordsTest, TheCompactTextIsTheGenericDumpOfTheSameValue) {
  // The texts cover the different paths of escaping: none, quote and backslash, the short escapes,
  // other control characters, and sequences of two to four bytes. The length 12 is needed because
  // the constructor would otherwise stop at the NUL. DEL and U+2028 need no escape in JSON, so a
  // writer that escaped them would differ from the generic dump.
  const std::string texts[] = {
      "",       "plain",      "quote \" and \\ back",  std::string("nul \0 inside", 12), "\x01\x1f controls",
      "\b\f\n\r\t", "del \x7f", "é ü €",                "emoji \xF0\x9F\x98\x80",        "line \xE2\x80\xA8 sep",
  };
  for (const auto& text : texts) {
    CloudSnapshot snapshot = full_snapshot();
    // The same text goes into the settings, a snippet, a transform and a tombstone, so the writing
    // of each kind of record meets it.
    snapshot.settings.custom_cleanup_prompt = text;
    snapshot.snippets[0].replacement = text;
    snapshot.transforms[1].prompt = text;
    snapshot.tombstones[0].deleted_at = text;
    const std::string compact = write_snapshot(snapshot);
    // `ordered_json` keeps the members in the order read, so parsing and dumping changes the text
    // only where its escapes or spacing differ from the generic form. That alone would not notice
    // a wrong value; the read-back on the next line does.
    EXPECT_EQ(compact, nlohmann::ordered_json::parse(compact).dump()) << text;
    EXPECT_EQ(read_snapshot(compact).value(), snapshot) << text;

    SyncRequest request = batch(1, {put_settings(CleanupMode::Custom, 7), put_snippet(2, "sig", 0), delete_snippet(3, 3),
                                    put_transform(4, "Shorter", 1), delete_transform(5, 2)});
    // Indexes 0, 1 and 3 are the live mutations. The deletions at 2 and 4 have no value to
    // dereference.
    std::get<SettingsMutation>(request.mutations[0].change).value.custom_cleanup_prompt = text;
    std::get<SnippetMutation>(request.mutations[1].change).value->replacement = text;
    std::get<TransformMutation>(request.mutations[3].change).value->prompt = text;
    EXPECT_EQ(write_request(request), request_json(request).dump()) << text;
  }
  // The byte 0xFF does not occur in UTF-8, 0xC3 needs a second byte that is not there, and ED A0
  // 80 encodes a surrogate, which UTF-8 forbids. The writers report this by throwing, while the
  // readers return a failure, so callers have to handle the two differently.
  for (const std::string bad : {"\xff", "cut \xC3", "surrogate \xED\xA0\x80"}) {
    CloudSnapshot snapshot = full_snapshot();
    snapshot.snippets[1].title = bad;
    EXPECT_THROW((void)write_snapshot(snapshot), nlohmann::json::exception) << bad;
    SyncRequest request = batch(1, {put_snippet(2, "sig", 0)});
    std::get<SnippetMutation>(request.mutations[0].change).value->title = bad;
    EXPECT_THROW((void)write_request(request), nlohmann::json::exception) << bad;
  }
}

// A run of answers read by one SnapshotReader reads, text by text, as read_snapshot reads each:
// the same failure, or the same checked snapshot (validity and stored text) as checked() of the
// record, whatever the elements it knows from the text before.
TEST(ToolkitRecordsTest, ASnapshotReaderReadsEachTextAsTheWholeTextReads) {
  const std::string base = write_snapshot(full_snapshot());
  // Returns a changed copy of `base` in which the first occurrence of `from` is replaced. The
  // check names a pattern that no longer matches; `replace` would then throw `out_of_range`, so a
  // case cannot silently fall back to the unchanged text.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Dumped in the order read, so these are the same bytes as in `base` and the reader meets an
  // element it already knows.
  const std::string first_snippet = nlohmann::ordered_json::parse(base)["snippets"][0].dump();
  const std::string first_tombstone = nlohmann::ordered_json::parse(base)["tombstones"][0].dump();
  // A new snippet whose trigger key is that of a known one ("sig"): invalid as a whole.
  const std::string clashing = nlohmann::ordered_json(nlohmann::json(snippet(8, "SIG"))).dump();
  CloudSnapshot grown = full_snapshot();
  grown.revision = 43;
  // The trigger holds brackets, braces, a comma, a quote and a backslash, so finding an element's
  // end by counting brackets without regard to strings would go wrong here.
  grown.snippets.push_back(snippet(7, "new ] , { \" \\ trigger"));
  const std::string texts[] = {
      base,
      write_snapshot(grown),
      nlohmann::ordered_json::parse(write_snapshot(grown)).dump(2),  // the same elements, spread out
      base,
      with(R"("snippets":[)", R"("snippets":[ )" + first_snippet + ","),  // an element twice
      with(R"("snippets":[)", R"("snippets":[)" + clashing + ","),
      with(R"("snippets":[)", R"("snippets":[)" + first_tombstone + ","),  // another list's element
      with(R"("transforms":[)", R"("transforms":[,)"),
      with(R"("tombstones":[)", R"("tombstones":[{"kind":"snippet"},)"),
      with(R"(],"transforms")", R"(,],"transforms")"),
      with(R"("snippets")", R"("snippet\u0073")"),
      with(R"("revision":42,)", R"("revision":42,"snippets":[],)"),
      with(R"("settings":{)", R"("settings":{"snippets":[],)"),
      with(R"("tombstones":[)", R"("tombstones":)"),
      with(R"("gone")", "\"gone\xC3\""),
      base + " ]",
      base.substr(0, base.size() - 1),
      base,
  };
  // One reader serves the whole run; a new one for each text would have nothing remembered and
  // would leave its reuse of known elements untested.
  SnapshotReader reader;
  std::size_t valid = 0, invalid = 0;
  for (const auto& text : texts) {
    const auto whole = read_snapshot(text);
    const auto read = reader.read(text);
    // There are two levels of result. The outer one says whether the text could be read as a
    // snapshot, the inner one whether that snapshot passes `checked()`. A text can pass the first
    // and fail the second, as the clashing trigger does.
    ASSERT_EQ(read.has_value(), whole.has_value()) << text;
    if (whole) {
      const auto expected = checked(*whole);
      ASSERT_EQ(read->has_value(), expected.has_value()) << text;
      ++(expected ? valid : invalid);
      if (expected) {
        EXPECT_EQ((*read)->json, expected->json) << text;
        // The stored text is the compact form even when the answer was not: the indented copy must
        // give the same bytes as the compact text before it.
        EXPECT_EQ((*read)->json, write_snapshot(*whole)) << text;
        EXPECT_EQ((*read)->revision, whole->revision) << text;
        EXPECT_EQ((*read)->settings, whole->settings) << text;
      }
    } else {
      // The failure's text must match too, so what is reported does not depend on which of the two
      // readers met the bad answer.
      EXPECT_EQ(read.error().report(), whole.error().report()) << text;
    }
  }
  // The run holds both verdicts among the texts that read.
  EXPECT_GT(valid, 0U);
  EXPECT_GT(invalid, 0U);
}

}  // namespace
}  // namespace parlino::productivity
