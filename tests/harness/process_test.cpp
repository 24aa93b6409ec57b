// The test children's runner: a child's output is read until it ends, within its bound, and what
// it leaves holding its pipes does not hold the runner up.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/process.h"

namespace parlino::testing {
namespace {

using namespace std::chrono_literals;

// Whether the process `pid` still runs (not gone, nor a zombie nobody reaped).
bool alive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}
// Whether it has ended within 10 s (a killed process goes once the kernel has delivered the signal).
bool ends(const std::string& pid) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

std::string shell() { return find_program("sh").value_or("/bin/sh"); }

// A child that ends while a process it started keeps its output open (as a web engine's may): its
// output is read, the run returns well before its bound, and that process is ended with it.
TEST(RunProcessTest, AChildGoneWhileItsOutputIsHeldOpenReturnsWithItsOutput) {
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_process(shell(), {"-c", "sleep 600 & echo $!; echo said >&2"}, {.timeout_seconds = 60});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.standard_error, "said\n");
  ASSERT_FALSE(run.standard_output.empty());
  const std::string left = run.standard_output.substr(0, run.standard_output.find('\n'));
  EXPECT_TRUE(ends(left)) << "the process holding the output still runs: " << left;
}

// One that closes its output and goes on is waited for, not ended.
TEST(RunProcessTest, AChildThatClosedItsOutputIsWaitedFor) {
  const auto run = run_process(shell(), {"-c", "echo before; exec >/dev/null 2>&1; sleep 1; exit 3"});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.standard_output, "before\n");
}

// One still running at its bound is killed, with its process group, and says so.
TEST(RunProcessTest, AChildRunningAtItsBoundIsEndedAndSaysWhere) {
  const auto run = run_process(shell(), {"-c", "sleep 600 & echo $!; wait"}, {.timeout_seconds = 2});
  EXPECT_EQ(run.exit_status, -1);
  EXPECT_NE(run.standard_error.find("still running at its bound of 2 s"), std::string::npos) << run.standard_error;
  const std::string left = run.standard_output.substr(0, run.standard_output.find('\n'));
  EXPECT_TRUE(!left.empty() && ends(left)) << "its child still runs: " << left;
}

}  // namespace
}  // namespace parlino::testing
