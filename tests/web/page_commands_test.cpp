// Every command the pages invoke is one the native command table registers.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/commands.h"
#include "assets/asset_table.h"

namespace parlino::app {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page modules the build bundles into the shipped scripts.
std::map<fs::path, std::string> page_sources() {
  std::map<fs::path, std::string> out;
  const fs::path root = fs::path(PARLINO_TEST_SOURCE_DIR) / "web" / "src";
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".js") out[e.path()] = read_text(e.path());
  return out;
}

// Every script the application ships, decompressed and joined.
std::string shipped_scripts() {
  std::string out;
  for (const assets::AssetEntry& e : assets::web_assets().enumerate())
    if (e.key.ends_with(".js")) out += assets::web_assets().fetch(e.key).value_or("");
  return out;
}

// Command name -> the module that invokes it. A module invokes a command by naming it as the first
// argument of `invoke` or `invokeCommand` (the shell's global `invoke` included); the built pages
// invoke it when their scripts carry that name (a module no page loads yet does not count).
std::map<std::string, std::string> invoked_commands() {
  static const std::regex call(R"re(\binvoke(?:Command)?\(\s*"([^"]+)")re");
  const std::string shipped = shipped_scripts();
  std::map<std::string, std::string> out;
  for (const auto& [path, text] : page_sources())
    for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m)
      if (shipped.find('"' + (*m)[1].str() + '"') != std::string::npos) out.emplace((*m)[1].str(), path.filename().string());
  return out;
}

TEST(PageCommands, EveryInvokedCommandIsRegisteredOrListedAsNotYetBuilt) {
  shell::Dispatcher dispatcher(spawn_command_task);
  register_commands(dispatcher);
  const auto invoked = invoked_commands();
  ASSERT_GT(invoked.size(), 20u) << "the scan found the pages' commands";
  for (const auto& [name, module] : invoked) {
    SCOPED_TRACE(name + " (" + module + ")");
    EXPECT_TRUE(dispatcher.contains(name)) << "the pages invoke a command that nothing registers";
  }
}

// The scan sees every call: apart from the functions that forward their caller's command, no call
// passes a command name the scan cannot read.
TEST(PageCommands, EveryCallNamesItsCommandLiterally) {
  static const std::regex dynamic(R"re(\binvoke(?:Command)?\(\s*([^"\s)][^,)]*))re");
  static const std::set<std::string> forwarders = {"command", "c"};
  for (const auto& [path, text] : page_sources())
    for (std::sregex_iterator m(text.begin(), text.end(), dynamic), end; m != end; ++m)
      EXPECT_TRUE(forwarders.contains((*m)[1].str())) << path.filename() << ": invoke(" << (*m)[1].str() << ", …)";
}

}  // namespace
}  // namespace parlino::app
