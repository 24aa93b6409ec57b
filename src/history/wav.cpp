/*
 * Encodes recordings as 16-bit WAV archives and decodes them again. `write_atomic` builds the file
 * under a temporary name and swaps it in with a rename, so a reader of the final path sees either
 * the old archive or the complete new one. It returns a `Written` that tells whether the old
 * archive survives as a hard link, and the caller passes that to `settle` once it knows whether
 * the new file stays. `read` accepts the layout that `header` produces, with the samples starting
 * right after the fixed header.
 */
#include "history/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/io_error.h"
#include "platform/paths.h"

namespace parlino::history::wav {
namespace {

constexpr std::size_t kWriteBuffer = 8192;
constexpr std::size_t kChunkSamples = 8192;
constexpr std::uint64_t kMaxSamples = 2'147'483'647;

// Reads `errno` at the moment of the call, so it has to come directly after the system call that
// failed.
Error io_failure() { return Error(IoError{errno}); }

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
// The bytes are widened before shifting; a top byte of 0x80 or more, shifted as a plain int, would
// reach the sign bit.
std::uint32_t get_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  return file_io::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
}

// Writes through a buffer of kWriteBuffer bytes; a piece at least that large goes out directly.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }
  Result<void> write(const std::uint8_t* data, std::size_t size) {
    // Buffered bytes go out before a piece that does not fit, which keeps the file in order. The
    // 44 header bytes are flushed when the first full chunk of 16384 bytes arrives, and that chunk
    // is then written directly.
    if (buffer_.size() + size > kWriteBuffer) PARLINO_TRY(flush());
    if (size >= kWriteBuffer) return write_all(fd_, data, size);
    buffer_.insert(buffer_.end(), data, data + size);
    return {};
  }
  Result<void> flush() {
    PARLINO_TRY(write_all(fd_, buffer_.data(), buffer_.size()));
    buffer_.clear();
    return {};
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

// `BufferedFile` has no destructor that flushes, so the explicit flush must precede the sync or
// the tail of the recording would be lost.
Result<void> write_and_sync(int fd, std::span<const std::int16_t> samples) {
  BufferedFile out(fd);
  const auto head = header(static_cast<std::uint32_t>(samples.size()));
  PARLINO_TRY(out.write(head.data(), head.size()));
  std::vector<std::uint8_t> bytes(kChunkSamples * 2);
  for (std::size_t first = 0; first < samples.size(); first += kChunkSamples) {
    const auto chunk = samples.subspan(first, std::min(kChunkSamples, samples.size() - first));
    // The cast keeps the two's complement bits: sample -2 becomes 0xFFFE and is stored as FE FF.
    for (std::size_t i = 0; i < chunk.size(); ++i) put_u16(&bytes[2 * i], static_cast<std::uint16_t>(chunk[i]));
    PARLINO_TRY(out.write(bytes.data(), chunk.size() * 2));
  }
  PARLINO_TRY(out.flush());
  return file_io::sync(fd);
}

}  // namespace

std::vector<std::uint8_t> header(std::uint32_t samples) {
  std::vector<std::uint8_t> h(kHeaderBytes);
  const std::uint32_t data = samples * 2;
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size counts what follows its own field, that is 44 - 8 header bytes plus the data.
  // One second of audio, 16000 samples, gives 32000 data bytes and a size of 32036.
  put_u32(&h[4], 36 + data);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], 1);
  put_u32(&h[24], 16000);
  put_u32(&h[28], 32000);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data);
  return h;
}

std::filesystem::path final_path(const std::filesystem::path& directory, std::string_view id) {
  return directory / fmt::format("{}.wav", id);
}
std::filesystem::path temporary_path(const std::filesystem::path& directory, std::string_view id) {
  return directory / fmt::format("{}.wav.tmp", id);
}
std::filesystem::path previous_path(const std::filesystem::path& directory, std::string_view id) {
  return directory / fmt::format("{}.wav.prev", id);
}

