// The resource root is a process-wide once-cell. Its rules are tested on separate cells; the one
// process-wide cell is exercised by a single test in a process of its own, as the module's other
// tests register it.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "config/branding.h"
#include "support/own_process.h"
#include "support/temp_dir.h"

namespace parlino::config {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::string_view kConflict = "the application resource directory was already initialized with a different path";

TEST(ResourceRootCell, RefusesRelativeMissingAndNonDirectoryPaths) {
  TempDir tmp;
  ResourceRootCell cell;
  const fs::path here = fs::current_path();
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  fs::create_directory(tmp / "res");
  auto relative = cell.initialize("res");
  ASSERT_EQ(::chdir(here.c_str()), 0);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "the application resource root must be absolute");

  auto missing = cell.initialize(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to resolve application resource directory " + (tmp / "missing").string());
  EXPECT_EQ(missing.error().links().size(), 2u);

  auto file = cell.initialize(tmp.write("file", ""));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "the application resource root must be a directory");

  // Failures leave the cell empty.
  EXPECT_FALSE(cell.bundled_config_path("default.toml"));
  EXPECT_TRUE(cell.initialize(tmp / "res"));
}

TEST(ResourceRootCell, SameDirectoryAgainSucceedsOtherFails) {
  TempDir tmp;
  fs::create_directory(tmp / "res");
  fs::create_directory(tmp / "other");
  fs::create_directory_symlink(tmp / "res", tmp / "link");
  const fs::path canonical = fs::canonical(tmp / "res");

  ResourceRootCell cell;
  ASSERT_TRUE(cell.initialize(tmp / "link"));
  EXPECT_TRUE(cell.initialize(tmp / "res"));
  EXPECT_TRUE(cell.initialize(tmp / "res/."));
  EXPECT_TRUE(cell.initialize((tmp / "other/../res").string()));
  auto other = cell.initialize(tmp / "other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kConflict);
  EXPECT_EQ(cell.bundled_config_path("branding.toml").value(), canonical / "resources/config/branding.toml");
}

TEST(ResourceRootCell, ConcurrentRegistrationsStoreExactlyOne) {
  TempDir tmp;
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) fs::create_directory(tmp / std::to_string(i));
  ResourceRootCell cell;
  std::barrier start(kThreads);
  std::array<bool, kThreads> ok{};  // one byte each: the threads write apart
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        ok[i] = cell.initialize(tmp / std::to_string(i)).has_value();
      });
  }
  EXPECT_EQ(std::count(ok.begin(), ok.end(), true), 1);
  const auto winner = static_cast<std::size_t>(std::find(ok.begin(), ok.end(), true) - ok.begin());
  EXPECT_EQ(cell.bundled_config_path("x").value(), fs::canonical(tmp / std::to_string(winner)) / "resources/config/x");
}

TEST(ProcessResourceRoot, RegisteredOnceForTheWholeProcess) {
  if (!test::in_own_process()) return;
  auto before = bundled_config_path("branding.toml");
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().message().find("branding.toml"), std::string::npos);
  EXPECT_NE(before.error().message().find("initialize_resource_root"), std::string::npos);

  TempDir tmp;
  fs::create_directory(tmp / "res");
  fs::create_directory(tmp / "other");
  EXPECT_FALSE(initialize_resource_root(tmp / "missing"));
  EXPECT_FALSE(bundled_config_path("branding.toml"));

  ASSERT_TRUE(initialize_resource_root(tmp / "res"));
  EXPECT_TRUE(initialize_resource_root(tmp / "res/."));
  EXPECT_EQ(initialize_resource_root(tmp / "other").error().message(), kConflict);
  EXPECT_EQ(bundled_config_path("branding.toml").value(), fs::canonical(tmp / "res") / "resources/config/branding.toml");
}

// The test executable has no resources/ beside it; a copy of it placed beside one finds it.
TEST(FindResourceDirectory, LooksBesideTheExecutable) {
  if (const char* expected = std::getenv("PARLINO_EXPECT_RESOURCE_DIRECTORY")) {
    auto found = find_resource_directory();
    ASSERT_TRUE(found) << found.error().report();
    EXPECT_EQ(*found, fs::path(expected));
    return;
  }
  const fs::path executable = fs::read_symlink("/proc/self/exe");
  auto missing = find_resource_directory();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no resources directory beside the executable: looked for " + (executable.parent_path() / "resources").string());

  TempDir tmp;
  fs::create_directory(tmp / "resources");
  fs::copy_file(executable, tmp / "copy");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("PARLINO_EXPECT_RESOURCE_DIRECTORY", tmp.path().c_str(), 1);
    const std::string copy = (tmp / "copy").string();
    ::execl(copy.c_str(), copy.c_str(), "--gtest_filter=FindResourceDirectory.LooksBesideTheExecutable",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace parlino::config
