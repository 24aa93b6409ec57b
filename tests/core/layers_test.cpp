// The module layers of src/layers.txt hold: no file under src/ includes a file of a module on a
// higher layer. The checker also runs on a small planted tree, so a broken checker cannot pass.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace parlino
