/*
 * Builds the diagnostic zip in two ways from the same manifest and events. save_package() writes
 * an uncompressed archive by hand through PackageFiles into a temporary file, synchronises it and
 * renames it over the destination while the account is held stable. package_bytes_for_feedback()
 * has libzip compress the entries, with timings added, into memory and returns the bytes. In the
 * saved form each step must succeed before the next, and an early return removes the temporary
 * file through its owner's destructor.
 */
#include "diagnostic_export/package.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "auth/session_manager.h"
#include "net/client_contract.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/uuid.h"
#include "locale/message.h"

namespace parlino::diagnostic_export {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kIntegerConversion = "out of range integral type conversion attempted";
// Goes into the version fields of both header kinds; the zip format writes version 2.0 as 20.
constexpr std::uint16_t kZipVersion = 20;

Error package_io_failure(int os_error) { return Error(IoError{os_error}); }
Error package_message(std::string_view id) { return Error(locale::LocalizedMessage(std::string(id))); }

class PosixPackageFiles final : public PackageFiles {
 public:
  Result<int> create_exclusive(const fs::path& path) override {
    // O_EXCL makes the call fail if the name already exists, so no existing file is opened or
    // overwritten. The mode is narrowed by the process's umask, and O_CLOEXEC keeps the descriptor
    // out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(package_io_failure(errno));
    return fd;
  }
  Result<void> write_all(int fd, std::string_view bytes) override { return file_io::write_all(fd, bytes); }
  Result<void> sync(int fd) override { return file_io::sync(fd); }
  void close(int fd) override { ::close(fd); }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    // On POSIX this replaces an existing destination in one step, so a reader sees either the old
    // file or the new one.
    if (std::rename(from.c_str(), to.c_str()) != 0) return fail(package_io_failure(errno));
    return {};
  }
  void remove(const fs::path& path) override { ::unlink(path.c_str()); }
  Result<void> sync_folder(const fs::path& folder) override { return file_io::sync_directory(folder); }
};

// Owns the temporary file of one save: closes it and removes it unless disarmed.
class TemporaryFile {
 public:
  TemporaryFile(PackageFiles& files, fs::path path, int fd) : files_(files), path_(std::move(path)), fd_(fd) {}
  TemporaryFile(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    close();
    if (!path_.empty()) files_.remove(path_);
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  void close() {
    // The exchange leaves -1 behind, so the destructor's close after an explicit one does nothing.
    // A second real close could hit a descriptor reused elsewhere.
    if (fd_ >= 0) files_.close(std::exchange(fd_, -1));
  }
  // An empty path tells the destructor there is nothing to remove. Called once the rename has
  // taken the temporary name away.
  void disarm() { path_.clear(); }

 private:
  PackageFiles& files_;
  fs::path path_;
  int fd_;
};

// The archive uses the 32-bit zip fields: 4294967295 still fits, 4294967296 is an error instead of
// a wrapped offset.
Result<std::uint32_t> to_u32(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) return fail(kIntegerConversion);
  return static_cast<std::uint32_t>(value);
}

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

// What the central directory has to repeat about an entry. The name is only a view, so its text
// must live until finish().
struct Entry {
  std::string_view name;
  std::uint32_t size = 0;
  std::uint32_t crc = 0;
  std::uint32_t offset = 0;
};

// Writes the stored entries and the directory, counting the bytes written as the file position.
class StoredArchive {
 public:
  StoredArchive(PackageFiles& files, int fd) : files_(files), fd_(fd) {}

