// The name a person knows an application by, from what the desktop told of it while it ran: on
// this desktop the Name of the desktop entry the window or the program belongs to. Backends:
// linux/ (the XDG application directories) and sim/.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parlino::platform {

// The program behind a window, captured while it runs; a field nobody set is empty.
struct ApplicationIdentity {
  std::string executable;       // absolute, as /proc/<pid>/exe names it
  std::string script;           // the script an interpreter runs (absolute)
  std::string window_class;     // WM_CLASS res_class
  std::string window_instance;  // WM_CLASS res_name
  std::string application_id;   // the toolkit's application id
  bool operator==(const ApplicationIdentity&) const = default;
};

class ApplicationNames {
 public:
  virtual ~ApplicationNames() = default;
  // The display name of the application in `language` (a BCP 47 tag such as "de-DE"; the entry's
  // untranslated name without one); none when no entry names it for sure.
  // May read files: call it off the runtime's workers.
  virtual std::optional<std::string> display_name(const ApplicationIdentity& application,
                                                  std::string_view language) = 0;
};

// The installed backend: the desktop entries' unless another one was installed.
std::shared_ptr<ApplicationNames> application_names();
void install_application_names(std::shared_ptr<ApplicationNames> names);

// The script an interpreter (python3, perl, node, sh, bash ...) at `executable` runs with
// `arguments` (argv, its own name first) from `directory`: the first operand that is a regular
// file, canonical; empty for another program, inline code (-c, -e ...), a module (-m) or none.
std::string interpreter_script(std::string_view executable, std::span<const std::string> arguments,
                               const std::filesystem::path& directory);

}  // namespace parlino::platform
