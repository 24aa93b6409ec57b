// The diagnostic log's inner parts: the shared state and its writer queue, the segments and the
// writer thread, retention and health, the capture layer and the recovery of dead runs. The public
// face is development_log/log.h; tests drive these parts directly on states of their own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "development_log/log.h"

namespace parlino::development_log {

inline constexpr std::string_view kComponent = "parlino_client::development_log";
inline constexpr std::size_t kMaxLineBytes = 8192;  // an admitted line is shorter, before its line feed

// ---- seams: the writer's files, the process probe and the wall clock ----

class SegmentFile {
 public:
  virtual ~SegmentFile() = default;
  // Writes some of `bytes` (at least one) at the end of the file, or fails; returns how many.
  [[nodiscard]] virtual Result<std::size_t> write(std::string_view bytes) = 0;
  [[nodiscard]] virtual Result<void> sync() = 0;
  // Cuts the file back to its first `size` bytes.
  [[nodiscard]] virtual Result<void> truncate(std::uint64_t size) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A new file for appending: exclusive creation, mode 0666 before the umask.
  [[nodiscard]] virtual Result<std::unique_ptr<SegmentFile>> create_new(const std::filesystem::path& path) = 0;
};

std::shared_ptr<FileSystem> real_file_system();

struct Environment {
  // 0 when a process of that id exists (kill(pid, 0)), otherwise the errno value.
  std::function<int(std::int32_t pid)> probe_process;
  std::function<SystemTime()> wall_clock;
  std::shared_ptr<FileSystem> files;
  // How long flush and shutdown wait for room in the queue and for the writer's answer.
  std::chrono::milliseconds reply_wait{10000};
  // How long the voice-start checkpoint waits for its record to be on disk.
  std::chrono::milliseconds checkpoint_budget{150};

  static Environment real();
};

// ---- the writer queue ----

// The writer's answer to a flush or shutdown request: one value, or closed unanswered.
class ReplySlot {
 public:
  enum class Wait { Answered, TimedOut, Closed };
  Wait wait_until(std::chrono::steady_clock::time_point deadline);
  // The answer after Wait::Answered.
  Result<void> take();

 private:
  friend class Reply;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Result<void>> value_;
  bool closed_ = false;
};

// The writer's end of a reply; dropping it unanswered closes the slot.
class Reply {
 public:
  explicit Reply(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) = delete;
  ~Reply();
  void answer(Result<void> value);

 private:
  std::shared_ptr<ReplySlot> slot_;
};

struct QueueItem {
  enum class Kind { Line, Flush, Shutdown };
  Kind kind = Kind::Line;
  std::string line;  // Line: one record and its line feed
  bool error = false;  // Line: bound for the error segment
  std::optional<Reply> reply;  // Flush, Shutdown

  static QueueItem of_line(std::string line, bool error) {
    QueueItem item;
    item.line = std::move(line);
    item.error = error;
    return item;
  }
  static QueueItem request(Kind kind, std::shared_ptr<ReplySlot> slot) {
    QueueItem item;
    item.kind = kind;
    item.reply.emplace(std::move(slot));
    return item;
  }
};

// A bounded queue of 512 items with a non-waiting offer, a send that waits for room until a
// deadline, and a receive with a time-out. Normal lines wake the receiver in batches.
class WorkQueue {
 public:
  static constexpr std::size_t kCapacity = 512;
  static constexpr std::size_t kWakeBatch = 64;
  enum class Offer { Accepted, Full, Closed };

  Offer try_send(QueueItem&& item);
  // Full when the deadline passed without room.
  Offer send_until(QueueItem&& item, std::chrono::steady_clock::time_point deadline);
  // The first item, waiting while the queue is empty until an error line, a request or a batch of
  // normal lines arrives (with `any_line`, any line), or the time-out passes; none when the queue is
  // still empty then.
  std::optional<QueueItem> receive_for(std::chrono::milliseconds timeout, bool any_line = false);
  // The receiver is gone: later sends are refused and what waits is dropped.
  void close();

