/*
 * Checks that microphone capture works by running two short sessions on one prepared engine. Each
 * pass starts a session, reads its events until a deadline, the capture limit or the end of the
 * channel, then stops it and checks what was captured. Error events are only logged, while a
 * missing first frame or an empty recording fails the probe at once.
 */
#include "audio/probe.h"

#include <algorithm>

#include "audio/engine.h"
#include "core/bound_scale.h"
#include "core/log.h"
#include "core/runtime.h"

namespace parlino::audio {
namespace {

constexpr std::string_view kTarget = "parlino";
// A pass's wait for the audio server's first frame and its PCM, from the start of the session.
constexpr auto kPassListen = rt::peer_bound(std::chrono::milliseconds(750));

}  // namespace

rt::Task<Result<void>> probe_audio(std::uint64_t max_session_seconds, std::uint32_t buffer_ms) {
  // The session limit is capped at 5 s: a setting of 60 becomes 5, a setting of 3 stays 3.
  auto engine = PARLINO_CO_TRY(AudioEngine::prepare(std::chrono::seconds(std::min<std::uint64_t>(max_session_seconds, 5)),
                                                    std::chrono::milliseconds(buffer_ms), std::nullopt));
  for (int pass = 1; pass <= 2; ++pass) {
    // Taken before start_session(), so the time needed to open the session uses up listening time
    // and is part of first_frame_ms.
    auto started = rt::Clock::now();
    auto session = PARLINO_CO_TRY(engine.start_session());
    log::info(kTarget, "microphone capture resumed", {{"pass", pass}, {"device", session.device()}});
    auto events = PARLINO_CO_TRY(session.take_events());
    std::optional<std::uint64_t> first_frame_ms;
    std::uint32_t chunks = 0;
    auto deadline = started + kPassListen;
    for (bool listening = true; listening;) {
      // The wait is worked out again for each event from the fixed deadline, so a steady stream of
      // PCM cannot prolong the pass.
      auto left = deadline - rt::Clock::now();
      if (left <= rt::Clock::duration::zero()) break;
      auto next = co_await rt::timeout(left, events.recv());
      // Either the time ran out or the channel ended; the checks after the loop decide whether
      // that was a failure.
      if (!next || !*next) break;
      std::visit(
          [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, FirstSample>) {
              // The start is rebuilt as a steady_clock point so that it can be subtracted from the
              // event's time. The difference is meaningful only while both clocks count from the
              // same epoch.
              auto pass_start = std::chrono::steady_clock::time_point(started.time_since_epoch());
              first_frame_ms = whole_ms(e.at - pass_start);
            } else if constexpr (std::is_same_v<E, Pcm> || std::is_same_v<E, PcmWithAck>) {
              ++chunks;
            } else if constexpr (std::is_same_v<E, CaptureLimitReached>) {
              listening = false;
            } else if constexpr (std::is_same_v<E, CaptureFailed>) {
              // Listening goes on after an error event, so a pass can still succeed if it has its
              // first frame and samples.
              log::warn(kTarget, "microphone stream reported an error", {{"pass", pass}, {"error", e.message}});
            } else if constexpr (std::is_same_v<E, StorageFailed>) {
              log::warn(kTarget, "microphone recording preservation reported an error", {{"pass", pass}, {"error", e.code}});
            } else if constexpr (std::is_same_v<E, MuteFailed>) {
              log::warn(kTarget, "other audio could not be muted; capture continues", {{"pass", pass}, {"error", e.reason}});
            } else if constexpr (std::is_same_v<E, CallbackGap>) {
              log::warn(kTarget, "microphone callback gap detected",
                        {{"pass", pass}, {"observed_gap_ms", e.observed_ms}, {"expected_callback_ms", e.expected_ms}});
            }
          },
          **next);
    }
    // The session is stopped before the two checks, so a failing pass also hands it back to the
    // engine.
    auto samples = engine.stop_session(std::move(session));
    if (!first_frame_ms) co_return fail("microphone produced no first audio frame");
    if (samples.empty()) co_return fail("microphone produced no PCM samples");
    // The duration is rounded down at 16,000 samples a second: 12,007 samples are logged as 750
    // ms.
    log::info(kTarget, "prepared microphone probe passed",
              {{"pass", pass},
               {"first_frame_ms", *first_frame_ms},
               {"chunks", chunks},
               {"pcm_samples", samples.size()},
               {"pcm_duration_ms", samples.size() * 1000 / 16000}});
    co_await rt::sleep(std::chrono::milliseconds(100));
  }
  co_return Result<void>();
}

}  // namespace parlino::audio