Result<Written> write_atomic(const std::filesystem::path& directory, std::string_view id,
                             std::span<const std::int16_t> samples) {
  PARLINO_TRY(platform::paths::ensure_private_dir(directory));
  const auto target = final_path(directory, id);
  const auto temporary = temporary_path(directory, id);
  // Checked before the open, so a refused recording leaves no temporary file; it also keeps the
  // cast of the count to 32 bits in `write_and_sync` lossless.
  if (samples.size() > kMaxSamples) return fail("recording is too large for a WAV file");

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(io_failure().context(fmt::format("failed to create {}", temporary.string())));
  auto written = write_and_sync(fd, samples);
  // Closing can report a late write error. It counts as a failure, but does not replace an earlier
  // one.
  if (::close(fd) != 0 && written) written = fail(io_failure());
  if (!written) {
    (void)::unlink(temporary.c_str());
    return fail(std::move(written.error()));
  }

  // `link` refuses an existing name, so a leftover from an earlier run is removed first. The link
  // gives the old archive a second name, which lets it outlive the rename over the first.
  const auto previous = previous_path(directory, id);
  (void)::unlink(previous.c_str());
  const bool kept_previous = ::link(target.c_str(), previous.c_str()) == 0;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    auto error = io_failure().context(fmt::format("failed to finalize recording {}", target.string()));
    (void)::unlink(temporary.c_str());
    // After a failed rename the final name still refers to the old archive, so just the extra name
    // goes.
    if (kept_previous) (void)::unlink(previous.c_str());
    return fail(std::move(error));
  }
  (void)file_io::sync_directory(directory);
  return Written{target, kept_previous};
}

// `written` must come from `write_atomic` for the same directory and id. Restoring renames the old
// archive over the new one, so the final name is not vacant in between.
void settle(const std::filesystem::path& directory, std::string_view id, const Written& written, bool keep) {
  const auto previous = previous_path(directory, id);
  if (keep) {
    if (written.kept_previous) (void)::unlink(previous.c_str());
    return;
  }
  if (written.kept_previous) {
    if (::rename(previous.c_str(), written.path.c_str()) == 0) (void)file_io::sync_directory(directory);
  } else {
    (void)::unlink(written.path.c_str());
  }
}

Result<std::vector<std::int16_t>> read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_failure());
  // Closes the descriptor on each return path. The error value is built before the destructor
  // runs, so `close` cannot disturb the reported `errno`.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_failure());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Bounds the allocation below before any content is read.
  if (size < kHeaderBytes || size > kMaxReadBytes) return fail("recording WAV size is invalid");

  std::vector<std::uint8_t> bytes(size);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_failure());
    }
    if (n == 0) break;  // shrank since the size was read
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  // Checked again on the bytes actually read, because the header comparisons below use fixed
  // offsets up to 44.
  if (bytes.size() < kHeaderBytes) return fail("recording WAV is truncated");

  const auto* b = bytes.data();
  if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0 || std::memcmp(b + 12, "fmt ", 4) != 0 ||
      std::memcmp(b + 36, "data", 4) != 0)
    return fail("recording WAV header is invalid");
  if (get_u16(b + 20) != 1 || get_u16(b + 22) != 1 || get_u32(b + 24) != 16000 || get_u16(b + 34) != 16)
    return fail("recording WAV format is unsupported");
  const std::uint64_t data = get_u32(b + 40);
  if (data % 2 != 0) return fail("recording WAV data is misaligned");
  // The sum is computed in 64 bits and cannot wrap for a large length field. Bytes after the
  // declared data are ignored: a 50-byte file declaring 4 data bytes yields 2 samples.
  if (bytes.size() < kHeaderBytes + data) return fail("recording WAV is truncated");
  std::vector<std::int16_t> samples(data / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(get_u16(b + kHeaderBytes + 2 * i));
  return samples;
}

}  // namespace parlino::history::wav
