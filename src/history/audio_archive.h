// The recording audio archive: one WAV file per recording in the private recordings folder, linked
// from its history row, and the protection of recordings whose finish is still running. The
// `HistoryStore` operations are declared in history/store.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "history/store.h"

namespace parlino::history {

enum class AudioArchiveOutcome { Saved, NoAudio, NotRetained, Skipped };

struct HistoryAudioRow {
  std::optional<std::string> session_id;
  std::string target_app;
  std::optional<std::string> audio_path;
};

struct HistoryRecording {
  std::string session_id;
  std::string target_app;
  std::vector<std::int16_t> samples;  // 16 kHz mono
};

// Held for the whole archive of a managed finish, so that such archives never interleave.
inline std::mutex ARCHIVE;

// One protection of a recording against retention pruning; dropping the last one of a recording
// reaps its history (on the runtime's blocking pool when a runtime is running, else at once).
class FinishingRecordingGuard {
 public:
  FinishingRecordingGuard(HistoryStore store, std::string recording_id)
      : store_(std::move(store)), recording_id_(std::move(recording_id)) {}
  FinishingRecordingGuard(FinishingRecordingGuard&& other) noexcept
      : store_(std::exchange(other.store_, std::nullopt)), recording_id_(std::move(other.recording_id_)) {}
  FinishingRecordingGuard(const FinishingRecordingGuard&) = delete;
  FinishingRecordingGuard& operator=(const FinishingRecordingGuard&) = delete;
  // Drops its own protection first.
  FinishingRecordingGuard& operator=(FinishingRecordingGuard&& other) noexcept;
  ~FinishingRecordingGuard() { release(); }

  const std::string& recording_id() const noexcept { return recording_id_; }

 private:
  void release() noexcept;

  std::optional<HistoryStore> store_;  // none once moved from
  std::string recording_id_;
};

// The first column of every row of the caller's query, NULLs left out: the audio paths or the
// recording ids of the rows about to be removed.
[[nodiscard]] Result<std::vector<std::string>> audio_paths(sqlite::Connection& connection, std::string_view sql,
                                                           std::span<const sqlite::Value> parameters);
[[nodiscard]] Result<std::vector<std::string>> history_recording_ids(sqlite::Connection& connection,
                                                                     std::string_view sql,
                                                                     std::span<const sqlite::Value> parameters);

}  // namespace parlino::history
