// The writer thread: two segment kinds, rotation by size and age, the flush policy, the health
// record and the answers to flush and shutdown requests.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/io_error.h"
#include "development_log/state.h"

namespace parlino::development_log {
namespace {

// Bytes a segment gathers before append() writes them out. The buffer reserves this much whenever
// a file is opened.
constexpr std::size_t kBufferCapacity = 65536;
constexpr std::chrono::seconds kMaxSegmentAge{3600};
// Once lines are waiting, this bounds the wait for a quiet queue. kFlushInterval covers the other
// case, a steady stream of lines in which no idle pass ever comes.
constexpr std::chrono::seconds kIdleWait{1};
constexpr std::chrono::seconds kFlushInterval{1};
constexpr std::chrono::seconds kMaintenanceInterval{3600};

// Dumps without indentation, so one record is exactly one line of the file. The strict handler
// throws on invalid UTF-8, and any such failure goes to fatal() rather than back to the caller.
std::string serialize_fixed(const nlohmann::json& record, std::string_view what) {
  try {
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) + '\n';
  } catch (const nlohmann::json::exception&) {
    fatal(what);
  }
}

}  // namespace

// ---- segments ----

Segment::Segment(std::string_view kind, const Uuid& run_id) : kind_(kind), run_id_(run_id.to_string()) {}

// Puts the line in the buffer and opens or rotates the file as needed; the bytes reach the file
// later through write_out(). The answer is true only when an open file was replaced, so the very
// first opening gives false. On an error the line was not taken.
Result<bool> Segment::append(const std::filesystem::path& directory, std::uint64_t max_file_bytes,
                             std::string_view line, FileSystem& files, SystemTime now) {
  const std::uint64_t length = line.size();
  bool rotated = false;
  if (file_) {
    // bytes_ includes what is still buffered. With a limit of 1000 and 900 bytes held, a line of
    // 100 stays and one of 101 rotates. A line longer than the limit is still accepted, alone in a
    // new file, because only an open file is measured.
    const bool full = bytes_ + length > max_file_bytes;
    // The times come from the wall clock; if it was set back before the opening time, the file
    // does not count as old.
    const bool old = opened_at_ && now >= *opened_at_ && now - *opened_at_ >= kMaxSegmentAge;
    if (full || old) {
      // close() throws the buffer away, so everything must be written and synchronised first. If
      // that fails, the segment stays as it is and the caller gets the error.
      PARLINO_TRY(sync());
      close();
      rotated = true;
    }
  }
  if (!file_) {
    // Counted up before the creation is tried, so an attempt after a failed one uses a different
    // name. Number 7 appears as 00007.
    ++sequence_;
    const auto name = fmt::format("{}-{}-{}-{:05}.jsonl", kind_, now.time_since_epoch().count(), run_id_, sequence_);
    auto path = directory / name;
    file_ = PARLINO_TRY(files.create_new(path));
    path_ = std::move(path);
    opened_at_ = now;
    // The buffer can hold bytes here: those left when write_out() gave up the previous file. They
    // go first into the new one and count towards its size.
    bytes_ = buffer_.size();
    written_ = 0;
    synced_.reset();
    buffer_.reserve(kBufferCapacity);
  }
  // With 65000 bytes buffered, a line of 600 would make 65600, so the buffer goes out first. A
  // line longer than the capacity enters the empty buffer whole.
  if (!buffer_.empty() && buffer_.size() + line.size() > kBufferCapacity) PARLINO_TRY(write_out());
  buffer_.append(line);
  bytes_ += length;
  return rotated;
}

// Writes the buffer, continuing after partial writes. On an error the file is cut back to its last
// complete line and the unwritten lines stay buffered for the next attempt, so a retry neither
// repeats nor splits a line.
Result<void> Segment::write_out() {
  if (!file_) return {};
  std::size_t written = 0;
  while (written < buffer_.size()) {
    auto n = file_->write(std::string_view(buffer_).substr(written));
    if (!n) {
      // Example: the buffer is "aaa\nbbb\n" and the write fails after 6 bytes. The last newline is
      // at 3, so whole is 4, the file is cut to written_ + 4 and "bbb\n" remains buffered.
      const auto last = std::string_view(buffer_).substr(0, written).rfind('\n');
      const std::size_t whole = last == std::string_view::npos ? 0 : last + 1;
      if (whole < written && !file_->truncate(written_ + whole)) {
        // The cut line's head stays in that file: nothing more goes after it.
        buffer_.erase(0, written);
        file_.reset();
        path_.reset();
        opened_at_.reset();
        bytes_ = buffer_.size();
        return std::unexpected(std::move(n.error()));
      }
      written_ += whole;
      buffer_.erase(0, whole);
      return std::unexpected(std::move(n.error()));
    }
    written += *n;
  }
  written_ += written;
  buffer_.clear();
  return {};
}

