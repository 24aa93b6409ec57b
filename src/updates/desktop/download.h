// The bounded reads of the update host's answers, which the desktop and the online updater share:
// the feed into memory, the release archive into a file. The request's time-out bounds each read;
// cancelling the awaiting task stops it between pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "updates/update_policy.h"

namespace parlino::net {
class Response;
}

namespace parlino::updates::desktop {

// Both updaters' one status rule for the host's answers: 400 or above fails with "update <what>
// answered HTTP <status>". A redirect is not followed: its body goes on to the reader's own checks
// (the feed's parse, the archive's signed size and digest), which refuse it.
[[nodiscard]] Result<void> refuse_failed_status(const net::Response& response, std::string_view what);

// The feed answer's body; kFeedTooLarge once it would pass kMaxFeedBytes.
[[nodiscard]] rt::Task<Result<std::string>> read_feed_body(net::Response& response);

// Streams the archive answer into `fd` and syncs it. Fails on a declared Content-Length other than
// the signed size ("update size mismatch"), on more bytes than the signed size or `max_bytes`
// ("update exceeds signed size"), on fewer ("incomplete update download") and on another SHA-256
// ("download hash mismatch"). `progress`, when given, is told the percent of the signed size after
// each piece written.
[[nodiscard]] rt::Task<Result<void>> receive_archive(net::Response& response, int fd,
                                                     const update_policy::ReleaseManifest& manifest,
                                                     std::uint64_t max_bytes,
                                                     std::function<void(std::uint8_t percent)> progress = {});

}  // namespace parlino::updates::desktop
