#include "shell/url_scheme.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/linux/desktop_entry.h"
#include "platform_paths.h"

namespace parlino::shell {

namespace desktop_entry = platform::linux_desktop;

Result<std::filesystem::path> register_url_scheme(const UrlSchemeEntry& entry) {
  const auto path = PARLINO_TRY(platform_paths::xdg_base_directory("XDG_DATA_HOME", ".local/share")) /
                    "applications" / fmt::format("{}.desktop", entry.product_id);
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
  std::ifstream in(path, std::ios::binary);
  if (in && std::string(std::istreambuf_iterator<char>(in), {}) == contents) return path;
  PARLINO_TRY(desktop_entry::write_entry(path, contents));
  return path;
}

}  // namespace parlino::shell
