/*
 * The tests run LocalObservationStore on real files in a temporary folder and judge it by file
 * contents, sizes and mode bits as well as by its answers. Records go in through append or
 * append_line and come back through recent_lines, while rotation moves the live file to copy 1 and
 * copy 1 to copy 2. Several tests overwrite the live file behind the store's back, so they depend
 * on the store going by what is on disk at each call.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "staged_fixture.h"
#include "updates/observations.h"

namespace parlino::updates {
namespace {

namespace fs = std::filesystem;
namespace obs = observability;
using observation_store::LocalObservationStore;
using staged_test::file_text;
using staged_test::write_file;

// Leaves to_state, duration_ms and byte_count unset, so the JSON has to omit them; the first test
// fills them in to get the longest record.
obs::PrivacySafeObservation rejection() {
  obs::PrivacySafeObservation o;
  o.kind = obs::ObservationKind::UpdateRejected;
  o.channel = update_policy::UpdateChannel::Stable;
  o.from_state = update_policy::UpdateState::Idle;
  o.outcome = obs::ObservationOutcome::Blocked;
  o.reason = obs::ObservationReason::StorageUnavailable;
  return o;
}

// The result is a valid JSON object of exactly size bytes: 8 for the head, 2 for the tail and the
// rest padding, so 100 gives 90 x's. A size below 10 would wrap the unsigned subtraction.
std::string line_of_size(std::size_t size) {
  const std::string head = R"({"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(ObservationStore, WritesClosedRecordsWithoutNulls) {
  obs::PrivacySafeObservation bare;
  bare.kind = obs::ObservationKind::RuntimeHealth;
  bare.outcome = obs::ObservationOutcome::Healthy;
  EXPECT_EQ(obs::to_json(bare).dump(),
            R"({"schemaVersion":1,"kind":"runtime_health","component":"app","outcome":"healthy"})");
  auto full = rejection();
  full.to_state = update_policy::UpdateState::RolledBack;
  full.duration_ms = 5;
  full.byte_count = 7;
  EXPECT_EQ(obs::to_json(full).dump(),
            R"({"schemaVersion":1,"kind":"update_rejected","component":"app","channel":"stable","fromState":"idle",)"
            R"("toState":"rolled_back","outcome":"blocked","reason":"storage_unavailable","durationMs":5,"byteCount":7})");

  test::TempDir dir;
  LocalObservationStore store(dir.path(), dir / "runtime-observations.jsonl", true);
  ASSERT_TRUE(store.append(rejection()));
  const std::string text = file_text(store.path());
  // The timestamp changes with each run, so the text is checked on either side of it.
  EXPECT_TRUE(text.starts_with(R"({"schemaVersion":1,"capturedAt":")")) << text;
  EXPECT_NE(text.find(R"(Z","observation":{"schemaVersion":1,"kind":"update_rejected")"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto recent = store.recent_lines(10).value();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0] + "\n", text);
}

TEST(ObservationStore, LineBoundAndRotationKeepLivePlusTwoCopies) {
  test::TempDir dir;
  LocalObservationStore store(dir.path(), dir / "live.jsonl", true);
  ASSERT_TRUE(store.append_line(line_of_size(4096)));
  auto over = store.append_line(line_of_size(4097));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), observation_store::kTooLong);
  // A line break inside the text would turn one record into two, so it is refused.
  EXPECT_FALSE(store.append_line("{}\n{}"));
  // 4096 bytes plus the line break; neither refused line left anything behind.
  EXPECT_EQ(file_text(store.path()).size(), 4097u);

  // Exactly 4 MiB after the append: no rotation. One byte more in the file: rotation first.
  const std::string line = line_of_size(100);
  // The filler is 101 bytes short of the limit, and the append adds 100 plus a line break.
  write_file(store.path(), std::string(observation_store::kMaxLiveBytes - line.size() - 1, '.'));
  ASSERT_TRUE(store.append_line(line));
  EXPECT_EQ(fs::file_size(store.path()), observation_store::kMaxLiveBytes);
  EXPECT_FALSE(fs::exists(store.copy_path(1)));
  write_file(store.copy_path(2), "oldest");
  // Now the filler is only 100 bytes short, so the same append would end one byte over the limit.
  write_file(store.path(), std::string(observation_store::kMaxLiveBytes - line.size(), '.'));
  ASSERT_TRUE(store.append_line(line));
  EXPECT_EQ(file_text(store.path()), line + "\n");
  EXPECT_EQ(fs::file_size(store.copy_path(1)), observation_store::kMaxLiveBytes - line.size());
  // The old copy 2 is dropped although there was no copy 1 to take its place.
  EXPECT_FALSE(fs::exists(store.copy_path(2)));
  ASSERT_TRUE(store.rotate());
  ASSERT_TRUE(store.append_line(line));
  EXPECT_EQ(file_text(store.copy_path(1)), line + "\n");
  EXPECT_EQ(fs::file_size(store.copy_path(2)), observation_store::kMaxLiveBytes - line.size());
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  // Also shows that no temporary or lock file stays in the folder.
  EXPECT_EQ(files, 3u);
}

TEST(ObservationStore, RecentLinesSkipsBrokenLinesAndCapsAt500) {
  test::TempDir dir;
  LocalObservationStore store(dir.path(), dir / "live.jsonl", true);
  // Holds text that is not JSON, a line one byte too long, a CRLF ending and an unfinished last
  // line. The two bad lines and the unfinished one are skipped, and the carriage return is
  // stripped.
  write_file(store.path(), "not json\n" + line_of_size(4097) + "\n{\"a\":1}\n{\"a\":2}\r\n{\"a\":3}\n{\"partial\":");
  EXPECT_EQ(store.recent_lines(10).value(), (std::vector<std::string>{R"({"a":1})", R"({"a":2})", R"({"a":3})"}));
  // The limit keeps the newest valid lines but returns them oldest first.
  EXPECT_EQ(store.recent_lines(2).value(), (std::vector<std::string>{R"({"a":2})", R"({"a":3})"}));
  EXPECT_TRUE(store.recent_lines(0).value().empty());

  std::string many;
  for (int i = 0; i < 600; ++i) many += "{\"n\":" + std::to_string(i) + "}\n";
  write_file(store.path(), many);
  const auto capped = store.recent_lines(1000).value();
  ASSERT_EQ(capped.size(), 500u);
  EXPECT_EQ(capped.front(), R"({"n":100})");

  // The byte 0xff cannot occur in UTF-8, and it fails the whole read where broken JSON only loses
  // its own line.
  write_file(store.path(), "{\"a\":1}\n\"\xff\"\n");
  EXPECT_FALSE(store.recent_lines(10));
}

TEST(ObservationStore, SymbolicLinksAndUnavailableStoresAreRefused) {
  test::TempDir dir;
  const fs::path target = dir.write("target.jsonl", "{\"a\":1}\n");
  LocalObservationStore store(dir.path(), dir / "live.jsonl", true);
  // The second target does not exist, so a store that opened the link for writing would create it.
  for (const fs::path& pointee : {target, dir / "nowhere.jsonl"}) {
    // Removes the link itself, not the file it points to.
    fs::remove(store.path());
    fs::create_symlink(pointee, store.path());
    auto r = store.append(rejection());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), observation_store::kSymbolicLink);
    EXPECT_EQ(file_text(target), "{\"a\":1}\n");
    EXPECT_FALSE(fs::exists(dir / "nowhere.jsonl"));
  }
  EXPECT_TRUE(store.recent_lines(5).value().empty());  // the link points nowhere
  fs::remove(store.path());
  fs::create_symlink(target, store.path());
  EXPECT_EQ(store.recent_lines(5).error().message(), observation_store::kSymbolicLink);

  fs::remove(store.path());
  // There is no live file now, so the link at copy 2 alone has to stop the rotation.
  fs::create_symlink(target, store.copy_path(2));
  EXPECT_EQ(store.rotate().error().message(), observation_store::kSymbolicLink);

  LocalObservationStore closed(dir.path(), dir / "live.jsonl", false);
  EXPECT_EQ(closed.append(rejection()).error().message(), observation_store::kUnavailable);
  EXPECT_EQ(closed.recent_lines(5).error().message(), observation_store::kUnavailable);
  EXPECT_FALSE(fs::exists(dir / "live.jsonl"));
}

}  // namespace
}  // namespace parlino::updates
