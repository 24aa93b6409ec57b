// The diagnostic package read back: the stored archive byte by byte, with unzip and Python's
// zipfile as outside readers; the feedback archive; the guarded rename and the file faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "auth/session_fixture.h"
#include "core/io_error.h"
#include "diagnostic_export/package.h"
#include "locale/message.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace parlino::diagnostic_export {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing file reads as an empty string, so comparisons with expected bytes fail instead of
// throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ZIP numbers are little-endian: the bytes 02 01 00 00 read as 258. The casts through unsigned
// char matter where char is signed, since a byte of 0xff would otherwise widen to -1 and fill the
// higher bytes with ones.
std::uint32_t u32_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Python's zipfile reading of an archive: per entry its name, method, date, mode and text.
json python_read(const fs::path& archive) {
  // testzip reads every entry and returns None when all checksums match, so a wrong CRC-32 ends
  // the script with an error. The upper 16 bits of external_attr hold the Unix mode.
  const std::string script = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([{"name": i.filename, "method": i.compress_type, "date": list(i.date_time),
                       "mode": i.external_attr >> 16, "text": z.read(i).decode()} for i in z.infolist()]))
)";
  const auto result = testing::run_process("/usr/bin/python3", {"-c", script, archive.string()});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  // Parsing does not throw; if the script failed, the callers get a discarded value and their
  // check of the entry count fails.
  return json::parse(result.standard_output, nullptr, false);
}

// Empty when the error carries no localized message, which is itself an expected result for write
// faults.
std::optional<std::string> outermost_id(const Error& e) {
  const auto* m = e.find<locale::LocalizedMessage>();
  return m ? std::optional(m->id()) : std::nullopt;
}

// Real files, with a fault or a hook on chosen steps.
class ScriptedFiles final : public PackageFiles {
 public:
  std::optional<int> create_error, write_error;
  // Runs when the package's bytes have been written but not yet renamed into place, the last
  // moment at which an account switch must still stop the save.
  std::function<void()> before_sync;

  Result<int> create_exclusive(const fs::path& path) override {
    if (create_error) return fail(Error(IoError{*create_error}));
    return real->create_exclusive(path);
  }
  Result<void> write_all(int fd, std::string_view bytes) override {
    // Creation has already gone through to the real file system by now, so a write fault leaves a
    // real temporary file that the save must remove.
    if (write_error) return fail(Error(IoError{*write_error}));
    return real->write_all(fd, bytes);
  }
  Result<void> sync(int fd) override {
    if (before_sync) before_sync();
    return real->sync(fd);
  }
  void close(int fd) override { real->close(fd); }
  Result<void> rename(const fs::path& from, const fs::path& to) override { return real->rename(from, to); }
  void remove(const fs::path& path) override { real->remove(path); }
  Result<void> sync_folder(const fs::path& folder) override {
    // Counted before the real call, so it records attempts, whether or not they succeed.
    ++folder_syncs;
    return real->sync_folder(folder);
  }

  int folder_syncs = 0;
  std::shared_ptr<PackageFiles> real = posix_package_files();
};

// Saves through a real signed-in session and the scripted files, with a fixed clock so that the
// manifest's time can be compared as text.
class PackageTest : public auth::test_support::SessionTest {
 protected:
  PackageTest() {
    open();
    sign_in();
    identity = session->statistics_cached_identity().value();
    // The pointer is shared, so a fault set on files later in a test reaches the next save through
    // env.
    env.files = files;
    // These milliseconds are 2026-06-18 03:04:05.123 UTC, the time expected in the manifest.
    env.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1781751845123)); };
  }

  // Passes the identity and revision read during setup, as an export would pass those it started
  // with. Once a test advances the account's revision, they are out of date and the save has to
  // refuse.
  Result<void> save(const fs::path& destination, std::string_view events, std::optional<std::int64_t> recording = {},
                    ExportCoverage coverage = {}) {
    return save_package(destination, events, recording, coverage, *session, identity.identity, identity.revision, env);
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  auth::CachedIdentity identity;
  std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
  PackageEnvironment env;
  test::TempDir dir;
};

