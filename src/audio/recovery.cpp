/*
 * Copies a growing PCM buffer to a spool file from a thread of its own, so that slow storage does
 * not hold up the capture. start() opens the file, registers its path and hands a Writer to the
 * thread set; the Writer then polls the shared buffer, appends what is new and syncs. The handle
 * and the thread share only the stop flag with its condition variable, so dropping the handle asks
 * for a drain without waiting for it. Whichever way the writer ends, it closes the file,
 * unregisters the path and then runs the completion callback.
 */
#include "audio/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>

#include "core/file_io.h"
#include "core/io_error.h"
#include "core/log.h"
#include "core/thread_set.h"

namespace parlino::audio::recovery {
namespace {

constexpr std::string_view kTarget = "audio::recovery";
// 1,600 samples are 100 ms of audio at 16 kHz, the same span as the idle wait, so a writer that
// has caught up takes about one chunk per round.
constexpr std::size_t kChunk = 1600;
constexpr auto kIdle = std::chrono::milliseconds(100);
constexpr auto kSyncInterval = std::chrono::seconds(1);

std::mutex& paths_mutex() {
  static std::mutex m;
  return m;
}
// The spool files that have a live writer, guarded by paths_mutex(). Paths are compared as they
// are spelled, not resolved, so is_active() must be asked with the path given to start().
std::set<std::filesystem::path>& paths() {
  static std::set<std::filesystem::path> p;
  return p;
}

void unregister(const std::filesystem::path& path) {
  std::lock_guard lock(paths_mutex());
  paths().erase(path);
}

}  // namespace

long SpoolIo::write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

int SpoolIo::sync(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

void log_io_failure(const std::optional<std::string>& task_id, std::string_view stage, const Error& error,
                    std::uint64_t written, std::uint64_t pending) {
  // An error without an IoError is logged with code 0 and kind "other"; os_error_available tells
  // this apart from a real code.
  const auto* io = error.find<IoError>();
  log::warn(kTarget, "local capture storage failed",
            {{"operation", "voice_local_storage"},
             {"task_id", task_id.value_or("")},
             {"stage", stage},
             {"outcome", "failed"},
             {"error_class", "io"},
             {"io_error_kind", io ? io_error_kind(io->os_error) : std::string_view("other")},
             {"os_error_code", io ? io->os_error : 0},
             {"os_error_available", io != nullptr},
             {"written_samples", written},
             {"pending_samples", pending}});
}

bool is_active(const std::filesystem::path& path) {
  std::lock_guard lock(paths_mutex());
  return paths().contains(path);
}

// Owned jointly by the handle and the writer, so it stays valid for the writer after the handle is
// gone.
struct CaptureRecovery::Shared {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable wake;
};

namespace {

// Everything the thread needs, held by value or shared ownership, so that it can outlive the
// session that started it. It owns fd.
struct Writer {
  std::filesystem::path path;
  std::optional<std::string> task_id;
  std::shared_ptr<CaptureRecovery::Shared> shared;
  std::shared_ptr<SharedPcm> pcm;
  std::shared_ptr<std::atomic<bool>> storage_failed;
  EventSender events;
  int fd;
  std::move_only_function<void()> on_complete;
  std::shared_ptr<SpoolIo> io;

  // The source's fd becomes -1; otherwise the destructor of the moved-from Writer would close the
  // descriptor still in use here.
  Writer(Writer&& o) noexcept
      : path(std::move(o.path)),
        task_id(std::move(o.task_id)),
        shared(std::move(o.shared)),
        pcm(std::move(o.pcm)),
        storage_failed(std::move(o.storage_failed)),
        events(std::move(o.events)),
        fd(std::exchange(o.fd, -1)),
        on_complete(std::move(o.on_complete)),
        io(std::move(o.io)) {}
  Writer(std::filesystem::path p, std::optional<std::string> t, std::shared_ptr<CaptureRecovery::Shared> s,
         std::shared_ptr<SharedPcm> b, std::shared_ptr<std::atomic<bool>> f, EventSender e, int d,
         std::move_only_function<void()> c, std::shared_ptr<SpoolIo> i)
      : path(std::move(p)),
        task_id(std::move(t)),
        shared(std::move(s)),
        pcm(std::move(b)),
        storage_failed(std::move(f)),
        events(std::move(e)),
        fd(d),
        on_complete(std::move(c)),
        io(std::move(i)) {}
  ~Writer() {
    if (fd >= 0) ::close(fd);
  }

  std::string id() const { return task_id.value_or(""); }

  struct Failure {
    Error error;
    bool io;
  };

  // Appends every sample, little-endian.
  Result<void> write_all(const std::vector<std::int16_t>& samples) {
    // Built byte by byte, so the file format does not depend on the host's byte order: -2 is
    // 0xfffe and is stored as fe, ff.
    std::string bytes(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
      auto v = static_cast<std::uint16_t>(samples[i]);
      bytes[2 * i] = static_cast<char>(v & 0xff);
      bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return file_io::write_all(fd, bytes, [&io = *io](int file, const void* data, std::size_t size) {
      return io.write(file, data, size);
    });
  }

  void run(const std::stop_token& token) {
    // The exit's stop is the owner's stop request.
    std::stop_callback exit_stop(token, [&shared = *shared] {
      {
        // The flag is set under the mutex that the idle wait uses. Without it the change could
        // fall between the writer's check and its sleep, and the notification would be missed.
        std::lock_guard lock(shared.mutex);
        shared.stop.store(true, std::memory_order_release);
      }
      shared.wake.notify_all();
    });
    auto started = std::chrono::steady_clock::now();
    log::info(kTarget, "local capture writer started",
              {{"operation", "voice_local_storage"}, {"task_id", id()}, {"stage", "capture_writer"}, {"outcome", "started"}});
    auto last_sync = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    std::uint64_t pending = 0;
    std::string_view stage;
    std::optional<Failure> failure;
    for (;;) {
      // Read before the buffer is looked at: samples added before the stop are then included in
      // the total below, so the drain cannot miss them.
      bool stop_seen = shared->stop.load(std::memory_order_acquire);
      stage = "capture_buffer_lock";
      std::vector<std::int16_t> chunk;
      std::uint64_t total, limit, end;
      {
        // Only the copy is made under the buffer's lock; writing and syncing happen after it is
        // released. With 3,200 samples written and 5,000 present, end is 4,800, so 1,600 are
        // copied and 200 stay pending for the next round.
        std::lock_guard lock(pcm->mutex);
        const auto& data = *pcm->data;
        total = data.size();
        limit = written + kChunk;
        end = std::min(total, limit);
        pending = total > written ? total - written : 0;
        if (end > written) chunk.assign(data.begin() + static_cast<std::ptrdiff_t>(written), data.begin() + static_cast<std::ptrdiff_t>(end));
      }
      stage = "capture_write";
      if (auto appended = write_all(chunk); !appended) {
        failure = Failure{std::move(appended.error()).context("local recording write failed"), true};
        break;
      }
      std::uint64_t count = end > written ? end - written : 0;
      pending = pending > count ? pending - count : 0;
      // The last round is one that saw the stop and whose chunk reached the end of the buffer.
      // With more than a chunk left the loop goes on without a pause.
      bool drained = stop_seen && total <= limit;
      // Draining forces a sync whatever the interval. An idle round with an empty chunk can sync
      // too, which covers samples appended in earlier rounds.
      if (drained || std::chrono::steady_clock::now() - last_sync >= kSyncInterval) {
        stage = "capture_flush";
        if (io->sync(fd) != 0) {
          int err = errno;
          // The chunk was appended before the sync failed, so it counts as written in the log.
          // After a failed write, written stays at the chunk's start.
          written = end;
          failure = Failure{io_error(err, "local recording flush failed"), true};
          break;
        }
        last_sync = std::chrono::steady_clock::now();
      }
      if (drained) {
        written = total;
        break;
      }
      // Wait only when caught up and not stopping; a backlog is worked off at once. A stop ends
      // the wait early.
      if (!stop_seen && total <= limit) {
        std::unique_lock lock(shared->mutex);
        shared->wake.wait_for(lock, kIdle, [&] { return shared->stop.load(std::memory_order_acquire); });
      }
      written = end;
    }
    if (failure) {
      log_io_failure(task_id, stage, failure->error, written, pending);
      // The flag is set before the event is sent, so a receiver of the event already finds it set.
      storage_failed->store(true);
      (void)events.send(StorageFailed{"audio_save_failed"});
    }
    log::info(kTarget, "local capture writer stopped",
              {{"operation", "voice_local_storage"},
               {"task_id", id()},
               {"stage", "capture_writer"},
               {"outcome", failure ? "failed" : "completed"},
               {"written_samples", written},
               {"pending_samples", pending},
               {"elapsed_ms", whole_ms(std::chrono::steady_clock::now() - started)}});
    ::close(std::exchange(fd, -1));
    // The file is closed by now, so is_active() turns false only after the last use of the
    // descriptor, and on_complete already sees the path as free. The callback runs after a failure
    // as well.
    unregister(path);
    if (on_complete) on_complete();
  }
};

// The writers: each runs until it has drained after its owner's stop; join_writers() joins the
// rest at the exit.
rt::ThreadSet& writers() {
  static rt::ThreadSet threads;
  return threads;
}

}  // namespace

// Stopping the threads triggers each writer's stop callback, so the remaining samples are still
// drained before the join.
void join_writers() { writers().stop_and_join(); }

Result<CaptureRecovery> CaptureRecovery::start(const std::filesystem::path& path, std::optional<std::string> task_id,
                                               std::shared_ptr<SharedPcm> pcm, EventSender events,
                                               std::shared_ptr<std::atomic<bool>> storage_failed,
                                               std::move_only_function<void()> on_complete,
                                               std::shared_ptr<SpoolIo> io) {
  // Without O_CREAT a missing file is an error: the caller must have created it. O_APPEND keeps
  // existing content and puts each write at the end.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    Error error = io_error(errno, "cannot open local capture recovery file");
    log_io_failure(task_id, "capture_open", error, 0, 0);
    return fail(std::move(error));
  }
  auto shared = std::make_shared<Shared>();
  {
    // Registered before the thread exists; a writer that finished quickly could otherwise
    // unregister first and leave the path active for good.
    std::lock_guard lock(paths_mutex());
    paths().insert(path);
  }
  // Kept for the failure log below, since task_id is moved into the writer.
  auto id = task_id;
  Writer writer(path, std::move(task_id), shared, std::move(pcm), std::move(storage_failed), std::move(events), fd,
                std::move(on_complete), io ? std::move(io) : std::make_shared<SpoolIo>());
  CaptureRecovery handle;
  handle.shared_ = shared;
  try {
    writers().start("parlino-capture-save", [w = std::move(writer)](std::stop_token stop) mutable { w.run(stop); });
  } catch (const std::system_error& e) {
    // The Writer's destructor closes the file on this path. on_complete is not called, because
    // run() never started.
    Error error = io_error(e.code().value(), "cannot start local capture writer");
    log_io_failure(id, "capture_writer_start", error, 0, 0);
    unregister(path);
    return fail(std::move(error));
  }
  return handle;
}

void CaptureRecovery::stop() {
  // Empty after a move or an earlier stop, which makes repeated calls harmless.
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop.store(true, std::memory_order_release);
  }
  shared_->wake.notify_all();
  shared_.reset();
}

CaptureRecovery& CaptureRecovery::operator=(CaptureRecovery&& other) noexcept {
  if (this != &other) {
    // The writer held so far is told to drain before its state is replaced; otherwise nothing but
    // the exit would stop it.
    stop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

CaptureRecovery::~CaptureRecovery() { stop(); }

}  // namespace parlino::audio::recovery
