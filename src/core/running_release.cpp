/*
 * Works out which release the process runs as. The executable's path is resolved once, and its
 * folder name decides whether a release-info file beside it is read and parsed. A failure at any
 * of these steps falls back to the compiled-in version and sequence, so callers get a release in
 * every case.
 */
#include "core/running_release.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#ifndef PARLINO_VERSION
#define PARLINO_VERSION "0.1.20"
#endif
#ifndef PARLINO_RELEASE_SEQUENCE
#define PARLINO_RELEASE_SEQUENCE 2100000551
#endif

namespace parlino {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxReleaseInfoBytes = 262144;

bool version_text(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  for (unsigned char c : text) {
    const bool letter_or_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter_or_digit && c != '+' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace

RunningRelease build_release() { return {PARLINO_VERSION, PARLINO_RELEASE_SEQUENCE}; }

std::optional<RunningRelease> parse_release_info(std::string_view text) {
  bool identified = false;
  std::optional<std::string_view> version;
  std::optional<std::string_view> sequence;
  // Splits at '\n' alone: a line ending in "\r\n" keeps its '\r', so the identifier would not
  // match. Unknown lines are skipped, and a repeated key keeps its last value.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line == kReleaseIdentifierLine) identified = true;
    if (line.starts_with("version=")) version = line.substr(8);
    if (line.starts_with("release_sequence=")) sequence = line.substr(17);
  }
  if (!identified || !version || !sequence || !version_text(*version)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [at, ec] = std::from_chars(sequence->data(), sequence->data() + sequence->size(), value);
  // from_chars stops at the first non-digit, so "12a" parses as 12 and is refused by the end
  // check; overflow sets `ec`.
  if (ec != std::errc() || at != sequence->data() + sequence->size() || value == 0) return std::nullopt;
  return RunningRelease{std::string(*version), value};
}

RunningRelease release_of(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (folder.filename() != kReleaseFolderName) return build_release();
  std::ifstream in(folder / kReleaseInfoFile, std::ios::binary);
  std::string text;
  if (in) {
    // One byte above the limit, so that an oversized file shows itself and is refused rather than
    // parsed truncated.
    text.resize(kMaxReleaseInfoBytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (text.size() > kMaxReleaseInfoBytes) return build_release();
  // A file that did not open leaves `text` empty, which parses to none.
  return parse_release_info(text).value_or(build_release());
}

const RunningRelease& running_release() {
  static const RunningRelease release = [] {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    return ec ? build_release() : release_of(executable);
  }();
  return release;
}

}  // namespace parlino