TEST_F(PackageTest, TheSavedPackageHasTheFixedStoredLayout) {
  const std::string events = "{\"kind\":\"trace\"}\n{\"kind\":\"ui_event\"}\n";
  const ExportCoverage coverage{3, 4, 1, true};
  ASSERT_TRUE(save(dir / "diag.zip", events, std::nullopt, coverage));
  const std::string b = read_file(dir / "diag.zip");
  const std::size_t e = events.size();
  const json entries = python_read(dir / "diag.zip");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["text"], events);
  const json manifest_value = json::parse(entries[0]["text"].get<std::string>());
  // The parsed value keeps its keys sorted, so writing it out again with an indent of 2 gives the
  // file's bytes only if the file used the same order and layout. The comparison at offset 43
  // checks that.
  const std::string manifest_text = manifest_value.dump(2);
  const std::size_t m = manifest_text.size();

  // The fixed parts are the two local headers with names, 30+13 and 30+12, the two central headers
  // with names, 46+13 and 46+12, and the end record of 22 bytes: 85 + 117 + 22 = 224.
  ASSERT_EQ(b.size(), 224 + m + e);
  EXPECT_EQ(b.substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(b.substr(30, 13), "manifest.json");
  EXPECT_EQ(b.substr(43, m), manifest_text);
  EXPECT_EQ(b.substr(43 + m, 4), "PK\x03\x04");
  // The events begin after both local headers, 43 + 42 = 85, and the manifest's text between them.
  EXPECT_EQ(b.substr(85 + m, e), events);
  EXPECT_EQ(b.substr(85 + m + e, 4), "PK\x01\x02");
  // The end record follows the local part and the central directory, 85 + 117 = 202 fixed bytes.
  const std::size_t end = 202 + m + e;
  EXPECT_EQ(b.substr(end, 4), "PK\x05\x06");
  // The entries on this disk and, two bytes later, the entries in total; in an archive of one part
  // the two must agree.
  EXPECT_EQ(u16_at(b, end + 8), 2u);
  EXPECT_EQ(u16_at(b, end + 10), 2u);
  // Size of the central directory, 59 + 58, followed by the offset where it begins.
  EXPECT_EQ(u32_at(b, end + 12), 117u);
  EXPECT_EQ(u32_at(b, end + 16), 85 + m + e);
  for (std::size_t header : {std::size_t{0}, 43 + m}) {
    // Version 20 stands for 2.0, the version of the ZIP format needed to extract the entry.
    EXPECT_EQ(u16_at(b, header + 4), 20u);
    EXPECT_EQ(u16_at(b, header + 8), 0u) << "stored";
    EXPECT_EQ(u32_at(b, header + 10), 0u) << "time and date";
  }
  EXPECT_EQ(u32_at(b, 85 + m + e + 42), 0u) << "the first entry's header offset";
  // The second central header starts 59 bytes after the first, and its field at 42 must point to
  // the second local header, right after the manifest.
  EXPECT_EQ(u32_at(b, 85 + m + e + 59 + 42), 43 + m);

  const auto unzip = testing::run_process("/usr/bin/unzip", {"-t", (dir / "diag.zip").string()});
  EXPECT_EQ(unzip.exit_status, 0) << unzip.standard_output;

  std::vector<std::string> keys;
  for (auto& [k, v] : manifest_value.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 20u);
  EXPECT_EQ(keys.front(), "app_version");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // One event for each of the two lines.
  EXPECT_EQ(manifest_value["event_count"], 2);
  EXPECT_EQ(manifest_value["exported_at"], "2026-06-18T03:04:05.123+00:00");
  EXPECT_EQ(manifest_value["format"], "parlino-diagnostics-v1");
  EXPECT_EQ(manifest_value["scope"], "current_account_last_30_minutes");
  EXPECT_TRUE(manifest_value["recording_id"].is_null());
  EXPECT_TRUE(manifest_value["unscoped_errors_count"].is_null());
  EXPECT_EQ(manifest_value["malformed_lines_skipped"], 3);
  EXPECT_EQ(manifest_value["oversized_lines_skipped"], 4);
  EXPECT_EQ(manifest_value["writer_health_events"], 1);
  EXPECT_EQ(manifest_value["legacy_diagnostic_gap"], true);
  // No temporary file is left beside the package.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"diag.zip"});
  EXPECT_EQ(files->folder_syncs, 1) << "the rename is made durable";
}

TEST_F(PackageTest, NoEventsGiveAnEmptyEntryAndARecordingExportNamesItsEntry) {
  ASSERT_TRUE(save(dir / "empty.zip", "", 42));
  const auto entries = python_read(dir / "empty.zip");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["name"], "events.jsonl");
  EXPECT_EQ(entries[1]["text"], "");
  const auto manifest_value = json::parse(entries[0]["text"].get<std::string>());
  EXPECT_EQ(manifest_value["scope"], "recording");
  EXPECT_EQ(manifest_value["recording_id"], 42);
  EXPECT_EQ(manifest_value["event_count"], 0);
  // The second local header starts at 43 + m. Its CRC-32 is at 14, the compressed size at 18 and
  // the plain size at 22, and all three are 0 for an entry without bytes.
  const std::string b = read_file(dir / "empty.zip");
  const std::size_t m = manifest_value.dump(2).size();
  EXPECT_EQ(u32_at(b, 43 + m + 14), 0u) << "CRC-32 of nothing";
  EXPECT_EQ(u32_at(b, 43 + m + 18), 0u);
  EXPECT_EQ(u32_at(b, 43 + m + 22), 0u);
}

