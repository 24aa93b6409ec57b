// The shell's built-in commands ("plugin:<module>|<command>") that the application's pages use:
// window minimize, maximize toggles, close, maximised state and dragging; application name and
// version. Every call passes the built-in command table first.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace parlino::shell {

inline constexpr std::string_view kBuiltinPrefix = "plugin:";

inline bool is_builtin_command(std::string_view command) { return command.starts_with(kBuiltinPrefix); }

// Answers a built-in invocation from a page at `page_url`: refused unless the table allows it for
// that window and page, not-found when the shell has no body for an allowed command.
void run_builtin_command(const AppInfo& info, Invocation& invocation, bool local_page);

}  // namespace parlino::shell
