// Output muting during a recording: the process-wide switch, the guard a capture session holds,
// and the helper child (this executable with the helper switch) that mutes the default output
// while its lease lasts and restores it at the end, also after the application died.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/capture.h"
#include "core/error.h"
#include "platform/audio.h"

namespace parlino::audio::mute {

inline constexpr std::string_view kHelperSwitch = "--parlino-audio-mute-helper=";

// ---- application side ----

// The saved setting "mute other audio while recording"; off releases the running guard.
void set_enabled(bool enabled);
// The application's exit: releases the running guard and joins every guard's worker, each once
// its helper has ended (the helper's grace bounds that).
void join_workers();
// Runs `then` once every helper started so far has restored the output and ended: at once when
// none runs, else on the worker of the last of them to end (within its grace after its release).
// A sound meant to be heard after a recording (the stop cue) starts only when it is audible.
void after_output_restored(std::function<void()> then);
// What the output must still play whole before it is muted (the start cue): `end` answers when it
// will have ended, none when nothing plays. A guard's mute waits for it once its delay is over, at
// most 500 ms more. Installed by the set-up; none installed waits for nothing.
void set_sound_to_finish(std::function<std::optional<std::chrono::steady_clock::time_point>()> end);

class Control;

class RecordingMuteGuard {
 public:
  // Starts muting for a recording on a thread of its own; none when the feature is off. A failure
  // is reported on `events` until the release, which lets the channel go at once (the helper may
  // still be restoring the output).
  [[nodiscard]] static Result<std::optional<RecordingMuteGuard>> start(std::string recording_id, EventSender events);
  RecordingMuteGuard(RecordingMuteGuard&&) noexcept = default;
  RecordingMuteGuard& operator=(RecordingMuteGuard&& other) noexcept;
  // Ends muting for its recording.
  ~RecordingMuteGuard();
  void release();

 private:
  explicit RecordingMuteGuard(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  std::shared_ptr<Control> control_;
};

// The program started as helper (default: this executable). Tests point it elsewhere.
void set_helper_program(std::filesystem::path program);

// Where the muted output is recorded while the helper holds it (the application's data
// directory); none: nothing is recorded. The helper gets the path from the application.
void set_restore_record(std::filesystem::path path);
// Restores an output that a killed helper left muted, as its record names it, and removes the
// record; the state is 1 after, or 3 (restore pending, the record kept) when that failed.
[[nodiscard]] Result<void> recover_startup();
// 0 at start, 1 clean, 3 a restore is pending.
std::uint8_t recovery_state();

// ---- helper side ----

struct HelperArguments {
  std::uint32_t parent_pid;
  std::uint64_t generation;
  std::uint64_t delay_ms;
};

// Parses the helper's command line; none when the process is not the helper.
std::optional<Result<HelperArguments>> parse_helper_arguments(std::span<const std::string> args);

// None when the process is not the output-mute helper; otherwise the helper's result.
std::optional<Result<void>> run_helper_if_requested(std::span<const std::string> args);

// The helper run over a lease read from `input` and reports written to `output`.
[[nodiscard]] Result<void> run_helper(std::uint32_t parent_pid, std::chrono::milliseconds delay,
                                      platform::audio::OutputMute& output, int input, int output_fd);

}  // namespace parlino::audio::mute
