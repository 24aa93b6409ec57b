// Settling the conflicted operation at the head of an account's queue with the user's choice:
// the device's version of every involved entity (`KeepLocal`) or the account service's
// (`UseServer`).
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"
#include "productivity/snapshot.h"

namespace parlino::productivity {

enum class ConflictAction { KeepLocal, UseServer };

inline constexpr std::string_view kConflictUnavailable = "productivity_conflict_unavailable";
inline constexpr std::string_view kConflictBatchTooLarge = "productivity_conflict_batch_too_large";

// In one write transaction: stores the freshly fetched server snapshot, checks that
// `operation_id` names the head operation and that it is in conflict (kConflictUnavailable), and
// rewrites the queue: every row discarded, queued again in order under a new id without the
// involved entities, the head replaced by the rebuilt batch (KeepLocal, at most 50 mutations:
// kConflictBatchTooLarge) or by nothing (UseServer). The rewritten toolkit must stay valid
// (kTriggerOrCapacityConflict); the cleanup setting is mirrored. A failure changes nothing.
[[nodiscard]] Result<void> resolve_queued_conflict(sqlite::Connection& connection, std::string_view account,
                                                   const CloudSnapshot& server, std::string_view operation_id,
                                                   ConflictAction action);

}  // namespace parlino::productivity
