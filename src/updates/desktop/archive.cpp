/*
 * Turns a downloaded zip into an unpacked release folder with a seal, a sorted list of file
 * digests. A first pass judges each directory entry by name, type, size and required content, and
 * nothing is written until all have passed. The second pass extracts the collected entries, and
 * the seal is computed last from the files on disk. The destination must exist and must not hold
 * an earlier copy, since files are created exclusively.
 */
#include "updates/desktop/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/file_io.h"
#include "core/sha256.h"
#include "updates/desktop/swap_script.h"

namespace parlino::updates::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnpackFailed = "could not unpack the signed app";
constexpr std::string_view kNotParlino = "update archive is not a Parlino app";

// Discards instead of closing: the archive is only read, so there are no changes to write back.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// What the first pass hands to the second. The size is the one the archive announces; `extract`
// holds the real data to it.
struct Entry {
  zip_uint64_t index = 0;
  fs::path path;  // under the destination, starting with the root
  std::uint64_t size = 0;
  bool executable = false;
};

// Modes of the unpacked release, whatever the umask: others of a shared installation can start it.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kFileMode = 0644;

// Creates the folders above the last component: "parlino/lib/a.so" gives "parlino" and
// "parlino/lib". `relative` must not be empty.
Result<void> make_parents(const fs::path& destination, const fs::path& relative) {
  fs::path at = destination;
  for (auto it = relative.begin(); std::next(it) != relative.end(); ++it) {
    at /= *it;
    const bool made = ::mkdir(at.c_str(), kFolderMode) == 0;
    // An existing folder is normal, as entries share parents.
    if (!made && errno != EEXIST) return fail(os_error(errno));
    struct stat st {};
    // `lstat` does not follow links, so a link standing where a folder belongs is refused instead
    // of being written through.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
    // The umask may have reduced the mode given to `mkdir`. Folders that were there before keep
    // theirs.
    if (made && ::chmod(at.c_str(), kFolderMode) != 0) return fail(os_error(errno));
  }
  return {};
}

Result<void> extract(zip_t* archive, const Entry& entry, const fs::path& destination) {
  PARLINO_TRY(make_parents(destination, entry.path));
  const fs::path target = destination / entry.path;
  const mode_t mode = entry.executable ? kProgramMode : kFileMode;
  // Exclusive creation makes a second entry with the same path fail instead of overwriting the
  // first.
  file_io::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return fail(os_error(errno));
  ZipFile in(zip_fopen_index(archive, entry.index, 0));
  if (!in) return fail("update archive entry is unreadable");
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  while (true) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) return fail("update archive entry is unreadable");
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Checked before the write, so data beyond the announced size never reaches the disk. The
    // check after the loop catches entries that end early.
    if (total > entry.size) return fail("update archive entry is unreadable");
    PARLINO_TRY(file_io::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  if (total != entry.size) return fail("update archive entry is unreadable");
  // The swap copies the modes into the installation.
  if (::fchmod(out.get(), mode) != 0) return fail(os_error(errno));
  // Closing can still report a write error, so its result is the function's result.
  return out.close();
}

// Returns at most `limit` bytes, fewer when the entry ends sooner. A caller that asks for one byte
// more than it expects can thus notice an entry that is too long.
Result<std::string> read_entry(zip_t* archive, zip_uint64_t index, std::uint64_t limit) {
  ZipFile in(zip_fopen_index(archive, index, 0));
  if (!in) return fail("update archive entry is unreadable");
  std::string bytes(limit, '\0');
  std::uint64_t total = 0;
  while (total < limit) {
    const zip_int64_t n = zip_fread(in.get(), bytes.data() + total, limit - total);
    if (n < 0) return fail("update archive entry is unreadable");
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  bytes.resize(total);
  return bytes;
}

}  // namespace

// Gives a cleaned relative path, no value for names to skip, or an error. "parlino/./lib//a.so"
// becomes "parlino/lib/a.so", "__MACOSX/x" is skipped, and "parlino/../x" and "other/x" are
// errors.
Result<std::optional<fs::path>> safe_zip_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('\\') != std::string_view::npos) return fail("update archive path is not portable");
  if (name.front() == '/') return fail("update archive path is absolute");
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The last part sets `start` to size + 1, which ends the loop. A trailing slash yields one more,
  // empty part, which is ignored.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("unsafe update archive path");
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7f) return fail("unsafe update archive path");
    parts.push_back(part);
  }
  if (parts.empty() || parts.front() == "__MACOSX") return std::nullopt;
  if (parts.front() != kArchiveRoot) return fail("update archive root must be parlino");
  fs::path path;
  for (auto part : parts) path /= part;
  return path;
}