  // Writes the local header, the name and the data in one forward pass. Checksum and size are
  // known beforehand, so they go straight into the header and nothing needs to be patched later.
  Result<void> add(std::string_view name, std::string_view data) {
    // The offset is where this header starts, so it is taken before the signature is written. The
    // fixed header is 30 bytes: after "manifest.json" (13) with 500 bytes of data, the next entry
    // starts at 543.
    Entry entry{name, 0, crc_of(data), PARLINO_TRY(to_u32(position_))};
    entry.size = static_cast<std::uint32_t>(data.size());  // checked by the caller
    PARLINO_TRY(bytes("PK\x03\x04"));
    PARLINO_TRY(u16(kZipVersion));
    // Four zero fields: flags, method (0 means stored), time and date.
    PARLINO_TRY(u16(0));
    PARLINO_TRY(u16(0));
    PARLINO_TRY(u16(0));
    PARLINO_TRY(u16(0));
    PARLINO_TRY(u32(entry.crc));
    // Compressed and uncompressed size, equal because the data is stored as it is.
    PARLINO_TRY(u32(entry.size));
    PARLINO_TRY(u32(entry.size));
    PARLINO_TRY(u16(static_cast<std::uint16_t>(name.size())));
    PARLINO_TRY(u16(0));
    PARLINO_TRY(bytes(name));
    PARLINO_TRY(bytes(data));
    entries_.push_back(entry);
    return {};
  }

  // Writes the central directory, one record for each added entry, and then the end record. Must
  // come last and only once, since readers find the entries through it.
  Result<void> finish() {
    const std::uint32_t directory_offset = PARLINO_TRY(to_u32(position_));
    for (const auto& e : entries_) {
      PARLINO_TRY(bytes("PK\x01\x02"));
      PARLINO_TRY(u16(kZipVersion));
      PARLINO_TRY(u16(kZipVersion));
      PARLINO_TRY(u16(0));
      PARLINO_TRY(u16(0));
      PARLINO_TRY(u16(0));
      PARLINO_TRY(u16(0));
      PARLINO_TRY(u32(e.crc));
      PARLINO_TRY(u32(e.size));
      PARLINO_TRY(u32(e.size));
      PARLINO_TRY(u16(static_cast<std::uint16_t>(e.name.size())));
      // Zero lengths for the extra field and comment, then the disk number and internal
      // attributes; the 32-bit zero after them is the external attributes.
      PARLINO_TRY(u16(0));
      PARLINO_TRY(u16(0));
      PARLINO_TRY(u16(0));
      PARLINO_TRY(u16(0));
      PARLINO_TRY(u32(0));
      PARLINO_TRY(u32(e.offset));
      PARLINO_TRY(bytes(e.name));
    }
    // Measured before the end record, which is not part of the directory. With 46 fixed bytes each
    // and names of 13 and 12, two entries make 117.
    const std::uint32_t directory_size = PARLINO_TRY(to_u32(position_ - directory_offset));
    const auto count = static_cast<std::uint16_t>(entries_.size());
    PARLINO_TRY(bytes("PK\x05\x06"));
    // Disk numbers are zero, and the count appears twice, for this disk and in total, because the
    // archive is a single file.
    PARLINO_TRY(u16(0));
    PARLINO_TRY(u16(0));
    PARLINO_TRY(u16(count));
    PARLINO_TRY(u16(count));
    PARLINO_TRY(u32(directory_size));
    PARLINO_TRY(u32(directory_offset));
    PARLINO_TRY(u16(0));
    return {};
  }

 private:
  Result<void> bytes(std::string_view b) {
    PARLINO_TRY(files_.write_all(fd_, b));
    // Moves on only after a successful write. Every byte must pass through these three helpers, or
    // the recorded offsets would no longer match the file.
    position_ += b.size();
    return {};
  }
  Result<void> u16(std::uint16_t v) {
    PARLINO_TRY(u16le(files_, fd_, v));
    position_ += 2;
    return {};
  }
  Result<void> u32(std::uint32_t v) {
    PARLINO_TRY(u32le(files_, fd_, v));
    position_ += 4;
    return {};
  }

  PackageFiles& files_;
  int fd_;
  std::uint64_t position_ = 0;
  std::vector<Entry> entries_;
};

// Keeps the narrowing cast in StoredArchive::add() exact, so it has to run before each add(). It
// limits one entry; the running offsets are limited by to_u32().
Result<void> check_entry_size(std::string_view data) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return fail(package_message(kPackageTooLargeId));
  return {};
}

