#include "platform/application_names.h"

#include <algorithm>
#include <array>

namespace parlino::platform {
namespace {

// An interpreter family: its program names (without a version suffix) and how a command line
// hands it code of its own instead of a script.
struct Interpreter {
  std::array<std::string_view, 7> names;
  std::string_view inline_letters;  // in a cluster of short options: "-c", "-lc", "-ne" ...
  std::array<std::string_view, 2> inline_options;
};

constexpr Interpreter kInterpreters[] = {
    {{"python", "pypy"}, "cm", {}},      {{"sh", "bash", "dash", "zsh", "ksh", "mksh", "fish"}, "c", {"--command"}},
    {{"perl", "ruby", "lua"}, "eE", {}}, {{"node", "nodejs"}, "ep", {"--eval", "--print"}},
    {{"php"}, "r", {"--run"}},           {{"tclsh", "wish"}, "", {}},
    {{"gjs"}, "c", {"--command"}},
};

// "python3.11" and "perl5.36.0" are "python" and "perl".
std::string_view family_name(std::string_view file) {
  const auto end = file.find_last_not_of("0123456789.");
  return end == std::string_view::npos ? std::string_view() : file.substr(0, end + 1);
}

const Interpreter* interpreter_of(std::string_view executable) {
  const auto slash = executable.rfind('/');
  const std::string_view family = family_name(executable.substr(slash == std::string_view::npos ? 0 : slash + 1));
  if (family.empty()) return nullptr;
  for (const auto& interpreter : kInterpreters)
    if (std::ranges::find(interpreter.names, family) != interpreter.names.end()) return &interpreter;
  return nullptr;
}

bool runs_inline_code(const Interpreter& interpreter, std::string_view word) {
  if (std::ranges::find(interpreter.inline_options, word) != interpreter.inline_options.end()) return true;
  if (word.size() < 2 || word[1] == '-') return false;
  return std::ranges::any_of(word.substr(1),
                             [&](char c) { return interpreter.inline_letters.find(c) != std::string_view::npos; });
}

}  // namespace

std::string interpreter_script(std::string_view executable, std::span<const std::string> arguments,
                               const std::filesystem::path& directory) {
  const Interpreter* interpreter = interpreter_of(executable);
  if (!interpreter) return {};
  bool operands_only = false;  // after "--"
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (!operands_only && word == "--") {
      operands_only = true;
      continue;
    }
    if (!operands_only && word.size() > 1 && word.starts_with('-')) {
      if (runs_inline_code(*interpreter, word)) return {};
      continue;
    }
    // An option's value ("-W ignore", "-I lib") is no file and is passed over.
    const std::filesystem::path given(word);
    if (given.is_relative() && directory.empty()) continue;
    const std::filesystem::path path = given.is_absolute() ? given : directory / given;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      if (operands_only) return {};
      continue;
    }
    const auto canonical = std::filesystem::canonical(path, ec);
    return ec ? std::string() : canonical.string();
  }
  return {};
}

}  // namespace parlino::platform
