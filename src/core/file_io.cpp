/*
 * Writes bytes through POSIX descriptors and reports failures as IoErrors. replace_file drives the
 * rest: fill writes, syncs and closes a temporary file, rename puts it over the target, and
 * sync_directory makes the new entry durable. The order matters, since a rename before the sync
 * could leave the target's name on data that is not yet on disk.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/io_error.h"

namespace parlino::file_io {
namespace {

// Reads errno, so nothing that may change it can run between the failed call and this one.
Error last_error() { return Error(IoError{errno}); }

Error replace_failure(int os_error, ReplaceFailure::Step step, const std::filesystem::path& temporary,
                      const std::filesystem::path& path) {
  return Error(IoError{os_error}).context(ReplaceFailure{step, temporary, path});
}

// Writes, syncs and closes the new file; closes it in every case.
Result<void> fill(int fd, std::string_view bytes) {
  auto written = write_all(fd, bytes);
  if (written) written = sync(fd);
  // close stands first in the condition so that it runs even after a failed write; its own error
  // counts only when nothing failed earlier.
  if (::close(fd) != 0 && written) written = fail(last_error());
  return written;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> UniqueFd::close() {
  // Cleared before the close, so the destructor does not repeat a failed close on a number that
  // may belong to another file by then.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(last_error());
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) { return write_all(fd, bytes, ::write); }

Result<void> write_all(int fd, std::string_view bytes, const WriteCall& write) {
  while (!bytes.empty()) {
    const long n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    // Trying again after a write that takes nothing could loop forever.
    if (n == 0) return fail(Error(IoError{EIO}));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(last_error());
  return {};
}

Result<void> sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_error());
  auto synced = sync(fd);
  ::close(fd);
  return synced;
}

std::string display_text(const ReplaceFailure& failure) {
  using Step = ReplaceFailure::Step;
  switch (failure.step) {
    case Step::Create: return fmt::format("could not create {}", failure.temporary.string());
    case Step::Write: return fmt::format("could not write {}", failure.temporary.string());
    case Step::Rename:
      return fmt::format("could not rename {} to {}", failure.temporary.string(), failure.path.string());
    case Step::SyncFolder: return fmt::format("could not sync the folder of {}", failure.path.string());
  }
  return {};
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  using Step = ReplaceFailure::Step;
  std::filesystem::path temporary = path;
  // Extends the whole name, `a/b.json` to `a/b.json.tmp`, so both names share a folder and the
  // rename needs no copy.
  temporary += ".tmp";
  // A new file each time: a stale one may have another mode, and O_EXCL never opens through a link.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
    return fail(replace_failure(errno, Step::Create, temporary, path));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(replace_failure(errno, Step::Create, temporary, path));
  if (auto filled = fill(fd, bytes); !filled) {
    ::unlink(temporary.c_str());
    return fail(std::move(filled.error()).context(ReplaceFailure{Step::Write, temporary, path}));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved before the unlink, which may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(replace_failure(error, Step::Rename, temporary, path));
  }
  // A bare `b.json` has no parent path, and an empty name cannot be opened.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto synced = sync_directory(folder); !synced)
    return fail(std::move(synced.error()).context(ReplaceFailure{Step::SyncFolder, temporary, path}));
  return {};
}

}  // namespace parlino::file_io
