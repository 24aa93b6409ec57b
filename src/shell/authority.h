// The built-in command table of the desktop shell: which "plugin:<module>|<command>" keys the
// application's own pages may invoke, and from which windows. Constant; built with the program.
#pragma once

#include <span>
#include <string_view>

namespace parlino::shell {

// The window labels every grant names.
std::span<const std::string_view> granted_window_labels();
// The allowed keys, sorted.
std::span<const std::string_view> allowed_builtin_keys();
// True when `key` is allowed for a local page of the window `label`.
bool builtin_allowed(std::string_view key, std::string_view label, bool local_page);

}  // namespace parlino::shell