 private:
  // Queues the item; whether the sleeping receiver is to be woken for it.
  bool push_locked(QueueItem&& item);

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<QueueItem> items_;
  bool closed_ = false;
  bool receiver_waiting_ = false;
  bool receiver_wants_lines_ = false;  // the waiting receiver is woken by any line
};

// ---- the shared state ----

struct Bindings {
  struct Table {
    std::unordered_map<std::string, std::string> fingerprints;  // lower-case UUID → fingerprint
    std::deque<std::string> order;                              // first in, first evicted
  };
  Table recordings;  // 4096
  Table keyboard;    // 32
};

struct CoverageCounters {
  std::uint64_t dropped_entries, write_failures, queue_dropped_entries, oversized_entries, writer_lost_entries,
      flush_failures, pruned_files, pruned_bytes;
};

struct LogState {
  LogState(std::shared_ptr<WorkQueue> queue, std::filesystem::path directory, config::DiagnosticsConfig config,
           std::filesystem::path marker_path, bool previous_exit_abnormal, Uuid run_id, Environment env);
  // A writer still running (a shutdown that timed out) is left to end on its own.
  ~LogState();

  // Stamps, serialises and offers one record without waiting: "queued", "queue_full",
  // "oversized", "serialization_failed" or "writer_stopped".
  std::string_view try_enqueue(nlohmann::json record, bool error_segment);
  // The run's coverage keys at the top level of an object record.
  void add_coverage(nlohmann::json& record);
  // The account bound to one of the identifiers among the kept fields.
  std::optional<std::string> account_for_fields(const nlohmann::json& fields);
  CoverageCounters counters() const;

  const std::shared_ptr<WorkQueue> queue;
  const std::filesystem::path directory;
  const std::filesystem::path marker_path;
  const config::DiagnosticsConfig config;
  const Environment env;
  const Uuid run_id;
  const std::string run_id_text;
  const std::int64_t process_id;
  const bool previous_exit_abnormal;

  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint64_t> queued_normal_bytes{0};
  std::atomic<std::uint64_t> queued_normal_entries{0};
  std::atomic<std::uint64_t> dropped_entries{0};
  std::atomic<std::uint64_t> write_failures{0};
  std::atomic<std::uint64_t> queue_dropped_entries{0};
  std::atomic<std::uint64_t> oversized_entries{0};
  std::atomic<std::uint64_t> writer_lost_entries{0};
  std::atomic<std::uint64_t> flush_failures{0};
  std::atomic<std::uint64_t> pruned_files{0};
  std::atomic<std::uint64_t> pruned_bytes{0};
  std::atomic<std::uint64_t> event_sequence{0};
  std::atomic<std::uint64_t> legacy_files_removed{0};

  std::mutex bindings_mutex;
  Bindings bindings;
  std::mutex writer_mutex;
  std::optional<std::thread> writer_handle;
};

// Sends a flush request (waiting for room) and waits for the writer's answer, both within 10 s.
[[nodiscard]] Result<void> flush_state(LogState& state);

// ---- segments and the writer ----

class Segment {
 public:
  Segment(std::string_view kind, const Uuid& run_id);

  // Appends one line, opening a new file first when none is open and rotating a file that is full
  // or an hour old; whether a file was closed for rotation.
  [[nodiscard]] Result<bool> append(const std::filesystem::path& directory, std::uint64_t max_file_bytes,
                                    std::string_view line, FileSystem& files, SystemTime now);
  // Writes the buffer out to the file. The file holds whole lines only: a line that a failure cut
  // is cut back out of it and stays buffered, to be written whole when there is room again.
  [[nodiscard]] Result<void> write_out();
  // Writes the buffer out and synchronises the file, unless nothing was written since its last sync.
  [[nodiscard]] Result<void> sync();
  // Closes the file after a successful sync.
  void close();
  // Writes the buffer out (errors ignored) and closes the file.
  void drop();
  bool is_open() const { return file_ != nullptr; }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::unique_ptr<SegmentFile> file_;
  std::string buffer_;
  std::optional<std::filesystem::path> path_;
  std::optional<SystemTime> opened_at_;
  std::string kind_;
  std::string run_id_;
  std::uint64_t bytes_ = 0;
  std::uint64_t written_ = 0;  // bytes in the file, all of them whole lines
  std::optional<std::uint64_t> synced_;  // written_ at the last sync of this file
  std::uint32_t sequence_ = 0;
};

struct WriterHealth {
  std::optional<std::array<std::uint64_t, 10>> persisted;
  std::string writer_stage;
  std::string last_io_error_kind;
  std::optional<std::optional<int>> os_error;  // none: no failure; inner none: no errno value
  std::uint64_t normal_rotations = 0;
  std::uint64_t error_rotations = 0;

