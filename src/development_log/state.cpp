/*
 * Carries diagnostic records from the threads that produce them to a single writer through a
 * bounded queue, and holds the state both sides share. A record is stamped with run data and
 * counters, serialised to one line, charged against entry and byte limits, and then offered
 * without waiting for room. A refused record gives back what it had reserved and is counted as
 * dropped. Flush requests travel in the same queue and are answered through a reply slot, which
 * also tells the waiting caller when the request was discarded. The POSIX file classes supply the
 * real files behind the interfaces.
 */
#include "development_log/state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/build_id.h"
#include "core/file_io.h"
#include "core/io_error.h"

namespace parlino::development_log {
namespace {

// Normal lines may hold 384 of the queue's 512 places and 3 of its 4 MiB, which leaves the rest to
// error lines and requests. A line takes at most 8192 bytes with its line feed, so 384 of the
// longest fill exactly 3 MiB.
constexpr std::uint64_t kMaxQueuedNormalEntries = 384;
constexpr std::uint64_t kMaxQueuedNormalBytes = 3 * 1024 * 1024;
constexpr std::uint64_t kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr std::string_view kWriterStopped = "diagnostic writer stopped";
constexpr std::string_view kFlushTimedOut = "diagnostic flush timed out";

// Owns the descriptor it is given and closes it on destruction, so nobody else may close it.
class PosixSegmentFile final : public SegmentFile {
 public:
  explicit PosixSegmentFile(int fd) : fd_(fd) {}
  ~PosixSegmentFile() override { ::close(fd_); }

  // May write less than asked, so the caller must continue from the returned count. An interrupted
  // call is repeated. A count of zero is an error, which keeps such a caller from looping without
  // progress, so the input must not be empty.
  Result<std::size_t> write(std::string_view bytes) override {
    for (;;) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return fail(io_error(EIO, "diagnostic segment accepted no bytes"));
      if (errno != EINTR) return fail(io_error(errno, "failed to write diagnostic segment"));
    }
  }

  Result<void> sync() override { return file_io::sync(fd_).context("failed to synchronise diagnostic segment"); }

  Result<void> truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(io_error(errno, "failed to cut diagnostic segment"));
    return {};
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<SegmentFile>> create_new(const std::filesystem::path& path) override {
    // O_EXCL makes an existing name an error instead of reusing its file. With O_APPEND each write
    // goes to the current end, so after a truncate the next one lands at the cut without a seek.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(io_error(errno, "failed to create diagnostic segment"));
    return std::make_unique<PosixSegmentFile>(fd);
  }
};

// Adds `amount` unless the result would pass `limit` (or overflow).
bool reserve(std::atomic<std::uint64_t>& value, std::uint64_t amount, std::uint64_t limit) {
  std::uint64_t old = value.load(std::memory_order_relaxed);
  for (;;) {
    // Testing the amount first keeps the subtraction from wrapping. With limit 384 and amount 1, a
    // value of 383 passes and 384 is refused.
    if (amount > limit || old > limit - amount) return false;
    // A failed exchange loads the current value into `old`, so the limit is checked again before
    // the next try. Relaxed order is enough because the counter guards no other data.
    if (value.compare_exchange_weak(old, old + amount, std::memory_order_relaxed)) return true;
  }
}

bool is_text(const nlohmann::json& object, const char* key, std::string_view value) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The recording and operation checkpoints go to the error segment whatever the caller says.
bool checkpoint_record(const nlohmann::json& record) {
  if (!record.is_object()) return false;
  const auto fields = record.find("fields");
  if (fields == record.end() || !fields->is_object()) return false;
  return is_text(*fields, "operation", "voice_terminal") ||
         (is_text(*fields, "operation", "recording_start") && is_text(*fields, "stage", "task_created"));
}

}  // namespace

std::shared_ptr<FileSystem> real_file_system() { return std::make_shared<PosixFileSystem>(); }

Environment Environment::real() {
  // Signal 0 only checks the process and sends nothing. A process that exists but may not be
  // signalled gives EPERM, so a nonzero result alone does not prove that it is gone. The two
  // waiting times keep their defaults.
  return Environment{
      .probe_process = [](std::int32_t pid) { return ::kill(pid, 0) == 0 ? 0 : errno; },
      .wall_clock = [] { return wall_now(); },
      .files = real_file_system(),
  };
}

// ---- replies and the queue ----

ReplySlot::Wait ReplySlot::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return value_.has_value() || closed_; });
  // The value is tested before the closed flag, because a reply that was answered and then
  // destroyed leaves both set.
  if (value_) return Wait::Answered;
  return closed_ ? Wait::Closed : Wait::TimedOut;
}

// Moves the answer out, so call it once. With no value present it reports a stopped writer.
Result<void> ReplySlot::take() {
  std::lock_guard lock(mutex_);
  return value_ ? std::move(*value_) : Result<void>(fail(kWriterStopped));
}

