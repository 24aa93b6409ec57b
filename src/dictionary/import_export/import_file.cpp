/*
 * Turns a chosen path into decoded text in two stages. The file is opened once, checked through
 * its descriptor and read into a capped buffer, and the leading bytes then pick the decoder. The
 * name and the extension are judged from the path alone, without touching the file, and the read
 * does not look at the extension, so a caller needs both answers. Failures carry a localized
 * message, and those from the system keep its own text beneath.
 */
#include "dictionary/import_export/import_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <unicode/ustring.h>

#include "core/file_io.h"
#include "core/utf8.h"
#include "locale/message.h"

namespace parlino::dictionary::import_export {
namespace {

constexpr std::string_view kWrongExtension = "native.dictionary_transfer.choose_a_file_with_a_csv_or_txt_extension";
constexpr std::string_view kCannotOpen = "native.dictionary_transfer.could_not_open_the_selected_file";
constexpr std::string_view kCannotRead = "native.dictionary_transfer.could_not_read_the_selected_file";
constexpr std::string_view kTooLarge = "native.dictionary_transfer.the_import_file_must_be_1_mib_or_smaller";
constexpr std::string_view kOddLittleEndian = "native.dictionary_transfer.the_utf_16le_file_length_is_invalid_save_it";
constexpr std::string_view kOddBigEndian = "native.dictionary_transfer.the_utf_16be_file_length_is_invalid_save_it";
constexpr std::string_view kBadEncoding = "native.dictionary_transfer.the_file_encoding_is_invalid_save_it_as_utf";
constexpr std::string_view kBadName = "native.dictionary_transfer.the_selected_file_name_could_not_be_read";

Error file_message(std::string_view id) { return Error(locale::LocalizedMessage(std::string(id))); }
Error file_os_error(std::string_view id, int code) { return Error(std::strerror(code)).context(locale::LocalizedMessage(std::string(id))); }

// Builds each unit from its two bytes by hand, so the host's byte order plays no part: 41 00 in
// little endian gives lo 41, hi 00 and U+0041. The length must be even, since the division would
// drop a last odd byte.
Result<std::string> utf16_to_utf8(std::string_view bytes, bool little_endian) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i + (little_endian ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + (little_endian ? 1 : 0)]);
    units[i] = static_cast<char16_t>(hi << 8 | lo);
  }
  if (units.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Sizing pass: with no buffer ICU only reports the length, and the overflow status is the
  // expected one. An unpaired surrogate fails here instead of being replaced.
  u_strToUTF8(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return fail(file_message(kBadEncoding));
  std::string out(static_cast<std::size_t>(length), '\0');
  // ICU does nothing when handed a status that already holds a failure, so the overflow must be
  // cleared first.
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, nullptr, units.data(), static_cast<int32_t>(units.size()), &status);
  if (U_FAILURE(status)) return fail(file_message(kBadEncoding));
  return out;
}

}  // namespace

Result<std::string> selected_file_format(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // "list." yields just "." and ".csv" has no extension at all, so both stop here.
  if (extension.size() < 2 || !utf8::is_valid(extension)) return fail(file_message(kWrongExtension));
  extension.erase(0, 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension != "csv" && extension != "txt") return fail(file_message(kWrongExtension));
  return extension;
}

Result<std::string> selected_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (!utf8::is_valid(name)) return fail(file_message(kBadName));
  return name;
}

Result<std::string> read_import_file(const std::filesystem::path& path) {
  // O_NONBLOCK matters at the open itself: a FIFO without a writer would hang here, before the
  // type check could refuse it.
  file_io::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return fail(file_os_error(kCannotOpen, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(file_os_error(kCannotOpen, errno));
  if (!S_ISREG(info.st_mode))
    return fail(Error("not a regular file").context(locale::LocalizedMessage(std::string(kCannotOpen))));
  std::string bytes;
  // The spare byte tells a full file from a larger one: 1048576 bytes read pass, 1048577 fail,
  // even if the file grows meanwhile.
  bytes.resize(kMaxImportFileBytes + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(file_os_error(kCannotRead, errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  if (filled > kMaxImportFileBytes) return fail(file_message(kTooLarge));
  return decode_import_bytes(bytes);
}

Result<std::string> decode_import_bytes(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  } else if (bytes.size() >= 2 && (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))) {
    const bool little = bytes[0] == '\xFF';
    // The mark is two bytes itself, so the whole length is odd exactly when the text's is.
    if (bytes.size() % 2 != 0) return fail(file_message(little ? kOddLittleEndian : kOddBigEndian));
    return utf16_to_utf8(bytes.substr(2), little);
  }
  // Text behind a UTF-8 mark arrives here too, so the mark does not spare it the check.
  if (!utf8::is_valid(bytes)) return fail(file_message(kBadEncoding));
  return std::string(bytes);
}

}  // namespace parlino::dictionary::import_export
