// Selecting an account's diagnostic records from fixture log folders: the time window, line limits,
// segment names, accounts, health records, the recording's link chain, the export allow-lists,
// the recording lookup on a real history.db and the public error codes.
#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/io_error.h"
#include "core/time.h"
#include "development_log/log.h"
#include "diagnostic_export/selection.h"
#include "locale/message.h"
#include "support/history_fixture.h"
#include "support/temp_dir.h"
#include "failure/voice_failure.h"

namespace parlino::diagnostic_export {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixture records carry the fingerprint of this identity, not the text itself; the
// recording_owners table in the lookup test stores the plain text.
constexpr std::string_view kSelectionIdentity = "https://accounts.test:aaaa";
// The three linked ids form a chain: one record ties the recording to the task, another ties the
// task to the request. No fixture record ties the recording straight to the request.
constexpr std::string_view kLinkedRecording = "0a000000-0000-4000-8000-000000000001";
constexpr std::string_view kLinkedTask = "0b000000-0000-4000-8000-000000000002";
constexpr std::string_view kLinkedRequest = "0c000000-0000-4000-8000-000000000003";
// Belongs to no link in the chain. The lookup test reuses it as the session id of a recording that
// another account owns.
constexpr std::string_view kUnlinkedTask = "0d000000-0000-4000-8000-000000000004";
constexpr std::string_view kRunA = "1a000000-0000-4000-8000-00000000000a";
constexpr std::string_view kRunB = "1b000000-0000-4000-8000-00000000000b";

// A fixed "now" handed to the selection, so the window edges can be tested to the millisecond
// whatever the real clock says.
const SystemTime kSelectionNow = *parse_rfc3339("2026-12-18T03:00:00.000Z");

// Counts back from the fixed now, so a negative argument gives a future stamp: at(-1ms) is
// 03:00:00.001.
std::string at(std::chrono::milliseconds before) { return format_rfc3339(kSelectionNow - before); }

// Builds a record that passes the account check and belongs to run A. Tests then change one
// property at a time, so a dropped record has a single reason. Passing nullopt leaves the "at" key
// out altogether, which is a different case from an unreadable time.
json trace(std::string event, std::optional<std::string> stamp, json fields = json::object()) {
  json r{{"kind", "trace"}, {"account", development_log::account_fingerprint(kSelectionIdentity)}, {"event", event},
         {"fields", std::move(fields)}, {"diagnostic_run_id", kRunA}};
  if (stamp) r["at"] = *stamp;
  return r;
}

// Ends every record with a line feed, the last one too. A test that needs an unterminated last
// line has to write its file text by hand.
std::string lines(std::initializer_list<json> records) {
  std::string out;
  for (const auto& r : records) out += r.dump() + "\n";
  return out;
}

// The exported records' "event" values (health records as "health:<stage>"), in order.
std::vector<std::string> events_of(const SelectedEvents& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Consumes one record per line feed, so text after the last one would not show up in the result.
  // The value() calls supply an empty string for a missing key, where the const operator[] could
  // not be used.
  for (std::size_t lf; (lf = s.events.find('\n', start)) != std::string::npos; start = lf + 1) {
    const auto r = json::parse(s.events.substr(start, lf - start));
    out.push_back(r["kind"] == "diagnostics_health" ? "health:" + r.value("writer_stage", std::string())
                                                    : r.value("event", std::string()));
  }
  return out;
}

class SelectionTest : public ::testing::Test {
 protected:
  SelectedEvents select(std::optional<std::string_view> recording = std::nullopt) {
    // A failed selection is reported with its error text and then becomes an empty one.
    // ASSERT_TRUE would not compile here, because it returns void from a function that has a
    // result.
    auto selected = selected_events_in(dir.path(), kSelectionIdentity, recording, kSelectionNow);
    EXPECT_TRUE(selected) << selected.error().report();
    return selected ? *selected : SelectedEvents{};
  }
  test::TempDir dir;
};

// Both window edges are inclusive: 1800 s old and 0 ms old stay, while 1801 s old and 1 ms in the
// future go. A record without a readable time cannot be placed in the window and is dropped as
// well.
TEST_F(SelectionTest, TheAccountScopeKeepsTheLast1800SecondsOfTheAccountAndHealthComesLast) {
  json other = trace("other_account", at(10s));
  other["account"] = development_log::account_fingerprint("https://accounts.test:bbbb");
  json unowned = trace("no_account", at(10s));
  unowned.erase("account");
  json ui{{"kind", "ui_event"}, {"event", "javascript_error"}, {"at", at(5s)},
          {"account", development_log::account_fingerprint(kSelectionIdentity)}};
  // Has no account key, and is still selected: health records are held to the time window but not
  // to the account.
  json health{{"kind", "diagnostics_health"}, {"at", at(20s)}, {"writer_stage", "flush"}};
  json old_health{{"kind", "diagnostics_health"}, {"at", at(2000s)}, {"writer_stage", "prune"}};
  // Account and time are both right, so only the kind can keep this record out.
  json unknown{{"kind", "startup"}, {"at", at(1s)}, {"account", development_log::account_fingerprint(kSelectionIdentity)}};
  // The health record is written first on purpose; finding it last in the result shows that the
  // selection moves it behind the events.
  dir.write("normal-1.jsonl",
            lines({health, trace("edge", at(1800s)), trace("too_old", at(1801s)), trace("future", at(-1ms)),
                   trace("no_at", std::nullopt), trace("bad_at", "yesterday"), other, unowned, old_health, unknown,
                   ui, trace("recent", at(0ms))}));
  const auto s = select();
  EXPECT_EQ(events_of(s), (std::vector<std::string>{"edge", "javascript_error", "recent", "health:flush"}));
  EXPECT_EQ(s.coverage.writer_health_events, 1u);
  // Records left out for their time, account or kind do not count as malformed, not even the one
  // whose time is "yesterday".
  EXPECT_EQ(s.coverage.malformed_lines_skipped, 0u);
  EXPECT_FALSE(s.coverage.legacy_diagnostic_gap);
}

TEST_F(SelectionTest, LinesUpTo8192BytesAreParsedLongerOnesAndBrokenOnesCounted) {
  // A record padded to exactly `size` bytes, without its line feed.
  auto padded = [](std::string event, std::size_t size) {
    json r = trace(std::move(event), at(1s));
    // The empty padding goes in before measuring, so `bare` already includes the key, quotes and
    // comma. Each 'x' then adds exactly one byte to the dump. The size asked for must be at least
    // `bare`, since the subtraction is unsigned.
    r["padding"] = "";
    const std::size_t bare = r.dump().size();
    r["padding"] = std::string(size - bare, 'x');
    return r.dump();
  };
  const std::string exact = padded("exact", kMaxRecordLineBytes);
  const std::string over = padded("over", kMaxRecordLineBytes + 1);
  // Pins the constant to its number as well as the behaviour around it, so changing the limit
  // fails here first.
  ASSERT_EQ(exact.size(), 8192u);
  ASSERT_EQ(over.size(), 8193u);
  // After the two long lines come a broken object, a blank line, a number and an array. None of
  // these four gives an event, and two of them are counted as malformed. The last record has no
  // line feed and must still be read.
  dir.write("error-1.jsonl", exact + "\n" + over + "\n{\n\n42\n[1]\n" + trace("last", at(1s)).dump());
  const auto s = select();
  EXPECT_EQ(events_of(s), (std::vector<std::string>{"exact", "last"}));
  EXPECT_EQ(s.coverage.oversized_lines_skipped, 1u);
  EXPECT_EQ(s.coverage.malformed_lines_skipped, 2u);
}

TEST_F(SelectionTest, OnlySegmentFilesAreReadAndALegacyRecordMarksTheGap) {
  struct Case {
    std::string name;
    bool read;
  };
  // The rejected names each miss in one way: no dash and suffix, a different stem, another
  // extension, or text in front of a valid name.
  const Case cases[] = {{"normal-1.jsonl", true}, {"error-1.jsonl", true}, {"normal-20261218.jsonl", true},
                        {"normal.jsonl", false},  {"errors.jsonl", false}, {"normal-1.json", false},
                        {"old-normal-1.jsonl", false}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // Each file holds one record whose event is the file's own name, so the result tells which
    // files were opened.
    dir.write(c.name, lines({trace(c.name, at(1s))}));
    if (c.read) expected.push_back(c.name);
  }
  // This record only sets the coverage flag. It is not exported, or the comparison below would
  // find an extra entry.
  dir.write("normal-2.jsonl", lines({json{{"kind", "legacy_logs_removed"}, {"at", at(1s)}}}));
  auto s = select();
  auto got = events_of(s);
  // Both lists are sorted because the test makes no demand on the order in which the segments are
  // read.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(s.coverage.legacy_diagnostic_gap);
}

TEST_F(SelectionTest, TheRecordingScopeFollowsTheLinkChainAndKeepsHealthOfExportedRunsOnly) {
  // Older than 1800 s and still expected, as is the next record, which has no time at all: the
  // recording scope follows links and not the time window.
  json by_request = trace("by_request", at(5000s), {{"request_id", kLinkedRequest}});
  json start = trace("start", std::nullopt, {{"session_id", kLinkedRecording}, {"task_id", kLinkedTask}});
  // Passes the link on. `start` makes the task id known, this record matches by that task id and
  // makes the request id known, and only then can `by_request` match.
  json by_task = trace("by_task", at(1s), {{"task_id", std::string(kLinkedTask)}, {"request_id", kLinkedRequest}});
  json unrelated = trace("unrelated", at(1s), {{"task_id", kUnlinkedTask}});
  // Carries no id at all. Sharing the account and the run with linked records is not enough to be
  // selected.
  json unlinked = trace("unlinked", at(1s), {{"stage", "capture"}});
  // The recording id is in upper case and the run id in braces; the record must still match, so
  // ids are compared by value and not by spelling.
  json upper = trace("upper", at(1s), {{"recording_id", "0A000000-0000-4000-8000-000000000001"}});
  upper["diagnostic_run_id"] = "{" + std::string(kRunB) + "}";
  // Kept because exported records belong to run A. The other two health records name a run with no
  // exported record, or no run, and are left out.
  json health_a{{"kind", "diagnostics_health"}, {"writer_stage", "append"}, {"diagnostic_run_id", kRunA}};
  json health_c{{"kind", "diagnostics_health"}, {"writer_stage", "prune"},
                {"diagnostic_run_id", "1c000000-0000-4000-8000-00000000000c"}};
  json health_none{{"kind", "diagnostics_health"}, {"writer_stage", "flush"}};
  // The record that links through the request id comes first: a second pass picks it up.
  dir.write("normal-1.jsonl", lines({by_request, health_a, start, unrelated, unlinked, by_task, upper, health_c,
                                     health_none}));
  const auto s = select(kLinkedRecording);
  // The late match keeps its place: `by_request` is found in a later pass but still comes first,
  // as in the file. Health again follows the events.
  EXPECT_EQ(events_of(s), (std::vector<std::string>{"by_request", "start", "by_task", "upper", "health:append"}));
  EXPECT_EQ(s.coverage.writer_health_events, 1u);
  EXPECT_NE(s.events.find(std::string(kRunB)), std::string::npos) << "run ids are written lower-case";
}

TEST_F(SelectionTest, TheExportedRecordKeepsOnlyAllowListedKeysAndValues) {
  json names = json::array();
  // One name over the length limit, then 20 good ones. The result holds field_0 to field_15, so
  // the long name is removed before the cut to 16; cutting first would leave only 15.
  names.push_back(std::string(65, 'n'));
  for (int i = 0; i < 20; ++i) names.push_back(fmt::format("field_{}", i));
  // Values at and past each limit sit side by side: 160 characters stay and 161 go, the largest
  // unsigned 64-bit number stays, and a negative or fractional number goes. Text with a space is
  // dropped for the source file and the build id.
  const json stored{{"kind", "trace"},
                    {"account", std::string(160, 'a')},
                    {"level", std::string(161, 'b')},
                    {"component", "parlino_client::audio"},
                    {"source_file", "client/src/audio capture.cpp"},
                    {"event", "a-b.c/d:e_f"},
                    {"build_id", "not a build"},
                    {"at", "2026-12-18T02:59:00.5+01:00"},
                    {"diagnostic_run_id", "1A000000000040008000000000000000"},
                    {"event_sequence", 7},
                    {"source_line", -3},
                    {"dropped_entries", 1.5},
                    {"pruned_bytes", 18446744073709551615u},
                    {"message", "free text"},
                    {"filtered_fields", names},
                    {"fields", {{"task_id", "0B000000-0000-4000-8000-000000000002"}, {"text", "hello"}}}};
  const json out = safe_export_entry(stored);
  json expected_names = json::array();
  for (int i = 0; i < 16; ++i) expected_names.push_back(fmt::format("field_{}", i));
  // Ids come out in one form: the run id gains its dashes and lower case, and the task id is
  // lowered too. Inside "fields" the free text is gone while the allowed id remains.
  const json expected{{"kind", "trace"},
                      {"account", std::string(160, 'a')},
                      {"component", "parlino_client::audio"},
                      {"event", "a-b.c/d:e_f"},
                      {"at", "2026-12-18T02:59:00.5+01:00"},
                      {"diagnostic_run_id", "1a000000-0000-4000-8000-000000000000"},
                      {"event_sequence", 7},
                      {"pruned_bytes", 18446744073709551615u},
                      {"filtered_fields", expected_names},
                      {"fields", {{"task_id", "0b000000-0000-4000-8000-000000000002"}}}};
  EXPECT_EQ(out, expected) << out.dump(2);

  const json health{{"kind", "diagnostics_health"}, {"writer_stage", "rotate"}, {"last_io_error_kind", "storage_full"},
                    {"os_error_code", 28}, {"os_error_available", true}, {"account", "x"}, {"fields", {{"a", 1}}}};
  const json h = safe_export_entry(health);
  // "rotate" is dropped although other tests export "flush" and "append" under the same key, so
  // the value is checked and not just the key.
  EXPECT_FALSE(h.contains("writer_stage"));
  EXPECT_FALSE(h.contains("account"));
  EXPECT_FALSE(h.contains("fields"));
  EXPECT_EQ(h.value("last_io_error_kind", json()), "storage_full");
  EXPECT_EQ(h.value("os_error_code", json()), 28);
  EXPECT_EQ(h.value("os_error_available", json()), true);
  // A record that is not an object gives an empty shell instead of an exception.
  EXPECT_EQ(safe_export_entry(json(42)), (json{{"kind", ""}, {"fields", json::object()}}));
}

TEST_F(SelectionTest, WithoutARunningLogTheSelectionIsNotEnabled) {
  // This entry point takes no folder, so it depends on a running log, and the test starts none.
  auto s = selected_events(kSelectionIdentity, std::nullopt);
  ASSERT_FALSE(s);
  ASSERT_TRUE(s.error().find<locale::LocalizedMessage>());
  EXPECT_EQ(s.error().find<locale::LocalizedMessage>()->id(), kNotEnabledId);
}

TEST_F(SelectionTest, AnUnreadableFolderFailsTheSelection) {
  // The folder is never created. The error must keep its errno through the layers, as the public
  // code is partly chosen from it.
  auto s = selected_events_in(dir / "missing", kSelectionIdentity, std::nullopt, kSelectionNow);
  ASSERT_FALSE(s);
  ASSERT_TRUE(s.error().find<IoError>());
  EXPECT_EQ(s.error().find<IoError>()->os_error, ENOENT);
}

class RecordingLookupTest : public test::HistoryTest {};

TEST_F(RecordingLookupTest, TheOwnerIsCheckedBeforeTheSessionId) {
  auto store = open_store();
  // {0} is the id owned by someone else and {1} the test's own identity. Row 1 is in upper case in
  // both tables and must come back in lower case. Row 4 has the right owner, so only its malformed
  // id can fail it.
  exec(store, fmt::format(R"(
    INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id) VALUES
      (1, '2026-01-01T00:00:00Z', 'a', 'a', 'app', 'paste', '0A000000-0000-4000-8000-000000000001'),
      (2, '2026-01-01T00:00:00Z', 'a', 'a', 'app', 'paste', NULL),
      (3, '2026-01-01T00:00:00Z', 'a', 'a', 'app', 'paste', '{0}'),
      (4, '2026-01-01T00:00:00Z', 'a', 'a', 'app', 'paste', 'not-a-uuid'),
      (5, '2026-01-01T00:00:00Z', 'a', 'a', 'app', 'paste', '0e000000-0000-4000-8000-000000000005');
    INSERT INTO recording_owners (session_id, account) VALUES
      ('0A000000-0000-4000-8000-000000000001', '{1}'), ('{0}', 'someone-else'), ('not-a-uuid', '{1}');
  )", kUnlinkedTask, kSelectionIdentity));
  struct Case {
    std::int64_t id;
    std::optional<std::string> session;
    std::string_view error;
  };
  // A missing session id, another owner and no owner row all give the same mismatch error, while
  // an id with no history row gives its own. An empty error text marks the success case.
  const Case cases[] = {{1, std::string(kLinkedRecording), ""},
                        {2, std::nullopt, kRecordingAccountMismatchId},
                        {3, std::nullopt, kRecordingAccountMismatchId},
                        {4, std::nullopt, kRecordingIdInvalidId},
                        {5, std::nullopt, kRecordingAccountMismatchId},
                        {99, std::nullopt, kRecordingMissingId}};
  for (const auto& c : cases) {
    auto found = recording_session_for_account(store, c.id, kSelectionIdentity);
    if (c.session) {
      ASSERT_TRUE(found) << c.id << ": " << found.error().report();
      EXPECT_EQ(*found, *c.session);
      continue;
    }
    ASSERT_FALSE(found) << c.id;
    ASSERT_TRUE(found.error().find<locale::LocalizedMessage>()) << c.id;
    EXPECT_EQ(found.error().find<locale::LocalizedMessage>()->id(), c.error) << c.id;
  }
}

TEST(PublicErrorCode, FollowsTheOutermostMessageAndTheIoErrorUnderIt) {
  // The ids are listed outermost first, but each context() call wraps the error built so far,
  // hence the reverse loop. For {save_failed, create_failed}, create_failed goes on first and
  // save_failed ends up outside. Without an errno there is no IoError to find.
  auto with = [](std::optional<int> os_error, std::vector<std::string_view> ids) {
    Error e = os_error ? Error(IoError{*os_error}) : Error(std::string("plain"));
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) e = std::move(e).context(locale::LocalizedMessage(std::string(*it)));
    return e;
  };
  struct Case {
    Error error;
    std::string_view code;
  };
  // The outermost message picks the group, and for saving the errno refines it: ENOSPC means full,
  // while EROFS, EACCES and EPERM mean permission. EDQUOT stays a plain save failure. An errno
  // with no message falls back to the general code, and a required sign-in wins over the save
  // message around it.
  const Case cases[] = {
      {with(ENOSPC, {"native.diagnostics.save_failed"}), "diagnostic_storage_full"},
      {with(EROFS, {"native.diagnostics.save_failed"}), "diagnostic_save_permission"},
      {with(EACCES, {"native.diagnostics.save_failed", "native.diagnostics.create_failed"}),
       "diagnostic_save_permission"},
      {with(EPERM, {"native.diagnostics.destination_invalid"}), "diagnostic_save_permission"},
      {with(EDQUOT, {"native.diagnostics.save_failed"}), "diagnostic_save_failed"},
      {with(std::nullopt, {"native.diagnostics.save_failed", "native.auth.accountChanged"}), "diagnostic_save_failed"},
      {with(ENOSPC, {"native.diagnostics.save_failed", "native.diagnostics.package_too_large"}),
       "diagnostic_storage_full"},
      {with(std::nullopt, {"native.diagnostics.choose_zip"}), "diagnostic_invalid_destination"},
      {with(std::nullopt, {"native.diagnostics.local_file_required"}), "diagnostic_invalid_destination"},
      {with(std::nullopt, {"native.diagnostics.not_enabled"}), "diagnostic_not_enabled"},
      {with(std::nullopt, {"native.diagnostics.account_changed"}), "diagnostic_account_changed"},
      {with(std::nullopt, {"native.diagnostics.recording_account_mismatch"}), "diagnostic_account_changed"},
      {with(EIO, {"native.diagnostics.logs_unavailable"}), "diagnostic_logs_unavailable"},
      {with(std::nullopt, {"native.diagnostics.dialog_show_failed"}), "diagnostic_dialog_failed"},
      {with(std::nullopt, {"native.diagnostics.path_encoding_invalid"}), "diagnostic_dialog_failed"},
      {with(std::nullopt, {"native.diagnostics.export_stopped"}), "diagnostic_export_failed"},
      {with(EIO, {}), "diagnostic_export_failed"},
      {Error(failure::VoiceFailure::SignInRequired).context(locale::LocalizedMessage("native.diagnostics.save_failed")),
       "diagnostic_sign_in_required"},
  };
  for (const auto& c : cases) EXPECT_EQ(public_error_code(c.error), c.code) << c.error.report();
}

}  // namespace
}  // namespace parlino::diagnostic_export
