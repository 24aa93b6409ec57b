// The module bands of src/layers.txt hold: no file under src/ includes a file of a module in a
// higher band, the modules' includes form no cycle, every namespace of parlino opened under
// src/<module>/ is one the table gives that module (or only declares types of a module it may
// include), and no file under src/ or tests/ includes a header under `<module>/internal/` unless it
// is a file of that module or of its tests (tests/<module>/); and every test folder is a module's.
// The checkers also run on small planted trees, so a broken checker cannot pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
  std::map<std::string, int> band;            // module -> its band, lowest first
  std::map<std::string, std::string> holder;  // namespace under parlino:: ("parlino" itself) -> its module
  std::vector<std::string> findings;
};

// Reads the table: '#' lines are comments, a "[name]" line opens a band, every other line names
// one module of the band above it and, after it, the further namespaces it holds beside its own.
LayerCheck read_layers(const fs::path& table) {
  static const std::regex kName(R"([a-z_][a-z0-9_]*(::[a-z_][a-z0-9_]*)*)");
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
    std::vector<std::string> words;
    for (std::string name; names >> name;) words.push_back(name);
    if (words.empty()) continue;
    const std::string& module = words[0];
    if (band < 0) check.findings.push_back(module + " is named before the first band");
    if (!check.band.emplace(module, band).second) {
      check.findings.push_back(module + " is named twice in the table");
      continue;
    }
    for (const auto& name : words) {
      if (!std::regex_match(name, kName)) {
        check.findings.push_back("not a namespace: " + name);
        continue;
      }
      const auto [held, added] = check.holder.emplace(name, module);
      if (!added) check.findings.push_back("parlino::" + name + " is held by both " + held->second + " and " + module);
    }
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

// `text` with its comments, preprocessor lines, string and character literals blanked (newlines
// kept), so that the braces and words left are the code's own.
std::string bare_code(const std::string& text) {
  const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  out.reserve(text.size());
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < text.size(); ++k) out += text[k] == '\n' ? '\n' : ' ';
  };
  // The end of a literal opened at `from` by `quote`, past its closing quote.
  const auto literal_end = [&](std::size_t from, char quote) {
    std::size_t k = from + 1;
    while (k < text.size() && text[k] != quote && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
    return std::min(k + 1, text.size());
  };
  bool line_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (line_start && c == '#') {
      std::size_t k = i;
      while (k < text.size() && (text[k] != '\n' || text[k - 1] == '\\')) ++k;
      blank(i, k);
      i = k;
      continue;
    }
    if (c != ' ' && c != '\t') line_start = c == '\n';
    if (text.compare(i, 2, "//") == 0) {
      const std::size_t k = text.find('\n', i);
      blank(i, k == std::string::npos ? text.size() : k);
      i = k == std::string::npos ? text.size() : k;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t k = std::min(text.find("*/", i + 2), text.size() - 2) + 2;
      blank(i, k);
      i = k;
    } else if (c == '"') {
      // A raw string: R, after nothing or an encoding prefix, opens it.
      std::size_t start = i;
      while (start > 0 && word_char(text[start - 1])) --start;
      const std::string prefix = text.substr(start, i - start);
      std::size_t k = literal_end(i, '"');
      if (prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR") {
        const std::size_t open = text.find('(', i);
        const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
        if (open != std::string::npos) k = std::min(text.find(close, open), text.size()) + close.size();
      }
      blank(i, k);
      i = std::min(k, text.size());
    } else if (c == '\'') {
      // After a number a quote separates digits (1'000).
      std::size_t start = i;
      while (start > 0 && (word_char(text[start - 1]) || text[start - 1] == '\'')) --start;
      if (start < i && std::isdigit(static_cast<unsigned char>(text[start]))) {
        out += c;
        ++i;
        continue;
      }
      const std::size_t k = literal_end(i, '\'');
      blank(i, k);
      i = k;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// A named namespace block of a file: its full name, the line that opens it and its own text, the
// text of the nested namespace blocks left out.
struct NamespaceBlock {
  std::string name;
  int line = 0;
  std::string own;
};

// Every named namespace block of `code` (from bare_code), in the order they open.
std::vector<NamespaceBlock> namespace_blocks(const std::string& code) {
  static const std::regex kOpen(
      R"(namespace\s+((?:inline\s+)?[A-Za-z_]\w*(?:\s*::\s*(?:inline\s+)?[A-Za-z_]\w*)*)?\s*\{)");
  static const std::regex kInline(R"(inline\s+|\s+)");
  struct Frame {
    std::string name;  // the namespace in effect inside the braces
    bool namespace_braces = false;
    int block = -1;  // the named block the braces open, or -1
  };
  std::vector<NamespaceBlock> blocks;
  std::vector<Frame> frames;
  // The text goes to the innermost named block around it.
  const auto own = [&]() -> std::string* {
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
      if (frame->block >= 0) return &blocks[frame->block].own;
    return nullptr;
  };
  int line = 1;
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    const bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_');
    std::smatch open;
    if (c == 'n' && word_start &&
        std::regex_search(code.begin() + static_cast<std::ptrdiff_t>(i), code.end(), open, kOpen,
                          std::regex_constants::match_continuous)) {
      const std::string outer = frames.empty() ? "" : frames.back().name;
      Frame frame{outer, true, -1};
      if (open[1].matched) {
        const std::string inner = std::regex_replace(open[1].str(), kInline, "");
        frame.name = outer.empty() ? inner : outer + "::" + inner;
        frame.block = static_cast<int>(blocks.size());
        blocks.push_back({frame.name, line, ""});
      }
      frames.push_back(frame);
      const std::string header = open[0].str();
      line += static_cast<int>(std::count(header.begin(), header.end(), '\n'));
      i += header.size();
      continue;
    }
    if (c == '}' && !frames.empty() && frames.back().namespace_braces) {
      frames.pop_back();
      ++i;
      continue;
    }
    if (c == '{') frames.push_back({frames.empty() ? "" : frames.back().name, false, -1});
    if (c == '}' && !frames.empty()) frames.pop_back();
    if (auto* text = own()) *text += c;
    if (c == '\n') ++line;
    ++i;
  }
  return blocks;
}

// Whether a block's own text only declares types ahead (`class Foo;`, `enum class Kind : int;`).
bool declares_ahead_only(const std::string& own) {
  static const std::regex kAhead(
      R"(\s*(template\s*<[^<>]*>\s*)?(class|struct|union|enum(\s+class|\s+struct)?)\s+\w+(\s*:\s*[\w:]+)?\s*)");
  std::size_t from = 0;
  for (std::size_t semicolon; (semicolon = own.find(';', from)) != std::string::npos; from = semicolon + 1)
    if (!std::regex_match(own.substr(from, semicolon - from), kAhead)) return false;
  return own.find_first_not_of(" \t\n", from) == std::string::npos;
}

// Adds every namespace of parlino opened under `src`/<module>/ that the table does not give to
// that module. A module holds parlino::<module>, the namespaces named beside it and those nested
// in them ("parlino" is only the namespace itself). A block that only declares types ahead may
// open the namespace of a module of its own band or a lower one.
void check_namespaces(const fs::path& src, LayerCheck& check) {
  // The module that holds `name` (under parlino::, "parlino" itself), or "".
  const auto holder = [&](std::string name) -> std::string {
    if (name == "parlino") return check.holder.contains(name) ? check.holder.at(name) : "";
    for (;;) {
      if (name != "parlino" && check.holder.contains(name)) return check.holder.at(name);
      const std::size_t last = name.rfind("::");
      if (last == std::string::npos) return "";
      name.resize(last);
    }
  };
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const fs::path relative = fs::relative(file, src);
    if (std::next(relative.begin()) == relative.end()) continue;  // the entry
    const std::string module = relative.begin()->string();
    if (!check.band.contains(module)) continue;  // reported as unlisted
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const auto& block : namespace_blocks(bare_code(text))) {
      if (block.name != "parlino" && !block.name.starts_with("parlino::")) continue;
      if (block.own.find_first_not_of(" \t\n") == std::string::npos) continue;  // it only holds namespaces
      const std::string name = block.name == "parlino" ? "parlino" : block.name.substr(9);
      const std::string owner = holder(name);
      if (owner == module) continue;
      const std::string where = "src/" + relative.generic_string() + ":" + std::to_string(block.line) + ": " + module;
      if (!declares_ahead_only(block.own)) {
        check.findings.push_back(where + " opens namespace " + block.name + ", " +
                                 (owner.empty() ? "which no module holds" : "held by " + owner));
      } else if (owner.empty()) {
        check.findings.push_back(where + " declares types ahead in " + block.name + ", which no module holds");
      } else if (check.band.at(owner) > check.band.at(module)) {
        check.findings.push_back(where + " declares types ahead in " + block.name + ", held by " + owner +
                                 " in a higher band");
      }
    }
  }
}