Result<fs::path> unpack_update(const fs::path& archive_path, const fs::path& destination) {
  int error_code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error_code));
  if (!archive) {
    // These codes mean that the file could not be opened or read, so the system error is reported;
    // other codes are blamed on the content.
    if (error_code == ZIP_ER_OPEN || error_code == ZIP_ER_NOENT || error_code == ZIP_ER_READ)
      return fail(os_error(errno != 0 ? errno : EIO));
    return fail("update archive is not a zip file");
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return fail("update archive is not a zip file");
  if (static_cast<std::uint64_t>(count) > kMaxArchiveEntries) return fail("update archive has too many entries");
  if (count == 0) return fail(kNotParlino);

  const fs::path info_path = fs::path(kArchiveRoot) / kReleaseInfoName;
  const fs::path executable_path = fs::path(kArchiveRoot) / "parlino";
  bool info_seen = false;
  bool executable_seen = false;
  std::uint64_t sum = 0;
  std::vector<Entry> entries;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag returns the name as stored, without character set conversion. Name and size may
    // be used only if their valid bits are set.
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      return fail("update archive entry is unreadable");
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), i, 0, &host, &attributes) != 0)
      return fail("update archive entry is unreadable");
    // For Unix entries the upper 16 bits are the file mode. A link with mode 0120777 gives
    // 0xA1FF0000 and matches; a regular file with 0100644 gives 0x81A40000 and does not.
    if (host == ZIP_OPSYS_UNIX && (attributes & 0xA0000000u) == 0xA0000000u)
      return fail("update archive contains a symbolic link");
    // Written as a subtraction because `sum` never exceeds the limit, so it cannot wrap, whereas
    // adding a huge announced size to `sum` could.
    if (st.size > kMaxArchiveBytes - sum) return fail("update archive is too large");
    sum += st.size;
    const std::string_view name(st.name);
    auto path = PARLINO_TRY(safe_zip_path(name));
    // Folders and skipped names have been counted and checked by now but are not extracted.
    // Folders appear through the files inside them.
    if (!path || name.back() == '/') continue;
    if (*path == info_path) {
      // The size limit comes before the read, which allocates the announced size plus one byte.
      if (st.size > kMaxReleaseInfoBytes || info_seen) return fail("invalid release-info entry");
      const std::string bytes = PARLINO_TRY(read_entry(archive.get(), i, st.size + 1));
      if (bytes.size() != st.size || bytes.size() < kBundleIdentifier.size() ||
          bytes.find(kBundleIdentifier) == std::string::npos)
        return fail("update bundle identifier is not Parlino");
      info_seen = true;
    }
    if (*path == executable_path) {
      if (executable_seen) return fail("duplicate app executable");
      executable_seen = true;
    }
    // One execute bit for owner, group or others is enough. Entries from a non-Unix system count
    // as plain files.
    const bool executable = host == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
    entries.push_back({i, std::move(*path), st.size, executable});
  }
  if (!info_seen || !executable_seen) return fail(kNotParlino);

  for (const auto& entry : entries) {
    auto extracted = extract(archive.get(), entry, destination);
    if (!extracted) return fail(std::move(extracted.error()).context(std::string(kUnpackFailed)));
  }
  const fs::path release = destination / kArchiveRoot;
  // Has to follow the extraction, because the seal lists the files found on disk.
  auto sealed = write_seal(release);
  if (!sealed) return fail(std::move(sealed.error()).context(std::string(kUnpackFailed)));
  return release;
}

// Writes one line per regular file, the digest, two spaces and the relative path, and returns the
// digest of that text. Symbolic links are left out. A second call on the same folder fails,
// because the seal file is created exclusively.
Result<std::string> write_seal(const fs::path& release) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(release, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    files.push_back(fs::relative(it->path(), release, ec).string());
  }
  // An error while walking ends the loop early, so it must be checked here or a partial list would
  // be sealed.
  if (ec) return fail(os_error(ec.value()));
  // Directory order is unspecified; sorting makes the same files give the same seal and digest.
  std::sort(files.begin(), files.end());
  std::string seal;
  for (const auto& file : files) {
    file_io::UniqueFd in(::open((release / file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return fail(os_error(errno));
    sha256::Hasher hasher;
    std::vector<char> buffer(1 << 16);
    while (true) {
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      if (n == 0) break;
      hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    seal += sha256::to_hex(hasher.finish()) + "  " + file + "\n";
  }
  const fs::path seal_path = release / kSealName;
  file_io::UniqueFd out(::open(seal_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (out.get() < 0) return fail(os_error(errno));
  if (::fchmod(out.get(), kFileMode) != 0) return fail(os_error(errno));
  PARLINO_TRY(file_io::write_all(out.get(), seal));
  // Flushed before the digest is returned, so a caller that records the digest does not get ahead
  // of the seal file.
  PARLINO_TRY(file_io::sync(out.get()));
  PARLINO_TRY(out.close());
  return sha256::hex(seal);
}

}  // namespace parlino::updates::desktop
