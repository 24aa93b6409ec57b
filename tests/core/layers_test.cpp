// The module layers of src/layers.txt hold: no file under src/ includes a file of a module on a
// higher layer, and no file under src/ or tests/ includes a header under `<module>/internal/` unless
// it is a file of that module or of its tests (tests/<module>/). The checkers also run on small
// planted trees, so a broken checker cannot pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace parlino {
namespace {

namespace fs = std::filesystem;

struct LayerCheck {
  std::map<std::string, int> layer;  // module -> line of the table, lowest first
  std::vector<std::string> findings;
};

// Reads the table: '#' lines are comments, every other line one layer of module names.
LayerCheck read_layers(const fs::path& table) {
  LayerCheck check;
  std::ifstream in(table);
  if (!in) {
    check.findings.push_back("cannot read " + table.string());
    return check;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream names(line);
    for (std::string name; names >> name;) {
      if (!check.layer.emplace(name, number).second) check.findings.push_back(name + " is named twice in the table");
    }
    ++number;
  }
  return check;
}

// Every upward include under `src`, and every module folder the table does not name.
std::vector<std::string> check_layers(const fs::path& src, const fs::path& table) {
  LayerCheck check = read_layers(table);
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const auto& entry : fs::directory_iterator(src)) {
    if (entry.is_directory() && !check.layer.contains(entry.path().filename().string()))
      check.findings.push_back("src/" + entry.path().filename().string() + "/ is not in the layer table");
  }
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const fs::path relative = fs::relative(entry.path(), src);
    if (relative.begin() == relative.end() || std::next(relative.begin()) == relative.end()) continue;  // the entry
    const std::string from = relative.begin()->string();
    const auto from_layer = check.layer.find(from);
    if (from_layer == check.layer.end()) continue;  // reported above
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (!std::regex_search(line, match, kInclude)) continue;
      const fs::path target = match[1].str();
      const std::string to = target.begin()->string();
      const auto to_layer = check.layer.find(to);
      // Generated headers and files beside the includer name no module.
      if (to_layer == check.layer.end() || std::next(target.begin()) == target.end()) continue;
      if (to_layer->second > from_layer->second)
        check.findings.push_back("src/" + relative.generic_string() + ":" + std::to_string(number) + ": " + from +
                                 " includes \"" + match[1].str() + "\", a higher layer: " + line);
    }
  }
  return check.findings;
}

// Every include of a header under `<module>/internal/` by a file under `root`/src or `root`/tests
// that is neither of that module (src/<module>/) nor of its tests (tests/<module>/).
std::vector<std::string> check_internal(const fs::path& root) {
  std::vector<std::string> findings;
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const std::string tree : {"src", "tests"}) {
    if (!fs::is_directory(root / tree)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / tree)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const fs::path relative = fs::relative(entry.path(), root / tree);
      // A file at the root of the tree (main.cpp) belongs to no module.
      const std::string from = std::next(relative.begin()) == relative.end() ? "" : relative.begin()->string();
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch match;
        if (!std::regex_search(line, match, kInclude)) continue;
        const fs::path target = match[1].str();
        auto part = target.begin();
        if (part == target.end() || std::next(part) == target.end()) continue;
        const std::string owner = part->string();
        if ((++part)->string() != "internal" || owner == from) continue;
        findings.push_back(tree + "/" + relative.generic_string() + ":" + std::to_string(number) + ": " +
                           (from.empty() ? relative.generic_string() : from) + " includes \"" + match[1].str() +
                           "\", internal to " + owner + ": " + line);
      }
    }
  }
  return findings;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

TEST(Layers, NoFileUnderSrcIncludesAHigherLayer) {
  const fs::path root = PARLINO_TEST_SOURCE_DIR;
  const auto findings = check_layers(root / "src", root / "src" / "layers.txt");
  EXPECT_TRUE(findings.empty()) << "move the type down a layer or the call up:" << joined(findings);
}

TEST(Layers, OnlyAModuleAndItsTestsIncludeItsInternalHeaders) {
  const auto findings = check_internal(PARLINO_TEST_SOURCE_DIR);
  EXPECT_TRUE(findings.empty()) << "go through the module's public header:" << joined(findings);
}

TEST(Layers, ThePlantedTreeFailsOnItsUpwardIncludeAndUnlistedModule) {
  test::TempDir dir;
  const fs::path src = dir.path() / "src";
  const auto write = [&](const fs::path& path, const std::string& text) {
    fs::create_directories((src / path).parent_path());
    std::ofstream(src / path) << text;
  };
  write("layers.txt", "# low first\ncore\nnet auth\nsession\n");
  write("core/error.h", "#pragma once\n#include <string>\n");
  write("net/http.h", "#pragma once\n#include \"core/error.h\"\n#include \"auth/token.h\"\n");
  write("auth/token.h", "#pragma once\n#include \"net/http.h\"\n#include \"generated_catalog.h\"\n");
  write("core/clock.cpp", "#include \"core/error.h\"\n\n#include \"session/controller.h\"\n");
  write("session/controller.h", "#pragma once\n#include \"auth/token.h\"\n");
  write("main.cpp", "#include \"session/controller.h\"\n");
  write("stray/thing.h", "#pragma once\n");

  const auto findings = check_layers(src, src / "layers.txt");
  ASSERT_EQ(findings.size(), 2u) << joined(findings);
  EXPECT_EQ(findings[0], "src/stray/ is not in the layer table");
  EXPECT_EQ(findings[1],
            "src/core/clock.cpp:3: core includes \"session/controller.h\", a higher layer: #include "
            "\"session/controller.h\"");
}

TEST(Layers, ThePlantedTreeFailsOnEachIncludeOfAnotherModulesInternalHeader) {
  test::TempDir dir;
  const auto write = [&](const fs::path& path, const std::string& text) {
    fs::create_directories((dir.path() / path).parent_path());
    std::ofstream(dir.path() / path) << text;
  };
  write("src/net/internal/pool.h", "#pragma once\n");
  write("src/net/http.cpp", "#include \"net/internal/pool.h\"\n");
  write("src/net/tls/session.cpp", "#include \"net/internal/pool.h\"\n");
  write("src/auth/token.cpp", "#include \"auth/token.h\"\n#include \"net/internal/pool.h\"\n");
  write("src/auth/internal.h", "#pragma once\n");
  write("src/session/flow.cpp", "#include \"auth/internal.h\"\n");
  write("src/main.cpp", "#include \"net/internal/pool.h\"\n");
  write("tests/net/pool_test.cpp", "#include \"net/internal/pool.h\"\n");
  write("tests/session/flow_test.cpp", "#include <gtest/gtest.h>\n\n  #  include \"net/internal/pool.h\"\n");

  auto findings = check_internal(dir.path());
  std::sort(findings.begin(), findings.end());
  ASSERT_EQ(findings.size(), 3u) << joined(findings);
  EXPECT_EQ(findings[0],
            "src/auth/token.cpp:2: auth includes \"net/internal/pool.h\", internal to net: #include "
            "\"net/internal/pool.h\"");
  EXPECT_EQ(findings[1],
            "src/main.cpp:1: main.cpp includes \"net/internal/pool.h\", internal to net: #include "
            "\"net/internal/pool.h\"");
  EXPECT_EQ(findings[2],
            "tests/session/flow_test.cpp:3: session includes \"net/internal/pool.h\", internal to net:   #  include "
            "\"net/internal/pool.h\"");
}

}  // namespace
}  // namespace parlino
