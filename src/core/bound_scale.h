// How many times this build stretches the bounds on waits for outside peers (the audio server, the
// accessibility bus, a helper process): 1, every bound as designed, except in builds whose
// instrumentation slows every thread, which declare the factor with PARLINO_BOUND_SCALE.
#pragma once

#include <chrono>

#ifndef PARLINO_BOUND_SCALE
#error "PARLINO_BOUND_SCALE comes from src/CMakeLists.txt"
#endif

namespace parlino::rt {

inline constexpr int kBoundScale = PARLINO_BOUND_SCALE;
static_assert(kBoundScale >= 1, "a build never tightens a bound");

// `designed`, stretched by this build's factor.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> peer_bound(std::chrono::duration<Rep, Period> designed) {
  return designed * kBoundScale;
}

}  // namespace parlino::rt