// libzip's error as plain text.
Error zip_failure(zip_error_t* error) { return Error(std::string(zip_error_strerror(error))); }

}  // namespace

std::shared_ptr<PackageFiles> posix_package_files() { return std::make_shared<PosixPackageFiles>(); }

// Low byte first, as zip requires, whatever the machine's own byte order: 20 is written as 14 00
// in hex.
Result<void> u16le(PackageFiles& files, int fd, std::uint16_t value) {
  const char b[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
  return files.write_all(fd, std::string_view(b, 2));
}

Result<void> u32le(PackageFiles& files, int fd, std::uint32_t value) {
  const char b[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                     static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
  return files.write_all(fd, std::string_view(b, 4));
}

std::string exported_at_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the remainder between 0 and 999999999 even for times
  // before the epoch.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto nanos = duration_cast<nanoseconds>(time - seconds).count();
  std::string text = date::format("%FT%T", date::sys_seconds(seconds.time_since_epoch()));
  if (nanos % 1000000000 == 0) {
  } else if (nanos % 1000000 == 0) {
    text += fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    text += fmt::format(".{:06}", nanos / 1000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

json manifest(std::string_view events, std::optional<std::int64_t> recording_id, const ExportCoverage& coverage,
              bool saved, const PackageEnvironment& env) {
  // Counts newlines, so each event must end with one; "a\nb" counts as 1.
  const auto event_count = static_cast<std::uint64_t>(std::count(events.begin(), events.end(), '\n'));
  const auto status = env.status();
  json m{
      {"app_version", net::client_contract::client_version()},
      {"current_process_dropped_entries", status.dropped_entries},
      {"current_process_flush_failures", status.flush_failures},
      {"current_process_oversized_entries", status.oversized_entries},
      {"current_process_pruned_bytes", status.pruned_bytes},
      {"current_process_pruned_files", status.pruned_files},
      {"current_process_queue_dropped_entries", status.queue_dropped_entries},
      {"current_process_write_failures", status.write_failures},
      {"current_process_writer_lost_entries", status.writer_lost_entries},
      {"event_count", event_count},
      {"exported_at", exported_at_text(env.clock())},
      {"format", kPackageFormat},
      {"legacy_diagnostic_gap", coverage.legacy_diagnostic_gap},
      {"malformed_lines_skipped", coverage.malformed_lines_skipped},
      {"oversized_lines_skipped", coverage.oversized_lines_skipped},
      {"recording_id", recording_id ? json(*recording_id) : json(nullptr)},
      {"scope", recording_id ? "recording" : "current_account_last_30_minutes"},
      {"unscoped_errors_excluded", true},
      {"writer_health_events", coverage.writer_health_events},
  };
  // Only the saved package has this key, with a null value; the feedback package leaves it out.
  if (saved) m["unscoped_errors_count"] = nullptr;
  return m;
}

Result<void> save_package(const fs::path& destination, std::string_view events,
                          std::optional<std::int64_t> recording_id, const ExportCoverage& coverage,
                          const auth::SessionManager& account, std::string_view identity, std::uint64_t revision,
                          const PackageEnvironment& env) {
  PackageFiles& files = *env.files;
  const fs::path folder = destination.parent_path();
  if (folder.empty() || !destination.has_filename()) return fail(package_message(kDestinationInvalidId));
  // Placed in the destination's own folder, so the rename stays within one directory and never has
  // to copy across file systems. The random part keeps parallel saves apart.
  const fs::path temporary = folder / (".parlino-diagnostics-" + Uuid::new_v4().to_string() + ".tmp");
  auto fd = files.create_exclusive(temporary);
  if (!fd) return fail(std::move(fd.error()).context(locale::LocalizedMessage(std::string(kCreateFailedId))));
  TemporaryFile file(files, temporary, *fd);

  const std::string manifest_text = manifest(events, recording_id, coverage, true, env).dump(2);
  PARLINO_TRY(check_entry_size(manifest_text));
  StoredArchive archive(files, file.fd());
  PARLINO_TRY(archive.add("manifest.json", manifest_text));
  PARLINO_TRY(check_entry_size(events));
  PARLINO_TRY(archive.add("events.jsonl", events));
  PARLINO_TRY(archive.finish());
  // The contents are forced to disk before the rename, so that after a crash the final name does
  // not point at data that was never written.
  PARLINO_TRY(files.sync(file.fd()));
  file.close();

  // The rename runs inside the account's callback, tied to the identity and revision from the
  // start of the export. If it is not carried out, the temporary file is still armed and gets
  // removed.
  auto placed = account.with_stable_identity(identity, revision, [&]() -> Result<void> {
    PARLINO_TRY(files.rename(temporary, destination));
    // Directly after the rename and before the folder sync: a failure there is reported, but the
    // destination file is already in place.
    file.disarm();
    // The rename is durable only once the folder's entry is on disk.
    return files.sync_folder(folder);
  });
  if (!placed) return fail(std::move(placed.error()).context(locale::LocalizedMessage(std::string(kSaveFailedId))));
  return {};
}

Result<std::string> package_bytes_for_feedback(std::string_view events, std::optional<std::int64_t> recording_id,
                                               const ExportCoverage& coverage, const json& timings,
                                               const PackageEnvironment& env) {
  const std::string manifest_text = manifest(events, recording_id, coverage, false, env).dump(2);
  const std::string timings_text = timings.dump(2);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) {
    Error failed = zip_failure(&error);
    zip_error_fini(&error);
    return fail(std::move(failed));
  }
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) {
    Error failed = zip_failure(&error);
    // A failed open leaves the source with the caller; a successful one hands it to the archive.
    zip_source_free(buffer);
    zip_error_fini(&error);
    return fail(std::move(failed));
  }
  zip_error_fini(&error);
  // zip_close() and zip_discard() release the archive's reference. This second one keeps the
  // buffer alive so the finished bytes can be read back, and every later exit has to free it.
  zip_source_keep(buffer);
  // The error arrives as text already copied, since discarding the archive also destroys the error
  // it holds.
  auto abandon = [&](Error failed) -> Result<std::string> {
    zip_discard(archive);
    zip_source_free(buffer);
    return fail(std::move(failed));
  };
  const std::pair<const char*, std::string_view> entries[] = {
      {"manifest.json", manifest_text}, {"events.jsonl", events}, {"timings.json", timings_text}};
  for (const auto& [name, data] : entries) {
    // The final 0 means libzip neither copies nor frees the data. The bytes are read only in
    // zip_close(), so the three texts must live until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (!source) return abandon(zip_failure(zip_get_error(archive)));
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // Only a successful add gives the source to the archive.
      zip_source_free(source);
      return abandon(zip_failure(zip_get_error(archive)));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive, i, 0, (1 << 5) | 1, 0) != 0 ||  // 1980-01-01 00:00:00
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0100600u << 16) != 0)
      return abandon(zip_failure(zip_get_error(archive)));
  }
  // The compression happens here. After a failure the archive is still open, so it has to be
  // discarded.
  if (zip_close(archive) != 0) return abandon(zip_failure(zip_get_error(archive)));

  std::string bytes;
  // The end position gives the size for the string; the source is then rewound and read in one
  // call, and a short read counts as a failure.
  if (zip_source_open(buffer) != 0 || zip_source_seek(buffer, 0, SEEK_END) != 0) {
    Error failed = zip_failure(zip_source_error(buffer));
    zip_source_free(buffer);
    return fail(std::move(failed));
  }
  const zip_int64_t size = zip_source_tell(buffer);
  bytes.resize(static_cast<std::size_t>(std::max<zip_int64_t>(size, 0)));
  const bool read = zip_source_seek(buffer, 0, SEEK_SET) == 0 &&
                    zip_source_read(buffer, bytes.data(), bytes.size()) == static_cast<zip_int64_t>(bytes.size());
  if (!read) {
    Error failed = zip_failure(zip_source_error(buffer));
    zip_source_close(buffer);
    zip_source_free(buffer);
    return fail(std::move(failed));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

}  // namespace parlino::diagnostic_export
