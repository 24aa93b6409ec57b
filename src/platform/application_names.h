// The name a person knows an application by, from its executable: on this desktop the Name of the
// desktop entry whose Exec starts that program. Backends: linux/ (the XDG application
// directories) and sim/.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parlino::platform {

class ApplicationNames {
 public:
  virtual ~ApplicationNames() = default;
  // The display name of the program at `executable` (an absolute path) in `language` (a BCP 47 tag
  // such as "de-DE"; the entry's untranslated name without one); none when no entry names it.
  // May read files: call it off the runtime's workers.
  virtual std::optional<std::string> display_name(std::string_view executable, std::string_view language) = 0;
};

// The installed backend: the desktop entries' unless another one was installed.
std::shared_ptr<ApplicationNames> application_names();
void install_application_names(std::shared_ptr<ApplicationNames> names);

}  // namespace parlino::platform
