// Application names from freedesktop desktop entries: every `.desktop` file of type Application
// under the XDG application folders, indexed by the program its Exec starts (found on PATH when
// not absolute, symbolic links resolved, as /proc/<pid>/exe names it).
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

 private:
  // Name and its translations: (locale, value), "" for the untranslated Name.
  using Names = std::vector<std::pair<std::string, std::string>>;

  void rebuild();

  std::optional<std::vector<std::filesystem::path>> folders_;
  std::mutex mutex_;
  std::map<std::string, Names, std::less<>> by_program_;
  std::optional<std::chrono::steady_clock::time_point> built_at_;
};

// The application folders of the XDG base directories, highest precedence first.
std::vector<std::filesystem::path> xdg_application_folders();

}  // namespace parlino::platform::linux_desktop
