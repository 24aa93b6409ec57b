// Writing freedesktop desktop entries: XDG base directories, value escaping and the atomic write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::platform::linux_desktop {

// A string value: backslash, line breaks and tabs escaped.
std::string string_value(std::string_view text);

// One argument of an Exec value, so that it reaches the program unchanged: quoted when it holds a
// reserved character (`"`, `` ` ``, `$` and `\` escaped inside the quotes), `%` doubled, then
// escaped as a string value.
std::string exec_argument(std::string_view argument);

// Replaces `path` with `contents` atomically (file_io::replace_file), the file created with `mode`
// (less the umask); missing directories on the way are created 0700.
[[nodiscard]] Result<void> write_entry(const std::filesystem::path& path, std::string_view contents,
                                       unsigned mode = 0644);

}  // namespace parlino::platform::linux_desktop