TEST_F(PackageTest, TheFeedbackPackageHasThreeDeflateEntriesOf1980) {
  const std::string events = "{\"kind\":\"trace\"}\n";
  // This variant returns the archive in memory and takes neither destination nor session, so the
  // test writes the bytes out itself for the outside readers.
  auto bytes = package_bytes_for_feedback(events, 7, {}, json{{"stages", {{"total_ms", 12}}}}, env);
  ASSERT_TRUE(bytes) << bytes.error().report();
  const auto path = dir.write("feedback.zip", *bytes);
  const auto entries = python_read(path);
  ASSERT_EQ(entries.size(), 3u);
  const char* names[] = {"manifest.json", "events.jsonl", "timings.json"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i]["name"], names[i]);
    EXPECT_EQ(entries[i]["method"], 8) << "Deflate";
    // The earliest date the ZIP format can express, so the archive does not reveal when it was
    // made through its entry dates.
    EXPECT_EQ(entries[i]["date"], json::parse("[1980,1,1,0,0,0]"));
    // 0100000 marks a regular file and 0600 gives reading and writing to the owner.
    EXPECT_EQ(entries[i]["mode"], 0100600) << "the user's alone, as the files the application writes";
  }
  EXPECT_EQ(entries[1]["text"], events);
  const json timings{{"stages", {{"total_ms", 12}}}};
  EXPECT_EQ(entries[2]["text"], timings.dump(2));
  const auto manifest_value = json::parse(entries[0]["text"].get<std::string>());
  // One key fewer than the 20 of the saved package: unscoped_errors_count is left out here, where
  // the saved package writes it as null.
  EXPECT_EQ(manifest_value.size(), 19u);
  EXPECT_FALSE(manifest_value.contains("unscoped_errors_count"));
  EXPECT_EQ(manifest_value["recording_id"], 7);
  const auto unzip = testing::run_process("/usr/bin/unzip", {"-t", path.string()});
  EXPECT_EQ(unzip.exit_status, 0) << unzip.standard_output;
}

TEST_F(PackageTest, AnAccountSwitchBeforeTheRenameLeavesTheOldFileAndNoTemporaryFile) {
  dir.write("diag.zip", "the earlier package");
  // The switch happens during the sync, with the new bytes complete in the temporary file. The
  // earlier package survives because nothing but the rename touches its name.
  files->before_sync = [this] {
    manager->advance_account_revision();
    manager->advance_account_revision();
  };
  auto saved = save(dir / "diag.zip", "{}\n");
  ASSERT_FALSE(saved);
  EXPECT_EQ(outermost_id(saved.error()), kSaveFailedId);
  EXPECT_EQ(read_file(dir / "diag.zip"), "the earlier package");
  EXPECT_EQ(folder_names(), std::vector<std::string>{"diag.zip"});
}

TEST_F(PackageTest, FileFaultsKeepTheirErrnoAndLeaveNothingBehind) {
  struct Case {
    bool at_create;
    int os_error;
    std::optional<std::string> id;
  };
  // A fault at creation is wrapped in the message that the file could not be created, while a
  // write fault carries no localized message. Both keep the IoError with its errno, so a full disk
  // can still be told from a quota.
  const Case cases[] = {{true, EACCES, std::string(kCreateFailedId)}, {true, EROFS, std::string(kCreateFailedId)},
                        {false, ENOSPC, std::nullopt},                 {false, EDQUOT, std::nullopt}};
  for (const auto& c : cases) {
    // Each case sets one fault and clears the other, so none carries over from the case before.
    files->create_error = c.at_create ? std::optional(c.os_error) : std::nullopt;
    files->write_error = c.at_create ? std::nullopt : std::optional(c.os_error);
    auto saved = save(dir / "diag.zip", "{}\n");
    ASSERT_FALSE(saved);
    EXPECT_EQ(outermost_id(saved.error()), c.id) << c.os_error;
    ASSERT_TRUE(saved.error().find<IoError>());
    EXPECT_EQ(saved.error().find<IoError>()->os_error, c.os_error);
    EXPECT_TRUE(folder_names().empty()) << c.os_error;
  }
  // From here on the real file system answers, and the missing folder makes the creation itself
  // fail.
  files->create_error.reset();
  files->write_error.reset();
  auto missing = save(dir / "no-such-folder" / "diag.zip", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(outermost_id(missing.error()), kCreateFailedId);
  // A bare name has no folder part, so it is refused as a destination and not as a failed
  // creation.
  auto bare = save("diag.zip", "");
  ASSERT_FALSE(bare);
  EXPECT_EQ(outermost_id(bare.error()), kDestinationInvalidId);
}

TEST(ExportedAt, WritesTheFewestExactFractionDigitsAndPlusZero) {
  using std::chrono::system_clock;
  // The same second as the fixture's clock, without its 123 milliseconds.
  const auto base = system_clock::time_point(std::chrono::seconds(1781751845));
  struct Case {
    system_clock::duration extra;
    std::string text;
  };
  // Digits come in groups of three: none for a whole second, .120 and not .12 for 120 ms, six for
  // a microsecond and nine for nanoseconds. The last case relies on the system clock counting
  // nanoseconds.
  const Case cases[] = {{{}, "2026-06-18T03:04:05+00:00"},
                        {std::chrono::milliseconds(120), "2026-06-18T03:04:05.120+00:00"},
                        {std::chrono::microseconds(1), "2026-06-18T03:04:05.000001+00:00"},
                        {std::chrono::nanoseconds(123456789), "2026-06-18T03:04:05.123456789+00:00"}};
  for (const auto& c : cases) EXPECT_EQ(exported_at_text(base + c.extra), c.text);
}

}  // namespace
}  // namespace parlino::diagnostic_export
