/*
 * Registers a URL scheme by writing a desktop entry, then naming it the scheme's default in
 * mimeapps.list. The list is edited as plain text in memory, and both files are compared with the
 * disk before writing, so repeating a registration leaves them untouched.
 */
#include "shell/url_scheme.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/linux/desktop_entry.h"
#include "platform/paths.h"

namespace parlino::shell {

namespace desktop_entry = platform::linux_desktop;
using platform::paths::AppDirectoryKind;

namespace {

constexpr std::string_view kDefaultsGroup = "[Default Applications]";

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the file only when its contents change.
Result<void> write_changed(const std::filesystem::path& path, const std::string& contents) {
  // A file that cannot be opened gives nullopt, which differs even from empty contents, so it is
  // written.
  if (read_text(path) == contents) return {};
  return desktop_entry::write_entry(path, contents);
}

}  // namespace

std::string with_default_application(std::string_view text, std::string_view mime_type, std::string_view desktop_id) {
  const std::string entry = fmt::format("{}={}\n", mime_type, desktop_id);
  std::string out;
  bool in_defaults = false, placed = false;
  // At the end of the group, before the blank line that separates it from the next one.
  auto place = [&] {
    if (!in_defaults || placed) return;
    // With `out` ending in "a=b\n\n", the entry goes between the two newlines, and the blank line
    // stays before the next header.
    out.insert(out.ends_with("\n\n") ? out.size() - 1 : out.size(), entry);
    placed = true;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // For a last line without a newline this passes the end of the text, which ends the loop.
    start = end + 1;
    if (line.starts_with('[')) {
      place();
      in_defaults = line == kDefaultsGroup;
    } else if (in_defaults && line.starts_with(mime_type) && line.substr(mime_type.size()).starts_with('=')) {
      // The '=' test spares longer names: x-scheme-handler/ab=... stays when the type is
      // x-scheme-handler/a.
      continue;  // the type's earlier default
    }
    out.append(line);
    out += '\n';
  }
  // No header follows when the group is the last one, so the entry is still due here.
  place();
  if (!placed) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{}\n{}", kDefaultsGroup, entry);
  }
  return out;
}

Result<std::filesystem::path> register_url_scheme(const UrlSchemeEntry& entry) {
  const std::string file_name = fmt::format("{}.desktop", entry.product_id);
  const auto path =
      PARLINO_TRY(platform::paths::desktop_integration_directory(entry.product_id, AppDirectoryKind::Data)) /
      "applications" / file_name;
  const std::string contents = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      desktop_entry::string_value(entry.display_name), desktop_entry::exec_argument(entry.executable.string()),
      desktop_entry::string_value(entry.scheme));
  // Written before the default, so a failure here leaves no default naming an entry that was not
  // written.
  PARLINO_TRY(write_changed(path, contents));

  const auto defaults =
      PARLINO_TRY(platform::paths::desktop_integration_directory(entry.product_id, AppDirectoryKind::Config)) /
      "mimeapps.list";
  const std::string mime_type = fmt::format("x-scheme-handler/{}", entry.scheme);
  PARLINO_TRY(write_changed(defaults, with_default_application(read_text(defaults).value_or(""), mime_type, file_name)));
  return path;
}

}  // namespace parlino::shell
