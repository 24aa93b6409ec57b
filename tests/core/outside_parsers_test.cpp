// Outside input is read only through the bounded readers of core/ (parse_json, strict_json, the
// date and number parsers). This lists every direct parse call under src/ outside core/ and fails
// on one that is not on the reviewed list below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace parlino {
namespace {

namespace fs = std::filesystem;

// Calls that parse text without the bounds of core/: the JSON and TOML libraries' own entry
// points and the C and C++ number conversions (which throw, wrap or accept signs and spaces).
const std::regex kParseCall(
    R"((?:^|[^\w:])(?:\w+::)*(?:ordered_json|json|Json)::(?:parse|sax_parse|accept|from_cbor|from_msgpack|from_bson|from_ubjson)\s*\()"
    R"(|\btoml::parse(?:_file)?\s*\()"
    R"(|(?:^|[^\w:])(?:std::)?(?:sto(?:i|l|ll|ul|ull|f|d|ld)|strto(?:l|ll|ul|ull|imax|umax|f|d|ld)|ato(?:i|l|ll|f)|sscanf)\s*\()");

// file -> number of such calls, each reviewed.
const std::map<std::string, int> kReviewed = {
    // Update audit payloads this program stored itself (bounded to 64 KiB), read without exceptions;
    // recent observation lines (each at most 4096 bytes) kept or counted only when they are JSON;
    // the digits of /proc/self/stat's start-time field, checked to be at most 19 digits first.
    {"src/updates/audit_store.cpp", 1},
    {"src/updates/maintenance.cpp", 1},
    {"src/updates/observations.cpp", 1},
    {"src/updates/update_host/handoff.cpp", 1},
    // The one TOML reader: the file is size-capped and UTF-8-checked before it parses, toml++
    // bounds nesting, and every error carries its position.
    {"src/config/toml_file.cpp", 1},
    // Settings and rows this program stored itself, read without exceptions; a value of another
    // form is handled as a missing one.
    {"src/history/assistant_history.cpp", 1},
    {"src/history/settings.cpp", 1},
    {"src/history/output_settings.cpp", 1},
    // Files this program wrote in its private directories (the run marker, its own diagnostic log),
    // read without exceptions, a log line at a time with a length cap.
    {"src/development_log/log.cpp", 1},
    {"src/development_log/recovery.cpp", 1},
    // The catalogues embedded at build time (checked by the catalogue test).
    {"src/locale/runtime.cpp", 1},
    // Re-reading the program's own documents: an ordered one as a plain one, event payloads it wrote.
    {"src/app/commands/audio_commands.cpp", 1},
    {"src/app/commands/diagnostics_commands.cpp", 1},
    {"src/app/windows/language_shell.cpp", 1},
    {"src/shell/deep_link.cpp", 1},
    {"src/keyboard/bridge.cpp", 1},
    {"src/session/voice_bar_actions.cpp", 1},
    {"src/voice_bar/web.cpp", 1},
    {"src/voice_bar/window_state.cpp", 1},
    // A page's invocation message: only the program's own pages, of its own origin, send one; the
    // parse does not throw and the commands' argument readers check every value.
    {"src/shell/gtk/gtk_window.cpp", 1},
};

// The line without its `//` comment (string contents are kept: a call never hides in one here).
std::string code_of(const std::string& line) {
  const auto comment = line.find("//");
  return comment == std::string::npos ? line : line.substr(0, comment);
}

TEST(OutsideParsers, EveryParseCallOutsideCoreIsReviewed) {
  const fs::path root = PARLINO_TEST_SOURCE_DIR;
  std::map<std::string, int> found;
  std::map<std::string, std::vector<std::string>> where;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    if (relative.starts_with("src/core/")) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string code = code_of(line);
      for (auto it = std::sregex_iterator(code.begin(), code.end(), kParseCall); it != std::sregex_iterator(); ++it) {
        ++found[relative];
        where[relative].push_back(std::to_string(number) + ": " + line);
      }
    }
  }
  for (const auto& [file, count] : found) {
    const auto reviewed = kReviewed.find(file);
    std::string lines;
    for (const auto& l : where[file]) lines += "\n  " + l;
    EXPECT_TRUE(reviewed != kReviewed.end() && count <= reviewed->second)
        << file << " parses text directly " << count << " time(s); read outside input through core/ "
        << "(parse_json, strict_json, text::parse_unsigned) or review the call and list it here:" << lines;
  }
}

}  // namespace
}  // namespace parlino
