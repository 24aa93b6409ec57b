// One account's toolkit as the device knows it: the cached server snapshot and the queued
// operations from the local tables, the effective toolkit they make, and the toolkit frozen from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/sqlite.h"
#include "productivity/snapshot.h"

namespace parlino::productivity {

struct PendingOperation {
  std::string operation_id;
  std::vector<Mutation> mutations;
  std::string status;  // "pending" or "conflict"
  std::optional<std::string> error_code;
};

struct LocalState {
  CloudSnapshot snapshot;
  std::vector<PendingOperation> operations;  // queue order
  std::optional<std::string> last_synced_at;
  std::optional<std::string> last_error_code;

  // The snapshot with every queued mutation laid over it; snippets by `created_at` then `id`,
  // transforms by `sort_order`, `created_at`, `id`.
  CloudSnapshot effective() const;
  // The page state: the effective snapshot's keys, `account_revision`, the operations in conflict
  // (`conflicts`) and `sync` (status, pending count, last sync, error code). Built in memory, it
  // cannot fail.
  nlohmann::json value(std::uint64_t account_revision, bool syncing) const;
};

// Reads the account's cache row (or the default snapshot) and its pending and conflicted
// operations; an oversized, unreadable or invalid row fails with kInvalidCache. Opens no
// transaction.
[[nodiscard]] Result<LocalState> load_local(sqlite::Connection& connection, std::string_view account);
// load_local's cached part alone: the snapshot and the sync outcome, no operations.
[[nodiscard]] Result<LocalState> load_cache(sqlite::Connection& connection, std::string_view account);
// The first queued operation (pending or conflict) as load_local lists it; none for an empty queue.
[[nodiscard]] Result<std::optional<PendingOperation>> load_head(sqlite::Connection& connection,
                                                                std::string_view account);
// The value of the last settings change queued; none when no queued operation carries one.
[[nodiscard]] Result<std::optional<CleanupProfile>> last_queued_settings(sqlite::Connection& connection,
                                                                         std::string_view account);

// The settings' profile and, in order, the first 500 enabled snippets whose trigger key no other
// enabled snippet shares. Unvalidated.
FrozenProductivity freeze(const CloudSnapshot& effective);

}  // namespace parlino::productivity
