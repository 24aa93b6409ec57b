// The run loop of a voice task: obtains the voice permit (retrying a failed fetch while the user is
// still recording), sets up what the permit governs, then makes connection attempts one after
// another with a short back-off bounded by the task's time budget, until the final transcript or
// a failure after which no reconnect makes sense.
#pragma once

#include <string_view>

#include "asr/parlino/session_context.h"
#include "net/network_path.h"

namespace parlino::asr::parlino {

inline constexpr auto kPermitWaitCap = std::chrono::seconds(5);

[[nodiscard]] rt::Task<Result<AsrTranscript>> run_transport(SessionContext& context, rt::Clock::duration permit_wait,
                                                            std::string_view purpose,
                                                            rt::WatchReceiver<net::network_path::NetworkPath>& network);

// The error of a task that may no longer send audio: the recovering kind, else ConnectionFailed.
Error permit_cutoff(const SessionContext& context);
// The back-off step after `consecutive` recoverable failures without progress.
rt::Clock::duration backoff_step(std::uint32_t consecutive);

}  // namespace parlino::asr::parlino
