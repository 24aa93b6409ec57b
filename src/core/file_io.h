// Writing whole files: every byte or an error, and replacing a file so that a reader finds the old
// contents or the new ones, never a part.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace parlino::file_io {

// An open file descriptor, closed when its owner ends; -1 owns nothing.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  // Closes it now: close(2)'s failure as an IoError.
  [[nodiscard]] Result<void> close();

 private:
  int fd_;
};

// Writes every byte of `bytes` to `fd`, going on after interrupted and partial writes. A failure is the
// IoError of the write that failed; a write that accepts no bytes fails with EIO.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// A stand-in for write(2): the count written, or -1 with errno set. Tests break writes through it.
using WriteCall = std::function<long(int fd, const void* data, std::size_t size)>;
// write_all through `write`.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes, const WriteCall& write);

// fsync(2), retried when interrupted; an IoError on failure.
[[nodiscard]] Result<void> sync(int fd);
// Syncs the folder's entries: a file created or renamed in it survives a crash once they are on disk.
[[nodiscard]] Result<void> sync_directory(const std::filesystem::path& directory);

// The step of replace_file that failed: the context link over its IoError.
struct ReplaceFailure {
  enum class Step {
    Create,      // the temporary file could not be created
    Write,       // writing, syncing or closing it failed
    Rename,      // it could not take the target's place
    SyncFolder,  // the target is replaced, but the folder entry could not be synced
  };
  Step step;
  std::filesystem::path temporary;
  std::filesystem::path path;
};
std::string display_text(const ReplaceFailure& failure);

// Replaces `path` with a file holding `bytes`, created with `mode` (less the umask): writes `<path>.tmp`
// beside it as a new file (a stale one is removed first), syncs it, renames it over `path` and syncs the
// folder. Until the rename `path` is untouched, and a failure before it removes the temporary file.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace parlino::file_io