// Every upward include under `src`, every module folder the table does not name, every cycle of
// includes between modules and every namespace opened outside the module that holds it.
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
  check_namespaces(src, check);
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

TEST(Layers, NoFileUnderSrcIncludesAHigherBandNoModulesIncludeEachOtherAndEachNamespaceIsItsModules) {
  const fs::path root = PARLINO_TEST_SOURCE_DIR;
  const auto findings = check_layers(root / "src", root / "src" / "layers.txt");
  EXPECT_TRUE(findings.empty()) << "move the type down a band or the call up, or the namespace to its module:"
                                << joined(findings);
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

TEST(Layers, TheTableNamesEachModuleOnceUnderABandAndEachNamespaceOnce) {
  test::TempDir dir;
  const fs::path src = dir.path() / "src";
  fs::create_directories(src);
  std::ofstream(src / "layers.txt") << "core rt\n[services]\nnet auth client_contract\nnet\nauth\nstore rt Store,\n";
  EXPECT_EQ(check_layers(src, src / "layers.txt"),
            (std::vector<std::string>{"core is named before the first band", "net is named twice in the table",
                                      "parlino::auth is held by both net and auth",
                                      "parlino::rt is held by both core and store", "not a namespace: Store,"}));
}

TEST(Layers, ThePlantedTreeFailsOnEachNamespaceOutsideItsModule) {
  test::TempDir dir;
  const fs::path src = dir.path() / "src";
  const auto write = [&](const fs::path& path, const std::string& text) {
    fs::create_directories((src / path).parent_path());
    std::ofstream(src / path) << text;
  };
  write("layers.txt", "[core]\ncore parlino rt\n[services]\nnet client_contract\nauth\n[session]\nsession\n");
  write("core/error.h", "#pragma once\nnamespace parlino {\nstruct Error {};\nnamespace {\nint helper;\n}\n}\n");
  write("core/runtime.h", "namespace parlino::rt::detail { struct Pool {}; }\n");
  // Braces and namespaces in literals, comments and directives are not the code's.
  write("net/http.h",
        "namespace parlino::net {\n"
        "const char* kClose = \"} namespace parlino::rt {\";  // }\n"
        "const char kOpen = '{';\n"
        "const char* kRaw = R\"x(} \")\"}\n)x\";\n"
        "/* } namespace parlino::rt { */\n"
        "class Pool { int size = 0; };\n"
        "}  // namespace parlino::net\n"
        "namespace parlino::client_contract { int version; }\n"
        "namespace fmt { template <typename T> struct formatter; }\n"
        "namespace parlino::failure_diagnostics {\nstruct Record {};\n}\n");
  // Types declared ahead: of its own band and a lower one, then of a higher one.
  write("auth/token.h",
        "namespace parlino::net {\nclass Response;  // {\n#define AHEAD(name) class name {\nenum class Code : int;\n}\n"
        "namespace parlino::rt { template <typename T> class Task; }\n"
        "namespace parlino::session {\nclass Controller;\n}\n"
        "namespace parlino::auth { struct Token {}; }\n");
  write("auth/session.h",
        "namespace parlino {\nnamespace auth {\nstruct Session {};\n}  // namespace auth\n"
        "namespace net {\nint leak;\n}\n}\n");
  write("session/state.h", "namespace parlino::session::detail { inline namespace v1 { int y; } }\n");
  write("session/stray.cpp",
        "#include \"session/state.h\"\n\nnamespace parlino::session { constexpr int kMany = 1'000; }\n"
        "namespace parlino::rt {\nvoid tick() {}\n}\n"
        "namespace parlino { int counter; }\n");
  write("main.cpp", "namespace parlino::anything { int x; }\n");

  const auto findings = check_layers(src, src / "layers.txt");
  ASSERT_EQ(findings.size(), 5u) << joined(findings);
  EXPECT_EQ(findings[0], "src/auth/session.h:5: auth opens namespace parlino::net, held by net");
  EXPECT_EQ(findings[1],
            "src/auth/token.h:7: auth declares types ahead in parlino::session, held by session in a higher band");
  EXPECT_EQ(findings[2], "src/net/http.h:11: net opens namespace parlino::failure_diagnostics, which no module holds");
  EXPECT_EQ(findings[3], "src/session/stray.cpp:4: session opens namespace parlino::rt, held by core");
  EXPECT_EQ(findings[4], "src/session/stray.cpp:7: session opens namespace parlino, held by core");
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
