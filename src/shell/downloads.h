// Page downloads (a file the page saves, such as an exported list) land in the user's download
// folder under the page's name, never over a file already there ("name (1).ext", "name (2).ext"
// ...), and whole or not at all: the web engine writes a hidden part file in the folder, which is
// synced and then linked under the free name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::shell {

// The name a download is saved under: the last component of `suggested` without control
// characters and leading dots; "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// The n-th candidate for `name`: the name itself for 0, else "stem (n).ext".
std::string numbered_download_name(std::string_view name, unsigned n);

// A fresh hidden part-file path in `folder` for a download in progress; the folder is created
// when missing.
[[nodiscard]] Result<std::filesystem::path> download_part_path(const std::filesystem::path& folder);

// Syncs the finished part file, links it under the first free candidate of
// download_file_name(suggested) in its folder, removes the part name and syncs the folder.
// Returns the saved path. The part file is removed on failure too.
[[nodiscard]] Result<std::filesystem::path> place_download(const std::filesystem::path& part,
                                                           std::string_view suggested);

}  // namespace parlino::shell
