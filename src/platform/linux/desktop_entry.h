// Writing freedesktop desktop entries: XDG base directories, value escaping and the atomic write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::platform::linux_desktop {

// $<variable> when it names an absolute path, otherwise $HOME/<home_relative>; an error when HOME is
// not an absolute path either.
[[nodiscard]] Result<std::filesystem::path> xdg_base_directory(const char* variable, std::string_view home_relative);

// A string value: backslash, line breaks and tabs escaped.
std::string string_value(std::string_view text);

// One argument of an Exec value, quoted so that it reaches the program unchanged: `"`, `` ` ``, `$`
// and `\` escaped inside the quotes, `%` doubled, then escaped as a string value.
std::string exec_argument(std::string_view argument);

// Replaces `path` with `contents` atomically (a temporary file beside it, fsync, rename); missing
// directories on the way are created 0700.
[[nodiscard]] Result<void> write_entry(const std::filesystem::path& path, std::string_view contents);

}  // namespace parlino::platform::linux_desktop
