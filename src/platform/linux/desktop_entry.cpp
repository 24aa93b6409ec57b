#include "platform/linux/desktop_entry.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/paths.h"

namespace parlino::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCreateFailed = "could not create {}";
constexpr std::string_view kWriteFailed = "could not write {}";
constexpr std::string_view kRenameFailed = "could not rename {} to {}";

// Writes all of `contents` to `fd` and flushes it to disk; returns 0 or the errno of the failure.
int write_and_sync(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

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

Result<void> write_entry(const fs::path& path, std::string_view contents, unsigned mode) {
  PARLINO_TRY(platform_paths::create_directories_private(path.parent_path()));
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(os_error(errno).context(fmt::format(fmt::runtime(kCreateFailed), tmp.string())));
  int err = write_and_sync(fd, contents);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(os_error(err).context(fmt::format(fmt::runtime(kWriteFailed), tmp.string())));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err).context(fmt::format(fmt::runtime(kRenameFailed), tmp.string(), path.string())));
  }
  return {};
}

}  // namespace parlino::platform::linux_desktop
