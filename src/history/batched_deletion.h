// Deleting many entries in batches, each its own immediate transaction, so that another writer (a
// dictation finishing) waits at most one batch for the write lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"

namespace parlino::history::batched_deletion {

// The first batch: small, as it may run inside another operation's transaction.
inline constexpr std::int64_t kFirstBatch = 200;

// Sizes the batches so that each holds the write lock about `kTarget`: after each batch the size
// is scaled by how long it took, at most doubled or halved at a time.
class Pace {
 public:
  static constexpr std::chrono::milliseconds kTarget{250};
  static constexpr std::int64_t kSmallest = 50;
  static constexpr std::int64_t kLargest = 20000;

  std::int64_t entries() const { return entries_; }
  // After a batch of `entries()` took `elapsed`.
  void took(std::chrono::steady_clock::duration elapsed);

 private:
  std::int64_t entries_ = kFirstBatch;
};

// Entries read for one batch; the texts with null and empty values left out.
struct Batch {
  std::vector<std::int64_t> ids;
  std::vector<std::string> audio_paths;
  std::vector<std::string> session_ids;
};

// Reads the rows of `select`, whose columns are id, audio_path and session_id.
[[nodiscard]] Result<Batch> read(sqlite::Statement& select);

// Deletes the batch's entries (the cascade takes what hangs on them) and their recordings' owners,
// with `account` only those owned by it; an owner whose recording still has a pending row stays,
// marked discarded. The entries go first: their recordings' summary rows are gone then and the
// owners' triggers touch nothing more.
[[nodiscard]] Result<void> remove(sqlite::Connection& connection, const Batch& batch,
                                  std::optional<std::string_view> account);

// Deletes up to `limit` owners (of `account`, or of every account) up to the row id `upto` that
// nothing refers to: no entry, no pending row, not in the JSON array `spared`. The number deleted.
[[nodiscard]] Result<std::int64_t> remove_unreferenced_owners(sqlite::Connection& connection,
                                                              std::optional<std::string_view> account,
                                                              std::int64_t upto, std::string_view spared,
                                                              std::int64_t limit);

// Gives the file's free pages back to the file system, `kVacuumStep` pages per transaction with the
// pause below between them. A file made without incremental vacuum is turned to it by one VACUUM
// (the only way SQLite changes that mode), which rewrites the file under the write lock: only
// while what is left in it is at most `kRewriteBytes`, as after a clear; else its free pages wait,
// reused by later writes.
inline constexpr std::int64_t kIncrementalVacuum = 2;  // PRAGMA auto_vacuum
inline constexpr std::int64_t kVacuumStep = 1024;
inline constexpr std::int64_t kRewriteBytes = 8 << 20;
[[nodiscard]] Result<void> release_free_pages(sqlite::Connection& connection);

// Between two batches: long enough for a writer waiting in the store's busy handler, which looks
// again every 2 ms, to take the write lock.
void pause_for_waiting_writers();

}  // namespace parlino::history::batched_deletion
