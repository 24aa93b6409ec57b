// The module bands of src/layers.txt hold: no file under src/ includes a file of a module in a
// higher band, the modules' includes form no cycle, and no file under src/ or tests/ includes a
// header under `<module>/internal/` unless it is a file of that module or of its tests
// (tests/<module>/); and every test folder is a module's. The checkers also run on small planted
// trees, so a broken checker cannot pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace parlino {
namespace {

namespace fs = std::filesystem;

struct LayerCheck {
  std::map<std::string, int> band;  // module -> its band, lowest first
  std::vector<std::string> findings;
};

// Reads the table: '#' lines are comments, a "[name]" line opens a band, every other line names
// one module of the band above it.
LayerCheck read_layers(const fs::path& table) {
  LayerCheck check;
  std::ifstream in(table);
  if (!in) {
    check.findings.push_back("cannot read " + table.string());
    return check;
  }
  std::string line;
  int band = -1;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      ++band;
      continue;
    }
    std::istringstream names(line);
    std::vector<std::string> modules;
    for (std::string name; names >> name;) modules.push_back(name);
    if (modules.size() != 1) {
      check.findings.push_back("one module per line: " + line);
      continue;
    }
    if (band < 0) check.findings.push_back(modules[0] + " is named before the first band");
    if (!check.band.emplace(modules[0], band).second) check.findings.push_back(modules[0] + " is named twice in the table");
  }
  return check;
}

// One include of a module by another: where it is written.
using Edges = std::map<std::string, std::map<std::string, std::string>>;

// Every cycle of the module graph, as "module cycle: a -> b -> a" followed by one include per step.
std::vector<std::string> cycles(const Edges& edges) {
  // Tarjan's strongly connected components; a component of two or more modules holds a cycle.
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> components;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    if (auto out = edges.find(v); out != edges.end()) {
      for (const auto& [w, where] : out->second) {
        if (!index.contains(w)) {
          visit(w);
          low[v] = std::min(low[v], low[w]);
        } else if (on_stack.contains(w)) {
          low[v] = std::min(low[v], index[w]);
        }
      }
    }
    if (low[v] != index[v]) return;
    std::vector<std::string> component;
    for (std::string w; w != v;) {
      w = stack.back();
      stack.pop_back();
      on_stack.erase(w);
      component.push_back(w);
    }
    if (component.size() > 1) components.push_back(component);
  };
  for (const auto& [v, out] : edges)
    if (!index.contains(v)) visit(v);

  std::vector<std::string> findings;
  for (auto& component : components) {
    std::sort(component.begin(), component.end());
    const std::set<std::string> members(component.begin(), component.end());
    // The shortest way back from the component's first module to itself, inside the component.
    std::map<std::string, std::string> parent;
    std::vector<std::string> frontier{component.front()};
    std::string last;
    while (last.empty() && !frontier.empty()) {
      std::vector<std::string> further;
      for (const auto& v : frontier) {
        for (const auto& [w, where] : edges.at(v)) {
          if (!members.contains(w) || parent.contains(w)) continue;
          parent[w] = v;
          if (w == component.front()) {
            last = v;
            break;
          }
          further.push_back(w);
        }
        if (!last.empty()) break;
      }
      frontier = std::move(further);
    }
    std::vector<std::string> path{component.front()};
    for (std::string v = last; v != component.front(); v = parent.at(v)) path.push_back(v);
    path.push_back(component.front());
    std::reverse(path.begin() + 1, path.end() - 1);
    std::string finding = "module cycle: " + path.front();
    for (std::size_t i = 1; i < path.size(); ++i) finding += " -> " + path[i];
    for (std::size_t i = 1; i < path.size(); ++i) finding += "\n    " + edges.at(path[i - 1]).at(path[i]);
    findings.push_back(finding);
  }
  return findings;
}

// Every upward include under `src`, every module folder the table does not name, and every cycle
// of includes between modules.
std::vector<std::string> check_layers(const fs::path& src, const fs::path& table) {
  LayerCheck check = read_layers(table);
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const auto& entry : fs::directory_iterator(src)) {
    if (entry.is_directory() && !check.band.contains(entry.path().filename().string()))
      check.findings.push_back("src/" + entry.path().filename().string() + "/ is not in the layer table");
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  Edges edges;
  for (const auto& file : files) {
    const fs::path relative = fs::relative(file, src);
    if (std::next(relative.begin()) == relative.end()) continue;  // the entry
    const std::string from = relative.begin()->string();
    const auto from_band = check.band.find(from);
    if (from_band == check.band.end()) continue;  // reported above
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (!std::regex_search(line, match, kInclude)) continue;
      const fs::path target = match[1].str();
      const std::string to = target.begin()->string();
      const auto to_band = check.band.find(to);
      // Generated headers and files beside the includer name no module.
      if (to_band == check.band.end() || std::next(target.begin()) == target.end() || to == from) continue;
      const std::string where = "src/" + relative.generic_string() + ":" + std::to_string(number) + ": " + line;
      edges[from].emplace(to, where);
      if (to_band->second > from_band->second)
        check.findings.push_back("src/" + relative.generic_string() + ":" + std::to_string(number) + ": " + from +
                                 " includes \"" + match[1].str() + "\", a higher band: " + line);
    }
  }
  for (auto& finding : cycles(edges)) check.findings.push_back(std::move(finding));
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

