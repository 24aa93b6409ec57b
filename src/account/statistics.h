// Account statistics: the per-account outbox of counted tasks, the records that carry it to the
// account service, and the cached snapshot. Every operation is blocking and opens its own
// connection: call them on the blocking pool.
//
//   PARLINO_TRY(account::statistics::register_task(store, session, "voice", recording_id));
//   PARLINO_TRY(account::statistics::set_voice_duration(store, recording_id, 1500));
//   PARLINO_TRY(account::statistics::complete(store, "voice", recording_id, units));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/usage_signals.h"
#include "core/error.h"
#include "core/sqlite.h"
#include "core/wake_signal.h"
#include "history/durability.h"
#include "history/store.h"
#include "history/voice_finish_store.h"

namespace parlino::auth {
class SessionManager;
}

namespace parlino::account::statistics {

inline constexpr std::string_view kVoice = "voice";
inline constexpr std::string_view kQuestion = "question";

inline constexpr std::string_view kEmptyTaskId = "statistics task ID is empty";
inline constexpr std::string_view kEmptyBatch = "empty statistics batch";
inline constexpr std::string_view kSequenceGap = "statistics sequence gap or invalid acknowledgement";
inline constexpr std::string_view kInvalidSnapshot = "invalid statistics snapshot";
inline constexpr std::string_view kInvalidVersion = "invalid statistics version";
inline constexpr std::string_view kSnapshotTimezone = "Asia/Shanghai";
inline constexpr std::size_t kMaxDays = 190;
inline constexpr std::size_t kBatchLimit = 100;

// ---- records ----

// One counted task.
struct Increment {
  std::uint64_t sequence = 0;
  std::string occurred_at;
  std::uint64_t voice_words = 0;
  std::uint64_t voice_duration_ms = 0;
  std::uint64_t voice_count = 0;
  std::uint64_t question_count = 0;
  bool operator==(const Increment&) const = default;
};

// The upload body: the oldest unacknowledged increments of one stream and the usage flags.
struct Batch {
  std::string stream_id;
  std::vector<Increment> increments;
  account::usage_signals::UsageFlags flags;
};

struct Day {
  std::string date;
  std::uint64_t voice_count = 0;
  std::uint64_t question_count = 0;
  std::uint64_t voice_words = 0;
  std::uint64_t voice_duration_ms = 0;
  bool operator==(const Day&) const = default;
};

// The account's statistics as the service reckons them.
struct Snapshot {
  std::uint64_t voice_words = 0;
  std::uint64_t voice_duration_ms = 0;
  std::uint64_t voice_count = 0;
  std::uint64_t question_count = 0;
  std::optional<std::string> started_at;  // passed through unchanged
  std::uint64_t version = 0;
  std::string timezone;
  std::vector<Day> daily;
  bool operator==(const Snapshot&) const = default;
};

// The reply to an upload.
struct Acknowledgement {
  std::uint64_t acknowledged_sequence = 0;
  Snapshot statistics;
};

// The upload body in declared member order; absent flags are left out.
nlohmann::ordered_json batch_body(const Batch& batch);
// The generic object (members sorted by name), from which the legacy body drops the flags.
void to_json(nlohmann::json& out, const Batch& batch);
// The compact cache form: declared order, `started_at` null when absent.
nlohmann::ordered_json snapshot_json(const Snapshot& snapshot);

// The statistics view's object: totals, `started_at`, version, time zone and the days with their
// voice, assistant and (saturating) total counts.
nlohmann::ordered_json snapshot_ui(const Snapshot& snapshot);

// Strict readers: one object, repeated members fail, unknown members skipped, nothing after it.
[[nodiscard]] Result<Snapshot> read_json_text(std::type_identity<Snapshot>, std::string_view text);
[[nodiscard]] Result<Acknowledgement> read_json_text(std::type_identity<Acknowledgement>, std::string_view text);

// ---- store ----

// The process-wide wake-up of the statistics background task: one stored permit at most.
std::shared_ptr<rt::WakeSignal> wake();

// Records that a task of the signed-in account has begun; a task registered already keeps its
// first account and time. Signals `wake()`.
[[nodiscard]] Result<void> register_task(const history::HistoryStore& store, const auth::SessionManager& session,
                                         std::string_view kind, std::string_view task_id);
// Stores the audio length of an uncounted voice task.
[[nodiscard]] Result<void> set_voice_duration(const history::HistoryStore& store, std::string_view task_id,
                                              std::uint64_t duration_ms);
// The store's durability interface whose voice task rows are these statistics, for the given session.
std::shared_ptr<history::RecordingDurability> recording_durability(const history::HistoryStore& store,
                                                                   const auth::SessionManager& session);
// Counts a registered task once, under the account it was registered for. A task that is unknown,
// counted already, or a voice task without a positive duration is left as it is. Signals `wake()`
// after a count.
[[nodiscard]] Result<void> complete(const history::HistoryStore& store, std::string_view kind,
                                    std::string_view task_id, std::uint64_t words);
// `complete` of a voice task with the dictated text units of `text`; nothing when they are 0.
[[nodiscard]] Result<void> complete_voice(const history::HistoryStore& store, std::string_view task_id,
                                          std::string_view text);

// The account's oldest unacknowledged increments (at most 100) with its usage flags; none when
// nothing waits.
[[nodiscard]] Result<std::optional<Batch>> pending(const history::HistoryStore& store, std::string_view account);
// Applies the acknowledgement of `batch` and caches its snapshot, in one transaction.
[[nodiscard]] Result<void> acknowledge(const history::HistoryStore& store, std::string_view account,
                                       const Batch& batch, const Acknowledgement& ack);
// Validates the snapshot and stores it unless a newer version is cached.
[[nodiscard]] Result<void> save_cache(sqlite::Connection& connection, std::string_view account,
                                      const Snapshot& snapshot);
// The cached snapshot; none without a row or with a payload that does not read.
[[nodiscard]] Result<std::optional<Snapshot>> cached(const history::HistoryStore& store, std::string_view account);
// Whether the account has a question waiting for its confirmation.
[[nodiscard]] Result<bool> pending_questions(const history::HistoryStore& store, std::string_view account);
// Deletes at most 1000 task rows older than one day that no history entry refers to.
[[nodiscard]] Result<void> maintain(const history::HistoryStore& store);

// The history's finish seam: `complete` on this store.
std::shared_ptr<history::VoiceFinishStore> finish_store(history::HistoryStore store);

}  // namespace parlino::account::statistics
