// Application names from freedesktop desktop entries: every `.desktop` file of type Application
// under the XDG application folders that is shown and not run in a terminal (whose window is the
// terminal's). An application is named, first match wins:
//  1. by the entry whose desktop file id is its toolkit's application id;
//  2. by the entries whose StartupWMClass is its window's WM_CLASS instance, then class;
//  3. by the entry whose file id is that instance or class (case aside);
//  4. by the entries whose Exec starts a program of that file name;
//  5. an interpreter's script by the entries that start that interpreter with that script, or the
//     script itself; another program by the entries that start it (found on PATH when not
//     absolute, symbolic links resolved, as /proc/<pid>/exe names it).
// In 4 and 5 only an entry that may have opened any window of the program counts: one that starts
// it with no arguments of its own, or, when none does, with options alone; an entry that hands it
// a file or an address (an interpreter's, for any other script) names nothing. Entries of one rule
// and rank that disagree leave that rule to the next.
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

  std::optional<std::string> display_name(const ApplicationIdentity& application, std::string_view language) override;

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
  using Index = std::map<std::string, std::vector<Candidate>, std::less<>>;

  void rebuild();
  const Names* lookup(const ApplicationIdentity& application) const;
  // The names the candidates agree on, of the lowest rank among `ranks`; none when they disagree.
  static const Names* chosen(const Index& index, std::string_view key, std::initializer_list<Arguments> ranks);

  std::optional<std::vector<std::filesystem::path>> folders_;
  std::mutex mutex_;
  Index by_id_;         // the desktop file id
  Index by_folded_id_;  // the file id without ".desktop", in lower case
  Index by_wm_class_;   // StartupWMClass
  Index by_exec_name_;  // the file name of Exec's program, in lower case
  Index by_program_;    // the path of Exec's program
  Index by_script_;     // Exec's program path, a line break, its first operand (canonical)
  std::optional<std::chrono::steady_clock::time_point> built_at_;
};

// The application folders of the XDG base directories, highest precedence first.
std::vector<std::filesystem::path> xdg_application_folders();

}  // namespace parlino::platform::linux_desktop
