// The operation queue of `history.db`: a user's change enters it as one normalised, version-checked
// batch; a push the account service refuses with a conflict code marks it. Also the two guards of
// the toolkit's commands: the calling window and the canonical request id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"
#include "productivity/snapshot.h"

namespace parlino::productivity {

// The conflict codes the account service refuses a push with, together with status 409.
inline constexpr std::string_view kOperationConflict = "productivity_operation_conflict";
inline constexpr std::string_view kCapacityExceeded = "productivity_capacity_exceeded";
inline constexpr std::string_view kVersionConflict = "productivity_version_conflict";
inline constexpr std::string_view kTriggerConflict = "productivity_trigger_conflict";

// Refusals of the queue and of the guards (normalisation's own are in productivity/snapshot.h).
inline constexpr std::string_view kTriggerOrCapacityConflict = "productivity_trigger_or_capacity_conflict";
inline constexpr std::string_view kInvalidWindow = "productivity_invalid_window";

// Normalises the request, then in one write transaction: a known operation id with the same payload
// hash changes nothing, with another one fails kOperationConflict; otherwise every expected version
// must match the effective snapshot (kVersionConflict), the snapshot with the batch laid over it
// must stay valid (kTriggerOrCapacityConflict), and the operation is queued "pending" with the
// cleanup setting mirrored. A refusal writes nothing.
[[nodiscard]] Result<void> enqueue_operation(sqlite::Connection& connection, std::string_view account,
                                             SyncRequest request);

// Marks the pending operation "conflict" when the push failed with status 409 and one of the four
// conflict codes; true then (also when no pending row matched), false for any other failure.
[[nodiscard]] Result<bool> record_operation_conflict(sqlite::Connection& connection, std::string_view account,
                                                     std::string_view operation_id, const Error& failure);

// The toolkit's windows: "main", "settings", "assistant", "transforms", "quick-dock".
[[nodiscard]] Result<void> allowed_window(std::string_view label);

// The request id in canonical form (a new v4 id when absent); kInvalidId when it is no UUID text.
[[nodiscard]] Result<std::string> checked_request_id(const std::optional<std::string>& request_id);

}  // namespace parlino::productivity
