// Recording ownership and pending recordings (`recording_owners`, `pending_recordings`), and the
// recovery of recordings that an earlier process left pending. The `HistoryStore` side of this
// module (spools, ownership, discards, recovery runs) is declared in history/store.h.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history::recovery {

// The fixed message of a recording that another account owns.
inline constexpr std::string_view kOwnedByAnotherAccount = "这条录音属于另一个账户，请切换回原账户后重试。";
// Spools above this many bytes (1800 s of 16 kHz mono s16) are refused.
inline constexpr std::uint64_t kCaptureLimitBytes = 57'600'000;

// Keeps recovery runs of the process from overlapping.
inline std::mutex RECOVERY_LOCK;

// Creates and completes the two tables inside the schema bootstrap; never commits.
[[nodiscard]] Result<void> initialize(sqlite::Connection& connection);

// This process's run id: a random UUID v4 made on first use.
const std::string& run_id();

// The owner row's `discarded` flag; false without an owner row.
[[nodiscard]] Result<bool> capture_discarded(sqlite::Connection& connection, std::string_view recording_id);

// Takes the recording's finish over for this run, inside the caller's transaction.
[[nodiscard]] Result<void> mark_managed_finish(sqlite::Connection& connection, std::string_view recording_id,
                                               std::string_view account, std::string_view target_app);

// `created_at` of a pending row: UTC, "+00:00", fraction digits only when not zero.
std::string pending_timestamp();

}  // namespace parlino::history::recovery