// Every folder under `root`/tests that names no module of `root`/src, besides the fixtures and the
// suites that span modules.
std::vector<std::string> check_test_folders(const fs::path& root) {
  static const std::set<std::string> kShared{"support", "harness", "e2e", "fuzz", "web", "devserver"};
  std::vector<std::string> strays;
  for (const auto& entry : fs::directory_iterator(root / "tests")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && !kShared.contains(name) && !fs::is_directory(root / "src" / name))
      strays.push_back("tests/" + name + "/");
  }
  std::sort(strays.begin(), strays.end());
  return strays;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

TEST(Layers, NoFileUnderSrcIncludesAHigherBandAndNoModulesIncludeEachOther) {
  const fs::path root = PARLINO_TEST_SOURCE_DIR;
  const auto findings = check_layers(root / "src", root / "src" / "layers.txt");
  EXPECT_TRUE(findings.empty()) << "move the type down a band or the call up:" << joined(findings);
}

TEST(Layers, OnlyAModuleAndItsTestsIncludeItsInternalHeaders) {
  const auto findings = check_internal(PARLINO_TEST_SOURCE_DIR);
  EXPECT_TRUE(findings.empty()) << "go through the module's public header:" << joined(findings);
}

TEST(Layers, EveryTestFolderIsAModulesOrASharedOne) {
  const auto strays = check_test_folders(PARLINO_TEST_SOURCE_DIR);
  EXPECT_TRUE(strays.empty()) << "move the suite under the module it tests:" << joined(strays);

  test::TempDir dir;
  for (const char* folder : {"src/net/tls", "src/auth", "tests/net/tls", "tests/support", "tests/e2e", "tests/tls",
                             "tests/auth_flow"})
    fs::create_directories(dir.path() / folder);
  std::ofstream(dir.path() / "tests" / "CMakeLists.txt") << "";
  EXPECT_EQ(check_test_folders(dir.path()), (std::vector<std::string>{"tests/auth_flow/", "tests/tls/"}));
}

TEST(Layers, ThePlantedTreeFailsOnItsUpwardIncludeCycleAndUnlistedModule) {
  test::TempDir dir;
  const fs::path src = dir.path() / "src";
  const auto write = [&](const fs::path& path, const std::string& text) {
    fs::create_directories((src / path).parent_path());
    std::ofstream(src / path) << text;
  };
  write("layers.txt", "# low first\n[core]\ncore\n[services]\nnet\nauth\nstore\n[session]\nsession\n");
  write("core/error.h", "#pragma once\n#include <string>\n");
  write("net/http.h", "#pragma once\n#include \"core/error.h\"\n#include \"auth/token.h\"\n");
  write("auth/token.h", "#pragma once\n#include \"store/rows.h\"\n#include \"generated_catalog.h\"\n");
  write("store/rows.h", "#pragma once\n#include \"net/http.h\"\n");
  write("store/rows.cpp", "#include \"store/rows.h\"\n#include \"core/error.h\"\n");
  write("core/clock.cpp", "#include \"core/error.h\"\n\n#include \"session/controller.h\"\n");
  write("session/controller.h", "#pragma once\n#include \"auth/token.h\"\n");
  write("main.cpp", "#include \"session/controller.h\"\n");
  write("stray/thing.h", "#pragma once\n");

  const auto findings = check_layers(src, src / "layers.txt");
  ASSERT_EQ(findings.size(), 3u) << joined(findings);
  EXPECT_EQ(findings[0], "src/stray/ is not in the layer table");
  EXPECT_EQ(findings[1],
            "src/core/clock.cpp:3: core includes \"session/controller.h\", a higher band: #include "
            "\"session/controller.h\"");
  EXPECT_EQ(findings[2],
            "module cycle: auth -> store -> net -> auth"
            "\n    src/auth/token.h:2: #include \"store/rows.h\""
            "\n    src/store/rows.h:2: #include \"net/http.h\""
            "\n    src/net/http.h:3: #include \"auth/token.h\"");
}

TEST(Layers, TheTableNamesOneModuleALineUnderABand) {
  test::TempDir dir;
  const fs::path src = dir.path() / "src";
  fs::create_directories(src);
  std::ofstream(src / "layers.txt") << "core\n[services]\nnet auth\nnet\n";
  EXPECT_EQ(check_layers(src, src / "layers.txt"),
            (std::vector<std::string>{"core is named before the first band", "one module per line: net auth"}));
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
