// The crash-safe copy of a recording: a writer thread appends the session's PCM to its spool file
// (raw s16le mono 16 kHz) in chunks of 1,600 samples and syncs it at least once a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/capture.h"
#include "core/error.h"

namespace parlino::audio::recovery {

// The two file operations of the writer, replaceable so tests can watch or break them.
struct SpoolIo {
  virtual ~SpoolIo() = default;
  // Like write(2).
  virtual long write(int fd, const void* data, std::size_t size);
  // A full sync of the file to stable storage, retried when interrupted; 0 or -1 with errno.
  virtual int sync(int fd);
};

class CaptureRecovery {
 public:
  // Opens the existing spool file for appending, registers it as active and starts the writer.
  [[nodiscard]] static Result<CaptureRecovery> start(const std::filesystem::path& path,
                                                     std::optional<std::string> task_id,
                                                     std::shared_ptr<SharedPcm> pcm, EventSender events,
                                                     std::shared_ptr<std::atomic<bool>> storage_failed,
                                                     std::move_only_function<void()> on_complete,
                                                     std::shared_ptr<SpoolIo> io = nullptr);
  CaptureRecovery(CaptureRecovery&&) noexcept = default;
  CaptureRecovery& operator=(CaptureRecovery&& other) noexcept;
  // Asks the writer to drain and finish; never waits for it (join_writers() does, at the exit).
  ~CaptureRecovery();

  struct Shared;

 private:
  CaptureRecovery() = default;
  void stop();

  std::shared_ptr<Shared> shared_;
};

// The application's exit: asks every writer still running to drain and joins it.
void join_writers();

// Whether a live writer still owns that spool file.
bool is_active(const std::filesystem::path& path);

// WARN "local capture storage failed" for an I/O error (its IoError gives the errno).
void log_io_failure(const std::optional<std::string>& task_id, std::string_view stage, const Error& error,
                    std::uint64_t written, std::uint64_t pending);

}  // namespace parlino::audio::recovery
