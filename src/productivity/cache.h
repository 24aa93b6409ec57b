// The snapshot cache of `history.db`: storing a server snapshot, recording a failed
// synchronisation, committing an answered snapshot, mirroring the cleanup mode into the general
// settings, and the write transaction every writing step of the toolkit runs in. Every function
// works on the connection it is given and opens none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/sqlite.h"
#include "productivity/snapshot.h"

namespace parlino::productivity {

inline constexpr std::string_view kInvalidResponse = "productivity_invalid_response";
inline constexpr std::string_view kStaleResponse = "productivity_stale_response";
inline constexpr std::string_view kRemoteRejected = "productivity_remote_rejected";
inline constexpr std::string_view kOffline = "offline";

// Runs `work` inside "BEGIN IMMEDIATE" ... "COMMIT"; any failure, the commit's included, rolls the
// transaction back (while the connection is still inside one) and is returned.
template <class F>
auto write_transaction(sqlite::Connection& connection, F&& work) -> std::invoke_result_t<F&> {
  auto transaction = PARLINO_TRY(sqlite::Transaction::immediate(connection));
  if constexpr (std::is_same_v<std::invoke_result_t<F&>, Result<void>>) {
    PARLINO_TRY(work());
    return transaction.commit();
  } else {
    auto value = PARLINO_TRY(work());
    PARLINO_TRY(transaction.commit());
    return value;
  }
}

// The current time: UTC, milliseconds, "Z" ("2025-01-31T09:05:00.123Z").
std::string now();
// SHA-256 of the payload's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string payload_hash(std::string_view payload);

// Stores a valid snapshot at the cached revision or above, renews `last_synced_at` and clears the
// error: kInvalidResponse for an invalid or oversized one, kStaleResponse for a lower revision.
// Opens no transaction.
[[nodiscard]] Result<void> save_server(sqlite::Connection& connection, std::string_view account,
                                       const CloudSnapshot& snapshot);

// The code a failed synchronisation leaves: a BackendHttpError anywhere in the chain decides by its
// status and code; anything else is kOffline.
std::string sync_error_code(const Error& failure);
// Stores sync_error_code(failure) as the account's last error, adding the account's row (the
// snapshot load_local gives) when it has none.
[[nodiscard]] Result<void> record_sync_error(sqlite::Connection& connection, std::string_view account,
                                             const Error& failure);

// In one write transaction: queues the one-time raw cleanup seed when it applies, stores the
// checked snapshot as save_server does, marks `applied_operation_id` applied and mirrors the cleanup
// mode. The cached row is read and checked whole unless it still holds the text of `previous` (what
// the commit before stored, in the same cycle), whose settings and revision then stand for it: a
// push of a long queue commits once per operation.
[[nodiscard]] Result<void> commit_server_snapshot(sqlite::Connection& connection, std::string_view account,
                                                  const CheckedSnapshot& snapshot,
                                                  const std::optional<std::string>& applied_operation_id,
                                                  const CheckedSnapshot* previous = nullptr);

// Writes the effective cleanup mode to `voice_cleanup_enabled` ("false" for raw, else "true"),
// leaving an equal value untouched. Opens no transaction.
[[nodiscard]] Result<void> mirror_cleanup_setting(sqlite::Connection& connection, std::string_view account);

// Inserts a queued operation's row, "pending", behind every row there is.
[[nodiscard]] Result<void> insert_operation(sqlite::Connection& connection, std::string_view account,
                                            const SyncRequest& request);

}  // namespace parlino::productivity
