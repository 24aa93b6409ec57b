/*
 * Carries a download from a hidden part file to its final name. A caller takes a path from
 * download_part_path, has the file written there, then hands it to place_download with the
 * suggested name. That name is cleaned, then numbered until link() meets a free one. Both names
 * lie in one folder, since a hard link cannot cross file systems.
 */
#include "shell/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/io_error.h"
#include "core/uuid.h"

namespace parlino::shell {
namespace {

constexpr unsigned kMaxDownloadCandidates = 1000;
constexpr std::string_view kPartPrefix = ".parlino-download-";

Result<void> sync_path(const std::filesystem::path& path, int flags, std::string_view what) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail(io_error(errno, fmt::format("cannot open the {} {}", what, path.string())));
  const int synced = ::fsync(fd);
  // Kept before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (synced != 0) return fail(io_error(error, fmt::format("cannot sync the {} {}", what, path.string())));
  return {};
}

}  // namespace

std::string download_file_name(std::string_view suggested) {
  if (const auto slash = suggested.find_last_of('/'); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (const char c : suggested)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name.push_back(c);
  // With dots alone the search gives npos and everything is erased: ".." ends as "download", while
  // "a/.profile" becomes "profile".
  name.erase(0, name.find_first_not_of('.'));
  return name.empty() ? std::string("download") : name;
}

std::string numbered_download_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const auto dot = name.find_last_of('.');
  // A dot at the start opens no extension, and the last dot decides: "list.tar.gz" with 1 gives
  // "list.tar (1).gz".
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  return fmt::format("{} ({}){}", stem, n, extension);
}

Result<std::filesystem::path> download_part_path(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(io_error(ec.value(), fmt::format("cannot create the download folder {}", folder.string())));
  return folder / fmt::format("{}{}", kPartPrefix, Uuid::new_v4().to_string());
}

Result<std::filesystem::path> place_download(const std::filesystem::path& part, std::string_view suggested) {
  // A lambda, so that an early return, PARLINO_TRY's included, still reaches the unlink of the
  // part file below.
  auto placed = [&]() -> Result<std::filesystem::path> {
    // Contents are synced before the final name exists, so that a crash does not leave that name
    // on half-written data.
    PARLINO_TRY(sync_path(part, O_RDONLY, "download"));
    const std::filesystem::path folder = part.parent_path();
    const std::string name = download_file_name(suggested);
    for (unsigned n = 0; n < kMaxDownloadCandidates; ++n) {
      const std::filesystem::path target = folder / numbered_download_name(name, n);
      // link() never replaces: an existing name answers EEXIST and the next candidate is tried.
      if (::link(part.c_str(), target.c_str()) == 0) {
        (void)::unlink(part.c_str());
        // The new name is an entry of the folder, which syncing the file alone need not make
        // durable.
        PARLINO_TRY(sync_path(folder, O_RDONLY | O_DIRECTORY, "download folder"));
        return target;
      }
      if (errno != EEXIST) return fail(io_error(errno, fmt::format("cannot save the download as {}", target.string())));
    }
    return fail(fmt::format("no free name for {} in the download folder {}", name, folder.string()));
  }();
  if (!placed) (void)::unlink(part.c_str());
  return placed;
}

}  // namespace parlino::shell
