// Reading a chosen term-list file: its format from the extension, at most 1 MiB of it, and its
// text from UTF-8 or UTF-16 with a byte order mark.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parlino::dictionary::import_export {

inline constexpr std::size_t kMaxImportFileBytes = 1048576;

// "csv" or "txt", from the extension lower-cased in ASCII.
[[nodiscard]] Result<std::string> selected_file_format(const std::filesystem::path& path);
// The decoded text of a regular file (links followed) of at most 1 MiB; never more than one byte
// beyond the limit is read, and a FIFO or device never blocks the read.
[[nodiscard]] Result<std::string> read_import_file(const std::filesystem::path& path);
// EF BB BF: UTF-8; FF FE / FE FF: strict UTF-16 of even length; anything else: UTF-8.
[[nodiscard]] Result<std::string> decode_import_bytes(std::string_view bytes);
// The last component as UTF-8.
[[nodiscard]] Result<std::string> selected_file_name(const std::filesystem::path& path);

}  // namespace parlino::dictionary::import_export
