/*
 * Reads a file whole into a string, and replaces one by writing a sibling and renaming it into
 * place, so a reader meets the old text or the new one, never a half-written file.
 */
#include "state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace parlino::devserver {

Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Tests `in`, not `text`: inserting an empty file's buffer sets failbit on `text` alone, so an
  // empty file comes back as an empty string, not as a failure.
  if (!in) return fail(fmt::format("the state file {} cannot be read", path.string()));
  return std::optional<std::string>(text.str());
}

Result<void> replace_state_file(const std::filesystem::path& path, std::string_view text) {
  const std::string temporary = path.string() + ".tmp";
  // Owner-only: state files hold refresh tokens and the account's texts.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno).context(fmt::format("cannot write {}", temporary)));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // A signal can interrupt the call before a byte is written. A short write resumes at
    // `written`: 10 bytes taken as 6 and then 4 need two rounds.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Copied now because fsync and close may overwrite errno before the failure is reported.
  const int write_errno = errno;
  const bool synced = written == text.size() && ::fsync(fd) == 0;
  const int sync_errno = errno;
  ::close(fd);
  if (written != text.size()) return fail(os_error(write_errno).context(fmt::format("cannot write {}", temporary)));
  if (!synced) return fail(os_error(sync_errno).context(fmt::format("cannot sync {}", temporary)));
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) return fail(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace parlino::devserver
