#include "platform/linux/desktop_entry.h"

#include "core/file_io.h"
#include "platform/paths.h"

namespace parlino::platform::linux_desktop {

std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string exec_argument(std::string_view argument) {
  // Quoted only when it must be: launchers that split Exec on spaces (xdg-open's generic
  // handler among them) take a quoted program path as a name with quotes in it.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return string_value(out);
}

Result<void> write_entry(const std::filesystem::path& path, std::string_view contents, unsigned mode) {
  PARLINO_TRY(platform::paths::create_directories_private(path.parent_path()));
  return file_io::replace_file(path, contents, mode);
}

}  // namespace parlino::platform::linux_desktop
