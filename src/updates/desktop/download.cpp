/*
 * Reads the host's answers piece by piece against a running bound. A response goes first through
 * the status rule, then to one reader, which pulls chunks until an empty optional marks the end of
 * the body.
 */
#include "updates/desktop/download.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <optional>

#include "core/file_io.h"
#include "core/sha256.h"
#include "net/http.h"
#include "updates/desktop/feed.h"

namespace parlino::updates::desktop {

Result<void> refuse_failed_status(const net::Response& response, std::string_view what) {
  if (response.status() >= 400) return fail(fmt::format("update {} answered HTTP {}", what, response.status()));
  return {};
}

namespace {

// The whole text must be one number: a leftover as in "12, 12" gives none, and so does a value
// past 64 bits.
std::optional<std::uint64_t> parse_length(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

rt::Task<Result<std::string>> read_feed_body(net::Response& response) {
  std::string body;
  while (true) {
    auto chunk = co_await response.chunk();
    if (!chunk) co_return fail(std::move(chunk.error()));
    if (!*chunk) co_return std::move(body);
    // Tested before the append, so the body never grows past the limit.
    if (body.size() + (*chunk)->size() > kMaxFeedBytes) co_return fail(kFeedTooLarge);
    body += **chunk;
  }
}

rt::Task<Result<void>> receive_archive(net::Response& response, int fd, const update_policy::ReleaseManifest& manifest,
                                       std::uint64_t max_bytes, std::function<void(std::uint8_t percent)> progress) {
  const std::uint64_t expected = manifest.artifact_bytes;
  // A missing header passes; an unreadable one gives none, which differs from every size and so
  // fails here too.
  if (const std::string* length = response.header("Content-Length"); length && parse_length(*length) != expected)
    co_return fail("update size mismatch");
  sha256::Hasher hasher;
  std::uint64_t total = 0;
  while (true) {
    auto next = co_await response.chunk();
    if (!next) co_return fail(std::move(next.error()));
    if (!*next) break;
    const std::string& chunk = **next;
    total += chunk.size();
    // Counted before the write, so no surplus byte reaches the file.
    if (total > max_bytes || total > expected) co_return fail("update exceeds signed size");
    PARLINO_CO_TRY(file_io::write_all(fd, chunk));
    hasher.update(chunk);
    // The max keeps a signed size of 0 from dividing by zero; 512 of 2048 bytes gives 25.
    if (progress) progress(static_cast<std::uint8_t>(total * 100 / std::max<std::uint64_t>(expected, 1)));
  }
  if (total != expected) co_return fail("incomplete update download");
  if (hasher.finish() != manifest.artifact_sha256.bytes) co_return fail("download hash mismatch");
  PARLINO_CO_TRY(file_io::sync(fd));
  co_return Result<void>{};
}

}  // namespace parlino::updates::desktop
