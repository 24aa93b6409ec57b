#include "shell/url_scheme.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace parlino::shell {
namespace {

// A quoted argument of an Exec key: `"`, `` ` ``, `$` and `\` escaped, `%` doubled.
std::string exec_argument(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Desktop entry values are one line.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

Result<std::filesystem::path> data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("neither XDG_DATA_HOME nor HOME is set");
  return std::filesystem::path(home) / ".local/share";
}

Result<void> write_atomically(const std::filesystem::path& path, const std::string& contents) {
  const auto tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(os_error(errno).context(fmt::format("creating {}", tmp)));
  std::string_view rest = contents;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(os_error(e).context(fmt::format("writing {}", tmp)));
    }
    rest.remove_prefix(std::size_t(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(os_error(errno).context(fmt::format("writing {}", tmp)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error(errno).context(fmt::format("renaming to {}", path.string())));
  return {};
}

}  // namespace

Result<std::filesystem::path> register_url_scheme(const UrlSchemeEntry& entry) {
  const auto dir = PARLINO_TRY(data_home()) / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("creating {}", dir.string())));
  const auto path = dir / fmt::format("{}.desktop", entry.product_id);
  const std::string contents = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{};\n",
      one_line(entry.display_name), exec_argument(entry.executable.string()), one_line(entry.scheme));
  std::ifstream in(path, std::ios::binary);
  if (in && std::string(std::istreambuf_iterator<char>(in), {}) == contents) return path;
  PARLINO_TRY(write_atomically(path, contents));
  return path;
}

}  // namespace parlino::shell