Reply::~Reply() {
  // A moved-from reply has no slot and must not close the one its successor now holds.
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex_);
    slot_->closed_ = true;
  }
  slot_->changed_.notify_all();
}

void Reply::answer(Result<void> value) {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex_);
    // The first answer stands; a later one, or one after closing, is ignored.
    if (!slot_->value_ && !slot_->closed_) slot_->value_ = std::move(value);
  }
  slot_->changed_.notify_all();
}

// A normal line is only buffered by the writer, so it does not wake a receiver that will look again
// within a second until a batch of them waits; an error line or a request wakes it at once, and so
// does any line a receiver sleeping without such a bound asked for.
bool WorkQueue::push_locked(QueueItem&& item) {
  const bool urgent = item.kind != QueueItem::Kind::Line || item.error || receiver_wants_lines_;
  items_.push_back(std::move(item));
  // The size includes the item just added, so the 64th waiting normal line wakes the receiver.
  if (!receiver_waiting_ || (!urgent && items_.size() < kWakeBatch)) return false;
  // Clearing the flag is what ends the wait in receive_for, and it also spares later senders a
  // needless notification. It must happen under the lock.
  receiver_waiting_ = false;
  return true;
}

// The item is moved from only when it is accepted. The notification follows the unlock, so the
// woken receiver does not run straight into a held mutex.
WorkQueue::Offer WorkQueue::try_send(QueueItem&& item) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Offer::Closed;
    if (items_.size() >= kCapacity) return Offer::Full;
    wake = push_locked(std::move(item));
  }
  if (wake) not_empty_.notify_one();
  return Offer::Accepted;
}

WorkQueue::Offer WorkQueue::send_until(QueueItem&& item, std::chrono::steady_clock::time_point deadline) {
  bool wake;
  {
    std::unique_lock lock(mutex_);
    not_full_.wait_until(lock, deadline, [&] { return closed_ || items_.size() < kCapacity; });
    if (closed_) return Offer::Closed;
    if (items_.size() >= kCapacity) return Offer::Full;
    wake = push_locked(std::move(item));
  }
  if (wake) not_empty_.notify_one();
  return Offer::Accepted;
}

std::optional<QueueItem> WorkQueue::receive_for(std::chrono::milliseconds timeout, bool any_line) {
  std::optional<QueueItem> item;
  {
    std::unique_lock lock(mutex_);
    // The receiver sleeps only on an empty queue; items already there are handed out one by one
    // without waiting.
    if (items_.empty()) {
      receiver_waiting_ = true;
      receiver_wants_lines_ = any_line;
      // The wait ends on the flag, not on the queue having items, so a few normal lines do not cut
      // the sleep short.
      not_empty_.wait_for(lock, timeout, [&] { return !receiver_waiting_; });
      receiver_waiting_ = false;
      receiver_wants_lines_ = false;
      // Lines may have gathered without a wake-up. If ten normal lines came before the time-out,
      // the first is returned now and the other nine by the next calls.
      if (items_.empty()) return std::nullopt;
    }
    item.emplace(std::move(items_.front()));
    items_.pop_front();
  }
  not_full_.notify_one();
  return item;
}

void WorkQueue::close() {
  // Declared outside the lock so that the items are destroyed after it is released. Destroying a
  // queued request closes its reply slot, which wakes the caller waiting on it.
  std::deque<QueueItem> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }
  not_full_.notify_all();
}

// ---- the shared state ----

LogState::LogState(std::shared_ptr<WorkQueue> queue_, std::filesystem::path directory_,
                   config::DiagnosticsConfig config_, std::filesystem::path marker_path_, bool previous_exit_abnormal_,
                   Uuid run_id_, Environment env_)
    : queue(std::move(queue_)),
      directory(std::move(directory_)),
      marker_path(std::move(marker_path_)),
      config(config_),
      env(std::move(env_)),
      run_id(run_id_),
      run_id_text(run_id_.to_string()),
      process_id(::getpid()),
      previous_exit_abnormal(previous_exit_abnormal_) {}

LogState::~LogState() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (writer_handle && writer_handle->joinable()) writer_handle->detach();
}

// Each counter is loaded on its own, so the set is not one consistent moment while other threads
// are counting.
CoverageCounters LogState::counters() const {
  return {dropped_entries.load(),     write_failures.load(), queue_dropped_entries.load(), oversized_entries.load(),
          writer_lost_entries.load(), flush_failures.load(), pruned_files.load(),          pruned_bytes.load()};
}

