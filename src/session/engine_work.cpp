/*
 * Runs one blocking engine step, or one timed wait for a prepared engine, and hands the engine or
 * receiver back in its Done along with the outcome.
 */
#include "session/engine_work.h"

namespace parlino::session {

EngineWork::Done EngineWork::operator()() {
  // Every step except Prepare dereferences done.engine, so such a job must already hold an engine.
  Done done{std::move(engine), {}, std::nullopt};
  switch (step) {
    case Step::Prepare: {
      auto prepared = audio::AudioEngine::prepare(max_session, buffer, std::move(device));
      if (prepared)
        done.engine.emplace(std::move(*prepared));
      else
        done.prepared = fail(std::move(prepared.error()));
      break;
    }
    case Step::Reprepare: done.prepared = done.engine->reprepare(std::move(device)); break;
    case Step::StartCached: done.started = done.engine->try_start_cached_recording(); break;
    case Step::StartRecording: done.started = done.engine->start_recording_session(std::move(recording_id)); break;
    case Step::StartMetering: done.started = done.engine->start_metering_session(); break;
  }
  return done;
}

PrewarmWait::Done PrewarmWait::operator()() {
  std::optional<Result<audio::AudioEngine>> result;
  // The wait has to end before the receiver moves into the Done below.
  auto status = receiver.recv_timeout(wait, result);
  return Done{std::move(receiver), status, std::move(result)};
}

}  // namespace parlino::session
