// The development service's state files: read whole, and replaced atomically (a temporary file
// beside it, owner-only, synced, then renamed over it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::devserver {

// The file's text; none when it does not exist.
[[nodiscard]] Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path);
[[nodiscard]] Result<void> replace_state_file(const std::filesystem::path& path, std::string_view text);

}  // namespace parlino::devserver