Result<void> Segment::sync() {
  PARLINO_TRY(write_out());
  // synced_ is empty for a new file, so its first sync always reaches the disk. Later calls with
  // nothing new written return without one.
  if (!file_ || synced_ == written_) return {};
  PARLINO_TRY(file_->sync());
  synced_ = written_;
  return {};
}

// Discards the buffer without writing it. Callers that need the lines run sync() first; sequence_
// is kept, so the next file gets a new number.
void Segment::close() {
  file_.reset();
  buffer_.clear();
  path_.reset();
  opened_at_.reset();
  bytes_ = 0;
  written_ = 0;
  synced_.reset();
}

void Segment::drop() {
  (void)write_out();
  close();
}

// ---- health ----

void WriterHealth::record_failure(std::string_view stage, const Error& error) {
  writer_stage = stage;
  if (const auto* io = error.find<IoError>()) {
    last_io_error_kind = io_error_kind(io->os_error);
    // Two optionals: the outer one is empty until a first failure, the inner one is empty when the
    // failure carried no system error code. persist() reads both levels.
    os_error = std::optional<int>(io->os_error);
  } else {
    last_io_error_kind = "other";
    os_error = std::optional<int>();
  }
}

// Appends a health record to the error segment, but only if a counter moved since the last record
// that was stored. A failure leaves persisted unchanged and raises write_failures, so the next
// call sees a difference and tries again.
void WriterHealth::persist(LogState& state, Segment& error_segment,
                           const std::optional<std::filesystem::path>& normal_path) {
  const auto c = state.counters();
  const std::array<std::uint64_t, 10> snapshot{c.dropped_entries,     c.write_failures, c.queue_dropped_entries,
                                               c.oversized_entries,   c.writer_lost_entries, c.flush_failures,
                                               c.pruned_files,        c.pruned_bytes,   normal_rotations,
                                               error_rotations};
  if (persisted == snapshot) return;

  const auto now = state.env.wall_clock();
  nlohmann::json record = {{"at", format_rfc3339(now)},
                           {"kind", "diagnostics_health"},
                           {"normal_rotations", normal_rotations},
                           {"error_rotations", error_rotations}};
  state.add_coverage(record);
  if (os_error) {
    record["writer_stage"] = writer_stage;
    record["last_io_error_kind"] = last_io_error_kind;
    record["os_error_available"] = os_error->has_value();
    if (*os_error) record["os_error_code"] = **os_error;
  }
  const auto line = serialize_fixed(record, "metadata health serialization");

  auto appended = error_segment.append(state.directory, state.config.max_file_bytes, line, *state.env.files, now);
  // This sync covers the error lines written before the record too.
  Result<void> written = appended ? error_segment.sync() : Result<void>(std::unexpected(appended.error()));
  if (!written) {
    state.write_failures.fetch_add(1);
    record_failure("health", written.error());
    return;
  }
  persisted = snapshot;
  if (*appended) {
    ++error_rotations;
    // The error file was just replaced, so its path is read after the append, to hand prune() the
    // new one.
    const std::array<std::optional<std::filesystem::path>, 2> protect{normal_path, error_segment.path()};
    if (auto pruned = prune(state, protect); !pruned) {
      state.write_failures.fetch_add(1);
      record_failure("prune", pruned.error());
    }
  }
}

// ---- the loop ----

