// Application names from freedesktop desktop entries: every `.desktop` file of type Application
// under the XDG application folders, indexed by the program its Exec starts (found on PATH when
// not absolute, symbolic links resolved, as /proc/<pid>/exe names it). A program is named only by
// an entry that may have opened any of its windows: one that starts it with no arguments of its
// own, or, when none does, with options alone. An entry that hands the program a script, a file
// or an address (an interpreter's entry among them) or runs it in a terminal names no window of
// the program; entries of the same rank that disagree leave it unnamed.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/application_names.h"

namespace parlino::platform::linux_desktop {

class DesktopAppNames final : public ApplicationNames {
 public:
  // `folders`: the application folders, highest precedence first; none reads $XDG_DATA_HOME and
  // $XDG_DATA_DIRS (their defaults when unset) at each rebuild of the index.
  explicit DesktopAppNames(std::optional<std::vector<std::filesystem::path>> folders = std::nullopt);

  std::optional<std::string> display_name(std::string_view executable, std::string_view language) override;

  // The index is rebuilt on a lookup once it is older than this, so installed programs appear.
  static constexpr std::chrono::seconds kIndexLifetime{30};

  // What an entry's Exec passes its program besides the launcher's field codes (%f, %U ...).
  enum class Arguments { None, Options, Operands };

 private:
  // Name and its translations: (locale, value), "" for the untranslated Name.
  using Names = std::vector<std::pair<std::string, std::string>>;
  struct Candidate {
    Names names;
    Arguments arguments = Arguments::None;
  };

  void rebuild();
  static const Names* chosen(const std::vector<Candidate>& candidates);

  std::optional<std::vector<std::filesystem::path>> folders_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Candidate>, std::less<>> by_program_;
  std::optional<std::chrono::steady_clock::time_point> built_at_;
};

// The application folders of the XDG base directories, highest precedence first.
std::vector<std::filesystem::path> xdg_application_folders();

}  // namespace parlino::platform::linux_desktop
