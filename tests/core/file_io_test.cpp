/*
 * Exercises the file_io helpers against real files, pipes and a forked child. The WriteAll cases
 * pass a callback in place of write(2) to force short, interrupted and failing writes, then read
 * the file back. The ReplaceFile cases check what is left of the target and of the `.tmp` file
 * beside it, and which step a failure names. Failures come back as values, and os_error_of digs
 * the errno value out of them.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/io_error.h"
#include "support/temp_dir.h"

namespace parlino {
namespace {

namespace fs = std::filesystem;
using file_io::ReplaceFailure;

// A file that cannot be opened reads as "" too.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 251 is prime, so the bytes run through 251 distinct values (0, 131, 11, 142, ...) before
// repeating; a chunk lost, doubled or shifted by 7 bytes changes the text.
std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  return bytes;
}

// -1 is no errno value, so an error without an IoError fails the comparison with the expected
// code.
int os_error_of(const Error& error) {
  const auto* io = error.find<IoError>();
  return io ? io->os_error : -1;
}

class WriteAll : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
  }
  // Runs even if the open in SetUp failed; fd is then -1, and close just returns EBADF.
  void TearDown() override { ::close(fd); }

  test::TempDir dir;
  int fd = -1;
};

TEST_F(WriteAll, GoesOnAfterShortAndInterruptedWrites) {
  const std::string bytes = payload(1000);
  int calls = 0;
  auto written = file_io::write_all(fd, bytes, [&](int file, const void* data, std::size_t size) -> long {
    // Odd calls are interrupted and even ones take at most 7 bytes. If each retry offers all that
    // is left, 1000 bytes need 143 writes, the last of 6 bytes, and 286 calls.
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    return ::write(file, data, std::min<std::size_t>(size, 7));
  });
  ASSERT_TRUE(written) << written.error().report();
  EXPECT_EQ(read_text(dir / "out"), bytes);
}

TEST_F(WriteAll, AFailedWriteEndsItWithItsError) {
  // Each stand-in fails its first call only: going on after it would write everything.
  struct Case {
    std::string_view name;
    long first_result;
    int first_errno;
    int expected;
  };
  // A write that returns 0 sets no errno, so write_all has to supply EIO itself; the errno of a
  // real failure must come through unchanged.
  const Case cases[] = {
      {"write accepts no bytes", 0, 0, EIO},
      {"write fails", -1, ENOSPC, ENOSPC},
  };
  for (const auto& c : cases) {
    bool first = true;
    auto written = file_io::write_all(fd, "abc", [&](int file, const void* data, std::size_t size) -> long {
      if (!std::exchange(first, false)) return ::write(file, data, size);
      errno = c.first_errno;
      return c.first_result;
    });
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(os_error_of(written.error()), c.expected) << c.name;
  }
  EXPECT_EQ(read_text(dir / "out"), "");
}

TEST_F(WriteAll, WritesARealFileOrFailsWithTheSystemError) {
  const std::string bytes = payload(1 << 20);
  ASSERT_TRUE(file_io::write_all(fd, bytes));
  EXPECT_EQ(read_text(dir / "out"), bytes);

  // Writing to a descriptor opened for reading gives EBADF even for root, whom file permissions
  // would not stop.
  const int read_only = ::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  auto refused = file_io::write_all(read_only, "x");
  ::close(read_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(os_error_of(refused.error()), EBADF);
}

TEST(ReplaceFile, PutsANewFileWithTheModeInPlaceOfTheOld) {
  test::TempDir dir;
  const fs::path target = dir.write("state", "old");
  // A temporary file left by an interrupted replace, readable by everyone: none of it may carry over.
  const fs::path stale = dir.write("state.tmp", "stale and longer");
  // open(2) applies its mode only to a file it creates, so reusing the leftover would keep 0644;
  // without truncation, the text would become "newle and longer".
  ASSERT_EQ(::chmod(stale.c_str(), 0644), 0);

  ASSERT_TRUE(file_io::replace_file(target, "new", 0600));
  EXPECT_EQ(read_text(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(stale));
}

TEST(ReplaceFile, AFailedWriteKeepsTheOldFileAndRemovesTheTemporaryOne) {
  test::TempDir dir;
  const fs::path target = dir.write("state", "old");
  // The file-size limit makes a real write fail with EFBIG; it is set in a child, away from the test's output.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ kills the process; ignored, it lets write(2) return EFBIG. The payload of
    // 65536 bytes is well past the limit of 4096.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    // Status 2 means the limit could not be set, 1 a wrong outcome. `_exit` skips destructors and
    // the flushing of copied stdio buffers, and keeps the child from running on into the other
    // tests.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto replaced = file_io::replace_file(target, payload(1 << 16), 0600);
    const auto* failure = replaced ? nullptr : replaced.error().find<ReplaceFailure>();
    const bool expected = failure && failure->step == ReplaceFailure::Step::Write && os_error_of(replaced.error()) == EFBIG;
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the replace did not fail at its write with EFBIG";
  EXPECT_EQ(read_text(target), "old");
  EXPECT_FALSE(fs::exists(dir / "state.tmp"));
}

TEST(ReplaceFile, AFailedRenameRemovesTheTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir / "state";
  // rename(2) cannot put a regular file over a directory, so the write of the temporary file
  // succeeds and only the last step fails.
  fs::create_directory(target);
  dir.write("state/kept", "kept");

  auto replaced = file_io::replace_file(target, "new", 0600);
  ASSERT_FALSE(replaced);
  const auto* failure = replaced.error().find<ReplaceFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->step, ReplaceFailure::Step::Rename);
  EXPECT_EQ(os_error_of(replaced.error()), EISDIR);
  EXPECT_EQ(read_text(target / "kept"), "kept");
  EXPECT_FALSE(fs::exists(dir / "state.tmp"));
}

TEST(UniqueFdTest, OneOwnerClosesItsDescriptorOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // F_GETFD fails on a closed descriptor. Numbers are reused, so nothing may open another one
  // between a close and its check.
  const auto open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  {
    file_io::UniqueFd read_end(fds[0]);
    file_io::UniqueFd write_end(fds[1]);
    file_io::UniqueFd moved(std::move(read_end));
    // The moved-from owner holds -1, so only `moved` is left to close fds[0].
    EXPECT_EQ(read_end.get(), -1);
    // Taking another descriptor closes the one held before.
    moved = std::move(write_end);
    EXPECT_FALSE(open(fds[0]));
    EXPECT_TRUE(open(fds[1]));
    EXPECT_TRUE(moved.close());
    EXPECT_FALSE(open(fds[1]));
    EXPECT_TRUE(moved.close());  // nothing left to close
  }
  file_io::UniqueFd stale(fds[1]);  // already closed: close(2) fails
  auto closed = stale.close();
  ASSERT_FALSE(closed);
  ASSERT_NE(closed.error().find<IoError>(), nullptr);
  EXPECT_EQ(closed.error().find<IoError>()->os_error, EBADF);
}

}  // namespace
}  // namespace parlino
