// Microphone work that waits on the audio server, run on the blocking pool. The job owns the
// engine (or the preparation's receiver) until it hands it back, so the engine keeps one owner and
// the controller task never calls into the server.
#pragma once

#include <optional>
#include <string>

#include "audio/engine.h"
#include "core/clock.h"
#include "core/error.h"

namespace parlino::session {

struct EngineWork {
  enum class Step { Prepare, Reprepare, StartCached, StartRecording, StartMetering };
  struct Done {
    std::optional<audio::AudioEngine> engine;
    Result<void> prepared;
    // The started capture; none for a preparation, or when the cached stream could not be reused.
    std::optional<Result<audio::AudioSession>> started;
  };

  Step step;
  std::optional<audio::AudioEngine> engine;
  std::optional<std::string> device;
  std::string recording_id;
  audio::AudioEngine::Duration max_session{};
  audio::AudioEngine::Duration buffer{};

  Done operator()();
};

// Waits for the background preparation without holding the controller's thread.
struct PrewarmWait {
  struct Done {
    audio::PrepareReceiver receiver;
    audio::PrepareReceiver::Status status;
    std::optional<Result<audio::AudioEngine>> result;
  };

  audio::PrepareReceiver receiver;
  rt::Clock::duration wait;

  Done operator()();
};

}  // namespace parlino::session