void LogState::add_coverage(nlohmann::json& record) {
  if (!record.is_object()) return;
  const auto c = counters();
  record["build_id"] = build_id();
  record["diagnostic_run_id"] = run_id_text;
  record["diagnostic_process_id"] = process_id;
  // Numbers start at 1 and are used up even if the record is refused afterwards, which leaves a
  // gap in the sequence.
  record["event_sequence"] = event_sequence.fetch_add(1) + 1;
  record["dropped_entries"] = c.dropped_entries;
  record["write_failures"] = c.write_failures;
  record["queue_dropped_entries"] = c.queue_dropped_entries;
  record["oversized_entries"] = c.oversized_entries;
  record["writer_lost_entries"] = c.writer_lost_entries;
  record["flush_failures"] = c.flush_failures;
  record["pruned_files"] = c.pruned_files;
  record["pruned_bytes"] = c.pruned_bytes;
}

std::string_view LogState::try_enqueue(nlohmann::json record, bool error_segment) {
  const bool error = error_segment || checkpoint_record(record);
  add_coverage(record);
  std::string line;
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing it, and the record is then
    // dropped.
    line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    dropped_entries.fetch_add(1);
    return "serialization_failed";
  }
  if (line.size() >= kMaxLineBytes) {
    dropped_entries.fetch_add(1);
    oversized_entries.fetch_add(1);
    return "oversized";
  }
  line.push_back('\n');
  // Taken before the line is moved into the queue, because the rollback below needs the same
  // amount.
  const std::uint64_t length = line.size();

  auto refuse = [&](std::string_view outcome) {
    dropped_entries.fetch_add(1);
    queue_dropped_entries.fetch_add(1);
    return outcome;
  };
  if (!error) {
    if (!reserve(queued_normal_entries, 1, kMaxQueuedNormalEntries)) return refuse("queue_full");
    if (!reserve(queued_normal_bytes, length, kMaxQueuedNormalBytes)) {
      queued_normal_entries.fetch_sub(1);
      return refuse("queue_full");
    }
  }
  auto give_back_normal = [&] {
    if (error) return;
    queued_normal_entries.fetch_sub(1);
    queued_normal_bytes.fetch_sub(length);
  };
  // Error lines skip the normal limits but not this overall one. An accepted line keeps its
  // reservations after the return, and receive_for does not release them, so the consumer must
  // give back the same amounts, line feed included.
  if (!reserve(queued_bytes, length, kMaxQueuedBytes)) {
    give_back_normal();
    return refuse("queue_full");
  }
  const auto offer = queue->try_send(QueueItem::of_line(std::move(line), error));
  if (offer == WorkQueue::Offer::Accepted) return "queued";
  queued_bytes.fetch_sub(length);
  give_back_normal();
  return refuse(offer == WorkQueue::Offer::Full ? "queue_full" : "writer_stopped");
}

std::optional<std::string> LogState::account_for_fields(const nlohmann::json& fields) {
  static constexpr std::array<const char*, 16> kRecordingKeys = {
      "session_id",     "task_id",          "recording_id",     "parent_session_id",  "parent_task_id",
      "operation_id",   "retry_id",         "prewarm_task_id",  "previous_task_id",   "new_task_id",
      "request_id",     "diagnostic_id",    "parent_diagnostic_id", "server_diagnostic_id",
      "client_connection_id", "keyboard_event_id"};
  if (!fields.is_object()) return std::nullopt;
  std::lock_guard lock(bindings_mutex);
  // Kept identifiers are lower-case hyphenated already; others are looked up in that form too.
  auto lookup = [&](const Bindings::Table& table, const char* key) -> std::optional<std::string> {
    if (table.fingerprints.empty()) return std::nullopt;
    const auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    const auto id = Uuid::parse_any(it->get_ref<const std::string&>());
    if (!id) return std::nullopt;
    const auto hit = table.fingerprints.find(id->to_string());
    if (hit == table.fingerprints.end()) return std::nullopt;
    return hit->second;
  };
  // The order of the keys decides: the first one with a bound account wins, and the keyboard table
  // is asked only when none has.
  for (const char* key : kRecordingKeys)
    if (auto account = lookup(bindings.recordings, key)) return account;
  return lookup(bindings.keyboard, "keyboard_context_id");
}

Result<void> flush_state(LogState& state) {
  // One deadline covers both steps: with a 10 s wait, 4 s spent on getting a place leave 6 s for
  // the answer.
  const auto deadline = std::chrono::steady_clock::now() + state.env.reply_wait;
  // Shared with the queued request, so an answer that comes after this call has given up still
  // finds a live slot.
  auto slot = std::make_shared<ReplySlot>();
  const auto sent = state.queue->send_until(QueueItem::request(QueueItem::Kind::Flush, slot), deadline);
  if (sent == WorkQueue::Offer::Closed) return fail(kWriterStopped);
  if (sent == WorkQueue::Offer::Full) return fail(kFlushTimedOut);
  if (slot->wait_until(deadline) != ReplySlot::Wait::Answered) return fail(kFlushTimedOut);
  return slot->take();
}

}  // namespace parlino::development_log
