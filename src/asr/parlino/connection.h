// One connection attempt of a voice task: the gates, the upgrade within 10 s raced against
// cancellation, the budget and a path change, the classification of a refused upgrade, the resume
// exchange on a reconnect, the live connection, and the transport labels of whatever happened.
#pragma once

#include <cstdint>

#include "asr/parlino/live_loop.h"
#include "asr/parlino/session_budget.h"
#include "asr/parlino/session_context.h"
#include "net/network_path.h"

namespace parlino::asr::parlino {

inline constexpr auto kConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kConnectReport = std::chrono::seconds(5);
inline constexpr auto kResumeTimeout = std::chrono::seconds(10);

// `share.retry_delay` is set only by a 429 answer with a usable Retry-After.
[[nodiscard]] rt::Task<Result<AsrTranscript>> connection(SessionContext& context, const AsrLease& permit,
                                                         const SessionBudget& budget, AttemptShare& share,
                                                         rt::WatchReceiver<net::network_path::NetworkPath>& network,
                                                         std::uint64_t epoch);

// A Retry-After value: visible ASCII, trimmed, a decimal unsigned number (leading "+" allowed).
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

}  // namespace parlino::asr::parlino
