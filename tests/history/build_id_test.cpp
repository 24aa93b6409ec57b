#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/store.h"
#include "support/history_fixture.h"

namespace parlino::history {
namespace {

// The commit a command prints, or empty when git or the checkout is not there.
std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class BuildIdTest : public test::HistoryTest {};

// The interface state reports the build's identifier: the source commit's first 8 hexadecimal
// digits and its commit count as ten digits, as the build found them.
TEST_F(BuildIdTest, ComesFromTheSourceCommit) {
  HistoryStore store = open_store();
  auto state = store.ui_state_for_account("Parlino", "parlino", 1, 0, std::nullopt);
  ASSERT_TRUE(state.has_value()) << state.error().report();
  const std::string id = (*state)["build_id"].get<std::string>();
  const std::string git = "git -C " + std::string(PARLINO_TEST_SOURCE_DIR) + " ";
  const std::string commit = command_output(git + "rev-parse --short=8 HEAD 2>/dev/null");
  if (commit.size() < 8) GTEST_SKIP() << "the sources are not a git checkout";
  const std::string count = command_output(git + "rev-list --count HEAD 2>/dev/null");
  // The build may lag the checkout by commits made since it was configured: same form, real commit.
  EXPECT_NE(id, "00000000-0000000000");
  // Eight hexadecimal digits, a dash and ten decimal digits.
  ASSERT_EQ(id.size(), 19u) << id;
  ASSERT_EQ(id.find('-'), 8u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 8u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789", 9), std::string::npos) << id;
  EXPECT_EQ(command_output(git + "cat-file -t " + id.substr(0, 8) + " 2>/dev/null"), "commit") << id;
  EXPECT_LE(std::stoull(id.substr(9)), std::stoull(count)) << id;
}

}  // namespace
}  // namespace parlino::history
