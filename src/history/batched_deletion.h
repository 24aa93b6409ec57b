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

// Deletes the batch's entries (the cascade takes what hangs on them) and marks their recordings
// discarded, with `account` only those owned by it. The entries go first: their recordings'
// summary rows are gone then and marking the owners touches nothing more.
[[nodiscard]] Result<void> remove(sqlite::Connection& connection, const Batch& batch,
                                  std::optional<std::string_view> account);

// Between two batches: long enough for a writer waiting in the store's busy handler, which looks
// again every 2 ms, to take the write lock.
void pause_for_waiting_writers();

}  // namespace parlino::history::batched_deletion
