// Resuming a voice task on a new connection and the reactions around it: the resume exchange that
// opens a resuming connection, the claim a start message carries, the recovering notice, the
// recovery decision log, the network-path wait and the watchdog of a permit acquisition.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "asr/parlino/recovery_progress.h"
#include "asr/parlino/session_context.h"
#include "asr/parlino/socket.h"
#include "core/strict_json.h"
#include "net/network_path.h"

namespace parlino::asr::parlino {

// What ended a resume exchange: the server's progress, or the verbatim text of an event that the
// live loop handles first.
struct ResumeOutcome {
  std::variant<recovery_progress::RecoveryProgress, std::string> value;
  bool is_snapshot() const { return value.index() == 0; }
};

// Writes the prepared start message (or a resume probe) and reads until the server's answer.
// Bounded by the caller.
[[nodiscard]] rt::Task<Result<ResumeOutcome>> request_resume(WebSocketConnection& connection, std::string_view task_id,
                                                             std::optional<nlohmann::json> prepared_start);
// A lost connection first noticed at `site` (a static text).
Error connection_lost(std::string_view site);
// The first member of an object named `name`; none when absent or not an object.
const strict_json::Value* first_member(const strict_json::Value& object, std::string_view name);

// A text frame of a recovery exchange and its parsed payload.
struct RecoveryMessage {
  WsMessage frame;
  strict_json::Value value;
};
// The next text frame of a recovery exchange. A close (by its code and reason) or a failed read ends
// the exchange with its failure; other frames are skipped.
[[nodiscard]] rt::Task<Result<RecoveryMessage>> read_recovery_message(WebSocketConnection& connection);
// Sets the four expected_* claim keys of a start message.
void add_resume_claim(nlohmann::json& start, const recovery_progress::RecoveryProgress& claim);
// The start message of a fast resume from the tracker's latest progress; none without progress.
[[nodiscard]] Result<std::optional<nlohmann::json>> fast_resume_start(const SessionContext& context,
                                                                      const AsrLease& permit);

// Marks the task as recovering from `kind` and tells the controller.
void indicate_recovery(const SessionContext& context, VoiceFailure kind, const net::network_path::NetworkPath& path);
// "ASR recovery decision" with the outcome, the progress and the time since `from`.
void report_recovery(const SessionContext& context, std::string_view outcome,
                     const recovery_progress::RecoveryProgress& progress, rt::Clock::time_point from);
// Completes when the path is restored (or, with `count_replacement`, replaced) since `baseline`;
// never otherwise. Every move into offline raises the recovering notice.
rt::Task<void> network_restored(const SessionContext& context,
                                rt::WatchReceiver<net::network_path::NetworkPath>& receiver,
                                net::network_path::NetworkPath baseline, bool count_replacement);
// Completes with the reason once a permit acquisition has become pointless: the account changed,
// or the audio source recorded a failure. Checks every 100 ms.
rt::Task<Error> acquisition_invalidated(const SessionContext& context);

}  // namespace parlino::asr::parlino
