// The learning trace file: record shape, thread sessions, rotation, permissions, and nothing
// written without a destination.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/log.h"
#include "learning_trace/trace.h"
#include "support/temp_dir.h"

namespace parlino::learning_trace {
namespace {

// A file that can't be opened yields an empty vector, so a missing trace shows up as a wrong line
// count in the callers.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LearningTrace, WritesSortedCompactRecords) {
  test::TempDir dir;
  const Destination destination{dir.path()};
  record_to(destination, "s-1", "learning_request_sent", {{"attempt", 0}});
  // The newline inside the value has to be escaped in the JSON text. Written raw, it would split
  // this record in two and break the count of 2 below.
  record_to(destination, std::nullopt, "learning_failed", {{"error", "line\nbreak"}});
  const auto lines = lines_of(dir / std::string(kFileName));
  ASSERT_EQ(lines.size(), 2u);
  // at, data, event, session_id in that order, compact.
  EXPECT_TRUE(lines[0].starts_with("{\"at\":\"")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\",\"data\":{\"attempt\":0},\"event\":\"learning_request_sent\",\"session_id\":\"s-1\"}"))
      << lines[0];
  const auto first = nlohmann::json::parse(lines[0]);
  const std::string at = first["at"];
  // An example of the expected length is 2024-01-01T00:00:00.000Z: 19 characters up to the
  // seconds, the dot at index 19, three digits of milliseconds and the Z make 24.
  ASSERT_EQ(at.size(), 24u);
  EXPECT_EQ(at[19], '.');
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(nlohmann::json::parse(lines[1])["session_id"], nullptr);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["data"]["error"], "line\nbreak");

  struct stat info{};
  ASSERT_EQ(::stat((dir / std::string(kFileName)).c_str(), &info), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner and nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(LearningTrace, ThreadSessionCoversOnlyItsThreadAndSpan) {
  test::TempDir dir;
  const Destination destination{dir.path()};
  std::thread([&] {
    set_thread_session("dictation-7");
    record_to(destination, std::nullopt, "observation_finished", nlohmann::json::object());
    // Clearing the session while the thread still runs shows that the span ends here, not with the
    // thread.
    set_thread_session(std::nullopt);
    record_to(destination, std::nullopt, "learning_skipped", nlohmann::json::object());
  }).join();
  // The join above has finished the other thread's writes, so this record is the third line.
  record_to(destination, std::nullopt, "learning_skipped", nlohmann::json::object());
  const auto lines = lines_of(dir / std::string(kFileName));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["session_id"], "dictation-7");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["session_id"], nullptr);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["session_id"], nullptr);
}

TEST(LearningTrace, RotatesPastEightMebibytes) {
  test::TempDir dir;
  const Destination destination{dir.path()};
  const auto file = dir / std::string(kFileName);
  const auto rotated = dir / std::string(kRotatedFileName);
  { std::ofstream create(file); }
  // One byte under the limit, the next record still goes into the same file and carries it past
  // the limit, since the size is judged before the write.
  std::filesystem::resize_file(file, kRotateAtBytes - 1);
  record_to(destination, "s", "learning_request_sent", {{"attempt", 1}});
  EXPECT_FALSE(std::filesystem::exists(rotated));
  EXPECT_GT(std::filesystem::file_size(file), kRotateAtBytes - 1);

  // An older rotated copy is already in place, so the size check below can pass only if rotation
  // replaces it.
  std::ofstream(rotated) << "old copy\n";
  // Exactly at the limit the file rotates, and the new record starts a fresh file.
  std::filesystem::resize_file(file, kRotateAtBytes);
  record_to(destination, "s", "learning_request_sent", {{"attempt", 2}});
  EXPECT_EQ(std::filesystem::file_size(rotated), kRotateAtBytes);
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["data"]["attempt"], 2);
}

TEST(LearningTrace, WithoutDestinationOnlyTheLogEvent) {
  test::TempDir dir;
  log::Capture capture("info");
  record_to(std::nullopt, "s", "learning_skipped", {{"reason", "gate"}});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The diagnostic log is not running in this process, so the live destination is none too.
  EXPECT_FALSE(current_destination().has_value());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "dictionary learning trace");
  EXPECT_EQ(events[0].target, kTarget);

  // An unwritable folder loses the record quietly.
  record_to(Destination{dir / "missing"}, "s", "learning_skipped", nlohmann::json::object());
  // The folder isn't created on the writer's behalf, and the call returns normally.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace parlino::learning_trace