void worker_loop(std::shared_ptr<LogState> state) {
  using Clock = std::chrono::steady_clock;
  Segment normal("normal", state->run_id);
  Segment error("error", state->run_id);
  WriterHealth health;
  auto last_flush = Clock::now();
  auto last_maintenance = Clock::now();
  auto& files = *state->env.files;
  const auto max_file_bytes = state->config.max_file_bytes;

  auto failed = [&](std::string_view stage, const Error& e) {
    state->write_failures.fetch_add(1);
    health.record_failure(stage, e);
  };
  auto flush_failed = [&](const Error& e) {
    state->flush_failures.fetch_add(1);
    failed("flush", e);
  };
  auto prune_folder = [&](bool protect_current) {
    std::array<std::optional<std::filesystem::path>, 2> protect{};
    if (protect_current) protect = {normal.path(), error.path()};
    if (auto pruned = prune(*state, protect); !pruned) failed("prune", pruned.error());
  };
  auto persist = [&] { health.persist(*state, error, normal.path()); };

  // Runs before either segment has a file, so there is no current path to protect.
  prune_folder(false);
  if (const auto removed = state->legacy_files_removed.load(); removed > 0) {
    const nlohmann::json record = {{"at", format_rfc3339(state->env.wall_clock())},
                                   {"kind", "legacy_logs_removed"},
                                   {"removed_files", removed}};
    const auto line = serialize_fixed(record, "fixed legacy cleanup event");
    if (!normal.append(state->directory, max_file_bytes, line, files, state->env.wall_clock()))
      state->write_failures.fetch_add(1);
  }

  // Error lines written out but not yet synchronised: those that arrive together are synchronised
  // once, after the last of them, before the writer waits or does any other work.
  bool error_unsynced = false;
  // Normal lines (or a health record) wait for the next idle pass, a second after the last one at
  // most; with none waiting the writer sleeps until the next line or item, or the maintenance.
  bool write_out_due = false;
  // Zero only polls the queue for more error lines. The maintenance wait is rounded up, so 0.4 ms
  // left becomes 1 ms instead of a run of empty polls, and an overdue one becomes zero.
  auto wait = [&] {
    if (error_unsynced) return std::chrono::milliseconds::zero();
    if (write_out_due) return std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWait);
    const auto until = last_maintenance + kMaintenanceInterval - Clock::now();
    return std::max(std::chrono::milliseconds::zero(), std::chrono::ceil<std::chrono::milliseconds>(until));
  };
  for (;;) {
    auto item = state->queue->receive_for(wait(), !write_out_due && !error_unsynced);
    const bool error_line = item && item->kind == QueueItem::Kind::Line && item->error;
    // The batch ends at the first item that is not an error line, or when the poll finds nothing.
    // Three error lines in a row thus cost one sync. An item that ended the batch is still handled
    // below.
    if (error_unsynced && !error_line) {
      // A health record that changed goes out with the lines: its sync is theirs, and theirs then
      // finds nothing new to wait for.
      persist();
      if (auto r = error.sync(); !r) {
        flush_failed(r.error());
        // Lines that could not be written are still buffered; this makes the next idle pass try
        // them again within a second.
        write_out_due = true;
      }
      error_unsynced = false;
      last_flush = Clock::now();
      if (!item) continue;
    }
    if (!item) {
      for (Segment* segment : {&normal, &error})
        if (auto r = segment->write_out(); !r) flush_failed(r.error());
      persist();
      last_flush = Clock::now();
      write_out_due = false;
      if (Clock::now() - last_maintenance < kMaintenanceInterval) continue;
      // Once per maintenance interval both files are closed, and the next line opens a new one.
      // Only a successful sync permits the close, because close() would discard the lines that
      // failed.
      for (Segment* segment : {&normal, &error}) {
        if (!segment->is_open()) continue;
        if (auto r = segment->sync(); r)
          segment->close();
        else
          flush_failed(r.error());
      }
      prune_folder(false);
      last_maintenance = Clock::now();
      continue;
    }

    if (item->kind == QueueItem::Kind::Line) {
      const std::uint64_t length = item->line.size();
      // The line has left the queue, so its share is given back whether or not the append
      // succeeds. Error lines count only in queued_bytes.
      state->queued_bytes.fetch_sub(length);
      if (!item->error) {
        state->queued_normal_bytes.fetch_sub(length);
        state->queued_normal_entries.fetch_sub(1);
      }
      Segment& segment = item->error ? error : normal;
      auto appended = segment.append(state->directory, max_file_bytes, item->line, files, state->env.wall_clock());
      if (!appended) {
        state->writer_lost_entries.fetch_add(1);
        failed("append", appended.error());
      } else if (*appended) {
        ++(item->error ? health.error_rotations : health.normal_rotations);
        prune_folder(true);
      }
      // With the last flush at 10.0 s, a line at 10.4 s stays buffered and one at 11.1 s is
      // written at once. An error line never waits, and takes the buffered normal lines out with
      // it.
      if (!item->error && Clock::now() - last_flush < kFlushInterval) {
        write_out_due = true;
        continue;
      }
      if (auto r = normal.write_out(); !r) flush_failed(r.error());
      if (auto r = error.write_out(); !r) flush_failed(r.error());
      write_out_due = false;
      if (item->error) {
        // The sync is put off to the next round, where wait() gives zero and further error lines
        // can join.
        error_unsynced = true;
        continue;
      }
      persist();
      last_flush = Clock::now();
      continue;
    }

    // Flush or shutdown: both segments written out and synchronised.
    auto normal_synced = normal.sync();
    // Runs even if the normal segment failed. If both fail, the normal error is the one reported
    // and the pair counts as one failure.
    auto error_synced = error.sync();
    Result<void> result;
    if (!normal_synced || !error_synced) {
      state->write_failures.fetch_add(1);
      state->flush_failures.fetch_add(1);
      const Error& reported = !normal_synced ? normal_synced.error() : error_synced.error();
      health.record_failure("flush", reported);
      result = std::unexpected(reported);
    }
    write_out_due = !normal_synced || !error_synced;
    // After the counters were raised, so the record includes a failure of this very flush.
    persist();
    if (item->kind == QueueItem::Kind::Shutdown) {
      // Closed before the answer: whoever sees the answer sees a stopped writer.
      state->queue->close();
      item->reply->answer(std::move(result));
      // Makes a last attempt at lines a failed sync left buffered; its outcome is not part of the
      // answer.
      normal.drop();
      error.drop();
      return;
    }
    item->reply->answer(std::move(result));
  }
}

}  // namespace parlino::development_log