  void record_failure(std::string_view stage, const Error& error);
  // Writes a health record to the error segment when a counter or a rotation count changed.
  void persist(LogState& state, Segment& error_segment, const std::optional<std::filesystem::path>& normal_path);
};

// The body of the writer thread.
void worker_loop(std::shared_ptr<LogState> state);

// ---- retention and status ----

// Deletes legacy logs, segments past the age limit and the oldest segments over each kind's
// budget, sparing the protected paths; the first I/O error.
[[nodiscard]] Result<void> prune(LogState& state, std::span<const std::optional<std::filesystem::path>> protect);
// A decimal number that fits 64 bits, optionally after "+"; none for a lone sign or another character.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
std::optional<SystemTime> segment_created_at(std::string_view name, std::string_view kind);
std::optional<std::uint32_t> legacy_log_name(std::string_view name);
DiagnosticStatus status_of(LogState* state);

// ---- capture ----

class SafeVisitor {
 public:
  void visit(const log::Field& field);
  void text(std::string_view name, std::string_view value);
  void number(std::string_view name, std::int64_t value);
  void boolean(std::string_view name, bool value);
  void filtered(std::string_view name);

  nlohmann::json fields = nlohmann::json::object();
  std::vector<std::string> filtered_names;
  std::uint64_t filtered_count = 0;

 private:
  void debug(std::string_view name, std::string_view rendering);
};

// Whether a field name is among the identifiers, the debug-admitted names, or the numeric names
// (with the range its values must meet).
bool identifier_name(std::string_view name);
bool debug_name(std::string_view name);
struct NumericRange {
  std::int64_t min, max;
};
std::optional<NumericRange> numeric_range(std::string_view name);

// The layer installed into the log facade: turns an admitted event into an allow-listed record.
class SafeLayer {
 public:
  explicit SafeLayer(std::shared_ptr<LogState> state) : state_(std::move(state)) {}
  void on_event(const log::Event& event) const;

 private:
  std::shared_ptr<LogState> state_;
};

// The record the layer queues for an event; none when it is discarded.
std::optional<nlohmann::json> capture_record(const log::Event& event, LogState& state);

// ---- accounts, checkpoint, interface events ----

void bind_recording_in(LogState& state, std::string_view id, std::string_view account);
void bind_keyboard_context_in(LogState& state, std::string_view context_id, std::string_view account);
VoiceStartCheckpoint checkpoint_voice_start_in(LogState& state, std::string_view task_id,
                                               std::string_view recording_id,
                                               std::optional<std::string_view> operation_id);
void record_ui_event_in(LogState& state, std::string_view account, std::string_view event);

// ---- start, stop and recovery ----

struct StaleMarker {
  std::filesystem::path path;
  std::optional<Uuid> run_id;
};

// The markers of runs whose process is gone (or is this process: an earlier run's id).
[[nodiscard]] Result<std::vector<StaleMarker>> find_stale_markers(const std::filesystem::path& directory,
                                                                  const Environment& env);
// The abnormal-exit records of the dead runs' started, unterminated recordings; reads the whole
// folder before it builds any.
[[nodiscard]] Result<std::vector<nlohmann::json>> scan_abnormal_recordings(const std::filesystem::path& directory,
                                                                           std::span<const StaleMarker> stale);
// Scans and queues the records.
[[nodiscard]] Result<void> recover_abnormal_recordings(LogState& state, std::span<const StaleMarker> stale);
void log_recovery_failure(LogState& state, std::string_view site, const Error& error);

// Everything of `init` after the folder exists, short of the capture layer and the global slot:
// stale markers and their recovery, this run's marker, the writer, the startup record.
[[nodiscard]] Result<std::shared_ptr<LogState>> start(const config::DiagnosticsConfig& config,
                                                      const std::filesystem::path& directory, Environment env);
// `shutdown` on one state.
void stop(LogState& state);

// The global state, once `init` set it.
std::shared_ptr<LogState> logger();

}  // namespace parlino::development_log
